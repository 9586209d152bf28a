#include "kernels/cpu_features.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace dp_cpu {
namespace {

// "32K", "512K", "32768K", "1M" as in sysfs; 0 when unreadable.
size_t parse_cache_size(const char *text) {
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return 0;
    switch (*end) {
        case 'K': return static_cast<size_t>(value) << 10;
        case 'M': return static_cast<size_t>(value) << 20;
        case 'G': return static_cast<size_t>(value) << 30;
        default: return static_cast<size_t>(value);
    }
}

bool read_line(const char *path, char *out, size_t size) {
    FILE *file = std::fopen(path, "r");
    if (!file) return false;
    const bool ok = std::fgets(out, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
    return ok;
}

// sysfs first: on virtual machines the C library's figure, taken from
// CPUID, can be far off (256 MiB of L3 on a host with 32 MiB).
size_t detect_last_level_cache_bytes() {
    int best_level = 0;
    size_t best_bytes = 0;
    for (int index = 0; index < 16; ++index) {
        char path[96], line[64];
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/type", index);
        if (!read_line(path, line, sizeof line)) break;
        if (std::strncmp(line, "Instruction", 11) == 0) continue;
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
        if (!read_line(path, line, sizeof line)) continue;
        const int level = std::atoi(line);
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
        if (!read_line(path, line, sizeof line)) continue;
        const size_t bytes = parse_cache_size(line);
        if (level > best_level && bytes > 0) {
            best_level = level;
            best_bytes = bytes;
        }
    }
    if (best_bytes > 0) return best_bytes;
#if defined(_SC_LEVEL3_CACHE_SIZE)
    for (int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
        const long bytes = sysconf(name);
        if (bytes > 0) return static_cast<size_t>(bytes);
    }
#endif
    return 0;
}

Features detect() {
    Features f{};
#if defined(__x86_64__)
    // libgcc's test also checks that the OS saves the wider register state
    // (XCR0), so a CPU flag the OS does not enable reads as absent.
    __builtin_cpu_init();  // may run before libgcc's own initialiser
    f.x86_64 = true;
    f.sse2 = true;  // part of x86-64
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    f.fma = __builtin_cpu_supports("fma") != 0;
    f.avx512f = __builtin_cpu_supports("avx512f") != 0;
    f.avx512bw = __builtin_cpu_supports("avx512bw") != 0;
    f.avx512vl = __builtin_cpu_supports("avx512vl") != 0;
#endif
    f.last_level_cache_bytes = detect_last_level_cache_bytes();
    return f;
}

}  // namespace

const Features &features() {
    static const Features detected = detect();
    return detected;
}

const char *isa_name(Isa isa) {
    switch (isa) {
        case Isa::kPortable: return "portable";
        case Isa::kSse2: return "sse2";
        case Isa::kAvx2Fma: return "avx2_fma";
    }
    return "unknown";
}

bool isa_available(Isa isa) {
    const Features &f = features();
    switch (isa) {
        case Isa::kPortable: return true;
        case Isa::kSse2: return f.sse2;
        case Isa::kAvx2Fma: return f.avx2 && f.fma;
    }
    return false;
}

Isa isa_best() {
    for (size_t i = kIsaCount; i-- > 0;) {
        if (isa_available(kAllIsas[i])) return kAllIsas[i];
    }
    return Isa::kPortable;
}

}  // namespace dp_cpu

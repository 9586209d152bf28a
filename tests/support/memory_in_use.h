// Memory a test process holds, for "nothing grows" checks.
#ifndef VANTREL_TEST_MEMORY_IN_USE_H
#define VANTREL_TEST_MEMORY_IN_USE_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define DP_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DP_TEST_UNDER_ASAN 1
#endif
#endif
#ifdef DP_TEST_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace dp_test {

// Memory in use, in KiB: VmRSS, or under AddressSanitizer (whose quarantine
// keeps freed blocks resident) the allocator's own count of live bytes.
inline long memory_in_use_kib() {
#ifdef DP_TEST_UNDER_ASAN
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
#endif
}

// The process's address space in bytes (VmSize), 0 when unknown: it counts
// mappings outside the allocator too, such as the large buffers of joined
// blocks (core/block_bytes.h).
inline size_t address_space_bytes() {
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages = 0;
    const int read = std::fscanf(statm, "%lu", &pages);
    std::fclose(statm);
    return read == 1 ? pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Free one large heap block, as a process receiving large blocks does:
// glibc's mmap threshold then rises to its size, and malloc serves blocks up
// to that size from the heap.
inline void free_a_large_heap_block(size_t bytes = size_t{8} << 20) {
    void *block = std::malloc(bytes);
    if (block == nullptr) return;
    static_cast<volatile unsigned char *>(block)[bytes - 1] = 1;  // not optimised away
    std::free(block);
}

}  // namespace dp_test

#endif  // VANTREL_TEST_MEMORY_IN_USE_H

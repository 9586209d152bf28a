// Memory a test process holds, for "nothing grows" checks.
#ifndef VANTREL_TEST_MEMORY_IN_USE_H
#define VANTREL_TEST_MEMORY_IN_USE_H

#include <cstdio>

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

}  // namespace dp_test

#endif  // VANTREL_TEST_MEMORY_IN_USE_H

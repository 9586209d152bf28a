// libFuzzer target: the shared-memory ring as a reader sees it (layout of an
// input: fuzz_checks.h).
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string failure = dp_fuzz::check_shm_ring(data, size);
    if (!failure.empty()) {
        fprintf(stderr, "fuzz_shm_ring: %s\n", failure.c_str());
        abort();
    }
    return 0;
}

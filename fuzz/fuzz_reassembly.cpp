// libFuzzer target: a sequence of client messages through the frame receive
// and its reassembly (layout of an input: fuzz_checks.h).
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string failure = dp_fuzz::check_reassembly(data, size);
    if (!failure.empty()) {
        fprintf(stderr, "fuzz_reassembly: %s\n", failure.c_str());
        abort();
    }
    return 0;
}

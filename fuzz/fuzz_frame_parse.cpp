// libFuzzer target: dp_frame_parse on arbitrary bytes.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string failure = dp_fuzz::check_frame_parse(data, size);
    // Print the reason before aborting: libFuzzer saves the crashing input but cannot tell which
    // invariant broke.
    if (!failure.empty()) {
        fprintf(stderr, "fuzz_frame_parse: %s\n", failure.c_str());
        abort();
    }
    return 0;
}

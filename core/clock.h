// Time units and the monotonic clock that every wait, deadline and age in
// the library is measured with. Not installed.
#ifndef VANTREL_CORE_CLOCK_H
#define VANTREL_CORE_CLOCK_H

#include <chrono>
#include <cstdint>

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;

// Nanoseconds on the steady clock (CLOCK_MONOTONIC on Linux): never set back,
// so differences are true elapsed time. Values from here may be turned back
// into std::chrono::steady_clock time points.
inline int64_t dp_monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#endif  // VANTREL_CORE_CLOCK_H

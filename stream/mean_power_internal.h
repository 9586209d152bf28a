// The interchangeable kernels behind dp_mean_power, named so that tests can
// run every kernel the CPU supports against the same reference, not only
// the one the dispatcher picks on the test machine. Not exported.
#ifndef VANTREL_MEAN_POWER_INTERNAL_H
#define VANTREL_MEAN_POWER_INTERNAL_H

#include <cstddef>

#include "dataplane.h"

namespace dp_mean_power_kernels {

enum class Kernel {
    kPortable,  // plain C++ lanes; the only kernel off x86-64
    kSse2,      // x86-64 baseline, multiply then add (no FMA unit assumed)
    kAvx2Fma,   // chosen at run time when the CPU has AVX2 and FMA
};

// True when this build has the kernel and the CPU can run it.
bool available(Kernel kernel);

// dp_mean_power computed by one particular kernel; kernel must be available.
double mean_power(Kernel kernel, dp_sample_type type, const void *data, size_t n);

// The kernel dp_mean_power uses on this CPU.
Kernel selected();

}  // namespace dp_mean_power_kernels

#endif  // VANTREL_MEAN_POWER_INTERNAL_H

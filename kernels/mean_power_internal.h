// The interchangeable kernels behind dp_mean_power, one table per
// instruction set in the convention of cpu_features.h, so that tests can run
// every kernel the CPU supports against the same reference, not only the one
// the dispatcher picks on the test machine. Not exported.
#ifndef VANTREL_MEAN_POWER_INTERNAL_H
#define VANTREL_MEAN_POWER_INTERNAL_H

#include <cstddef>

#include "kernels/cpu_features.h"
#include "dataplane.h"

namespace dp_mean_power_kernels {

enum class Component { kInt8, kInt16, kInt32, kFloat32, kFloat64 };

struct Kernels {
    const char *name;
    // Sum of the squares of the 2n components of n samples at p (any alignment).
    double (*sum_squares)(Component component, const unsigned char *p, size_t n);
};

// The kernels of one instruction set; null when this build or this CPU
// lacks it. kPortable: plain C++ lanes; kSse2: multiply then add (no FMA
// unit assumed); kAvx2Fma: chosen at run time when the CPU has both.
const Kernels *kernels_for(dp_cpu::Isa isa);

// The kernels dp_mean_power uses on this CPU; never null.
const Kernels *kernels_best();

// dp_mean_power computed by one particular table (not null).
double mean_power(const Kernels *kernels, dp_sample_type type, const void *data, size_t n);

}  // namespace dp_mean_power_kernels

#endif  // VANTREL_MEAN_POWER_INTERNAL_H

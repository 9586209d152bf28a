// The kernels behind dp_convert_to_cf32: received samples of any wire type
// to complex float32 in full-scale units, one table per instruction set in
// the convention of cpu_features.h, so that tests run every variant the CPU
// has against one reference. Not exported.
#ifndef VANTREL_WIRE_TO_CF32_H
#define VANTREL_WIRE_TO_CF32_H

#include <cstddef>

#include "dataplane.h"
#include "kernels/cpu_features.h"

namespace dp_cf32_kernels {

enum class Component { kInt8, kInt16, kInt32, kFloat32, kFloat64 };

// Both loops read src at any alignment (a received payload starts wherever
// the client put it). Integers are converted to float32 and multiplied by
// 2^-7, 2^-15 or 2^-31; float32 is copied bit for bit; float64 is rounded to
// the nearest float32. Every variant gives the same bits.
struct Kernels {
    const char *name;
    // count components at src into dst[0..count-1].
    void (*components)(Component component, const unsigned char *src, size_t count, float *dst);
    // count real values at src into count complex values: dst[2k] the
    // converted value, dst[2k + 1] +0.0f.
    void (*reals)(Component component, const unsigned char *src, size_t count, float *dst);
};

// The kernels of one instruction set; null when this build or this CPU
// lacks it.
const Kernels *kernels_for(dp_cpu::Isa isa);

// The kernels dp_convert_to_cf32 uses on this CPU; never null.
const Kernels *kernels_best();

// dp_convert_to_cf32 done by one particular table (not null): the same
// argument checks and results.
dp_status convert_to_cf32(const Kernels *kernels, dp_sample_type type, const void *src, size_t n,
                          float *dst);

}  // namespace dp_cf32_kernels

#endif  // VANTREL_WIRE_TO_CF32_H

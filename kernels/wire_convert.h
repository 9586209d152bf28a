// Conversion loops of the waveform sink: cf32 blocks, after a float32 gain,
// to the wire sample types, with peak and clip metering for the integer types.
//
// Kept apart from the sink so that tests and benchmarks can drive every
// instruction-set variant directly. Internal to the shared object.
#ifndef VANTREL_WFM_CONVERT_H
#define VANTREL_WFM_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "kernels/cpu_features.h"

// What one integer conversion measured. The caller passes its running values
// in and gets them back updated.
struct wfm_meter {
    // Largest sample magnitude seen: for each sample m = |I'| if |Q'| < |I'|,
    // else |Q'|, and the peak rises to m when peak < m. A NaN m never raises
    // it, so the peak is never NaN and never decreases.
    float peak;
    // Clipped components; only added to when the conversion tracks clipping.
    uint64_t clipped;
};

// All loops take n complex samples (2n floats I0, Q0, I1, ...) and write 2n
// components. The integer loops raise meter->peak and, with track != 0, add
// their clipped components to meter->clipped.
//
// Rules per component x' = gain * x (float32 product):
//  ci16 / ci8 (float32): v = x' * 2^15 (2^7); v = fmax(v, -2^15); v = fmin(v, 2^15 - 1);
//      round half away from zero. NaN therefore becomes the most negative value.
//      Clipped when x' < -1.0 or x' > (2^15 - 1) / 2^15 ((2^7 - 1) / 2^7).
//  ci32 (double): x' > 2147483647/2147483648 gives INT32_MAX, x' < -1.0 gives
//      INT32_MIN (both clipped); otherwise x' * 2^31 rounded half away from zero.
//      NaN compares false everywhere, so it is neither clipped nor clamped; it
//      becomes 0, the only value that claims no signal level.
struct wfm_kernels {
    const char *name;
    void (*scale_cf32)(const float *iq, size_t n, float gain, float *out);
    void (*scale_cf64)(const float *iq, size_t n, float gain, double *out);
    void (*to_ci32)(const float *iq, size_t n, float gain, int track, int32_t *out,
                    wfm_meter *meter);
    void (*to_ci16)(const float *iq, size_t n, float gain, int track, int16_t *out,
                    wfm_meter *meter);
    void (*to_ci8)(const float *iq, size_t n, float gain, int track, int8_t *out,
                   wfm_meter *meter);
};

// The loops of one instruction set (the portable ones are named "scalar");
// null when this build or this CPU lacks it.
const wfm_kernels *wfm_kernels_for(dp_cpu::Isa isa);

// The fastest loops this CPU runs; chosen on first use, never null.
const wfm_kernels *wfm_kernels_best(void);

#endif  // VANTREL_WFM_CONVERT_H

// Conversion loops of the waveform sink, in three variants: portable scalar
// code, SSE2 (the x86-64 baseline) and AVX2 with FMA (chosen at run time, so
// the library itself is built for the baseline and runs anywhere).
//
// Exactness of the vector loops
// -----------------------------
// Both vector variants produce bit for bit what the scalar rules give (the
// tests sweep the ties and thresholds against std::round, and every float32
// input was checked once against the rules). What they rely on:
//  - Scaling by 2^15, 2^7 or 2^31 is exact in float32 (a power of two; an
//    overflow becomes infinity, which clips like the huge value it came from),
//    so "x' > (2^15-1)/2^15" is "v > 2^15-1", and the ci32 rules, stated in
//    double, can be evaluated on the exact float32 product v = x' * 2^31.
//  - Rounding half away from zero is trunc(v + copysign(0.5 - 2^-25, v)):
//    adding the largest float below one half lifts a tie onto the next
//    integer (the sum rounds up to it) and leaves anything below a tie under
//    it, for every finite float.
//  - CVTTPS2DQ gives INT32_MIN for anything out of range and for NaN; the
//    saturating packs turn INT32_MIN into the lower bound, which is also what
//    fmax gives for NaN and for values below the range.
//
// The SSE2 loops follow the rules step by step:
//  - fmin(v, hi) is MINPS(hi, v), which keeps a NaN for the conversion; no
//    instruction is needed for fmax (see above).
//  - For ci32, an XOR with the "v >= 2^31" mask turns the INT32_MIN of too
//    large values into INT32_MAX, and NaN lanes are masked to 0.
//  - The peak uses MAXPS(a, b) = a > b ? a : b, which is the rule's
//    "m = |I'| if |Q'| < |I'| else |Q'|" in the I lanes (odd lanes, which
//    would see I and Q swapped, are ignored), and "peak < m ? m : peak"
//    when the running peak is the second operand, so NaN never enters it.
//    The maximum of non-NaN values does not depend on order, so per-lane
//    peaks reduced at the end give the sequential result.
// The AVX2 loops save operations; their block comment says how.
#include "kernels/wire_convert.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define WFM_X86 1
#else
#define WFM_X86 0
#endif

namespace {

// 0.5 - 2^-25 and 0.5 - 2^-54: the largest values below one half.
constexpr float kAlmostHalfF = 0x1.fffffep-2f;
constexpr double kAlmostHalfD = 0x1.fffffffffffffp-2;

constexpr double kCi32HighThreshold = 2147483647.0 / 2147483648.0;

// Clip counters in vector lanes are 32-bit; they are folded into the 64-bit
// total at least this often (in loop steps, each adding at most 1 per lane).
constexpr size_t kLaneCounterFlushSteps = size_t{1} << 24;

template <typename Out>
struct small_int_rule;
template <>
struct small_int_rule<int16_t> {
    static constexpr float scale = 32768.0f;
    static constexpr float lo = -32768.0f;
    static constexpr float hi = 32767.0f;
};
template <>
struct small_int_rule<int8_t> {
    static constexpr float scale = 128.0f;
    static constexpr float lo = -128.0f;
    static constexpr float hi = 127.0f;
};

// ---------------------------------------------------------------------------
// Scalar rules: the reference for every variant, and the tails of the vector
// loops. Only builtins that compile to a few instructions (no calls).
// ---------------------------------------------------------------------------

inline void raise_peak(float &peak, float i_gained, float q_gained) {
    const float ai = __builtin_fabsf(i_gained);
    const float aq = __builtin_fabsf(q_gained);
    const float m = aq < ai ? ai : aq;
    if (peak < m) peak = m;
}

template <typename Out>
inline Out small_int_component(float x, uint64_t &clipped) {
    using rule = small_int_rule<Out>;
    clipped += (x < -1.0f || x > rule::hi / rule::scale) ? 1 : 0;
    float v = x * rule::scale;
    v = v > rule::lo ? v : rule::lo;  // fmax: a NaN gives the bound
    v = v < rule::hi ? v : rule::hi;  // fmin
    return static_cast<Out>(static_cast<int32_t>(v + __builtin_copysignf(kAlmostHalfF, v)));
}

inline int32_t ci32_component(float x, uint64_t &clipped) {
    const double xd = x;
    if (xd > kCi32HighThreshold) {
        ++clipped;
        return INT32_MAX;
    }
    if (x < -1.0f) {
        ++clipped;
        return INT32_MIN;
    }
    // NaN: neither clipped nor clamped by the rules; 0 claims no signal level.
    if (__builtin_isnan(x)) return 0;
    const double v = xd * 2147483648.0;
    return static_cast<int32_t>(v + __builtin_copysign(kAlmostHalfD, v));
}

// Samples [first, n) of an integer conversion; returns the clipped count.
template <typename Out>
uint64_t small_int_tail(const float *iq, size_t first, size_t n, float gain, Out *out,
                        float &peak) {
    uint64_t clipped = 0;
    for (size_t s = first; s < n; ++s) {
        const float i = gain * iq[2 * s];
        const float q = gain * iq[2 * s + 1];
        raise_peak(peak, i, q);
        out[2 * s] = small_int_component<Out>(i, clipped);
        out[2 * s + 1] = small_int_component<Out>(q, clipped);
    }
    return clipped;
}

uint64_t ci32_tail(const float *iq, size_t first, size_t n, float gain, int32_t *out,
                   float &peak) {
    uint64_t clipped = 0;
    for (size_t s = first; s < n; ++s) {
        const float i = gain * iq[2 * s];
        const float q = gain * iq[2 * s + 1];
        raise_peak(peak, i, q);
        out[2 * s] = ci32_component(i, clipped);
        out[2 * s + 1] = ci32_component(q, clipped);
    }
    return clipped;
}

void scalar_scale_cf32(const float *iq, size_t n, float gain, float *out) {
    for (size_t k = 0; k < 2 * n; ++k) out[k] = gain * iq[k];
}

void scalar_scale_cf64(const float *iq, size_t n, float gain, double *out) {
    for (size_t k = 0; k < 2 * n; ++k) out[k] = static_cast<double>(gain * iq[k]);
}

void scalar_to_ci32(const float *iq, size_t n, float gain, int track, int32_t *out,
                    wfm_meter *meter) {
    const uint64_t clipped = ci32_tail(iq, 0, n, gain, out, meter->peak);
    if (track) meter->clipped += clipped;
}

template <typename Out>
void scalar_to_small(const float *iq, size_t n, float gain, int track, Out *out,
                     wfm_meter *meter) {
    const uint64_t clipped = small_int_tail(iq, 0, n, gain, out, meter->peak);
    if (track) meter->clipped += clipped;
}

const wfm_kernels kScalarKernels = {
    "scalar",          scalar_scale_cf32,        scalar_scale_cf64, scalar_to_ci32,
    scalar_to_small<int16_t>, scalar_to_small<int8_t>,
};

#if WFM_X86

// ---------------------------------------------------------------------------
// SSE2: 4 floats (2 samples) per register.
// ---------------------------------------------------------------------------

struct sse2_consts {
    __m128 gain, scale, lo, hi, sign, almost_half;
};

inline float sse2_even_lane_peak(__m128 lanes, float peak) {
    float v[4];
    _mm_storeu_ps(v, lanes);
    if (peak < v[0]) peak = v[0];
    if (peak < v[2]) peak = v[2];
    return peak;
}

inline uint64_t sse2_lane_sum(__m128i counts) {
    uint32_t v[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(v), counts);
    return uint64_t{v[0]} + v[1] + v[2] + v[3];
}

// Gain, then the sample peak in the even lanes.
inline __m128 sse2_gain_and_peak(__m128 x, const sse2_consts &c, __m128 &peak) {
    x = _mm_mul_ps(x, c.gain);
    const __m128 mag = _mm_andnot_ps(c.sign, x);
    const __m128 m = _mm_max_ps(mag, _mm_shuffle_ps(mag, mag, _MM_SHUFFLE(2, 3, 0, 1)));
    peak = _mm_max_ps(m, peak);
    return x;
}

inline __m128i sse2_round_half_away(__m128 v, const sse2_consts &c) {
    const __m128 bias = _mm_or_ps(_mm_and_ps(v, c.sign), c.almost_half);
    return _mm_cvttps_epi32(_mm_add_ps(v, bias));
}

template <bool Track>
inline __m128i sse2_small_step(__m128 x, const sse2_consts &c, __m128 &peak, __m128i &clips) {
    x = sse2_gain_and_peak(x, c, peak);
    __m128 v = _mm_mul_ps(x, c.scale);
    if (Track) {
        const __m128 clip = _mm_or_ps(_mm_cmpgt_ps(v, c.hi), _mm_cmplt_ps(v, c.lo));
        clips = _mm_sub_epi32(clips, _mm_castps_si128(clip));
    }
    return sse2_round_half_away(_mm_min_ps(c.hi, v), c);
}

template <typename Out>
sse2_consts sse2_small_consts(float gain) {
    using rule = small_int_rule<Out>;
    return {_mm_set1_ps(gain),      _mm_set1_ps(rule::scale), _mm_set1_ps(rule::lo),
            _mm_set1_ps(rule::hi),  _mm_set1_ps(-0.0f),       _mm_set1_ps(kAlmostHalfF)};
}

template <bool Track>
void sse2_ci16(const float *iq, size_t n, float gain, int16_t *out, wfm_meter *meter) {
    const sse2_consts c = sse2_small_consts<int16_t>(gain);
    constexpr size_t kStep = 4;  // samples: 8 floats in, 8 int16 out
    float peak = meter->peak;
    uint64_t clipped = 0;
    size_t s = 0;
    while (n - s >= kStep) {
        __m128 lanes_peak = _mm_setzero_ps();
        __m128i clips = _mm_setzero_si128();
        for (size_t steps = 0; n - s >= kStep && steps < kLaneCounterFlushSteps; ++steps) {
            const __m128i r0 = sse2_small_step<Track>(_mm_loadu_ps(iq + 2 * s), c, lanes_peak, clips);
            const __m128i r1 =
                sse2_small_step<Track>(_mm_loadu_ps(iq + 2 * s + 4), c, lanes_peak, clips);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * s), _mm_packs_epi32(r0, r1));
            s += kStep;
        }
        peak = sse2_even_lane_peak(lanes_peak, peak);
        if (Track) clipped += sse2_lane_sum(clips);
    }
    clipped += small_int_tail(iq, s, n, gain, out, peak);
    meter->peak = peak;
    if (Track) meter->clipped += clipped;
}

template <bool Track>
void sse2_ci8(const float *iq, size_t n, float gain, int8_t *out, wfm_meter *meter) {
    const sse2_consts c = sse2_small_consts<int8_t>(gain);
    constexpr size_t kStep = 8;  // samples: 16 floats in, 16 int8 out
    float peak = meter->peak;
    uint64_t clipped = 0;
    size_t s = 0;
    while (n - s >= kStep) {
        __m128 lanes_peak = _mm_setzero_ps();
        __m128i clips = _mm_setzero_si128();
        for (size_t steps = 0; n - s >= kStep && steps < kLaneCounterFlushSteps; ++steps) {
            const float *in = iq + 2 * s;
            const __m128i r0 = sse2_small_step<Track>(_mm_loadu_ps(in), c, lanes_peak, clips);
            const __m128i r1 = sse2_small_step<Track>(_mm_loadu_ps(in + 4), c, lanes_peak, clips);
            const __m128i r2 = sse2_small_step<Track>(_mm_loadu_ps(in + 8), c, lanes_peak, clips);
            const __m128i r3 = sse2_small_step<Track>(_mm_loadu_ps(in + 12), c, lanes_peak, clips);
            const __m128i packed =
                _mm_packs_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * s), packed);
            s += kStep;
        }
        peak = sse2_even_lane_peak(lanes_peak, peak);
        if (Track) clipped += sse2_lane_sum(clips);
    }
    clipped += small_int_tail(iq, s, n, gain, out, peak);
    meter->peak = peak;
    if (Track) meter->clipped += clipped;
}

template <bool Track>
void sse2_ci32(const float *iq, size_t n, float gain, int32_t *out, wfm_meter *meter) {
    const sse2_consts c = {_mm_set1_ps(gain),          _mm_set1_ps(2147483648.0f),
                           _mm_set1_ps(-2147483648.0f), _mm_set1_ps(2147483648.0f),
                           _mm_set1_ps(-0.0f),          _mm_set1_ps(kAlmostHalfF)};
    constexpr size_t kStep = 2;  // samples: 4 floats in, 4 int32 out
    float peak = meter->peak;
    uint64_t clipped = 0;
    size_t s = 0;
    while (n - s >= kStep) {
        __m128 lanes_peak = _mm_setzero_ps();
        __m128i clips = _mm_setzero_si128();
        for (size_t steps = 0; n - s >= kStep && steps < kLaneCounterFlushSteps; ++steps) {
            const __m128 x = sse2_gain_and_peak(_mm_loadu_ps(iq + 2 * s), c, lanes_peak);
            const __m128 v = _mm_mul_ps(x, c.scale);
            const __m128 high = _mm_cmpge_ps(v, c.hi);  // x' >= 1.0, i.e. above 2^31 - 1
            if (Track) {
                const __m128 clip = _mm_or_ps(high, _mm_cmplt_ps(v, c.lo));
                clips = _mm_sub_epi32(clips, _mm_castps_si128(clip));
            }
            __m128i r = sse2_round_half_away(v, c);
            r = _mm_xor_si128(r, _mm_castps_si128(high));
            r = _mm_and_si128(r, _mm_castps_si128(_mm_cmpord_ps(v, v)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * s), r);
            s += kStep;
        }
        peak = sse2_even_lane_peak(lanes_peak, peak);
        if (Track) clipped += sse2_lane_sum(clips);
    }
    clipped += ci32_tail(iq, s, n, gain, out, peak);
    meter->peak = peak;
    if (Track) meter->clipped += clipped;
}

void sse2_to_ci16(const float *iq, size_t n, float gain, int track, int16_t *out,
                  wfm_meter *meter) {
    track ? sse2_ci16<true>(iq, n, gain, out, meter) : sse2_ci16<false>(iq, n, gain, out, meter);
}
void sse2_to_ci8(const float *iq, size_t n, float gain, int track, int8_t *out,
                 wfm_meter *meter) {
    track ? sse2_ci8<true>(iq, n, gain, out, meter) : sse2_ci8<false>(iq, n, gain, out, meter);
}
void sse2_to_ci32(const float *iq, size_t n, float gain, int track, int32_t *out,
                  wfm_meter *meter) {
    track ? sse2_ci32<true>(iq, n, gain, out, meter) : sse2_ci32<false>(iq, n, gain, out, meter);
}

void sse2_scale_cf32(const float *iq, size_t n, float gain, float *out) {
    const __m128 g = _mm_set1_ps(gain);
    const size_t nf = 2 * n;
    size_t k = 0;
    for (; nf - k >= 16; k += 16) {
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(iq + k), g);
        const __m128 b = _mm_mul_ps(_mm_loadu_ps(iq + k + 4), g);
        const __m128 d = _mm_mul_ps(_mm_loadu_ps(iq + k + 8), g);
        const __m128 e = _mm_mul_ps(_mm_loadu_ps(iq + k + 12), g);
        _mm_storeu_ps(out + k, a);
        _mm_storeu_ps(out + k + 4, b);
        _mm_storeu_ps(out + k + 8, d);
        _mm_storeu_ps(out + k + 12, e);
    }
    for (; k < nf; ++k) out[k] = gain * iq[k];
}

void sse2_scale_cf64(const float *iq, size_t n, float gain, double *out) {
    const __m128 g = _mm_set1_ps(gain);
    const size_t nf = 2 * n;
    size_t k = 0;
    for (; nf - k >= 8; k += 8) {
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(iq + k), g);
        const __m128 b = _mm_mul_ps(_mm_loadu_ps(iq + k + 4), g);
        _mm_storeu_pd(out + k, _mm_cvtps_pd(a));
        _mm_storeu_pd(out + k + 2, _mm_cvtps_pd(_mm_movehl_ps(a, a)));
        _mm_storeu_pd(out + k + 4, _mm_cvtps_pd(b));
        _mm_storeu_pd(out + k + 6, _mm_cvtps_pd(_mm_movehl_ps(b, b)));
    }
    for (; k < nf; ++k) out[k] = static_cast<double>(gain * iq[k]);
}

const wfm_kernels kSse2Kernels = {
    "sse2", sse2_scale_cf32, sse2_scale_cf64, sse2_to_ci32, sse2_to_ci16, sse2_to_ci8,
};

// ---------------------------------------------------------------------------
// AVX2: 8 floats (4 samples) per register, with as few operations per
// component as possible (cores that split 256-bit work run out of execution
// ports, not of memory bandwidth):
//  - at unity gain (always so from Python) the gain product is skipped
//    (x * 1.0f == x for every non-NaN x, and NaN stays NaN);
//  - the peak is the integer maximum of the magnitudes' bit patterns: for
//    non-negative floats these order like the values, and a NaN magnitude
//    sorts above infinity, so the same VPMAXSD also reveals any NaN;
//  - rounding works on the magnitude: trunc(|v| + (0.5 - 2^-25)) with one
//    fused multiply-add (|x'| * 2^k is exact, so it rounds once as the
//    separate add would), then VPSIGND puts the sign back and the saturating
//    packs clamp;
//  - clipped components are counted in a second pass over the chunk (still
//    in the first-level cache), and only when the chunk's peak reaches the
//    clip threshold: below it nothing can have clipped.
// The work is done in chunks. A chunk whose peak shows a NaN (the per-sample
// rule treats it specially) or, for ci16/ci8, a magnitude that the 32-bit
// conversion cannot hold, is done again by the scalar rules. Real signals
// never take that way.
// ---------------------------------------------------------------------------

#define WFM_AVX2 __attribute__((target("avx2,fma")))

// Samples per chunk: small enough that a second look at it is cheap, large
// enough that folding the lanes costs nothing.
constexpr size_t kAvx2ChunkSamples = 4096;

constexpr uint32_t kNanMagnitudeBitsFrom = 0x7F800001u;  // above the bits of +inf

uint32_t float_bits(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

struct avx2_consts {
    __m256 gain;
    __m256 sign;         // -0.0f: only the sign bit
    __m256 scale;        // 2^15, 2^7 or 2^31
    __m256 almost_half;
    __m256 clip_above;   // small types: x' above it clips; ci32: x' at or above it (1.0)
    __m256 clip_below;   // -1.0: x' below it clips
};

template <typename Out>
WFM_AVX2 avx2_consts avx2_small_consts(float gain) {
    using rule = small_int_rule<Out>;
    return {_mm256_set1_ps(gain),         _mm256_set1_ps(-0.0f),
            _mm256_set1_ps(rule::scale),  _mm256_set1_ps(kAlmostHalfF),
            _mm256_set1_ps(rule::hi / rule::scale), _mm256_set1_ps(-1.0f)};
}

WFM_AVX2 inline uint32_t avx2_max_lane(__m256i bits) {
    uint32_t v[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(v), bits);
    uint32_t m = 0;
    for (int k = 0; k < 8; ++k) m = v[k] > m ? v[k] : m;
    return m;
}

WFM_AVX2 inline uint64_t avx2_lane_sum(__m256i counts) {
    uint32_t v[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(v), counts);
    uint64_t sum = 0;
    for (int k = 0; k < 8; ++k) sum += v[k];
    return sum;
}

template <bool Unity>
WFM_AVX2 inline __m256 avx2_gained(__m256 x, const avx2_consts &c) {
    return Unity ? x : _mm256_mul_ps(x, c.gain);
}

// |x'| of one register, with the peak lanes raised by it.
WFM_AVX2 inline __m256 avx2_magnitude_and_peak(__m256 x, const avx2_consts &c,
                                               __m256i &peak_bits) {
    const __m256 mag = _mm256_andnot_ps(c.sign, x);
    // One lane state per register of a step, so that no chain of dependent
    // maxima limits the loop; they are merged per chunk.
    peak_bits = _mm256_max_epi32(peak_bits, _mm256_castps_si256(mag));
    return mag;
}

template <bool Unity>
WFM_AVX2 inline __m256i avx2_small_step(__m256 x, const avx2_consts &c, __m256i &peak_bits) {
    x = avx2_gained<Unity>(x, c);
    const __m256 mag = avx2_magnitude_and_peak(x, c, peak_bits);
    const __m256i rounded = _mm256_cvttps_epi32(_mm256_fmadd_ps(mag, c.scale, c.almost_half));
    return _mm256_sign_epi32(rounded, _mm256_castps_si256(x));
}

// One chunk of ci16 (Out = int16_t) or ci8 (int8_t) over samples [first,
// end), a whole number of steps; returns the chunk's peak bits. The packs
// work within 128-bit halves, so their result comes out with its 64-bit
// (ci16) or 32-bit (ci8) groups interleaved; one permutation per output
// register puts them in order (two half-register loads per input register
// instead cost more on cores that do one lane-crossing operation per cycle).
template <typename Out, bool Unity>
WFM_AVX2 inline uint32_t avx2_small_chunk(const float *iq, size_t first, size_t end,
                                          const avx2_consts &c, Out *out) {
    __m256i p0 = _mm256_setzero_si256(), p1 = p0, p2 = p0, p3 = p0;
    if constexpr (sizeof(Out) == 2) {
        for (size_t s = first; s < end; s += 8) {  // 16 floats in, 16 int16 out
            const float *in = iq + 2 * s;
            const __m256i r0 = avx2_small_step<Unity>(_mm256_loadu_ps(in), c, p0);
            const __m256i r1 = avx2_small_step<Unity>(_mm256_loadu_ps(in + 8), c, p1);
            // 64-bit groups r0 lo, r1 lo, r0 hi, r1 hi
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1),
                                                           _MM_SHUFFLE(3, 1, 2, 0));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * s), words);
        }
    } else {
        // 32-bit groups r0 lo, r1 lo, r2 lo, r3 lo, r0 hi, r1 hi, r2 hi, r3 hi
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (size_t s = first; s < end; s += 16) {  // 32 floats in, 32 int8 out
            const float *in = iq + 2 * s;
            const __m256i r0 = avx2_small_step<Unity>(_mm256_loadu_ps(in), c, p0);
            const __m256i r1 = avx2_small_step<Unity>(_mm256_loadu_ps(in + 8), c, p1);
            const __m256i r2 = avx2_small_step<Unity>(_mm256_loadu_ps(in + 16), c, p2);
            const __m256i r3 = avx2_small_step<Unity>(_mm256_loadu_ps(in + 24), c, p3);
            const __m256i bytes =
                _mm256_packs_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * s),
                                _mm256_permutevar8x32_epi32(bytes, order));
        }
    }
    return avx2_max_lane(_mm256_max_epi32(_mm256_max_epi32(p0, p1), _mm256_max_epi32(p2, p3)));
}

// Clipped components among samples [first, end) (a multiple of 8 samples):
// x' > clip_above (AtOrAbove: x' >= clip_above) or x' < clip_below.
template <bool Unity, bool AtOrAbove>
WFM_AVX2 uint64_t avx2_count_clipped(const float *iq, size_t first, size_t end,
                                     const avx2_consts &c) {
    constexpr int kAbove = AtOrAbove ? _CMP_GE_OQ : _CMP_GT_OQ;
    __m256i n0 = _mm256_setzero_si256(), n1 = n0;  // minus the count per lane
    for (size_t s = first; s < end; s += 8) {
        const __m256 x0 = avx2_gained<Unity>(_mm256_loadu_ps(iq + 2 * s), c);
        const __m256 x1 = avx2_gained<Unity>(_mm256_loadu_ps(iq + 2 * s + 8), c);
        const __m256 clip0 = _mm256_or_ps(_mm256_cmp_ps(x0, c.clip_above, kAbove),
                                          _mm256_cmp_ps(x0, c.clip_below, _CMP_LT_OQ));
        const __m256 clip1 = _mm256_or_ps(_mm256_cmp_ps(x1, c.clip_above, kAbove),
                                          _mm256_cmp_ps(x1, c.clip_below, _CMP_LT_OQ));
        n0 = _mm256_sub_epi32(n0, _mm256_castps_si256(clip0));
        n1 = _mm256_sub_epi32(n1, _mm256_castps_si256(clip1));
    }
    return avx2_lane_sum(_mm256_add_epi32(n0, n1));
}

// The chunk's peak into the running peak.
inline void raise_peak_bits(float &peak, uint32_t bits) {
    float chunk_peak;
    memcpy(&chunk_peak, &bits, sizeof chunk_peak);
    if (peak < chunk_peak) peak = chunk_peak;
}

template <typename Out, bool Unity>
WFM_AVX2 void avx2_small(const float *iq, size_t n, float gain, int track, Out *out,
                         wfm_meter *meter) {
    using rule = small_int_rule<Out>;
    const avx2_consts c = avx2_small_consts<Out>(gain);
    constexpr size_t kStep = sizeof(Out) == 2 ? 8 : 16;
    // From |x'| = 2^31 / scale on, |v| + 1/2 no longer fits the conversion.
    const uint32_t unsafe_from = float_bits(2147483648.0f / rule::scale);
    // Only above this peak can a component have clipped.
    const uint32_t may_clip_above = float_bits(rule::hi / rule::scale);
    const size_t vector_end = n - n % kStep;
    float peak = meter->peak;
    uint64_t clipped = 0;
    for (size_t first = 0; first < vector_end; first += kAvx2ChunkSamples) {
        const size_t left = vector_end - first;
        const size_t end = first + (left < kAvx2ChunkSamples ? left : kAvx2ChunkSamples);
        const uint32_t peak_bits = avx2_small_chunk<Out, Unity>(iq, first, end, c, out);
        if (peak_bits >= unsafe_from) {  // NaN or too large: the scalar rules, meters included
            clipped += small_int_tail(iq, first, end, gain, out, peak);
            continue;
        }
        raise_peak_bits(peak, peak_bits);
        if (track && peak_bits > may_clip_above) {
            clipped += avx2_count_clipped<Unity, false>(iq, first, end, c);
        }
    }
    clipped += small_int_tail(iq, vector_end, n, gain, out, peak);
    meter->peak = peak;
    if (track) meter->clipped += clipped;
}

template <bool Unity>
WFM_AVX2 inline __m256i avx2_ci32_step(__m256 x, const avx2_consts &c, __m256i &peak_bits) {
    x = avx2_gained<Unity>(x, c);
    const __m256 mag = avx2_magnitude_and_peak(x, c, peak_bits);
    const __m256 high = _mm256_cmp_ps(x, c.clip_above, _CMP_GE_OQ);  // x' >= 1.0
    // |v| >= 2^31 (infinity too) converts to INT32_MIN: right for x' <= -1.0
    // (VPSIGND leaves it), and the XOR turns it into INT32_MAX for x' >= 1.0.
    const __m256i rounded = _mm256_cvttps_epi32(_mm256_fmadd_ps(mag, c.scale, c.almost_half));
    return _mm256_xor_si256(_mm256_sign_epi32(rounded, _mm256_castps_si256(x)),
                            _mm256_castps_si256(high));
}

template <bool Unity>
WFM_AVX2 void avx2_ci32(const float *iq, size_t n, float gain, int track, int32_t *out,
                        wfm_meter *meter) {
    const avx2_consts c = {_mm256_set1_ps(gain),          _mm256_set1_ps(-0.0f),
                           _mm256_set1_ps(2147483648.0f), _mm256_set1_ps(kAlmostHalfF),
                           _mm256_set1_ps(1.0f),          _mm256_set1_ps(-1.0f)};
    constexpr size_t kStep = 8;  // samples: 16 floats in, 16 int32 out
    const uint32_t may_clip_from = float_bits(1.0f);
    const size_t vector_end = n - n % kStep;
    float peak = meter->peak;
    uint64_t clipped = 0;
    for (size_t first = 0; first < vector_end; first += kAvx2ChunkSamples) {
        const size_t left = vector_end - first;
        const size_t end = first + (left < kAvx2ChunkSamples ? left : kAvx2ChunkSamples);
        __m256i p0 = _mm256_setzero_si256(), p1 = p0;
        for (size_t s = first; s < end; s += kStep) {
            const float *in = iq + 2 * s;
            const __m256i r0 = avx2_ci32_step<Unity>(_mm256_loadu_ps(in), c, p0);
            const __m256i r1 = avx2_ci32_step<Unity>(_mm256_loadu_ps(in + 8), c, p1);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * s), r0);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * s + 8), r1);
        }
        const uint32_t peak_bits = avx2_max_lane(_mm256_max_epi32(p0, p1));
        if (peak_bits >= kNanMagnitudeBitsFrom) {  // NaN: the scalar rules (NaN gives 0)
            clipped += ci32_tail(iq, first, end, gain, out, peak);
            continue;
        }
        raise_peak_bits(peak, peak_bits);
        if (track && peak_bits >= may_clip_from) {
            clipped += avx2_count_clipped<Unity, true>(iq, first, end, c);
        }
    }
    clipped += ci32_tail(iq, vector_end, n, gain, out, peak);
    meter->peak = peak;
    if (track) meter->clipped += clipped;
}

// Unity gain gets its own instantiation, chosen once per call.
void avx2_to_ci16(const float *iq, size_t n, float gain, int track, int16_t *out,
                  wfm_meter *meter) {
    if (gain == 1.0f) {
        avx2_small<int16_t, true>(iq, n, gain, track, out, meter);
    } else {
        avx2_small<int16_t, false>(iq, n, gain, track, out, meter);
    }
}
void avx2_to_ci8(const float *iq, size_t n, float gain, int track, int8_t *out,
                 wfm_meter *meter) {
    if (gain == 1.0f) {
        avx2_small<int8_t, true>(iq, n, gain, track, out, meter);
    } else {
        avx2_small<int8_t, false>(iq, n, gain, track, out, meter);
    }
}
void avx2_to_ci32(const float *iq, size_t n, float gain, int track, int32_t *out,
                  wfm_meter *meter) {
    if (gain == 1.0f) {
        avx2_ci32<true>(iq, n, gain, track, out, meter);
    } else {
        avx2_ci32<false>(iq, n, gain, track, out, meter);
    }
}

WFM_AVX2 void avx2_scale_cf32(const float *iq, size_t n, float gain, float *out) {
    const __m256 g = _mm256_set1_ps(gain);
    const size_t nf = 2 * n;
    size_t k = 0;
    for (; nf - k >= 32; k += 32) {
        const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(iq + k), g);
        const __m256 b = _mm256_mul_ps(_mm256_loadu_ps(iq + k + 8), g);
        const __m256 d = _mm256_mul_ps(_mm256_loadu_ps(iq + k + 16), g);
        const __m256 e = _mm256_mul_ps(_mm256_loadu_ps(iq + k + 24), g);
        _mm256_storeu_ps(out + k, a);
        _mm256_storeu_ps(out + k + 8, b);
        _mm256_storeu_ps(out + k + 16, d);
        _mm256_storeu_ps(out + k + 24, e);
    }
    for (; k < nf; ++k) out[k] = gain * iq[k];
}

WFM_AVX2 void avx2_scale_cf64(const float *iq, size_t n, float gain, double *out) {
    const __m256 g = _mm256_set1_ps(gain);
    const size_t nf = 2 * n;
    size_t k = 0;
    for (; nf - k >= 16; k += 16) {
        const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(iq + k), g);
        const __m256 b = _mm256_mul_ps(_mm256_loadu_ps(iq + k + 8), g);
        _mm256_storeu_pd(out + k, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
        _mm256_storeu_pd(out + k + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
        _mm256_storeu_pd(out + k + 8, _mm256_cvtps_pd(_mm256_castps256_ps128(b)));
        _mm256_storeu_pd(out + k + 12, _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)));
    }
    for (; k < nf; ++k) out[k] = static_cast<double>(gain * iq[k]);
}

const wfm_kernels kAvx2Kernels = {
    "avx2", avx2_scale_cf32, avx2_scale_cf64, avx2_to_ci32, avx2_to_ci16, avx2_to_ci8,
};

#endif  // WFM_X86

// Indexed by dp_cpu::Isa.
const wfm_kernels *const kKernelTables[dp_cpu::kIsaCount] = {
    &kScalarKernels,
#if WFM_X86
    &kSse2Kernels,
    &kAvx2Kernels,
#else
    nullptr,
    nullptr,
#endif
};

}  // namespace

const wfm_kernels *wfm_kernels_for(dp_cpu::Isa isa) { return dp_cpu::kernels_for(kKernelTables, isa); }

const wfm_kernels *wfm_kernels_best(void) {
    static const wfm_kernels *const best = dp_cpu::best_kernels(kKernelTables);
    return best;
}

// dp_mean_power: mean power of a block of complex samples in full-scale
// units, as sum(I^2 + Q^2) * scale^2 / n.
//
// Every kernel takes the block in 16-byte steps (8 ci8, 4 ci16, 2 cf32 or
// 1 cf64 sample; one 8-byte sample for ci32), squares each lane into its own
// double partial sum, adds the partial sums at the end and then the samples
// left over one by one. The AVX2 kernel runs two or more such steps per
// iteration in 256-bit registers with several registers of partial sums, so
// that loads and arithmetic overlap instead of waiting on one accumulator,
// and reads blocks past 4 MiB as four interleaved streams. For ci8 and ci16
// it forms each sample's I^2 + Q^2 exactly in integers, and for cf32 it adds
// two exact squares before they reach a lane's sum; see the lane records.
// How the sums are grouped changes at most the last bits of float and ci32
// results, and of ci16 blocks of 2^22 samples or more.
//
// Squares are summed unscaled and multiplied by scale^2 once at the end.
// The scale is a power of two, so this gives bit for bit what scaling each
// component first would: multiplying by a power of two commutes with
// rounding as long as nothing under- or overflows, and the smallest nonzero
// square (2^-62 for ci32) is far above the subnormal range.
//
// Integer blocks are exact whatever the grouping: every ci8 square and
// partial sum is an integer below 2^53, and so is every ci16 one for blocks
// of fewer than 2^22 samples.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dataplane.h"
#include "kernels/mean_power_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define DP_MEAN_POWER_X86 1
#else
#define DP_MEAN_POWER_X86 0
#endif

namespace dp_mean_power_kernels {
namespace {

struct ComplexLayout {
    Component component;
    double square_scale;  // (2^-(bits-1))^2 for integers, 1 for floats
};

bool complex_layout(dp_sample_type type, ComplexLayout *layout) {
    // Whole 32-bit comparison: a code with bits above 15 is no sample type.
    switch (type) {
        case DP_SAMPLE_CI8: *layout = {Component::kInt8, 0x1p-14}; return true;
        case DP_SAMPLE_CI16: *layout = {Component::kInt16, 0x1p-30}; return true;
        case DP_SAMPLE_CI32: *layout = {Component::kInt32, 0x1p-62}; return true;
        case DP_SAMPLE_CF32: *layout = {Component::kFloat32, 1.0}; return true;
        case DP_SAMPLE_CF64: *layout = {Component::kFloat64, 1.0}; return true;
        default: return false;  // scalar types and anything else
    }
}

// Blocks arrive straight from received messages, 64 or 88 bytes into the
// message, so no load may assume alignment.
template <typename T>
inline double load_component(const unsigned char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
}

// ---------------------------------------------------------------------------
// Portable kernel: the lane structure written out in plain C++.
// ---------------------------------------------------------------------------

inline double portable_square_add(double x, double sum) {
#if defined(FP_FAST_FMA)
    return std::fma(x, x, sum);
#else
    // Without a hardware FMA, std::fma is a slow software routine; a plain
    // multiply-add in double changes only the last bits of float results
    // (integer squares are exact either way).
    return x * x + sum;
#endif
}

template <typename T, size_t kStepBytes>
double portable_sum_squares(const unsigned char *p, size_t n) {
    constexpr size_t kLanes = kStepBytes / sizeof(T);
    constexpr size_t kSamplesPerStep = kLanes / 2;
    double lane_sums[kLanes] = {};
    const size_t steps = n / kSamplesPerStep;
    for (size_t step = 0; step < steps; ++step, p += kStepBytes) {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            lane_sums[lane] =
                portable_square_add(load_component<T>(p + lane * sizeof(T)), lane_sums[lane]);
        }
    }
    double sum = 0.0;
    for (double lane_sum : lane_sums) sum += lane_sum;
    for (size_t i = steps * kSamplesPerStep; i < n; ++i, p += 2 * sizeof(T)) {
        sum = portable_square_add(load_component<T>(p), sum);
        sum = portable_square_add(load_component<T>(p + sizeof(T)), sum);
    }
    return sum;
}

double portable_kernel(Component component, const unsigned char *p, size_t n) {
    switch (component) {
        case Component::kInt8: return portable_sum_squares<int8_t, 16>(p, n);
        case Component::kInt16: return portable_sum_squares<int16_t, 16>(p, n);
        case Component::kInt32: return portable_sum_squares<int32_t, 8>(p, n);
        case Component::kFloat32: return portable_sum_squares<float, 16>(p, n);
        case Component::kFloat64: return portable_sum_squares<double, 16>(p, n);
    }
    return 0.0;
}

#if DP_MEAN_POWER_X86

// ---------------------------------------------------------------------------
// SSE2 kernel: the x86-64 baseline, used on CPUs without AVX2 and FMA. With
// no FMA unit to rely on it multiplies and adds, which changes only the last
// bits of float and ci32 results; integer squares are exact either way.
// ---------------------------------------------------------------------------

// Leftover samples, one by one (see portable_square_add for why not
// std::fma here).
template <typename T>
double sse2_tail(const unsigned char *p, size_t count, double sum) {
    for (size_t i = 0; i < count; ++i, p += 2 * sizeof(T)) {
        const double in_phase = load_component<T>(p);
        const double quadrature = load_component<T>(p + sizeof(T));
        sum = in_phase * in_phase + sum;
        sum = quadrature * quadrature + sum;
    }
    return sum;
}

inline double sse2_lanes_total(__m128d sums) {
    return _mm_cvtsd_f64(sums) + _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
}

inline __m128d sse2_square_add(__m128d x, __m128d sum) {
    return _mm_add_pd(sum, _mm_mul_pd(x, x));
}

// int32 lanes 0,1 and 2,3 of v as doubles.
inline __m128d sse2_low_pd(__m128i v) { return _mm_cvtepi32_pd(v); }
inline __m128d sse2_high_pd(__m128i v) { return _mm_cvtepi32_pd(_mm_unpackhi_epi64(v, v)); }

// Sign extension by duplicating each value into both halves of a wider lane
// and shifting arithmetically (SSE2 has no pmovsx).
inline __m128i sse2_widen_low_epi16(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i sse2_widen_high_epi16(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
inline __m128i sse2_widen_low_epi8(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i sse2_widen_high_epi8(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }

double sse2_ci8(const unsigned char *p, size_t n) {
    __m128d sums[8];
    for (__m128d &s : sums) s = _mm_setzero_pd();
    const size_t steps = n / 8;
    for (size_t step = 0; step < steps; ++step, p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i words[2] = {sse2_widen_low_epi8(bytes), sse2_widen_high_epi8(bytes)};
        for (int half = 0; half < 2; ++half) {
            const __m128i low = sse2_widen_low_epi16(words[half]);
            const __m128i high = sse2_widen_high_epi16(words[half]);
            sums[4 * half + 0] = sse2_square_add(sse2_low_pd(low), sums[4 * half + 0]);
            sums[4 * half + 1] = sse2_square_add(sse2_high_pd(low), sums[4 * half + 1]);
            sums[4 * half + 2] = sse2_square_add(sse2_low_pd(high), sums[4 * half + 2]);
            sums[4 * half + 3] = sse2_square_add(sse2_high_pd(high), sums[4 * half + 3]);
        }
    }
    double sum = 0.0;
    for (__m128d s : sums) sum += sse2_lanes_total(s);
    return sse2_tail<int8_t>(p, n - steps * 8, sum);
}

double sse2_ci16(const unsigned char *p, size_t n) {
    __m128d sums[4];
    for (__m128d &s : sums) s = _mm_setzero_pd();
    const size_t steps = n / 4;
    for (size_t step = 0; step < steps; ++step, p += 16) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i low = sse2_widen_low_epi16(words);
        const __m128i high = sse2_widen_high_epi16(words);
        sums[0] = sse2_square_add(sse2_low_pd(low), sums[0]);
        sums[1] = sse2_square_add(sse2_high_pd(low), sums[1]);
        sums[2] = sse2_square_add(sse2_low_pd(high), sums[2]);
        sums[3] = sse2_square_add(sse2_high_pd(high), sums[3]);
    }
    double sum = 0.0;
    for (__m128d s : sums) sum += sse2_lanes_total(s);
    return sse2_tail<int16_t>(p, n - steps * 4, sum);
}

// One 8-byte sample per step; two steps per iteration on separate sums so
// that the adds do not wait on each other.
double sse2_ci32(const unsigned char *p, size_t n) {
    __m128d sums[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    const size_t pairs = n / 2;
    for (size_t pair = 0; pair < pairs; ++pair, p += 16) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 8));
        sums[0] = sse2_square_add(_mm_cvtepi32_pd(first), sums[0]);
        sums[1] = sse2_square_add(_mm_cvtepi32_pd(second), sums[1]);
    }
    const double sum = sse2_lanes_total(sums[0]) + sse2_lanes_total(sums[1]);
    return sse2_tail<int32_t>(p, n - pairs * 2, sum);
}

double sse2_cf32(const unsigned char *p, size_t n) {
    __m128d sums[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    const size_t steps = n / 2;
    for (size_t step = 0; step < steps; ++step, p += 16) {
        const __m128 floats = _mm_loadu_ps(reinterpret_cast<const float *>(p));
        sums[0] = sse2_square_add(_mm_cvtps_pd(floats), sums[0]);
        sums[1] = sse2_square_add(_mm_cvtps_pd(_mm_movehl_ps(floats, floats)), sums[1]);
    }
    const double sum = sse2_lanes_total(sums[0]) + sse2_lanes_total(sums[1]);
    return sse2_tail<float>(p, n - steps * 2, sum);
}

// One sample per step; two steps per iteration on separate sums.
double sse2_cf64(const unsigned char *p, size_t n) {
    __m128d sums[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    const size_t pairs = n / 2;
    for (size_t pair = 0; pair < pairs; ++pair, p += 32) {
        sums[0] = sse2_square_add(_mm_loadu_pd(reinterpret_cast<const double *>(p)), sums[0]);
        sums[1] = sse2_square_add(_mm_loadu_pd(reinterpret_cast<const double *>(p + 16)), sums[1]);
    }
    const double sum = sse2_lanes_total(sums[0]) + sse2_lanes_total(sums[1]);
    return sse2_tail<double>(p, n - pairs * 2, sum);
}

double sse2_kernel(Component component, const unsigned char *p, size_t n) {
    switch (component) {
        case Component::kInt8: return sse2_ci8(p, n);
        case Component::kInt16: return sse2_ci16(p, n);
        case Component::kInt32: return sse2_ci32(p, n);
        case Component::kFloat32: return sse2_cf32(p, n);
        case Component::kFloat64: return sse2_cf64(p, n);
    }
    return 0.0;
}

// ---------------------------------------------------------------------------
// AVX2 + FMA kernel. Compiled for those instructions function by function
// and only ever called after the CPU check, so the library as a whole keeps
// the x86-64 baseline.
// ---------------------------------------------------------------------------

#define DP_AVX2_FMA __attribute__((target("avx2,fma")))

template <typename T>
DP_AVX2_FMA double avx2_tail(const unsigned char *p, size_t count, double sum) {
    for (size_t i = 0; i < count; ++i, p += 2 * sizeof(T)) {
        const double in_phase = load_component<T>(p);
        const double quadrature = load_component<T>(p + sizeof(T));
        sum = std::fma(in_phase, in_phase, sum);
        sum = std::fma(quadrature, quadrature, sum);
    }
    return sum;
}

DP_AVX2_FMA inline double avx2_total(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d four = _mm256_add_pd(_mm256_add_pd(a, b), _mm256_add_pd(c, d));
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
    return _mm_cvtsd_f64(two) + _mm_cvtsd_f64(_mm_unpackhi_pd(two, two));
}

// Four components (two samples) starting at p, as doubles.
DP_AVX2_FMA inline __m256d avx2_load_epi32(const unsigned char *p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
DP_AVX2_FMA inline __m256d avx2_load_ps(const unsigned char *p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float *>(p)));
}
DP_AVX2_FMA inline __m256d avx2_load_pd(const unsigned char *p) {
    return _mm256_loadu_pd(reinterpret_cast<const double *>(p));
}

// Each *Lanes record below holds the partial sums of one kernel and takes
// the block one step (a fixed number of whole samples) at a time; flush()
// must run at least every kStepsPerFlush steps, total() adds the lanes.
// avx2_measure drives them.

// ci32 and cf64: four loads of two samples per step, each squared into its
// own register of sums.
template <typename T, __m256d (*Load)(const unsigned char *)>
struct Avx2FmaLanes {
    static constexpr size_t kSamplesPerStep = 8;
    static constexpr size_t kBytesPerStep = kSamplesPerStep * 2 * sizeof(T);
    static constexpr size_t kBytesPerLoad = kBytesPerStep / 4;
    static constexpr size_t kStepsPerFlush = SIZE_MAX;  // nothing to flush

    __m256d sum0, sum1, sum2, sum3;

    DP_AVX2_FMA Avx2FmaLanes()
        : sum0(_mm256_setzero_pd()), sum1(sum0), sum2(sum0), sum3(sum0) {}
    DP_AVX2_FMA void step(const unsigned char *p) {
        const __m256d x0 = Load(p);
        const __m256d x1 = Load(p + kBytesPerLoad);
        const __m256d x2 = Load(p + 2 * kBytesPerLoad);
        const __m256d x3 = Load(p + 3 * kBytesPerLoad);
        sum0 = _mm256_fmadd_pd(x0, x0, sum0);
        sum1 = _mm256_fmadd_pd(x1, x1, sum1);
        sum2 = _mm256_fmadd_pd(x2, x2, sum2);
        sum3 = _mm256_fmadd_pd(x3, x3, sum3);
    }
    void flush() {}
    DP_AVX2_FMA double total() { return avx2_total(sum0, sum1, sum2, sum3); }
};

// cf32: the float-to-double conversion is the bottleneck, and chaining a
// fused multiply-add on every converted register stalls it on some cores.
// A widened float has at most 24 significant bits, so its square is exact
// in double: fma(x0, x0, x1 * x1) is x0^2 + x1^2 rounded once, the same as
// adding the two squares to a lane's sum in another grouping.
struct Avx2Cf32Lanes {
    static constexpr size_t kSamplesPerStep = 8;
    static constexpr size_t kBytesPerStep = 64;
    static constexpr size_t kStepsPerFlush = SIZE_MAX;  // nothing to flush

    __m256d sum0, sum1;

    DP_AVX2_FMA Avx2Cf32Lanes() : sum0(_mm256_setzero_pd()), sum1(sum0) {}
    DP_AVX2_FMA void step(const unsigned char *p) {
        const __m256d x0 = avx2_load_ps(p);
        const __m256d x1 = avx2_load_ps(p + 16);
        const __m256d x2 = avx2_load_ps(p + 32);
        const __m256d x3 = avx2_load_ps(p + 48);
        sum0 = _mm256_add_pd(sum0, _mm256_fmadd_pd(x0, x0, _mm256_mul_pd(x1, x1)));
        sum1 = _mm256_add_pd(sum1, _mm256_fmadd_pd(x2, x2, _mm256_mul_pd(x3, x3)));
    }
    void flush() {}
    DP_AVX2_FMA double total() {
        const __m256d zero = _mm256_setzero_pd();
        return avx2_total(sum0, sum1, zero, zero);
    }
};

// ci16: a sample's I^2 + Q^2 is formed exactly by pmaddwd in a 32-bit lane
// (at most 2^31, from (-32768, -32768), right when the lane is read as
// unsigned). Adding a register of them to 64-bit lanes as they stand adds
// hi * 2^32 + lo per lane (hi, lo: its upper and lower 32-bit lane), and a
// second register adds up hi alone (one shift): at a flush, sum(lo) is the
// first minus sum(hi) * 2^32, modulo 2^64 and therefore exactly, since it
// is below 2^52. Three operations per register instead of four for
// widening both halves. Both sums stay below 2^52 and convert exactly;
// the double sums then hold exactly what adding the squares one by one in
// double would, as long as that is exact (the cases named at the top).
// Converting every component to double instead is more than the
// int-to-double units manage at memory speed.
constexpr size_t kIntegerStepsPerFlush = size_t{1} << 20;
static_assert((uint64_t{kIntegerStepsPerFlush} << 31) < (uint64_t{1} << 52),
              "an integer lane must stay below 2^52 between flushes");

// A 64-bit lane below 2^52 as a double: its bits or'ed under the exponent
// of 2^52 read as 2^52 + lane, then 2^52 is subtracted (both exact).
DP_AVX2_FMA inline __m256d avx2_small_u64_to_double(__m256i lanes) {
    const __m256i bits_of_2pow52 = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256d two_pow_52 = _mm256_set1_pd(0x1p52);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(lanes, bits_of_2pow52)), two_pow_52);
}

// Eight samples as sixteen int16 components.
DP_AVX2_FMA inline __m256i avx2_load_ci16x8(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
DP_AVX2_FMA inline __m256i avx2_load_ci8x8(const unsigned char *p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

struct Avx2Ci16Lanes {
    static constexpr size_t kSamplesPerStep = 16;  // two loads of eight
    static constexpr size_t kBytesPerLoad = 32;
    static constexpr size_t kBytesPerStep = 2 * kBytesPerLoad;
    static constexpr size_t kStepsPerFlush = kIntegerStepsPerFlush;

    __m256d sum0, sum1, sum2, sum3;
    __m256i both0, both1;  // hi * 2^32 + lo, modulo 2^64
    __m256i high0, high1;  // hi

    DP_AVX2_FMA Avx2Ci16Lanes()
        : sum0(_mm256_setzero_pd()), sum1(sum0), sum2(sum0), sum3(sum0),
          both0(_mm256_setzero_si256()), both1(both0), high0(both0), high1(both0) {}
    DP_AVX2_FMA void step(const unsigned char *p) {
        const __m256i first = avx2_load_ci16x8(p);
        const __m256i second = avx2_load_ci16x8(p + kBytesPerLoad);
        const __m256i first_sums = _mm256_madd_epi16(first, first);
        const __m256i second_sums = _mm256_madd_epi16(second, second);
        both0 = _mm256_add_epi64(both0, first_sums);
        high0 = _mm256_add_epi64(high0, _mm256_srli_epi64(first_sums, 32));
        both1 = _mm256_add_epi64(both1, second_sums);
        high1 = _mm256_add_epi64(high1, _mm256_srli_epi64(second_sums, 32));
    }
    DP_AVX2_FMA void flush() {
        const __m256i low0 = _mm256_sub_epi64(both0, _mm256_slli_epi64(high0, 32));
        const __m256i low1 = _mm256_sub_epi64(both1, _mm256_slli_epi64(high1, 32));
        sum0 = _mm256_add_pd(sum0, avx2_small_u64_to_double(low0));
        sum1 = _mm256_add_pd(sum1, avx2_small_u64_to_double(high0));
        sum2 = _mm256_add_pd(sum2, avx2_small_u64_to_double(low1));
        sum3 = _mm256_add_pd(sum3, avx2_small_u64_to_double(high1));
        both0 = both1 = high0 = high1 = _mm256_setzero_si256();
    }
    DP_AVX2_FMA double total() {
        flush();
        return avx2_total(sum0, sum1, sum2, sum3);
    }
};

// ci8: a sample's I^2 + Q^2 is at most 2^15, so two of them still fit a
// 32-bit lane many times over. Each step adds four pmaddwd results, two per
// lane register (at most 2^16 per lane), to 32-bit lanes, which move into
// the double sums (exactly: they stay below 2^31) every kCi8StepsPerFlush
// steps. Half the operations per byte of widening every step to 64 bits.
constexpr size_t kCi8StepsPerFlush = size_t{1} << 14;
static_assert((uint64_t{kCi8StepsPerFlush} << 16) < (uint64_t{1} << 31),
              "a 32-bit lane must stay below 2^31 between flushes");

struct Avx2Ci8Lanes {
    static constexpr size_t kSamplesPerStep = 32;  // four loads of eight
    static constexpr size_t kBytesPerStep = 64;
    static constexpr size_t kStepsPerFlush = kCi8StepsPerFlush;

    __m256d sum0, sum1, sum2, sum3;
    __m256i exact0, exact1;

    DP_AVX2_FMA Avx2Ci8Lanes()
        : sum0(_mm256_setzero_pd()), sum1(sum0), sum2(sum0), sum3(sum0),
          exact0(_mm256_setzero_si256()), exact1(exact0) {}
    DP_AVX2_FMA void step(const unsigned char *p) {
        const __m256i x0 = avx2_load_ci8x8(p);
        const __m256i x1 = avx2_load_ci8x8(p + 16);
        const __m256i x2 = avx2_load_ci8x8(p + 32);
        const __m256i x3 = avx2_load_ci8x8(p + 48);
        exact0 = _mm256_add_epi32(exact0, _mm256_add_epi32(_mm256_madd_epi16(x0, x0),
                                                           _mm256_madd_epi16(x1, x1)));
        exact1 = _mm256_add_epi32(exact1, _mm256_add_epi32(_mm256_madd_epi16(x2, x2),
                                                           _mm256_madd_epi16(x3, x3)));
    }
    DP_AVX2_FMA void flush() {
        sum0 = _mm256_add_pd(sum0, _mm256_cvtepi32_pd(_mm256_castsi256_si128(exact0)));
        sum1 = _mm256_add_pd(sum1, _mm256_cvtepi32_pd(_mm256_extracti128_si256(exact0, 1)));
        sum2 = _mm256_add_pd(sum2, _mm256_cvtepi32_pd(_mm256_castsi256_si128(exact1)));
        sum3 = _mm256_add_pd(sum3, _mm256_cvtepi32_pd(_mm256_extracti128_si256(exact1, 1)));
        exact0 = exact1 = _mm256_setzero_si256();
    }
    DP_AVX2_FMA double total() {
        flush();
        return avx2_total(sum0, sum1, sum2, sum3);
    }
};

// Blocks from this size on are read as four streams at once, one in each
// quarter, instead of front to back: a single front-to-back stream leaves
// most of the memory system's parallelism unused, and memcpy (the yardstick
// for this function) reads several pages at once for the same reason.
constexpr size_t kFourStreamMinBytes = size_t{4} << 20;

template <typename Lanes, typename T>
DP_AVX2_FMA double avx2_measure(const unsigned char *p, size_t n) {
    constexpr size_t kStepBytes = Lanes::kBytesPerStep;
    Lanes lanes;
    size_t steps = n / Lanes::kSamplesPerStep;
    const size_t tail = n % Lanes::kSamplesPerStep;
    if (steps * kStepBytes >= kFourStreamMinBytes) {
        const size_t steps_per_stream = steps / 4;
        const size_t stream_bytes = steps_per_stream * kStepBytes;
        const unsigned char *stream0 = p;
        const unsigned char *stream1 = p + stream_bytes;
        const unsigned char *stream2 = p + 2 * stream_bytes;
        const unsigned char *stream3 = p + 3 * stream_bytes;
        for (size_t left = steps_per_stream; left > 0;) {
            // Four steps per round, so a quarter of the flush interval.
            const size_t rounds = left < Lanes::kStepsPerFlush / 4 ? left : Lanes::kStepsPerFlush / 4;
            for (size_t i = 0; i < rounds; ++i) {
                lanes.step(stream0);
                lanes.step(stream1);
                lanes.step(stream2);
                lanes.step(stream3);
                stream0 += kStepBytes;
                stream1 += kStepBytes;
                stream2 += kStepBytes;
                stream3 += kStepBytes;
            }
            lanes.flush();
            left -= rounds;
        }
        p += 4 * stream_bytes;
        steps -= 4 * steps_per_stream;
    }
    while (steps > 0) {
        const size_t chunk = steps < Lanes::kStepsPerFlush ? steps : Lanes::kStepsPerFlush;
        for (size_t i = 0; i < chunk; ++i, p += kStepBytes) lanes.step(p);
        lanes.flush();
        steps -= chunk;
    }
    return avx2_tail<T>(p, tail, lanes.total());
}

DP_AVX2_FMA double avx2_kernel(Component component, const unsigned char *p, size_t n) {
    switch (component) {
        case Component::kInt8:
            return avx2_measure<Avx2Ci8Lanes, int8_t>(p, n);
        case Component::kInt16:
            return avx2_measure<Avx2Ci16Lanes, int16_t>(p, n);
        case Component::kInt32:
            return avx2_measure<Avx2FmaLanes<int32_t, avx2_load_epi32>, int32_t>(p, n);
        case Component::kFloat32:
            return avx2_measure<Avx2Cf32Lanes, float>(p, n);
        case Component::kFloat64:
            return avx2_measure<Avx2FmaLanes<double, avx2_load_pd>, double>(p, n);
    }
    return 0.0;
}

#undef DP_AVX2_FMA

#endif  // DP_MEAN_POWER_X86

const Kernels kPortableKernels = {"portable", portable_kernel};
#if DP_MEAN_POWER_X86
const Kernels kSse2Kernels = {"sse2", sse2_kernel};
const Kernels kAvx2FmaKernels = {"avx2_fma", avx2_kernel};
#endif

// Indexed by dp_cpu::Isa.
const Kernels *const kKernelTables[dp_cpu::kIsaCount] = {
    &kPortableKernels,
#if DP_MEAN_POWER_X86
    &kSse2Kernels,
    &kAvx2FmaKernels,
#else
    nullptr,
    nullptr,
#endif
};

}  // namespace

const Kernels *kernels_for(dp_cpu::Isa isa) { return dp_cpu::kernels_for(kKernelTables, isa); }

const Kernels *kernels_best() {
    static const Kernels *const best = dp_cpu::best_kernels(kKernelTables);
    return best;
}

double mean_power(const Kernels *kernels, dp_sample_type type, const void *data, size_t n) {
    ComplexLayout layout;
    if (!complex_layout(type, &layout) || data == nullptr || n == 0) return 0.0;
    const double sum =
        kernels->sum_squares(layout.component, static_cast<const unsigned char *>(data), n);
    return sum * layout.square_scale / static_cast<double>(static_cast<uint64_t>(n));
}

}  // namespace dp_mean_power_kernels

extern "C" double dp_mean_power(dp_sample_type type, const void *data, size_t n) {
    return dp_mean_power_kernels::mean_power(dp_mean_power_kernels::kernels_best(), type, data, n);
}

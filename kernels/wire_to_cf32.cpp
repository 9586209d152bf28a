// dp_convert_to_cf32: received samples of any wire type to complex float32
// in full-scale units, in three variants: portable C++, SSE2 (the x86-64
// baseline) and AVX2 (chosen at run time).
//
// Why every variant gives the same bits: each output is one conversion of
// one input value, never a sum. int8 and int16 convert to float32 exactly;
// int32 and float64 are rounded by the conversion instructions (CVTDQ2PS,
// CVTPD2PS) exactly as by the scalar ones (CVTSI2SS, CVTSD2SS), to nearest
// under the default rounding mode, NaN quieted alike. The scale is a power
// of two and the smallest nonzero product (2^-31) is far from the subnormal
// range, so the multiply is exact. float32 is only moved, never computed
// on, so even a signalling NaN keeps its bits.
#include "kernels/wire_to_cf32.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define DP_CF32_X86 1
#else
#define DP_CF32_X86 0
#endif

namespace dp_cf32_kernels {
namespace {

// 1 / full scale of the integer components.
template <typename T>
struct Scale;
template <>
struct Scale<int8_t> {
    static constexpr float value = 0x1p-7f;
};
template <>
struct Scale<int16_t> {
    static constexpr float value = 0x1p-15f;
};
template <>
struct Scale<int32_t> {
    static constexpr float value = 0x1p-31f;
};

template <typename T>
inline float convert_one(const unsigned char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::is_integral_v<T>) {
        return static_cast<float>(value) * Scale<T>::value;
    } else {
        return static_cast<float>(value);
    }
}

// ---------------------------------------------------------------------------
// Portable: the rules one value at a time; also the tails of the vector loops.
// ---------------------------------------------------------------------------

// Real: count values to count complex values; else count components.
template <typename T, bool Real>
void portable_loop(const unsigned char *src, size_t count, float *dst) {
    if constexpr (!Real && std::is_same_v<T, float>) {
        std::memcpy(dst, src, count * sizeof(float));
    } else {
        for (size_t i = 0; i < count; ++i) {
            const float value = convert_one<T>(src + i * sizeof(T));
            if constexpr (Real) {
                dst[2 * i] = value;
                dst[2 * i + 1] = 0.0f;
            } else {
                dst[i] = value;
            }
        }
    }
}

// One loop template per variant, instantiated for the five component types.
template <template <typename, bool> class Loop, bool Real>
void by_component(Component component, const unsigned char *src, size_t count, float *dst) {
    switch (component) {
        case Component::kInt8: Loop<int8_t, Real>::run(src, count, dst); return;
        case Component::kInt16: Loop<int16_t, Real>::run(src, count, dst); return;
        case Component::kInt32: Loop<int32_t, Real>::run(src, count, dst); return;
        case Component::kFloat32: Loop<float, Real>::run(src, count, dst); return;
        case Component::kFloat64: Loop<double, Real>::run(src, count, dst); return;
    }
}

template <typename T, bool Real>
struct PortableLoop {
    static void run(const unsigned char *src, size_t count, float *dst) {
        portable_loop<T, Real>(src, count, dst);
    }
};

const Kernels kPortableKernels = {"portable", by_component<PortableLoop, false>,
                                  by_component<PortableLoop, true>};

#if DP_CF32_X86

// ---------------------------------------------------------------------------
// SSE2: four values per register, four registers per step.
// ---------------------------------------------------------------------------

template <typename T>
inline __m128 sse2_load4(const unsigned char *p) {
    if constexpr (std::is_same_v<T, float>) {
        return _mm_loadu_ps(reinterpret_cast<const float *>(p));
    } else if constexpr (std::is_same_v<T, double>) {
        const __m128 lo = _mm_cvtpd_ps(_mm_loadu_pd(reinterpret_cast<const double *>(p)));
        const __m128 hi = _mm_cvtpd_ps(_mm_loadu_pd(reinterpret_cast<const double *>(p + 16)));
        return _mm_movelh_ps(lo, hi);
    } else {
        __m128i lanes;  // the four values sign-extended to 32 bits
        if constexpr (std::is_same_v<T, int8_t>) {
            int32_t bytes;
            std::memcpy(&bytes, p, sizeof bytes);
            const __m128i b = _mm_cvtsi32_si128(bytes);
            const __m128i doubled = _mm_unpacklo_epi8(b, b);
            lanes = _mm_srai_epi32(_mm_unpacklo_epi16(doubled, doubled), 24);
        } else if constexpr (std::is_same_v<T, int16_t>) {
            const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
            lanes = _mm_srai_epi32(_mm_unpacklo_epi16(h, h), 16);
        } else {
            lanes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        }
        return _mm_mul_ps(_mm_cvtepi32_ps(lanes), _mm_set1_ps(Scale<T>::value));
    }
}

inline void sse2_store(float *out, __m128 v, bool real) {
    if (real) {
        const __m128 zero = _mm_setzero_ps();
        _mm_storeu_ps(out, _mm_unpacklo_ps(v, zero));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(v, zero));
    } else {
        _mm_storeu_ps(out, v);
    }
}

template <typename T, bool Real>
struct Sse2Loop {
    static void run(const unsigned char *src, size_t count, float *dst) {
        if constexpr (!Real && std::is_same_v<T, float>) {
            std::memcpy(dst, src, count * sizeof(float));
            return;
        }
        constexpr size_t kStep = 16;
        constexpr size_t kOut = Real ? 2 : 1;  // floats written per value
        size_t i = 0;
        for (; count - i >= kStep; i += kStep) {
            const unsigned char *p = src + i * sizeof(T);
            const __m128 v0 = sse2_load4<T>(p);
            const __m128 v1 = sse2_load4<T>(p + 4 * sizeof(T));
            const __m128 v2 = sse2_load4<T>(p + 8 * sizeof(T));
            const __m128 v3 = sse2_load4<T>(p + 12 * sizeof(T));
            float *out = dst + kOut * i;
            sse2_store(out, v0, Real);
            sse2_store(out + 4 * kOut, v1, Real);
            sse2_store(out + 8 * kOut, v2, Real);
            sse2_store(out + 12 * kOut, v3, Real);
        }
        portable_loop<T, Real>(src + i * sizeof(T), count - i, dst + kOut * i);
    }
};

const Kernels kSse2Kernels = {"sse2", by_component<Sse2Loop, false>, by_component<Sse2Loop, true>};

// ---------------------------------------------------------------------------
// AVX2: eight values per register, four registers per step. The integer
// types widen straight from memory (VPMOVSXBD, VPMOVSXWD).
// ---------------------------------------------------------------------------

#define DP_CF32_AVX2 __attribute__((target("avx2,fma")))

template <typename T>
DP_CF32_AVX2 inline __m256 avx2_load8(const unsigned char *p) {
    if constexpr (std::is_same_v<T, float>) {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
    } else if constexpr (std::is_same_v<T, double>) {
        const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double *>(p)));
        const __m128 hi =
            _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double *>(p + 32)));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    } else {
        __m256i lanes;
        if constexpr (std::is_same_v<T, int8_t>) {
            lanes = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        } else if constexpr (std::is_same_v<T, int16_t>) {
            lanes = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        } else {
            lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        }
        return _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(Scale<T>::value));
    }
}

// The unpacks work within 128-bit halves: lo holds values 0, 1, 4, 5 and hi
// 2, 3, 6, 7, each beside a zero; the half swaps put them back in order.
DP_CF32_AVX2 inline void avx2_store(float *out, __m256 v, bool real) {
    if (real) {
        const __m256 zero = _mm256_setzero_ps();
        const __m256 lo = _mm256_unpacklo_ps(v, zero);
        const __m256 hi = _mm256_unpackhi_ps(v, zero);
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    } else {
        _mm256_storeu_ps(out, v);
    }
}

template <typename T, bool Real>
struct Avx2Loop {
    DP_CF32_AVX2 static void run(const unsigned char *src, size_t count, float *dst) {
        if constexpr (!Real && std::is_same_v<T, float>) {
            std::memcpy(dst, src, count * sizeof(float));
            return;
        }
        constexpr size_t kStep = 32;
        constexpr size_t kOut = Real ? 2 : 1;
        size_t i = 0;
        for (; count - i >= kStep; i += kStep) {
            const unsigned char *p = src + i * sizeof(T);
            const __m256 v0 = avx2_load8<T>(p);
            const __m256 v1 = avx2_load8<T>(p + 8 * sizeof(T));
            const __m256 v2 = avx2_load8<T>(p + 16 * sizeof(T));
            const __m256 v3 = avx2_load8<T>(p + 24 * sizeof(T));
            float *out = dst + kOut * i;
            avx2_store(out, v0, Real);
            avx2_store(out + 8 * kOut, v1, Real);
            avx2_store(out + 16 * kOut, v2, Real);
            avx2_store(out + 24 * kOut, v3, Real);
        }
        portable_loop<T, Real>(src + i * sizeof(T), count - i, dst + kOut * i);
    }
};

const Kernels kAvx2Kernels = {"avx2_fma", by_component<Avx2Loop, false>,
                              by_component<Avx2Loop, true>};

#endif  // DP_CF32_X86

// Indexed by dp_cpu::Isa.
const Kernels *const kKernelTables[dp_cpu::kIsaCount] = {
    &kPortableKernels,
#if DP_CF32_X86
    &kSse2Kernels,
    &kAvx2Kernels,
#else
    nullptr,
    nullptr,
#endif
};

struct Layout {
    Component component;
    bool real;
};

bool layout_of(dp_sample_type type, Layout *layout) {
    // Whole 32-bit comparison: a code with bits above 15 is no sample type.
    switch (type) {
        case DP_SAMPLE_CI8: *layout = {Component::kInt8, false}; return true;
        case DP_SAMPLE_CI16: *layout = {Component::kInt16, false}; return true;
        case DP_SAMPLE_CI32: *layout = {Component::kInt32, false}; return true;
        case DP_SAMPLE_CF32: *layout = {Component::kFloat32, false}; return true;
        case DP_SAMPLE_CF64: *layout = {Component::kFloat64, false}; return true;
        case DP_SAMPLE_SI8: *layout = {Component::kInt8, true}; return true;
        case DP_SAMPLE_SI16: *layout = {Component::kInt16, true}; return true;
        case DP_SAMPLE_SI32: *layout = {Component::kInt32, true}; return true;
        case DP_SAMPLE_SF32: *layout = {Component::kFloat32, true}; return true;
        case DP_SAMPLE_SF64: *layout = {Component::kFloat64, true}; return true;
        default: return false;
    }
}

// Above this, the 16 bytes of a cf64 sample no longer have a size_t count.
constexpr size_t kMaxSamples = SIZE_MAX / 16;

}  // namespace

const Kernels *kernels_for(dp_cpu::Isa isa) { return dp_cpu::kernels_for(kKernelTables, isa); }

const Kernels *kernels_best() {
    static const Kernels *const best = dp_cpu::best_kernels(kKernelTables);
    return best;
}

dp_status convert_to_cf32(const Kernels *kernels, dp_sample_type type, const void *src, size_t n,
                          float *dst) {
    Layout layout;
    if (!layout_of(type, &layout)) return DP_ERR_INVALID;
    if (n == 0) return DP_OK;
    if (src == nullptr || dst == nullptr || n > kMaxSamples) return DP_ERR_INVALID;
    const auto *bytes = static_cast<const unsigned char *>(src);
    if (layout.real) {
        kernels->reals(layout.component, bytes, n, dst);
    } else {
        kernels->components(layout.component, bytes, 2 * n, dst);
    }
    return DP_OK;
}

}  // namespace dp_cf32_kernels

extern "C" dp_status dp_convert_to_cf32(dp_sample_type type, const void *src, size_t n,
                                        float *dst) {
    return dp_cf32_kernels::convert_to_cf32(dp_cf32_kernels::kernels_best(), type, src, n, dst);
}

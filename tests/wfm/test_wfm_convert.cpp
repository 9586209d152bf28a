// The conversion loops against the rules, written here independently with
// std::round, std::fmax and std::fmin, for every instruction-set variant
// the machine runs: the documented cases, dense sweeps around the rounding
// ties and the clip thresholds, special values, block tails and lane order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wfm_convert.h"

namespace {

// ---- the rules, as a reader of the documentation would write them --------

int32_t ref_ci32(float x) {
    const double xd = x;
    if (xd > 2147483647.0 / 2147483648.0) return INT32_MAX;
    if (x < -1.0f) return INT32_MIN;
    if (std::isnan(x)) return 0;  // the library's choice for NaN
    return static_cast<int32_t>(std::round(xd * 2147483648.0));
}
bool ref_ci32_clipped(float x) {
    return x < -1.0f || static_cast<double>(x) > 2147483647.0 / 2147483648.0;
}

int16_t ref_ci16(float x) {
    float v = x * 32768.0f;
    v = std::fmax(v, -32768.0f);
    v = std::fmin(v, 32767.0f);
    return static_cast<int16_t>(std::round(v));
}
bool ref_ci16_clipped(float x) { return x < -1.0f || x > 32767.0f / 32768.0f; }

int8_t ref_ci8(float x) {
    float v = x * 128.0f;
    v = std::fmax(v, -128.0f);
    v = std::fmin(v, 127.0f);
    return static_cast<int8_t>(std::round(v));
}
bool ref_ci8_clipped(float x) { return x < -1.0f || x > 127.0f / 128.0f; }

float ref_peak(const std::vector<float> &iq, float gain, float peak) {
    for (size_t s = 0; s + 1 < iq.size(); s += 2) {
        const float ai = std::fabs(gain * iq[s]);
        const float aq = std::fabs(gain * iq[s + 1]);
        const float m = aq < ai ? ai : aq;
        if (peak < m) peak = m;
    }
    return peak;
}

enum class Wire { ci32, ci16, ci8 };

const char *wire_name(Wire w) {
    switch (w) {
        case Wire::ci32: return "ci32";
        case Wire::ci16: return "ci16";
        default: return "ci8";
    }
}

int64_t ref_value(Wire w, float x) {
    switch (w) {
        case Wire::ci32: return ref_ci32(x);
        case Wire::ci16: return ref_ci16(x);
        default: return ref_ci8(x);
    }
}
bool ref_clipped(Wire w, float x) {
    switch (w) {
        case Wire::ci32: return ref_ci32_clipped(x);
        case Wire::ci16: return ref_ci16_clipped(x);
        default: return ref_ci8_clipped(x);
    }
}

// Runs one variant's integer loop; outputs widened to int64 for comparison.
std::vector<int64_t> run(const wfm_kernels *k, Wire w, const float *iq, size_t n, float gain,
                         int track, wfm_meter *meter) {
    std::vector<int64_t> out(2 * n);
    if (w == Wire::ci32) {
        std::vector<int32_t> raw(2 * n + 1);
        k->to_ci32(iq, n, gain, track, raw.data(), meter);
        for (size_t i = 0; i < 2 * n; ++i) out[i] = raw[i];
        EXPECT_EQ(raw[2 * n], 0) << "wrote past the end";
    } else if (w == Wire::ci16) {
        std::vector<int16_t> raw(2 * n + 1);
        k->to_ci16(iq, n, gain, track, raw.data(), meter);
        for (size_t i = 0; i < 2 * n; ++i) out[i] = raw[i];
        EXPECT_EQ(raw[2 * n], 0) << "wrote past the end";
    } else {
        std::vector<int8_t> raw(2 * n + 1);
        k->to_ci8(iq, n, gain, track, raw.data(), meter);
        for (size_t i = 0; i < 2 * n; ++i) out[i] = raw[i];
        EXPECT_EQ(raw[2 * n], 0) << "wrote past the end";
    }
    return out;
}

float next_up(float x, int steps) {
    for (int i = 0; i < steps; ++i) x = std::nextafter(x, std::numeric_limits<float>::infinity());
    for (int i = 0; i > steps; --i) x = std::nextafter(x, -std::numeric_limits<float>::infinity());
    return x;
}

// Every component of a block checked against the rules, plus the peak and
// the clip count (tracking on and off).
void expect_block_matches_rules(const wfm_kernels *k, Wire w, const std::vector<float> &iq,
                                float gain) {
    const size_t n = iq.size() / 2;
    uint64_t expected_clips = 0;
    for (float x : iq) expected_clips += ref_clipped(w, gain * x) ? 1 : 0;
    for (int track = 0; track <= 1; ++track) {
        wfm_meter meter = {0.25f, 7};
        const std::vector<int64_t> out = run(k, w, iq.data(), n, gain, track, &meter);
        size_t mismatches = 0;
        for (size_t i = 0; i < 2 * n && mismatches < 5; ++i) {
            const float x = gain * iq[i];
            if (out[i] != ref_value(w, x)) {
                ++mismatches;
                ADD_FAILURE() << k->name << " " << wire_name(w) << ": x'=" << std::hexfloat << x
                              << std::defaultfloat << " gave " << out[i] << ", expected "
                              << ref_value(w, x);
            }
        }
        EXPECT_EQ(meter.peak, ref_peak(iq, gain, 0.25f)) << k->name << " " << wire_name(w);
        EXPECT_EQ(meter.clipped, 7 + (track ? expected_clips : 0))
            << k->name << " " << wire_name(w) << " track=" << track;
    }
}

class ConvertVariant : public ::testing::TestWithParam<wfm_isa> {
protected:
    void SetUp() override {
        kernels_ = wfm_kernels_for(GetParam());
        if (kernels_ == nullptr) GTEST_SKIP() << "this CPU lacks the instruction set";
    }
    const wfm_kernels *kernels_ = nullptr;
};

std::string isa_name(const ::testing::TestParamInfo<wfm_isa> &info) {
    switch (info.param) {
        case WFM_ISA_SCALAR: return "scalar";
        case WFM_ISA_SSE2: return "sse2";
        default: return "avx2";
    }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ConvertVariant,
                         ::testing::Values(WFM_ISA_SCALAR, WFM_ISA_SSE2, WFM_ISA_AVX2),
                         isa_name);

// ---- documented cases -----------------------------------------------------

struct Case {
    Wire wire;
    float x;
    int64_t expected;
    bool clipped;
};

const Case kDocumentedCases[] = {
    {Wire::ci16, 1.0f, 32767, true},
    {Wire::ci16, -1.0f, -32768, false},
    {Wire::ci16, 0.999969482421875f, 32767, false},
    {Wire::ci16, 0.99998f, 32767, true},
    {Wire::ci16, 1.5f / 32768.0f, 2, false},
    {Wire::ci16, -0.5f / 32768.0f, -1, false},
    {Wire::ci16, -3.0f, -32768, true},
    {Wire::ci8, 127.0f / 128.0f, 127, false},
    {Wire::ci8, 1.0f, 127, true},
    {Wire::ci8, 0.5f, 64, false},
    {Wire::ci8, 2.5f / 128.0f, 3, false},
    {Wire::ci32, 1.0f, 2147483647, true},
    {Wire::ci32, -1.0f, -2147483648LL, false},
    {Wire::ci32, -1.5f, -2147483648LL, true},
    {Wire::ci32, 0.5f, 1073741824, false},
    {Wire::ci32, 0x1p-32f, 1, false},
    // NaN: ci16/ci8 take fmax's bound, ci32 gives 0; never clipped.
    {Wire::ci16, std::numeric_limits<float>::quiet_NaN(), -32768, false},
    {Wire::ci8, std::numeric_limits<float>::quiet_NaN(), -128, false},
    {Wire::ci32, std::numeric_limits<float>::quiet_NaN(), 0, false},
    {Wire::ci32, -std::numeric_limits<float>::quiet_NaN(), 0, false},
    {Wire::ci16, std::numeric_limits<float>::infinity(), 32767, true},
    {Wire::ci32, -std::numeric_limits<float>::infinity(), -2147483648LL, true},
    {Wire::ci32, std::numeric_limits<float>::infinity(), 2147483647, true},
    {Wire::ci32, next_up(1.0f, -1), 2147483520, false},
};

TEST_P(ConvertVariant, DocumentedCases) {
    for (const Case &c : kDocumentedCases) {
        // The case sits in every position of a block long enough for the
        // vector path, I and Q, so every lane is exercised.
        for (size_t pos = 0; pos < 64; ++pos) {
            std::vector<float> iq(64, 0.0f);
            iq[pos] = c.x;
            wfm_meter meter = {0.0f, 0};
            const std::vector<int64_t> out = run(kernels_, c.wire, iq.data(), 32, 1.0f, 1, &meter);
            ASSERT_EQ(out[pos], c.expected) << wire_name(c.wire) << " x=" << c.x << " pos=" << pos;
            ASSERT_EQ(meter.clipped, c.clipped ? 1u : 0u)
                << wire_name(c.wire) << " x=" << c.x << " pos=" << pos;
            for (size_t i = 0; i < out.size(); ++i) {
                if (i != pos) {
                    ASSERT_EQ(out[i], 0) << "neighbour " << i << " of " << pos;
                }
            }
        }
    }
}

// ---- dense sweeps ---------------------------------------------------------

// Values k + 1/2 (and a few ulps either side) in scaled units, over the whole
// range and a little beyond, for each type.
std::vector<float> ties_and_thresholds(Wire w) {
    std::vector<float> xs;
    const double scale = w == Wire::ci16 ? 32768.0 : w == Wire::ci8 ? 128.0 : 2147483648.0;
    auto around = [&xs](float x) {
        for (int d = -4; d <= 4; ++d) xs.push_back(next_up(x, d));
    };
    if (w == Wire::ci32) {
        // A float32 times 2^31 has a fraction only below 2^-8: the ties are
        // there; above it, whole numbers near the thresholds matter.
        for (int64_t k = -(1 << 16); k <= (1 << 16); ++k) {
            around(static_cast<float>((static_cast<double>(k) + 0.5) / scale));
        }
        for (int e = -40; e <= -8; ++e) {
            around(std::ldexp(1.5f, e));
            around(-std::ldexp(1.5f, e));
        }
    } else {
        const int64_t top = static_cast<int64_t>(scale);
        for (int64_t k = -top - 3; k <= top + 3; ++k) {
            around(static_cast<float>((static_cast<double>(k) + 0.5) / scale));
            around(static_cast<float>(static_cast<double>(k) / scale));
        }
    }
    for (float t : {1.0f, -1.0f, static_cast<float>((scale - 1) / scale)}) {
        for (int d = -64; d <= 64; ++d) xs.push_back(next_up(t, d));
    }
    if (xs.size() % 2) xs.push_back(0.0f);
    return xs;
}

std::vector<float> special_values() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> xs = {0.0f,  -0.0f, inf,   -inf, nan, -nan,
                             std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::max(),
                             2147483648.0f, -2147483648.0f, 65536.0f, 1e-30f, -1e30f};
    // NaN in every position of a pair, beside ordinary values.
    for (float other : {0.5f, -0.75f, 2.0f, 0.0f}) {
        xs.push_back(nan);
        xs.push_back(other);
        xs.push_back(other);
        xs.push_back(nan);
    }
    return xs;
}

std::vector<float> random_bit_patterns(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> xs(count);
    for (float &x : xs) {
        const uint32_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
    }
    return xs;
}

std::vector<float> random_signal(size_t count, uint32_t seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> xs(count);
    for (float &x : xs) x = dist(rng);
    return xs;
}

constexpr Wire kAllWires[] = {Wire::ci32, Wire::ci16, Wire::ci8};

TEST_P(ConvertVariant, TiesAndThresholdsMatchStdRound) {
    for (Wire w : kAllWires) {
        expect_block_matches_rules(kernels_, w, ties_and_thresholds(w), 1.0f);
    }
}

TEST_P(ConvertVariant, GainIsAppliedAsFloat32ProductFirst) {
    // Gains whose product with x rounds: the rounding of gain * x must happen
    // in float32 before scaling, whatever the loop does inside.
    for (Wire w : kAllWires) {
        for (float gain : {0.5f, 2.0f, 0.7f, 1.0000001f, 3.3f, -1.0f}) {
            expect_block_matches_rules(kernels_, w, ties_and_thresholds(w), gain);
        }
    }
}

TEST_P(ConvertVariant, SpecialAndRandomValuesMatchRules) {
    for (Wire w : kAllWires) {
        expect_block_matches_rules(kernels_, w, special_values(), 1.0f);
        expect_block_matches_rules(kernels_, w, random_bit_patterns(1 << 18, 7), 1.0f);
        expect_block_matches_rules(kernels_, w, random_signal(1 << 16, 8, 1.2f), 0.9f);
    }
}

TEST_P(ConvertVariant, UnusualValuesInOneChunkLeaveTheOthersExact) {
    // Long blocks are worked in chunks; a NaN or a huge value sends only its
    // chunk down the slow way, and the block must still match the rules.
    std::vector<float> iq = random_signal(2 * (3 * 4096 + 101), 21, 1.05f);
    iq[2 * 5000 + 1] = std::numeric_limits<float>::quiet_NaN();
    iq[2 * 9000] = 1e6f;
    iq[2 * 9001 + 1] = -std::numeric_limits<float>::infinity();
    for (Wire w : kAllWires) {
        for (float gain : {1.0f, 0.75f}) expect_block_matches_rules(kernels_, w, iq, gain);
    }
}

TEST_P(ConvertVariant, ClipCountOfOneValueNearFullScaleInALongQuietBlock) {
    // Long blocks are worked in chunks, and a chunk whose peak stays at or
    // below the clip threshold is not searched for clipped components: one
    // value at, just inside or just beyond full scale must still be counted
    // right, wherever it sits.
    const std::vector<float> quiet = random_signal(2 * (2 * 4096 + 37), 31, 0.5f);
    for (Wire w : kAllWires) {
        const float top = w == Wire::ci16 ? 32767.0f / 32768.0f
                          : w == Wire::ci8 ? 127.0f / 128.0f
                                           : next_up(1.0f, -1);
        for (float x : {top, next_up(top, 1), 1.0f, -1.0f, next_up(-1.0f, -1)}) {
            for (size_t pos : {size_t{17}, size_t{2 * 4096 + 3}, size_t{2 * 4096 + 70}}) {
                std::vector<float> iq = quiet;
                iq[pos] = x;
                expect_block_matches_rules(kernels_, w, iq, 1.0f);
            }
        }
    }
}

TEST_P(ConvertVariant, PeakIgnoresASampleWhoseQIsNaN) {
    // m = |I'| if |Q'| < |I'| else |Q'|: a NaN Q makes m NaN (ignored), a
    // NaN I leaves m = |Q'|.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (Wire w : kAllWires) {
        std::vector<float> q_nan(64, 0.0f), i_nan(64, 0.0f);
        q_nan[10] = 0.5f;
        q_nan[11] = nan;
        i_nan[10] = nan;
        i_nan[11] = 0.5f;
        wfm_meter meter = {0.0f, 0};
        run(kernels_, w, q_nan.data(), 32, 1.0f, 0, &meter);
        EXPECT_EQ(meter.peak, 0.0f) << wire_name(w);
        run(kernels_, w, i_nan.data(), 32, 1.0f, 0, &meter);
        EXPECT_EQ(meter.peak, 0.5f) << wire_name(w);
    }
}

TEST_P(ConvertVariant, PeakNeverDecreases) {
    for (Wire w : kAllWires) {
        const std::vector<float> quiet = random_signal(1000, 3, 0.1f);
        wfm_meter meter = {0.8f, 0};
        run(kernels_, w, quiet.data(), quiet.size() / 2, 1.0f, 0, &meter);
        EXPECT_EQ(meter.peak, 0.8f) << wire_name(w);
    }
}

TEST_P(ConvertVariant, EveryLengthAndOffsetMatchesScalarRules) {
    // Lengths around the vector widths and misaligned starts catch lane-order
    // slips in the packs and mistakes in the tails.
    const std::vector<float> data = random_signal(2 * 160, 11, 1.1f);
    for (Wire w : kAllWires) {
        for (size_t offset = 0; offset < 3; ++offset) {
            for (size_t n = 0; n <= 70; ++n) {
                std::vector<float> block(data.begin() + 2 * offset,
                                         data.begin() + 2 * offset + 2 * n);
                expect_block_matches_rules(kernels_, w, block, 1.0f);
            }
        }
    }
}

TEST_P(ConvertVariant, FloatScalingIsTheFloat32Product) {
    const std::vector<float> data = random_signal(2 * 77, 5, 4.0f);
    for (float gain : {0.5f, 0.3f, 1.7f}) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{77}}) {
            std::vector<float> f32(2 * n + 1, 0.0f);
            std::vector<double> f64(2 * n + 1, 0.0);
            kernels_->scale_cf32(data.data(), n, gain, f32.data());
            kernels_->scale_cf64(data.data(), n, gain, f64.data());
            for (size_t i = 0; i < 2 * n; ++i) {
                const float product = gain * data[i];
                ASSERT_EQ(f32[i], product) << i;
                ASSERT_EQ(f64[i], static_cast<double>(product)) << i;
            }
            EXPECT_EQ(f32[2 * n], 0.0f);
            EXPECT_EQ(f64[2 * n], 0.0);
        }
    }
}

TEST(ConvertDispatch, BestIsTheWidestVariantTheCpuRuns) {
    const wfm_kernels *best = wfm_kernels_best();
    ASSERT_NE(best, nullptr);
    const wfm_kernels *avx2 = wfm_kernels_for(WFM_ISA_AVX2);
    if (avx2 != nullptr) {
        EXPECT_EQ(best, avx2);
    } else if (wfm_kernels_for(WFM_ISA_SSE2) != nullptr) {
        EXPECT_EQ(best, wfm_kernels_for(WFM_ISA_SSE2));
    }
}

}  // namespace

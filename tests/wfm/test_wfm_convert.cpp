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

#include "kernels/wire_convert.h"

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

class ConvertVariant : public ::testing::TestWithParam<dp_cpu::Isa> {
protected:
    void SetUp() override {
        kernels_ = wfm_kernels_for(GetParam());
        if (kernels_ == nullptr) {
            GTEST_SKIP() << "this build or this CPU lacks " << dp_cpu::isa_name(GetParam());
        }
    }
    const wfm_kernels *kernels_ = nullptr;
};

std::string isa_name(const ::testing::TestParamInfo<dp_cpu::Isa> &info) {
    return dp_cpu::isa_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ConvertVariant, ::testing::ValuesIn(dp_cpu::kAllIsas),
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

// ---- lengths and alignments ----------------------------------------------

// Samples per step of the widest loop (AVX2 ci8: 32 floats in, 32 bytes out).
constexpr size_t kWidestStepSamples = 16;

// A block placed src_offset bytes into a buffer of exactly its size plus
// the offset, converted into a destination dst_offset bytes into its own
// buffer, with a guard byte pattern around the output that must survive.
struct PlacedRun {
    std::vector<int64_t> out;
    wfm_meter meter;
    bool guard_intact;
};

template <typename Out>
PlacedRun run_placed(const wfm_kernels *k, const std::vector<float> &iq, size_t src_offset,
                     size_t dst_offset, float gain, int track) {
    const size_t n = iq.size() / 2;
    std::vector<unsigned char> src(src_offset + iq.size() * sizeof(float));
    if (!iq.empty()) std::memcpy(src.data() + src_offset, iq.data(), iq.size() * sizeof(float));
    constexpr size_t kGuard = 64;
    const size_t out_bytes = 2 * n * sizeof(Out);
    std::vector<unsigned char> dst(dst_offset + out_bytes + kGuard, 0xA5);
    const float *in = reinterpret_cast<const float *>(src.data() + src_offset);
    Out *out = reinterpret_cast<Out *>(dst.data() + dst_offset);
    PlacedRun run{std::vector<int64_t>(2 * n), {0.125f, 3}, true};
    if constexpr (sizeof(Out) == 4) k->to_ci32(in, n, gain, track, out, &run.meter);
    if constexpr (sizeof(Out) == 2) k->to_ci16(in, n, gain, track, out, &run.meter);
    if constexpr (sizeof(Out) == 1) k->to_ci8(in, n, gain, track, out, &run.meter);
    for (size_t i = 0; i < 2 * n; ++i) {
        Out value;
        std::memcpy(&value, dst.data() + dst_offset + i * sizeof(Out), sizeof value);
        run.out[i] = value;
    }
    for (size_t b = 0; b < dst.size(); ++b) {
        if ((b < dst_offset || b >= dst_offset + out_bytes) && dst[b] != 0xA5) run.guard_intact = false;
    }
    return run;
}

PlacedRun run_placed(const wfm_kernels *k, Wire w, const std::vector<float> &iq, size_t src_offset,
                     size_t dst_offset, float gain, int track) {
    switch (w) {
        case Wire::ci32: return run_placed<int32_t>(k, iq, src_offset, dst_offset, gain, track);
        case Wire::ci16: return run_placed<int16_t>(k, iq, src_offset, dst_offset, gain, track);
        default: return run_placed<int8_t>(k, iq, src_offset, dst_offset, gain, track);
    }
}

size_t wire_bytes(Wire w) { return w == Wire::ci32 ? 4 : w == Wire::ci16 ? 2 : 1; }

// What the rules give for a block: every component, the peak and the clips.
struct Expected {
    std::vector<int64_t> out;
    float peak;
    uint64_t clipped;
};

Expected expected_by_rules(Wire w, const std::vector<float> &iq, float gain) {
    Expected e{std::vector<int64_t>(iq.size()), ref_peak(iq, gain, 0.125f), 3};
    for (size_t i = 0; i < iq.size(); ++i) {
        const float x = gain * iq[i];
        e.out[i] = ref_value(w, x);
        e.clipped += ref_clipped(w, x) ? 1 : 0;
    }
    return e;
}

// A signal around full scale with the values that leave the fast paths
// (NaN, huge, infinite) sprinkled in when asked.
std::vector<float> placed_signal(size_t n, uint32_t seed, bool unusual) {
    std::vector<float> iq = random_signal(2 * n, seed, 1.1f);
    if (unusual && n > 3000) {
        iq[2 * 1000 + 1] = std::numeric_limits<float>::quiet_NaN();
        iq[2 * 2000] = 3e9f;
        iq[2 * n - 7] = -std::numeric_limits<float>::infinity();
    }
    return iq;
}

void expect_placed_run_matches(const wfm_kernels *k, Wire w, const std::vector<float> &iq,
                               const Expected &e, size_t src_offset, size_t dst_offset,
                               float gain) {
    for (int track = 0; track <= 1; ++track) {
        const PlacedRun run = run_placed(k, w, iq, src_offset, dst_offset, gain, track);
        const auto where = [&] {
            return ::testing::Message() << k->name << " " << wire_name(w) << " n=" << iq.size() / 2
                                        << " src+" << src_offset << " dst+" << dst_offset
                                        << " track=" << track;
        };
        ASSERT_TRUE(run.guard_intact) << where() << ": wrote outside the output";
        for (size_t i = 0; i < e.out.size(); ++i) {
            ASSERT_EQ(run.out[i], e.out[i]) << where() << " component " << i;
        }
        ASSERT_EQ(run.meter.peak, e.peak) << where();
        ASSERT_EQ(run.meter.clipped, track ? e.clipped : 3u) << where();
    }
}

TEST_P(ConvertVariant, ShortBlocksAtEverySourceAndDestinationOffset) {
    // Every length up to four of the widest steps and a tail, every
    // float-aligned source offset and every output-aligned destination
    // offset within a cache line: head and tail handling and any choice the
    // loops make by alignment meet every case.
    for (Wire w : kAllWires) {
        for (size_t n = 0; n <= 4 * kWidestStepSamples + 3; ++n) {
            const std::vector<float> iq = placed_signal(n, static_cast<uint32_t>(100 + n), false);
            const Expected e = expected_by_rules(w, iq, 1.0f);
            for (size_t src = 0; src < 64; src += sizeof(float)) {
                for (size_t dst = 0; dst < 64; dst += wire_bytes(w)) {
                    expect_placed_run_matches(kernels_, w, iq, e, src, dst, 1.0f);
                }
            }
        }
    }
}

TEST_P(ConvertVariant, MebibyteBlocksAtEveryDestinationOffset) {
    // 1 MiB of input and one sample either side, at every destination
    // offset of a cache line (each paired with a different source offset),
    // at unity gain and another in turn, with values that leave the fast
    // paths.
    constexpr size_t kMiBSamples = (size_t{1} << 20) / (2 * sizeof(float));
    for (Wire w : kAllWires) {
        for (size_t n : {kMiBSamples - 1, kMiBSamples, kMiBSamples + 1}) {
            const std::vector<float> iq = placed_signal(n, static_cast<uint32_t>(n), true);
            const Expected unity = expected_by_rules(w, iq, 1.0f);
            const Expected other = expected_by_rules(w, iq, 0.8f);
            for (size_t dst = 0; dst < 64; dst += wire_bytes(w)) {
                const size_t src = (dst * 4 + 20) % 64 / sizeof(float) * sizeof(float);
                const bool at_unity = (dst / wire_bytes(w)) % 2 == 0;  // the two gains alternate
                expect_placed_run_matches(kernels_, w, iq, at_unity ? unity : other, src, dst,
                                          at_unity ? 1.0f : 0.8f);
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
    EXPECT_EQ(best, wfm_kernels_for(dp_cpu::isa_best()));
}

}  // namespace

// dp_mean_power and every kernel behind it: exact values, unsupported
// input, block lengths that leave a tail, unaligned blocks, and random
// blocks against a plain one-sample-at-a-time reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataplane.h"
#include "kernels/mean_power_internal.h"

namespace {

// Every instruction set's kernels, plus the public entry point itself. A
// kernel table the build or the CPU lacks skips its tests with a message.
struct Measurer {
    bool use_public_entry;
    dp_cpu::Isa isa;

    const dp_mean_power_kernels::Kernels *kernels() const {
        return dp_mean_power_kernels::kernels_for(isa);
    }
    double operator()(dp_sample_type type, const void *data, size_t n) const {
        return use_public_entry ? dp_mean_power(type, data, n)
                                : dp_mean_power_kernels::mean_power(kernels(), type, data, n);
    }
    bool available() const { return use_public_entry || kernels() != nullptr; }
    std::string name() const {
        return use_public_entry ? "dp_mean_power" : dp_cpu::isa_name(isa);
    }
};

std::vector<Measurer> all_measurers() {
    std::vector<Measurer> measurers = {{true, dp_cpu::Isa::kPortable}};
    for (dp_cpu::Isa isa : dp_cpu::kAllIsas) measurers.push_back({false, isa});
    return measurers;
}

#define SKIP_UNLESS_AVAILABLE(measure)                                                    \
    do {                                                                                  \
        if (!(measure).available()) {                                                     \
            GTEST_SKIP() << "this build or this CPU lacks " << (measure).name();          \
        }                                                                                 \
    } while (0)

// A block of components held in a heap allocation of exactly its size, at a
// chosen misalignment, so that a sanitizer build catches a read past the
// last sample and the kernels meet the unaligned payloads of real messages.
class Block {
  public:
    Block(const void *components, size_t bytes, size_t misalignment)
        : storage_(new unsigned char[bytes + misalignment + 1]), bytes_(bytes) {
        data_ = storage_.get() + misalignment;
        if (bytes > 0) std::memcpy(data_, components, bytes);  // an empty vector's data() may be null
    }
    const void *data() const { return data_; }
    size_t bytes() const { return bytes_; }

  private:
    std::unique_ptr<unsigned char[]> storage_;
    unsigned char *data_;
    size_t bytes_;
};

template <typename T>
Block block_of(const std::vector<T> &components, size_t misalignment = 0) {
    return Block(components.data(), components.size() * sizeof(T), misalignment);
}

// ---------------------------------------------------------------------------
// Exact values.
// ---------------------------------------------------------------------------

struct ExactCase {
    const char *label;
    dp_sample_type type;
    std::vector<double> components;  // converted to the type's component
    double expected;
};

std::vector<unsigned char> encode(dp_sample_type type, const std::vector<double> &components) {
    std::vector<unsigned char> bytes;
    auto append = [&bytes](const auto value) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    };
    for (double c : components) {
        switch (type) {
            case DP_SAMPLE_CI8: append(static_cast<int8_t>(c)); break;
            case DP_SAMPLE_CI16: append(static_cast<int16_t>(c)); break;
            case DP_SAMPLE_CI32: append(static_cast<int32_t>(c)); break;
            case DP_SAMPLE_CF32: append(static_cast<float>(c)); break;
            default: append(c); break;
        }
    }
    return bytes;
}

class MeanPowerExact : public ::testing::TestWithParam<std::tuple<ExactCase, Measurer>> {};

TEST_P(MeanPowerExact, Value) {
    const ExactCase &c = std::get<0>(GetParam());
    const Measurer &measure = std::get<1>(GetParam());
    SKIP_UNLESS_AVAILABLE(measure);
    const std::vector<unsigned char> bytes = encode(c.type, c.components);
    const Block block = block_of(bytes, 3);
    EXPECT_EQ(measure(c.type, block.data(), c.components.size() / 2), c.expected);
}

const ExactCase kExactCases[] = {
    {"ci16_quarter_scale", DP_SAMPLE_CI16, {16384, 0}, 0.25},
    {"ci8_most_negative_pair", DP_SAMPLE_CI8, {-128, -128}, 2.0},
    {"ci32_most_negative", DP_SAMPLE_CI32, {-2147483648.0, 0}, 1.0},
    {"ci16_most_negative", DP_SAMPLE_CI16, {-32768, 0}, 1.0},
    {"ci8_most_negative", DP_SAMPLE_CI8, {-128, 0}, 1.0},
    {"ci16_positive_full", DP_SAMPLE_CI16, {32767, 32767}, 2.0 * (32767.0 / 32768) * (32767.0 / 32768)},
    {"cf32_unit_pair", DP_SAMPLE_CF32, {1, 0, 0, 1}, 1.0},
    {"cf64_three_four", DP_SAMPLE_CF64, {3, 4}, 25.0},
    {"cf64_silence", DP_SAMPLE_CF64, {0, 0, 0, 0, 0, 0}, 0.0},
    // 16 ci8 samples of (-128, -128): a whole vector step plus nothing left.
    {"ci8_full_step", DP_SAMPLE_CI8, std::vector<double>(32, -128), 2.0},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, MeanPowerExact,
    ::testing::Combine(::testing::ValuesIn(kExactCases), ::testing::ValuesIn(all_measurers())),
    [](const ::testing::TestParamInfo<std::tuple<ExactCase, Measurer>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).name();
    });

// ---------------------------------------------------------------------------
// Types that are not measured, and empty input.
// ---------------------------------------------------------------------------

class MeanPowerZero : public ::testing::TestWithParam<Measurer> {};

TEST_P(MeanPowerZero, UnsupportedTypesNullAndEmpty) {
    const Measurer &measure = GetParam();
    SKIP_UNLESS_AVAILABLE(measure);
    const std::vector<double> loud(64, 0.75);
    const dp_sample_type unmeasured[] = {DP_SAMPLE_SI8,  DP_SAMPLE_SI16, DP_SAMPLE_SI32,
                                         DP_SAMPLE_SF32, DP_SAMPLE_SF64, 0,
                                         DP_SAMPLE_CF32 + 65536u, DP_SAMPLE_CF64 | 0x80000000u,
                                         0x5843u /* 'C','X' */};
    for (dp_sample_type type : unmeasured) {
        EXPECT_EQ(measure(type, loud.data(), 16), 0.0) << "type " << type;
    }
    EXPECT_EQ(measure(DP_SAMPLE_CF64, loud.data(), 0), 0.0);
    EXPECT_EQ(measure(DP_SAMPLE_CF64, nullptr, 16), 0.0);
    EXPECT_EQ(measure(DP_SAMPLE_CI8, nullptr, 0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Measurers, MeanPowerZero, ::testing::ValuesIn(all_measurers()),
                         [](const ::testing::TestParamInfo<Measurer> &info) {
                             return info.param.name();
                         });

// ---------------------------------------------------------------------------
// Plain reference: one sample at a time, scaled components, fused
// multiply-add, then divided by n.
// ---------------------------------------------------------------------------

template <typename T>
double reference_mean_power(const std::vector<T> &components, double scale) {
    const size_t n = components.size() / 2;
    double sum = 0.0;
    for (size_t i = 0; i < 2 * n; ++i) {
        const double x = static_cast<double>(components[i]) * scale;
        sum = std::fma(x, x, sum);
    }
    return sum / static_cast<double>(n);
}

struct TypeInfo {
    const char *label;
    dp_sample_type type;
    double scale;
};

const TypeInfo kComplexTypes[] = {
    {"ci8", DP_SAMPLE_CI8, 0x1p-7},   {"ci16", DP_SAMPLE_CI16, 0x1p-15},
    {"ci32", DP_SAMPLE_CI32, 0x1p-31}, {"cf32", DP_SAMPLE_CF32, 1.0},
    {"cf64", DP_SAMPLE_CF64, 1.0},
};

// Components for one type, drawn from the whole range of the type (floats
// from [-1.5, 1.5]).
template <typename T>
std::vector<T> random_components(std::mt19937_64 &rng, size_t count) {
    std::vector<T> components(count);
    if constexpr (std::is_integral_v<T>) {
        std::uniform_int_distribution<int64_t> dist(std::numeric_limits<T>::min(),
                                                    std::numeric_limits<T>::max());
        for (T &c : components) c = static_cast<T>(dist(rng));
    } else {
        std::uniform_real_distribution<double> dist(-1.5, 1.5);
        for (T &c : components) c = static_cast<T>(dist(rng));
    }
    return components;
}

// Small integral components: every square and sum is exact in double, so
// every kernel must agree with the reference exactly.
template <typename T>
std::vector<T> small_components(size_t count, int salt) {
    std::vector<T> components(count);
    for (size_t i = 0; i < count; ++i) {
        components[i] = static_cast<T>(static_cast<int>((i * 37 + static_cast<size_t>(salt)) % 201) - 100);
    }
    return components;
}

template <typename T>
void expect_tails_exact(const Measurer &measure, const TypeInfo &info) {
    for (size_t n = 1; n <= 40; ++n) {
        std::vector<T> components = small_components<T>(2 * n, static_cast<int>(n));
        // A loud last sample: dropping it from the tail is unmistakable.
        components[2 * n - 2] = static_cast<T>(127);
        components[2 * n - 1] = static_cast<T>(-127);
        const Block block = block_of(components, n % 8);
        EXPECT_EQ(measure(info.type, block.data(), n), reference_mean_power(components, info.scale))
            << info.label << " n=" << n;
    }
}

template <typename T>
void expect_random_close(const Measurer &measure, const TypeInfo &info, std::mt19937_64 &rng) {
    // The last length passes 4 MiB, where the AVX2 kernel reads the block
    // as four interleaved streams, and leaves whole steps and a tail after them.
    const size_t past_four_streams = (size_t{4} << 20) / (2 * sizeof(T)) + 3 * 16 + 5;
    for (size_t n : {size_t{1}, size_t{7}, size_t{333}, size_t{4099}, size_t{65537}, past_four_streams}) {
        const std::vector<T> components = random_components<T>(rng, 2 * n);
        const double expected = reference_mean_power(components, info.scale);
        const Block block = block_of(components, 5);
        const double measured = measure(info.type, block.data(), n);
        if (info.type == DP_SAMPLE_CI8 || info.type == DP_SAMPLE_CI16) {
            // Every square and partial sum is exact: grouping cannot matter.
            EXPECT_EQ(measured, expected) << info.label << " n=" << n;
        } else {
            // Sums of 2n non-negative terms: each order is within 2n rounding
            // errors of the true sum.
            const double tolerance = expected * 4.0 * static_cast<double>(n) * 0x1p-53;
            EXPECT_NEAR(measured, expected, tolerance) << info.label << " n=" << n;
        }
    }
}

class MeanPowerBlocks : public ::testing::TestWithParam<std::tuple<TypeInfo, Measurer>> {
  protected:
    template <typename F>
    void for_component_type(F &&run) {
        switch (std::get<0>(GetParam()).type) {
            case DP_SAMPLE_CI8: run(int8_t{}); break;
            case DP_SAMPLE_CI16: run(int16_t{}); break;
            case DP_SAMPLE_CI32: run(int32_t{}); break;
            case DP_SAMPLE_CF32: run(float{}); break;
            default: run(double{}); break;
        }
    }
};

TEST_P(MeanPowerBlocks, EveryTailLengthIncludesEverySample) {
    const TypeInfo &info = std::get<0>(GetParam());
    const Measurer &measure = std::get<1>(GetParam());
    SKIP_UNLESS_AVAILABLE(measure);
    for_component_type([&](auto component) {
        expect_tails_exact<decltype(component)>(measure, info);
    });
}

TEST_P(MeanPowerBlocks, RandomBlocksMatchReference) {
    const TypeInfo &info = std::get<0>(GetParam());
    const Measurer &measure = std::get<1>(GetParam());
    std::mt19937_64 rng(0x5EEDull + info.type);
    for_component_type([&](auto component) {
        expect_random_close<decltype(component)>(measure, info, rng);
    });
}

// Samples per iteration of the widest loop (AVX2 ci8 and ci16: 16).
constexpr size_t kWidestStepSamples = 16;

// A kernel's result must not depend on where the block starts: the same
// components give bit for bit the same sum at every byte offset.
template <typename T>
void expect_every_offset_alike(const Measurer &measure, const TypeInfo &info,
                               const std::vector<T> &components) {
    const size_t n = components.size() / 2;
    const Block aligned = block_of(components, 0);
    const double at_zero = measure(info.type, aligned.data(), n);
    const double expected = reference_mean_power(components, info.scale);
    if (info.type == DP_SAMPLE_CI8 || info.type == DP_SAMPLE_CI16 || n == 0) {
        ASSERT_EQ(at_zero, n == 0 ? 0.0 : expected) << info.label << " n=" << n;
    } else {
        ASSERT_NEAR(at_zero, expected, expected * 4.0 * static_cast<double>(n) * 0x1p-53)
            << info.label << " n=" << n;
    }
    for (size_t offset = 1; offset < 64; ++offset) {
        const Block placed = block_of(components, offset);
        ASSERT_EQ(measure(info.type, placed.data(), n), at_zero)
            << info.label << " n=" << n << " offset " << offset;
    }
}

TEST_P(MeanPowerBlocks, ShortBlocksAtEveryOffset) {
    const TypeInfo &info = std::get<0>(GetParam());
    const Measurer &measure = std::get<1>(GetParam());
    SKIP_UNLESS_AVAILABLE(measure);
    std::mt19937_64 rng(0x0FF5E7ull + info.type);
    for_component_type([&](auto component) {
        using T = decltype(component);
        for (size_t n = 0; n <= 4 * kWidestStepSamples + 3; ++n) {
            expect_every_offset_alike(measure, info, random_components<T>(rng, 2 * n));
        }
    });
}

TEST_P(MeanPowerBlocks, MebibyteBlocksAtEveryOffset) {
    const TypeInfo &info = std::get<0>(GetParam());
    const Measurer &measure = std::get<1>(GetParam());
    SKIP_UNLESS_AVAILABLE(measure);
    std::mt19937_64 rng(0x1F1Bull + info.type);
    for_component_type([&](auto component) {
        using T = decltype(component);
        const size_t mib_samples = (size_t{1} << 20) / (2 * sizeof(T));
        for (size_t n : {mib_samples - 1, mib_samples, mib_samples + 1}) {
            expect_every_offset_alike(measure, info, random_components<T>(rng, 2 * n));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    TypesAndKernels, MeanPowerBlocks,
    ::testing::Combine(::testing::ValuesIn(kComplexTypes), ::testing::ValuesIn(all_measurers())),
    [](const ::testing::TestParamInfo<std::tuple<TypeInfo, Measurer>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).name();
    });

// Blocks long enough that the integer kernels move their exact lane sums
// into double sums on the way (every 2^20 iterations of 16 samples), with a
// tail after the last whole iteration.
constexpr size_t kSamplesPastFlush = (size_t{16} << 20) + 16 * 3 + 5;

template <typename T>
void expect_long_blocks_exact(const Measurer &measure, dp_sample_type type, double scale) {
    // Full scale everywhere: the largest lane values the kernels can meet.
    const T most_negative = std::numeric_limits<T>::min();
    std::vector<T> loudest(2 * kSamplesPastFlush, most_negative);
    EXPECT_EQ(measure(type, loudest.data(), kSamplesPastFlush), 2.0);
    // A pattern whose sums stay exact, so that a sample lost or counted
    // twice at a chunk boundary changes the result.
    uint64_t exact_sum_of_squares = 0;
    for (size_t i = 0; i < loudest.size(); ++i) {
        const int value = static_cast<int>(i % 7) - 3;
        loudest[i] = static_cast<T>(value);
        exact_sum_of_squares += static_cast<uint64_t>(value * value);
    }
    EXPECT_EQ(measure(type, loudest.data(), kSamplesPastFlush),
              static_cast<double>(exact_sum_of_squares) * scale * scale /
                  static_cast<double>(kSamplesPastFlush));
}

class MeanPowerLongBlocks : public ::testing::TestWithParam<Measurer> {};

TEST_P(MeanPowerLongBlocks, Ci16ExactPastFlush) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    expect_long_blocks_exact<int16_t>(GetParam(), DP_SAMPLE_CI16, 0x1p-15);
}

TEST_P(MeanPowerLongBlocks, Ci8ExactPastFlush) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    expect_long_blocks_exact<int8_t>(GetParam(), DP_SAMPLE_CI8, 0x1p-7);
}

INSTANTIATE_TEST_SUITE_P(Measurers, MeanPowerLongBlocks, ::testing::ValuesIn(all_measurers()),
                         [](const ::testing::TestParamInfo<Measurer> &info) {
                             return info.param.name();
                         });

// The examples of odd lengths, spelled out.
TEST(MeanPowerTails, FiveCi16AndNineCi8) {
    const std::vector<int16_t> ci16 = {0, 0, 0, 0, 0, 0, 0, 0, 16384, 16384};
    EXPECT_EQ(dp_mean_power(DP_SAMPLE_CI16, ci16.data(), 5), (0.25 + 0.25) / 5);
    std::vector<int8_t> ci8(18, 0);
    ci8[16] = -128;
    EXPECT_EQ(dp_mean_power(DP_SAMPLE_CI8, ci8.data(), 9), 1.0 / 9);
}

}  // namespace

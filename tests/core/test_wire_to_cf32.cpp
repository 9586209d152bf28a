// The conversion to complex float32 for every instruction-set variant the
// machine runs, against one reference written here from the rules in
// dataplane.h: every wire type, lengths around each vector width and step,
// unaligned source and destination, explicit edge values, and the argument
// checks of dp_convert_to_cf32.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dataplane.h"
#include "kernels/wire_to_cf32.h"

namespace {

using dp_cf32_kernels::Kernels;

// Runs each conversion variant beside a plain scalar reference and compares the results as 32-bit
// patterns, so NaN payloads and the sign of zero count. Input bytes are made once per component
// kind and cached; a variant then writes into a guarded buffer, and the reference works from the
// same source address. Parameterized suites cross the instruction sets with types, exact values
// and refused arguments, skipping sets that are not available. Two last tests cover the choice of
// variant and the exported function. The enumerator's value both seeds the input and indexes its
// cache.
enum class Component { kInt8, kInt16, kInt32, kFloat32, kFloat64 };

struct TypeCase {
    const char *name;
    dp_sample_type type;
    // Selects the width, the scaling rule and the input buffer; the complex and the scalar type of
    // one component share all three.
    Component component;
    bool real;  // a scalar type: one value per output sample
};

// Each component appears twice, once complex and once scalar. The names end up in test names, so
// they must stay unique and free of punctuation.
const TypeCase kTypes[] = {
    {"ci8", DP_SAMPLE_CI8, Component::kInt8, false},
    {"ci16", DP_SAMPLE_CI16, Component::kInt16, false},
    {"ci32", DP_SAMPLE_CI32, Component::kInt32, false},
    {"cf32", DP_SAMPLE_CF32, Component::kFloat32, false},
    {"cf64", DP_SAMPLE_CF64, Component::kFloat64, false},
    {"si8", DP_SAMPLE_SI8, Component::kInt8, true},
    {"si16", DP_SAMPLE_SI16, Component::kInt16, true},
    {"si32", DP_SAMPLE_SI32, Component::kInt32, true},
    {"sf32", DP_SAMPLE_SF32, Component::kFloat32, true},
    {"sf64", DP_SAMPLE_SF64, Component::kFloat64, true},
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the struct
// as raw bytes.
void PrintTo(const TypeCase &t, std::ostream *os) { *os << t.name; }

size_t component_size(Component c) {
    switch (c) {
        case Component::kInt8: return 1;
        case Component::kInt16: return 2;
        case Component::kInt32: return 4;
        case Component::kFloat32: return 4;
        case Component::kFloat64: return 8;
    }
    // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
    // warn when a new component is not handled.
    return 0;
}

template <typename T>
T read(const unsigned char *p) {
    T v;
    // Copied rather than read through a cast pointer, because the tests pass addresses such as
    // base + 1 that are not aligned for T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- the rules, as a reader of the header would write them --------------

float ref_value(Component c, const unsigned char *p) {
    // Dividing by a power of two is exact here, so only the cast to float can round. 8- and 16-bit
    // values fit the 24-bit significand and never round; for int32, 16777217 becomes 16777216, and
    // dividing by 2^31 gives 2^-7.
    switch (c) {
        case Component::kInt8: return static_cast<float>(read<int8_t>(p)) / 128.0f;
        case Component::kInt16: return static_cast<float>(read<int16_t>(p)) / 32768.0f;
        case Component::kInt32: return static_cast<float>(read<int32_t>(p)) / 2147483648.0f;
        case Component::kFloat32: return read<float>(p);  // bits kept: compared as bits
        case Component::kFloat64: return static_cast<float>(read<double>(p));
    }
    return 0.0f;
}

// The 2n floats the rules give for n elements at src.
std::vector<uint32_t> ref_convert(const TypeCase &t, const unsigned char *src, size_t n) {
    // Size of one component, not of one sample. For k = 3, ci16 reads its parts at bytes 12 and
    // 14, while si16 reads its single value at byte 6.
    const size_t size = component_size(t.component);
    std::vector<uint32_t> out(2 * n);
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    for (size_t k = 0; k < n; ++k) {
        if (t.real) {
            out[2 * k] = bits(ref_value(t.component, src + k * size));
            out[2 * k + 1] = 0;  // +0.0f
        } else {
            out[2 * k] = bits(ref_value(t.component, src + 2 * k * size));
            out[2 * k + 1] = bits(ref_value(t.component, src + (2 * k + 1) * size));
        }
    }
    // A float32 source keeps its bits even for a signalling NaN, which a
    // float return value may not: take those straight from memory.
    if (t.component == Component::kFloat32) {
        for (size_t k = 0; k < n; ++k) {
            if (t.real) {
                // Only four bytes are copied, so the imaginary word keeps the zero set by the loop
                // above.
                std::memcpy(&out[2 * k], src + 4 * k, 4);
            } else {
                std::memcpy(&out[2 * k], src + 8 * k, 8);
            }
        }
    }
    return out;
}

// ---- inputs ----------------------------------------------------------------

// Values at the edges of each rule, then random ones: any bytes for the
// integers and float32 (every NaN kind and subnormals included), and for
// float64 any bytes mixed with values inside the float32 range, ties of the
// rounding among them.
std::vector<unsigned char> make_input(Component c, size_t count) {
    std::vector<unsigned char> bytes(count * component_size(c));
    // The seed is fixed, so a failure repeats with the same bytes; each component gets its own
    // sequence.
    std::mt19937_64 rng(static_cast<uint64_t>(c) + 7);
    for (auto &b : bytes) b = static_cast<unsigned char>(rng());
    // The index counts values, not bytes, so the argument's type must be as wide as the component.
    // That is why the literals below are typed. A value that would pass the end is dropped.
    auto put = [&](size_t index, auto value) {
        if ((index + 1) * sizeof value <= bytes.size()) {
            std::memcpy(bytes.data() + index * sizeof value, &value, sizeof value);
        }
    };
    size_t i = 0;
    switch (c) {
        case Component::kInt8:
            for (int8_t v : {int8_t{-128}, int8_t{127}, int8_t{0}, int8_t{-1}, int8_t{1}}) put(i++, v);
            break;
        case Component::kInt16:
            for (int16_t v : {int16_t{-32768}, int16_t{32767}, int16_t{0}, int16_t{-1}}) put(i++, v);
            break;
        case Component::kInt32:
            // Around 2^24 floats are 2 apart, so 16777219 is a tie and goes up to 16777220. Just
            // below 2^31 they are 128 apart: 2147483520 is exact, 2147483583 rounds down to it,
            // and 2147483584 is a tie that goes up to 2^31, which scales to 1.0.
            for (int32_t v : {INT32_MIN, INT32_MAX, 0, -1, 16777217, 16777219, -16777217,
                              2147483520, 2147483583, 2147483584}) {
                put(i++, v);
            }
            break;
        case Component::kFloat32: {
            // Held as integers so that no float load can alter them. The first two are signalling
            // NaNs, with bit 0x00400000 clear; arithmetic would set that bit, so a variant must
            // copy float32 data untouched.
            const uint32_t patterns[] = {0x7F800001u, 0xFFA00000u, 0x7FC00000u, 0x80000000u,
                                         0x00000001u, 0x7F800000u, 0xFF800000u, 0x3F800000u};
            for (uint32_t v : patterns) put(i++, v);
            break;
        }
        case Component::kFloat64: {
            // The smallest float32 subnormal is 2^-149. 0x1p-150 is half of it, a tie that goes to
            // zero; 0x1.8p-149 is one and a half, a tie that goes to two units. 1e-320 is
            // subnormal even as a double and becomes zero.
            const double fixed[] = {
                1e300, -1e300, 0x1p-150, 0x1.8p-149, 1e-320, -0.0,
                std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::signaling_NaN(),
                std::numeric_limits<double>::infinity(),
                1.0 + 0x1p-24,          // a tie: to even, 1.0
                1.0 + 3 * 0x1p-24,      // a tie: to even, 1 + 2^-22
                0x1.fffffffp127,        // rounds up out of range: infinity
            };
            for (double v : fixed) put(i++, v);
            std::uniform_real_distribution<double> in_range(-4.0, 4.0);
            // Random bytes seldom form a double within the float32 range, so every second value is
            // replaced by one from -4 to 4. The stride leaves the values between as raw bytes.
            for (size_t k = i; k < count; k += 2) put(k, in_range(rng));
            break;
        }
    }
    return bytes;
}

const std::vector<unsigned char> &input_for(Component c) {
    // Enough for the longest case at the largest source offset.
    static std::vector<unsigned char> inputs[5];
    // The array has one slot per enumerator, so a new component needs a larger array. The buffer
    // is not changed once filled, which keeps the returned reference and its contents stable
    // across tests.
    auto &in = inputs[static_cast<int>(c)];
    // 5000 complex samples take 10000 components. The 64 spare ones cover the largest source
    // offset, 13 bytes, even when a component is a single byte. A longer entry in kLengths needs a
    // larger count here.
    if (in.empty()) in = make_input(c, 2 * 5000 + 64);
    return in;
}

// ---- running one variant -------------------------------------------------

constexpr uint32_t kGuard = 0x7FA5A5A5u;  // a NaN no conversion produces here
// Eight floats make 32 bytes, so a full 8-float vector stored just past either end still lands in
// the guard.
constexpr size_t kGuardFloats = 8;

struct Converted {
    dp_status status;
    std::vector<uint32_t> out;  // the 2n floats written, as bits
    bool guards_intact;
};

// Converts with dst placed dst_offset floats into a guarded buffer.
Converted convert(const Kernels *k, dp_sample_type type, const void *src, size_t n, size_t dst_offset) {
    // Guard, offset, output, guard. With n = 3 and dst_offset = 1 the buffer has 23 words: output
    // in 9 to 14, guards in 0 to 8 and 15 to 22. The output starts out as guard values too, so a
    // float the variant skipped differs from the reference.
    std::vector<uint32_t> buf(2 * n + 2 * kGuardFloats + dst_offset, kGuard);
    float *dst = reinterpret_cast<float *>(buf.data() + kGuardFloats + dst_offset);
    Converted r;
    r.status = dp_cf32_kernels::convert_to_cf32(k, type, src, n, dst);
    // Copied whatever the status is, so callers check the status before they trust the output.
    r.out.assign(buf.begin() + static_cast<ptrdiff_t>(kGuardFloats + dst_offset),
                 buf.begin() + static_cast<ptrdiff_t>(kGuardFloats + dst_offset + 2 * n));
    r.guards_intact = true;
    // The offset words belong to the front guard, so a store rounded down to an aligned address is
    // noticed as well.
    for (size_t i = 0; i < kGuardFloats + dst_offset; ++i) r.guards_intact &= buf[i] == kGuard;
    for (size_t i = kGuardFloats + dst_offset + 2 * n; i < buf.size(); ++i) {
        r.guards_intact &= buf[i] == kGuard;
    }
    return r;
}

// The first differing float, for a readable failure.
::testing::AssertionResult same_bits(const std::vector<uint32_t> &got,
                                     const std::vector<uint32_t> &want) {
    // The sizes must agree first, since the loop indexes both vectors by the length of one.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " floats, expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Compared as integers: as floats, equal NaNs would differ, and +0 and -0 would pass as
        // equal.
        if (got[i] != want[i]) {
            float g, w;
            std::memcpy(&g, &got[i], 4);
            std::memcpy(&w, &want[i], 4);
            return ::testing::AssertionFailure()
                   << "float " << i << ": 0x" << std::hex << got[i] << " (" << g << "), expected 0x"
                   << want[i] << " (" << w << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Has to be a macro, because GTEST_SKIP returns from the function it stands in and must leave the
// test body itself. The do-while makes it a single statement.
#define SKIP_UNLESS_AVAILABLE(kernels, isa)                                             \
    do {                                                                                \
        if ((kernels) == nullptr) {                                                     \
            GTEST_SKIP() << "this build or this CPU lacks " << dp_cpu::isa_name(isa);   \
        }                                                                               \
    } while (0)

// ---- every type, length and offset -----------------------------------------

class Cf32Blocks : public ::testing::TestWithParam<std::tuple<dp_cpu::Isa, TypeCase>> {};

// 0 and 1; around the vector widths (4 and 8 floats) and the steps of 16
// and 32 values, in samples and in components; odd; longer ones.
const size_t kLengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15,  16,  17,  31,
                           32, 33, 47, 63, 64, 65, 97, 127, 128, 129, 1000, 4099, 5000};

TEST_P(Cf32Blocks, EveryLengthAndOffsetMatchesTheRules) {
    const auto [isa, t] = GetParam();
    const Kernels *k = dp_cf32_kernels::kernels_for(isa);
    SKIP_UNLESS_AVAILABLE(k, isa);
    const std::vector<unsigned char> &in = input_for(t.component);
    // Bytes per sample: 2 for ci8, 8 for sf64, 16 for cf64.
    const size_t element = component_size(t.component) * (t.real ? 1 : 2);
    for (size_t n : kLengths) {
        // Source offsets in bytes (any alignment), destination offsets in
        // floats (off the 16- and 32-byte boundaries the vectors prefer).
        for (size_t src_offset : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{13}}) {
            // Catches a length or offset added without enlarging the input. The worst case now is
            // cf64 with 13 + 5000 * 16 = 80013 of 80512 bytes.
            ASSERT_LE(src_offset + n * element, in.size());
            for (size_t dst_offset : {size_t{0}, size_t{1}, size_t{3}}) {
                const unsigned char *src = in.data() + src_offset;
                const Converted r = convert(k, t.type, src, n, dst_offset);
                // Lives for one pass of the loop, so the fatal checks below name the combination
                // that failed.
                SCOPED_TRACE(::testing::Message() << t.name << " n=" << n << " src+" << src_offset
                                                  << " dst+" << dst_offset);
                ASSERT_EQ(r.status, DP_OK);
                // The reference reads from the same shifted address. An odd offset therefore also
                // regroups the bytes into other values, beyond the edge values seen at offset 0.
                ASSERT_TRUE(same_bits(r.out, ref_convert(t, src, n)));
                ASSERT_TRUE(r.guards_intact) << "wrote outside dst[0..2n-1]";
            }
        }
    }
}

std::string block_case_name(const ::testing::TestParamInfo<std::tuple<dp_cpu::Isa, TypeCase>> &info) {
    return std::string(dp_cpu::isa_name(std::get<0>(info.param))) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AllVariants, Cf32Blocks,
                         ::testing::Combine(::testing::ValuesIn(dp_cpu::kAllIsas),
                                            ::testing::ValuesIn(kTypes)),
                         block_case_name);

// ---- values stated outright ------------------------------------------------

struct ExactCase {
    const char *label;
    dp_sample_type type;
    std::vector<unsigned char> src;  // one element
    uint32_t re, im;                 // expected bits
};

// T is named by the caller, so plain literals are stored at wire width: bytes_of<int8_t>({-128,
// 127}) gives two bytes. Float32 NaNs are passed as uint32_t to keep their bits.
template <typename T>
std::vector<unsigned char> bytes_of(std::initializer_list<T> values) {
    std::vector<unsigned char> out;
    for (T v : values) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof v);
        out.insert(out.end(), b, b + sizeof v);
    }
    return out;
}

// The expected bits are literals, not results of ref_value, so a mistake shared by the reference
// and a variant still shows. For example, 127 / 128 is 0.9921875, or 0x3F7E0000, and 16777219
// rounds to 16777220, which over 2^31 is 2^-7 * (1 + 2^-22), or 0x3C000002.
const ExactCase kExactCases[] = {
    {"ci8_full_scale", DP_SAMPLE_CI8, bytes_of<int8_t>({-128, 127}), 0xBF800000u, 0x3F7E0000u},
    {"ci16_full_scale", DP_SAMPLE_CI16, bytes_of<int16_t>({-32768, 1}), 0xBF800000u, 0x38000000u},
    // INT32_MAX rounds up to 2^31: exactly 1.0; 2^24 + 1 is a tie, to even.
    {"ci32_rounding", DP_SAMPLE_CI32, bytes_of<int32_t>({INT32_MAX, 16777217}), 0x3F800000u,
     0x3C000000u},
    {"ci32_min_and_tie_up", DP_SAMPLE_CI32, bytes_of<int32_t>({INT32_MIN, 16777219}), 0xBF800000u,
     0x3C000002u},
    {"cf32_signalling_nan_kept", DP_SAMPLE_CF32, bytes_of<uint32_t>({0x7F800001u, 0x80000000u}),
     0x7F800001u, 0x80000000u},
    {"cf64_overflow_and_tie", DP_SAMPLE_CF64, bytes_of<double>({-1e300, 1.0 + 0x1p-24}),
     0xFF800000u, 0x3F800000u},
    {"cf64_subnormal", DP_SAMPLE_CF64, bytes_of<double>({0x1.8p-149, -0.0}), 0x00000002u,
     0x80000000u},
    {"si8_real_part_only", DP_SAMPLE_SI8, bytes_of<int8_t>({-64}), 0xBF000000u, 0u},
    {"si16_real_part_only", DP_SAMPLE_SI16, bytes_of<int16_t>({16384}), 0x3F000000u, 0u},
    {"si32_real_part_only", DP_SAMPLE_SI32, bytes_of<int32_t>({INT32_MIN}), 0xBF800000u, 0u},
    {"sf32_nan_kept", DP_SAMPLE_SF32, bytes_of<uint32_t>({0xFFA00001u}), 0xFFA00001u, 0u},
    {"sf64_negative_zero", DP_SAMPLE_SF64, bytes_of<double>({-0.0}), 0x80000000u, 0u},
};

void PrintTo(const ExactCase &c, std::ostream *os) { *os << c.label; }

class Cf32Exact : public ::testing::TestWithParam<std::tuple<dp_cpu::Isa, ExactCase>> {};

TEST_P(Cf32Exact, Value) {
    // Bound by reference, which avoids copying the case with its source vector.
    const auto &[isa, c] = GetParam();
    const Kernels *k = dp_cf32_kernels::kernels_for(isa);
    SKIP_UNLESS_AVAILABLE(k, isa);
    const Converted r = convert(k, c.type, c.src.data(), 1, 0);
    ASSERT_EQ(r.status, DP_OK);
    EXPECT_TRUE(same_bits(r.out, {c.re, c.im}));
    EXPECT_TRUE(r.guards_intact);
}

INSTANTIATE_TEST_SUITE_P(
    AllVariants, Cf32Exact,
    ::testing::Combine(::testing::ValuesIn(dp_cpu::kAllIsas), ::testing::ValuesIn(kExactCases)),
    [](const ::testing::TestParamInfo<std::tuple<dp_cpu::Isa, ExactCase>> &info) {
        return std::string(dp_cpu::isa_name(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).label;
    });

// ---- argument checks -----------------------------------------------------

struct RefusalCase {
    const char *label;
    dp_sample_type type;
    bool null_src;
    bool null_dst;
    size_t n;
    dp_status expected;
};

// With a 64-bit size_t this is 2^60, and 16 bytes for each of so many samples would wrap to 0. The
// row uses ci8, whose 2^61 source bytes and 2^63 output bytes do not wrap, so the count must be
// refused even where its own sizes still fit.
constexpr size_t kTooMany = SIZE_MAX / 16 + 1;

// The rows fix an order of checks: an unknown type is refused even when n is 0, whereas a valid
// type with n = 0 succeeds with both pointers null. Null pointers matter only once there is
// something to convert.
const RefusalCase kRefusalCases[] = {
    {"type_zero", 0u, false, false, 1, DP_ERR_INVALID},
    {"type_unknown_letters", 0x4343u, false, false, 1, DP_ERR_INVALID},
    {"type_with_high_bits", DP_SAMPLE_CI16 | 0x10000u, false, false, 1, DP_ERR_INVALID},
    {"type_all_ones", 0xFFFFFFFFu, false, false, 1, DP_ERR_INVALID},
    {"type_unknown_and_empty", 0x4343u, false, false, 0, DP_ERR_INVALID},
    {"null_src", DP_SAMPLE_CI16, true, false, 1, DP_ERR_INVALID},
    {"null_dst", DP_SAMPLE_CF32, false, true, 1, DP_ERR_INVALID},
    {"too_many", DP_SAMPLE_CI8, false, false, kTooMany, DP_ERR_INVALID},
    {"empty_with_nulls", DP_SAMPLE_CF64, true, true, 0, DP_OK},
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class Cf32Refusal : public ::testing::TestWithParam<std::tuple<dp_cpu::Isa, RefusalCase>> {};

// Nothing is written: a valid source of 4 samples and a guarded
// destination of 8 floats show it.
TEST_P(Cf32Refusal, StatusAndNothingWritten) {
    const auto &[isa, c] = GetParam();
    const Kernels *k = dp_cf32_kernels::kernels_for(isa);
    SKIP_UNLESS_AVAILABLE(k, isa);
    // 64 bytes hold 4 samples of the widest type, 16 bytes each, so the source is large enough for
    // each row with n = 1.
    const std::vector<unsigned char> src(64, 0x11);
    std::vector<uint32_t> dst(8, kGuard);
    // Called directly, not through convert, which sizes its buffer from n and could not allocate
    // one for kTooMany.
    const dp_status status = dp_cf32_kernels::convert_to_cf32(
        k, c.type, c.null_src ? nullptr : src.data(), c.n,
        c.null_dst ? nullptr : reinterpret_cast<float *>(dst.data()));
    EXPECT_EQ(status, c.expected);
    for (uint32_t v : dst) EXPECT_EQ(v, kGuard);
}

INSTANTIATE_TEST_SUITE_P(
    AllVariants, Cf32Refusal,
    ::testing::Combine(::testing::ValuesIn(dp_cpu::kAllIsas), ::testing::ValuesIn(kRefusalCases)),
    [](const ::testing::TestParamInfo<std::tuple<dp_cpu::Isa, RefusalCase>> &info) {
        return std::string(dp_cpu::isa_name(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).label;
    });

// ---- the exported function -----------------------------------------------

TEST(Cf32Dispatch, UsesTheWidestVariantTheCpuRuns) {
    // Compares the pointers, so both calls must return the same table, not just equivalent ones.
    EXPECT_EQ(dp_cf32_kernels::kernels_best(), dp_cf32_kernels::kernels_for(dp_cpu::isa_best()));
}

TEST(Cf32Dispatch, ExportedFunctionGivesTheReference) {
    for (const TypeCase &t : kTypes) {
        const std::vector<unsigned char> &in = input_for(t.component);
        // An odd count leaves a remainder for any even step, and the source starts one byte in, so
        // the exported path meets both a tail and unaligned input.
        const size_t n = 1001;
        std::vector<uint32_t> out(2 * n);
        ASSERT_EQ(dp_convert_to_cf32(t.type, in.data() + 1, n, reinterpret_cast<float *>(out.data())),
                  DP_OK)
            << t.name;
        EXPECT_TRUE(same_bits(out, ref_convert(t, in.data() + 1, n))) << t.name;
    }
    // The type is checked even with nothing to convert; the next line has a valid type and fails
    // on its null pointers.
    EXPECT_EQ(dp_convert_to_cf32(0u, nullptr, 0, nullptr), DP_ERR_INVALID);
    EXPECT_EQ(dp_convert_to_cf32(DP_SAMPLE_CI8, nullptr, 1, nullptr), DP_ERR_INVALID);
}

}  // namespace

// Status texts, sample-type table, element sizes, host tag and clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "dataplane.h"

namespace {

// Pins the library's small lookup functions to literal tables. A row holds an input and the exact
// answer, and one parameterized body per table runs over its rows. Besides valid codes the rows
// hold near misses that must get the fallback answer, so a lookup that truncates or indexes
// without a range check shows up. The host tag and the clock take no input and are plain tests,
// the clock being bracketed between two readings taken by the test itself.
struct StatusCase {
    int status;
    const char *text;
};

class StatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, IsExact) {
    const StatusCase &c = GetParam();
    const char *text = dp_strerror(c.status);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    // Compares addresses, not characters: the content is settled above, so a function that
    // returned a new buffer for each call would fail only here.
    EXPECT_EQ(text, dp_strerror(c.status)) << "texts are static, not rebuilt per call";
}

// Values outside the named codes share one text, up to both ends of int. INT_MIN matters to a
// lookup that negates the status to get an index, since -INT_MIN does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    AllCodes, StatusText,
    ::testing::Values(StatusCase{DP_OK, "Success"},
                      StatusCase{DP_ERR_INIT, "Initialization error"},
                      StatusCase{DP_ERR_SEND, "Send error"},
                      StatusCase{DP_ERR_RECV, "Receive error"},
                      StatusCase{DP_ERR_INVALID, "Invalid argument"},
                      StatusCase{DP_ERR_TIMEOUT, "Timeout"},
                      StatusCase{DP_ERR_NOMEM, "Memory allocation error"},
                      StatusCase{DP_ERR_TOO_LARGE, "Frame exceeds transport max_payload"},
                      StatusCase{DP_ERR_INTERRUPTED, "Interrupted by dp_stream_interrupt"},
                      StatusCase{DP_ERR_CLOSED, "Context is draining or closed"},
                      StatusCase{DP_EOS, "End of stream: the sender has finished"},
                      StatusCase{1, "Unknown error"}, StatusCase{-11, "Unknown error"},
                      StatusCase{100, "Unknown error"}, StatusCase{INT_MIN, "Unknown error"},
                      StatusCase{INT_MAX, "Unknown error"}));

struct SampleTypeCase {
    const char *label;
    dp_sample_type type;
    // Compared for equality, so a valid type must give exactly 1, not just a nonzero value.
    int valid;
    // Bytes of one whole element, both parts of a complex one included: 16 for cf64 but 8 for
    // sf64.
    size_t size;
    const char *name;
};

class SampleTypeTable : public ::testing::TestWithParam<SampleTypeCase> {};

// The three answers are independent. si8 is valid and one byte long, yet its name is "UNKNOWN", so
// the name cannot serve as a validity check.
TEST_P(SampleTypeTable, ValidityBytesAndName) {
    const SampleTypeCase &c = GetParam();
    EXPECT_EQ(dp_sample_type_is_valid(c.type), c.valid);
    EXPECT_EQ(dp_sample_size(c.type), c.size);
    ASSERT_NE(dp_sample_type_str(c.type), nullptr);
    EXPECT_STREQ(dp_sample_type_str(c.type), c.name);
}

// Puts the first letter in the low byte and the second in the next: 'C' is 0x43 and 'F' is 0x46,
// giving 0x4643. The casts through unsigned char keep a negative char from spreading its sign into
// the upper bits.
constexpr dp_sample_type letters(char first, char second) {
    return static_cast<dp_sample_type>(static_cast<unsigned char>(first)) +
           256u * static_cast<dp_sample_type>(static_cast<unsigned char>(second));
}

// Adding 65536 to CF32 or setting the top bit of CI8 leaves the low 16 bits as they were, so a
// lookup that looked at those alone would wrongly accept the value. The labels become test names
// and must be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    TenCodesAndOthers, SampleTypeTable,
    ::testing::Values(
        SampleTypeCase{"ci8", DP_SAMPLE_CI8, 1, 2, "CI8"},
        SampleTypeCase{"ci16", DP_SAMPLE_CI16, 1, 4, "CI16"},
        SampleTypeCase{"ci32", DP_SAMPLE_CI32, 1, 8, "CI32"},
        SampleTypeCase{"cf32", DP_SAMPLE_CF32, 1, 8, "CF32"},
        SampleTypeCase{"cf64", DP_SAMPLE_CF64, 1, 16, "CF64"},
        SampleTypeCase{"si8", DP_SAMPLE_SI8, 1, 1, "UNKNOWN"},
        SampleTypeCase{"si16", DP_SAMPLE_SI16, 1, 2, "UNKNOWN"},
        SampleTypeCase{"si32", DP_SAMPLE_SI32, 1, 4, "UNKNOWN"},
        SampleTypeCase{"sf32", DP_SAMPLE_SF32, 1, 4, "UNKNOWN"},
        SampleTypeCase{"sf64", DP_SAMPLE_SF64, 1, 8, "UNKNOWN"},
        SampleTypeCase{"zero", 0, 0, 0, "UNKNOWN"},
        SampleTypeCase{"cf32_plus_65536", DP_SAMPLE_CF32 + 65536u, 0, 0, "UNKNOWN"},
        SampleTypeCase{"ci8_high_bit", DP_SAMPLE_CI8 | 0x80000000u, 0, 0, "UNKNOWN"},
        // Known first letter with an unknown width letter: no arithmetic on letters.
        SampleTypeCase{"complex_x", letters('C', 'X'), 0, 0, "UNKNOWN"},
        SampleTypeCase{"scalar_x", letters('S', 'X'), 0, 0, "UNKNOWN"},
        SampleTypeCase{"complex_lowercase_f", letters('C', 'f'), 0, 0, "UNKNOWN"},
        SampleTypeCase{"unknown_first_letter", letters('R', 'F'), 0, 0, "UNKNOWN"},
        // Letters in the wrong order ("FC" instead of "CF").
        SampleTypeCase{"swapped_letters", letters('F', 'C'), 0, 0, "UNKNOWN"},
        SampleTypeCase{"all_ones_16", 0xFFFFu, 0, 0, "UNKNOWN"}),
    [](const ::testing::TestParamInfo<SampleTypeCase> &info) { return info.param.label; });

TEST(SampleTypeTable, CodesReadAsTheirLettersLittleEndian) {
    EXPECT_EQ(DP_SAMPLE_CI8, letters('C', 'B'));
    EXPECT_EQ(DP_SAMPLE_CI16, letters('C', 'I'));
    EXPECT_EQ(DP_SAMPLE_CI32, letters('C', 'L'));
    EXPECT_EQ(DP_SAMPLE_CF32, letters('C', 'F'));
    EXPECT_EQ(DP_SAMPLE_CF64, letters('C', 'D'));
    EXPECT_EQ(DP_SAMPLE_SF64, letters('S', 'D'));
}

struct ElementSizeCase {
    const char *label;
    int kind;
    dp_sample_type type;
    size_t size;
};

class ElementSize : public ::testing::TestWithParam<ElementSizeCase> {};

// The kind decides before the type does. A TLM element has 16 bytes even with 0xDEADBEEF as its
// type, samples take their size from the type, and an end of stream or an unknown kind gives 0
// even beside a valid type.
TEST_P(ElementSize, OfKindAndType) {
    const ElementSizeCase &c = GetParam();
    EXPECT_EQ(dp_element_size(c.kind, c.type), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ElementSize,
    ::testing::Values(ElementSizeCase{"tlm_type0", DP_KIND_TLM, 0, 16},
                      ElementSizeCase{"tlm_ci8", DP_KIND_TLM, DP_SAMPLE_CI8, 16},
                      ElementSizeCase{"tlm_garbage_type", DP_KIND_TLM, 0xDEADBEEFu, 16},
                      ElementSizeCase{"samples_type0", DP_KIND_SAMPLES, 0, 0},
                      ElementSizeCase{"samples_ci8", DP_KIND_SAMPLES, DP_SAMPLE_CI8, 2},
                      ElementSizeCase{"samples_cf64", DP_KIND_SAMPLES, DP_SAMPLE_CF64, 16},
                      ElementSizeCase{"samples_si8", DP_KIND_SAMPLES, DP_SAMPLE_SI8, 1},
                      ElementSizeCase{"samples_invalid", DP_KIND_SAMPLES, DP_SAMPLE_CF32 + 65536u, 0},
                      ElementSizeCase{"eos_cf32", DP_KIND_EOS, DP_SAMPLE_CF32, 0},
                      ElementSizeCase{"eos_type0", DP_KIND_EOS, 0, 0},
                      ElementSizeCase{"kind3_cf32", 3, DP_SAMPLE_CF32, 0},
                      ElementSizeCase{"kind3_type0", 3, 0, 0},
                      ElementSizeCase{"kind_negative", -1, DP_SAMPLE_CI16, 0},
                      ElementSizeCase{"kind_0x10000", 0x10000, DP_SAMPLE_CI16, 0}),
    [](const ::testing::TestParamInfo<ElementSizeCase> &info) { return info.param.label; });

TEST(HostRep, IsStaticEeei) {
    const char *tag = dp_host_rep();
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, "EEEI");
    EXPECT_EQ(std::strlen(tag), 4u);
    EXPECT_EQ(tag, dp_host_rep());
}

// Seconds are widened to 64 bits before the multiplication, as the product, about 1.7e18, is far
// beyond 32 bits.
uint64_t wall_clock_ns() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The bounds are inclusive because neighbouring readings may be equal. The order also relies on
// the wall clock not being set back between the three calls.
TEST(Timestamp, IsTheWallClockInNanoseconds) {
    const uint64_t before = wall_clock_ns();
    const uint64_t stamp = dp_get_timestamp_ns();
    const uint64_t after = wall_clock_ns();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    // Seconds scaled to nanoseconds, not microseconds: well after 2020.
    EXPECT_GT(stamp, 1577836800ull * 1000000000ull);
}

}  // namespace

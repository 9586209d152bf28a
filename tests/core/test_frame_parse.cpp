// dp_frame_parse on hand-made messages: each rule in its order, what is
// written before a later rule fails, truncations, garbage and overflowing
// element counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using frame_test::make_header_with_length;
using frame_test::make_message;
using frame_test::parse_exact;
using frame_test::ParseOutcome;
using frame_test::pattern_bytes;

// Narrows to the 16 bits that the header gives the sample type. dp_sample_type itself is wider, so
// the tables below would otherwise mix two widths.
constexpr uint16_t kType(dp_sample_type type) { return static_cast<uint16_t>(type); }

// ---------------------------------------------------------------------------
// One table of messages: a consistent frame, optionally tweaked, optionally
// followed by stray bytes.
// ---------------------------------------------------------------------------

using HeaderTweak = void (*)(dp_frame_header &);

// A row may contradict itself on purpose: nothing checks num_samples against payload_bytes before
// the parser sees the message. A row expecting DP_OK must therefore satisfy the element arithmetic
// itself, as 10 CF32 samples of 8 bytes fill 80 bytes.
struct MessageCase {
    const char *label;
    uint16_t kind;
    uint16_t sample_type;
    // Goes into the header unchanged, so a row can claim a count that the payload does not hold.
    uint64_t num_samples;
    size_t payload_bytes;  // present after the header (and extension)
    bool fragment;
    HeaderTweak tweak;     // applied after payload_len is set to payload_bytes
    size_t trailing_bytes; // extra bytes after the payload, not counted in payload_len
    dp_status expected;
};

// Builds the bytes in three layers: a header that declares payload_bytes, an optional extension,
// then the payload with its stray bytes. What the header declares and what is present are set
// apart, so a row can make them disagree in either direction.
std::vector<unsigned char> build_case_message(const MessageCase &c) {
    dp_frame_header hdr =
        make_header_with_length(c.kind, c.sample_type, c.num_samples, static_cast<uint32_t>(c.payload_bytes));
    if (c.fragment) hdr.flags = DP_FLAG_FRAGMENT;
    // Runs last so that it overrides what was set above, flags and payload_len included. It
    // changes only the header; the bytes that follow are still laid out from the row.
    if (c.tweak != nullptr) c.tweak(hdr);
    const dp_frag_info frag = {2, 5, 1000, 400};
    // Stray bytes are part of the buffer but not of payload_len: cf32_trailing_byte has 81 bytes
    // after the header and declares 80.
    const std::vector<unsigned char> payload = pattern_bytes(c.payload_bytes + c.trailing_bytes);
    // The extension follows c.fragment, not hdr.flags. A tweak that sets flag bits, such as
    // set_flags_3, therefore adds no extension to the message.
    return make_message(hdr, c.fragment ? &frag : nullptr, payload.data(), payload.size());
}

class ParseMessage : public ::testing::TestWithParam<MessageCase> {};

// Checks one row in full. Both outcomes share the header comparison; then a refused message must
// leave the payload outputs alone, while an accepted one must describe the buffer exactly.
TEST_P(ParseMessage, AcceptsOrRefuses) {
    const MessageCase &c = GetParam();
    const std::vector<unsigned char> message = build_case_message(c);
    const ParseOutcome out = parse_exact(message);
    // Stops the test on a wrong verdict, because the checks below choose their branch by the
    // expected status and would only add misleading failures.
    ASSERT_EQ(out.status, c.expected);
    // The raw header is in hdr whatever the verdict, once 64 bytes are there.
    EXPECT_EQ(std::memcmp(&out.hdr, message.data(), sizeof out.hdr), 0);
    if (c.expected != DP_OK) {
        EXPECT_TRUE(out.payload_untouched());
        return;
    }
    // The payload starts after the 64-byte header, or at 88 when the 24-byte extension lies
    // between them.
    const size_t header_bytes = c.fragment ? 88 : 64;
    EXPECT_EQ(out.has_frag, c.fragment ? 1 : 0);
    // The result points into the caller's buffer instead of at a copy, so message has to outlive
    // the use of out.payload.
    EXPECT_EQ(out.payload, message.data() + header_bytes);
    EXPECT_EQ(out.payload_len, c.payload_bytes);
    if (c.fragment) {
        // These repeat the values that build_case_message puts in the extension and must change
        // together with them.
        EXPECT_EQ(out.frag.frag_index, 2u);
        EXPECT_EQ(out.frag.frag_count, 5u);
        EXPECT_EQ(out.frag.total_len, 1000u);
        EXPECT_EQ(out.frag.frag_offset, 400u);
    } else {
        EXPECT_TRUE(out.frag_untouched());
    }
}

void set_flags_2(dp_frame_header &h) { h.flags = 2; }
// Combines the fragment bit with an unknown one: a known bit must not make the rest of the field
// acceptable.
void set_flags_3(dp_frame_header &h) { h.flags = 3; }
void set_flags_0x8000(dp_frame_header &h) { h.flags = 0x8000; }
void set_version_1(dp_frame_header &h) { h.version = 1; }
void set_version_3(dp_frame_header &h) { h.version = 3; }
void set_magic_lowercase(dp_frame_header &h) { std::memcpy(h.magic, "dpstream", 8); }
// Differs from the right magic in its eighth byte alone, which a comparison that stops early would
// miss.
void set_magic_last_byte(dp_frame_header &h) { h.magic[7] = 'N'; }
// The same letters as the accepted tag EEEI in another order, so the order of the bytes has to
// count.
void set_host_rep_ieee(dp_frame_header &h) { std::memcpy(h.host_rep, "IEEE", 4); }
// Used with one stray byte, so the declared 81 bytes really are present. The length rule is met
// and the refusal has to come from the count: 10 samples of 8 bytes make 80.
void set_payload_len_81(dp_frame_header &h) { h.payload_len = 81; }
void set_payload_len_0(dp_frame_header &h) { h.payload_len = 0; }
// A length sum kept in 32 bits would wrap here: 0xFFFFFFFF + 64 gives 63, which looks shorter than
// the message.
void set_payload_len_max(dp_frame_header &h) { h.payload_len = 0xFFFFFFFFu; }
// For the 40-byte CI16 fragment this declares 64 bytes, which is exactly what follows the 64-byte
// header when the extension is counted. It pins down that payload_len covers the payload alone.
void count_extension_in_payload_len(dp_frame_header &h) { h.payload_len += DP_FRAG_INFO_SIZE; }

// Multiplied by a 16-byte element this is 2^64, which wraps to 0. A count of 2^60 + 5 CF64 samples
// thus appears to need 80 bytes, the very amount present.
constexpr uint64_t kTwoPow60 = uint64_t{1} << 60;
// The same trap for 8-byte CF32 samples: 2^61 * 8 wraps to 0 and would match an empty payload.
constexpr uint64_t kTwoPow61 = uint64_t{1} << 61;

// Most refused rows start from a valid frame and break one thing, so that no other rule can hide a
// missing check. The accepted rows mark the limits: telemetry has 16-byte elements and an ignored
// type, while EOS needs type, count and payload all zero. Labels become test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseMessage,
    ::testing::Values(
        MessageCase{"eos_64_bytes", DP_KIND_EOS, 0, 0, 0, false, nullptr, 0, DP_OK},
        MessageCase{"eos_fragment_88_bytes", DP_KIND_EOS, 0, 0, 0, true, nullptr, 0, DP_OK},
        MessageCase{"cf32_10_in_80_bytes", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, nullptr, 0, DP_OK},
        MessageCase{"ci16_fragment", DP_KIND_SAMPLES, kType(DP_SAMPLE_CI16), 10, 40, true, nullptr, 0, DP_OK},
        MessageCase{"sf32_scalar", DP_KIND_SAMPLES, kType(DP_SAMPLE_SF32), 20, 80, false, nullptr, 0, DP_OK},
        MessageCase{"si8_odd_length", DP_KIND_SAMPLES, kType(DP_SAMPLE_SI8), 7, 7, false, nullptr, 0, DP_OK},
        MessageCase{"tlm_type_not_looked_at", DP_KIND_TLM, 0xBEEF, 3, 48, false, nullptr, 0, DP_OK},
        MessageCase{"tlm_type_0", DP_KIND_TLM, 0, 3, 48, false, nullptr, 0, DP_OK},
        MessageCase{"samples_zero_count", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 0, 0, false, nullptr, 0, DP_OK},
        MessageCase{"flags_2", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_flags_2, 0, DP_ERR_INVALID},
        MessageCase{"flags_3", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_flags_3, 0, DP_ERR_INVALID},
        MessageCase{"flags_high_bit", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_flags_0x8000, 0, DP_ERR_INVALID},
        MessageCase{"version_1", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_version_1, 0, DP_ERR_INVALID},
        MessageCase{"version_3", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_version_3, 0, DP_ERR_INVALID},
        MessageCase{"magic_lowercase", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_magic_lowercase, 0, DP_ERR_INVALID},
        MessageCase{"magic_last_byte", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_magic_last_byte, 0, DP_ERR_INVALID},
        MessageCase{"host_rep_ieee", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_host_rep_ieee, 0, DP_ERR_INVALID},
        MessageCase{"cf32_trailing_byte", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, nullptr, 1, DP_ERR_INVALID},
        MessageCase{"cf32_payload_len_81", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_payload_len_81, 1, DP_ERR_INVALID},
        MessageCase{"payload_len_short", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_payload_len_0, 0, DP_ERR_INVALID},
        MessageCase{"payload_len_max", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80, false, set_payload_len_max, 0, DP_ERR_INVALID},
        MessageCase{"fragment_len_counts_extension", DP_KIND_SAMPLES, kType(DP_SAMPLE_CI16), 10, 40, true, count_extension_in_payload_len, 0, DP_ERR_INVALID},
        MessageCase{"fragment_count_mismatch", DP_KIND_SAMPLES, kType(DP_SAMPLE_CI16), 11, 40, true, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"samples_type_0", DP_KIND_SAMPLES, 0, 10, 80, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"samples_type_complex_x", DP_KIND_SAMPLES, 0x5843, 10, 80, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"samples_type_ffff", DP_KIND_SAMPLES, 0xFFFF, 10, 80, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"tlm_count_mismatch", DP_KIND_TLM, 0, 3, 40, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"kind_3", 3, kType(DP_SAMPLE_CF32), 10, 80, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"kind_ffff", 0xFFFF, kType(DP_SAMPLE_CF32), 10, 80, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"eos_with_payload", DP_KIND_EOS, 0, 0, 8, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"eos_with_count", DP_KIND_EOS, 0, 1, 0, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"eos_with_type", DP_KIND_EOS, kType(DP_SAMPLE_CF32), 0, 0, false, nullptr, 0, DP_ERR_INVALID},
        // Element counts whose byte count wraps in 64 bits onto the bytes present.
        MessageCase{"cf64_count_wraps_to_80", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF64), kTwoPow60 + 5, 80, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"cf32_count_wraps_to_0", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), kTwoPow61, 0, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"tlm_count_wraps_to_16", DP_KIND_TLM, 0, kTwoPow60 + 1, 16, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"ci16_count_max", DP_KIND_SAMPLES, kType(DP_SAMPLE_CI16), UINT64_MAX, 4, false, nullptr, 0, DP_ERR_INVALID},
        MessageCase{"fragment_count_wraps", DP_KIND_SAMPLES, kType(DP_SAMPLE_CF64), kTwoPow60 + 2, 32, true, nullptr, 0, DP_ERR_INVALID}),
    [](const ::testing::TestParamInfo<MessageCase> &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// What is written before a later check fails.
// ---------------------------------------------------------------------------

TEST(ParseWrites, ShortMessageWritesNothing) {
    const std::vector<unsigned char> message =
        make_message(make_header_with_length(DP_KIND_EOS, 0, 0, 0), nullptr, nullptr, 0);
    // The message is a valid 64-byte EOS frame, so the missing last byte is its sole fault. Below
    // 64 bytes not even the header may be copied out.
    const ParseOutcome out = parse_exact(message.data(), 63);
    EXPECT_EQ(out.status, DP_ERR_INVALID);
    EXPECT_TRUE(out.hdr_untouched());
    EXPECT_TRUE(out.frag_untouched());
    EXPECT_EQ(out.has_frag, ParseOutcome::kSentinelHasFrag);
    EXPECT_TRUE(out.payload_untouched());
}

// Pins the order of two writes around the tag check: the header is copied before it, has_frag is
// set after it.
TEST(ParseWrites, RejectedTagLeavesRawHeaderButNotFlag) {
    dp_frame_header hdr = make_header_with_length(DP_KIND_EOS, 0, 0, 0);
    // With the fragment flag set, a parser that set has_frag too early would store 1 and be caught
    // by the sentinel check.
    hdr.flags = DP_FLAG_FRAGMENT;
    std::memcpy(hdr.host_rep, "EEEE", 4);
    const dp_frag_info frag = {0, 1, 0, 0};
    const std::vector<unsigned char> message = make_message(hdr, &frag, nullptr, 0);
    const ParseOutcome out = parse_exact(message);
    EXPECT_EQ(out.status, DP_ERR_INVALID);
    EXPECT_EQ(std::memcmp(&out.hdr, &hdr, sizeof hdr), 0);
    // The sentinel tells an output that was never written from one that was written as 0 or 1.
    EXPECT_EQ(out.has_frag, ParseOutcome::kSentinelHasFrag);
    EXPECT_TRUE(out.frag_untouched());
    EXPECT_TRUE(out.payload_untouched());
}

// The header rules pass, so has_frag is already set when the extension turns out to be one byte
// short. A caller must not read frag on the strength of has_frag alone; the status comes first.
TEST(ParseWrites, FragmentOf87BytesSetsFlagOnly) {
    dp_frame_header hdr = make_header_with_length(DP_KIND_EOS, 0, 0, 0);
    hdr.flags = DP_FLAG_FRAGMENT;
    const dp_frag_info frag = {0, 1, 0, 0};
    const std::vector<unsigned char> message = make_message(hdr, &frag, nullptr, 0);
    ASSERT_EQ(message.size(), 88u);
    const ParseOutcome out = parse_exact(message.data(), 87);
    EXPECT_EQ(out.status, DP_ERR_INVALID);
    EXPECT_EQ(out.has_frag, 1);
    EXPECT_TRUE(out.frag_untouched());
    EXPECT_TRUE(out.payload_untouched());
}

TEST(ParseWrites, FragmentCopiedBeforeLengthMismatch) {
    // Four CI8 samples take 8 bytes, which matches the payload, so only the declared 9 is wrong.
    dp_frame_header hdr = make_header_with_length(DP_KIND_SAMPLES, kType(DP_SAMPLE_CI8), 4, 9);  // 8 present
    hdr.flags = DP_FLAG_FRAGMENT;
    // Consistent in itself, as the last of four fragments: offset 24 plus 8 bytes reaches the
    // total of 32. The refusal can then come from payload_len only, after the extension has been
    // copied.
    const dp_frag_info frag = {3, 4, 32, 24};
    const std::vector<unsigned char> payload = pattern_bytes(8);
    const std::vector<unsigned char> message = make_message(hdr, &frag, payload.data(), 8);
    const ParseOutcome out = parse_exact(message);
    EXPECT_EQ(out.status, DP_ERR_INVALID);
    EXPECT_EQ(out.has_frag, 1);
    EXPECT_EQ(std::memcmp(&out.frag, &frag, sizeof frag), 0);
    EXPECT_TRUE(out.payload_untouched());
}

// has_frag is written as 0 rather than left alone, and this happens before the length check fails:
// the header declares 80 bytes and none follow.
TEST(ParseWrites, UnfragmentedFrameSetsFlagZero) {
    dp_frame_header hdr = make_header_with_length(DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 10, 80);
    const std::vector<unsigned char> message = make_message(hdr, nullptr, nullptr, 0);  // no payload
    const ParseOutcome out = parse_exact(message);
    EXPECT_EQ(out.status, DP_ERR_INVALID);
    EXPECT_EQ(out.has_frag, 0);
    EXPECT_TRUE(out.frag_untouched());
}

// Every pointer argument is required; a null one fails before anything is written.
class ParseNullArgument : public ::testing::TestWithParam<int> {};

// Calls dp_frame_parse directly in order to withhold one argument at a time. The message is a
// valid EOS frame, so the null pointer is the only reason for refusal, and the outputs that were
// passed must still hold their sentinels.
TEST_P(ParseNullArgument, WritesNothing) {
    const std::vector<unsigned char> message =
        make_message(make_header_with_length(DP_KIND_EOS, 0, 0, 0), nullptr, nullptr, 0);
    ParseOutcome out;
    // Position of the argument to replace by null, counted without message.size(), which is not a
    // pointer.
    const int which = GetParam();
    out.status = dp_frame_parse(which == 0 ? nullptr : message.data(), message.size(),
                                which == 1 ? nullptr : &out.hdr, which == 2 ? nullptr : &out.frag,
                                which == 3 ? nullptr : &out.has_frag,
                                which == 4 ? nullptr : &out.payload,
                                which == 5 ? nullptr : &out.payload_len);
    EXPECT_EQ(out.status, DP_ERR_INVALID);
    EXPECT_TRUE(out.hdr_untouched());
    EXPECT_TRUE(out.frag_untouched());
    EXPECT_EQ(out.has_frag, ParseOutcome::kSentinelHasFrag);
    EXPECT_TRUE(out.payload_untouched());
}

std::string null_argument_name(const ::testing::TestParamInfo<int> &info) {
    // Indexed by the same number that selects the null argument in the test, so both must keep one
    // order. Another pointer argument needs a name here and a larger range below.
    static const char *const kNames[] = {"buf", "hdr", "frag", "has_frag", "payload", "payload_len"};
    return kNames[info.param];
}

// The end of Range is exclusive: this runs 0 to 5, one for each name.
INSTANTIATE_TEST_SUITE_P(Arguments, ParseNullArgument, ::testing::Range(0, 6), null_argument_name);

// ---------------------------------------------------------------------------
// Truncated and garbled messages.
// ---------------------------------------------------------------------------

struct TruncationCase {
    const char *label;
    bool fragment;
    uint16_t kind;
    uint16_t sample_type;
    uint64_t num_samples;
    // Must equal num_samples times the element size, for example 7 CI16 samples of 4 bytes for 28,
    // or the check of the whole message fails first.
    size_t payload_bytes;
};

class ParseTruncated : public ::testing::TestWithParam<TruncationCase> {};

// Proves that the whole message is accepted, then cuts it at each shorter length, so the cut is
// the cause of each refusal. The loop passes through the header, the extension and the payload in
// turn.
TEST_P(ParseTruncated, EveryShorterLengthIsRefused) {
    const TruncationCase &c = GetParam();
    dp_frame_header hdr =
        make_header_with_length(c.kind, c.sample_type, c.num_samples, static_cast<uint32_t>(c.payload_bytes));
    if (c.fragment) hdr.flags = DP_FLAG_FRAGMENT;
    // The middle one of three equal fragments: 10 payload bytes give a total of 30 and an offset
    // of 10.
    const dp_frag_info frag = {1, 3, 3 * c.payload_bytes, c.payload_bytes};
    const std::vector<unsigned char> payload = pattern_bytes(c.payload_bytes);
    const std::vector<unsigned char> message =
        make_message(hdr, c.fragment ? &frag : nullptr, payload.data(), payload.size());

    ASSERT_EQ(parse_exact(message).status, DP_OK) << "the untruncated message must be valid";
    for (size_t len = 0; len < message.size(); ++len) {
        const ParseOutcome out = parse_exact(message.data(), len);
        EXPECT_EQ(out.status, DP_ERR_INVALID) << "length " << len;
        EXPECT_TRUE(out.payload_untouched()) << "length " << len;
    }
    std::vector<unsigned char> longer = message;
    // The length must match exactly, so one byte too many is refused just as one too few.
    longer.push_back(0);
    EXPECT_EQ(parse_exact(longer).status, DP_ERR_INVALID);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ParseTruncated,
    ::testing::Values(
        TruncationCase{"ci16_frame", false, DP_KIND_SAMPLES, kType(DP_SAMPLE_CI16), 7, 28},
        TruncationCase{"cf64_frame", false, DP_KIND_SAMPLES, kType(DP_SAMPLE_CF64), 3, 48},
        TruncationCase{"tlm_frame", false, DP_KIND_TLM, 0, 2, 32},
        TruncationCase{"eos_frame", false, DP_KIND_EOS, 0, 0, 0},
        TruncationCase{"ci8_fragment", true, DP_KIND_SAMPLES, kType(DP_SAMPLE_CI8), 5, 10},
        TruncationCase{"cf32_fragment", true, DP_KIND_SAMPLES, kType(DP_SAMPLE_CF32), 4, 32},
        TruncationCase{"tlm_fragment", true, DP_KIND_TLM, 0, 1, 16}),
    [](const ::testing::TestParamInfo<TruncationCase> &info) { return info.param.label; });

// Whatever the parser accepts must describe the bytes it was given.
void expect_consistent_if_accepted(const std::vector<unsigned char> &message, const ParseOutcome &out) {
    if (out.status != DP_OK) return;
    const size_t header_bytes = out.has_frag ? 88 : 64;
    // Guards the subtraction below, which would wrap to a huge size if the message were shorter
    // than its headers.
    ASSERT_GE(message.size(), header_bytes);
    EXPECT_EQ(out.payload, message.data() + header_bytes);
    EXPECT_EQ(out.payload_len, message.size() - header_bytes);
    EXPECT_EQ(out.hdr.payload_len, out.payload_len);
    // An EOS frame carries no elements, so there is no count to compare with the length.
    if (out.hdr.kind != DP_KIND_EOS) {
        const size_t element = dp_element_size(out.hdr.kind, out.hdr.sample_type);
        ASSERT_NE(element, 0u);
        // Not enough alone, because the product can wrap: 2^60 + 5 elements of 16 bytes also give
        // 80.
        EXPECT_EQ(out.hdr.num_samples * element, out.payload_len);
        // Closes that gap. An element has at least one byte, so an honest count cannot exceed the
        // payload length, while a wrapped one is far above it.
        EXPECT_LE(out.hdr.num_samples, out.payload_len);
    }
}

TEST(ParseGarbage, RandomBytesAreRefused) {
    // A fixed seed makes a failing trial repeatable with the same standard library.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> byte(0, 255);
    // Starts at 0, so empty buffers and ones shorter than a header are tried too.
    std::uniform_int_distribution<size_t> length(0, 300);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<unsigned char> message(length(rng));
        for (unsigned char &b : message) b = static_cast<unsigned char>(byte(rng));
        const ParseOutcome out = parse_exact(message);
        // Refusal can be demanded outright: random bytes match the 8-byte magic with a chance of 1
        // in 2^64.
        EXPECT_EQ(out.status, DP_ERR_INVALID) << "trial " << trial;
    }
}

// Magic, tag and version right, the other fields random or nearly right:
// the parser must never accept a message whose fields disagree with its
// length, wrapped element counts included.
TEST(ParseGarbage, RandomFieldsBehindAValidPrefix) {
    std::mt19937_64 rng(777u);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> choice(0, 3);
    // At least 64 bytes, which keeps both header copies below inside the buffer.
    std::uniform_int_distribution<size_t> length(64, 200);
    const uint16_t kTypes[] = {kType(DP_SAMPLE_CF32), kType(DP_SAMPLE_CI8), kType(DP_SAMPLE_SF32)};
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<unsigned char> message(length(rng));
        for (unsigned char &b : message) b = static_cast<unsigned char>(byte(rng));
        dp_frame_header hdr;
        std::memcpy(&hdr, message.data(), sizeof hdr);
        std::memcpy(hdr.magic, "DPSTREAM", 8);
        std::memcpy(hdr.host_rep, "EEEI", 4);
        hdr.version = DP_FRAME_VERSION;
        hdr.flags = static_cast<uint16_t>(choice(rng) & 1);
        // Values 0 to 3 include 3, a kind the parser must refuse.
        hdr.kind = static_cast<uint16_t>(choice(rng));
        // One time in four the random type stays. Otherwise a choice of 0 or 3 gives CF32, so that
        // type comes up twice as often as the others.
        if (choice(rng) != 0) hdr.sample_type = kTypes[choice(rng) % 3];
        const size_t header_bytes = hdr.flags ? 88 : 64;
        // Three times in four the length is made to agree, so that many trials get past the length
        // rule and reach the count rule. The size test prevents a wrapped subtraction when a
        // fragment has fewer than 88 bytes; the random length then stays.
        if (choice(rng) != 0 && message.size() >= header_bytes) {
            hdr.payload_len = static_cast<uint32_t>(message.size() - header_bytes);
        }
        const uint64_t element = dp_element_size(hdr.kind, hdr.sample_type);
        // A size of 0 means there is no element to divide by, and the count stays random.
        if (element != 0) {
            // Rounds down, so even the exact count can be wrong: 30 bytes of 8-byte elements give
            // 3, which covers only 24.
            const uint64_t exact = hdr.payload_len / element;
            switch (choice(rng)) {
                case 0: break;  // random count
                case 1: hdr.num_samples = exact; break;
                case 2: hdr.num_samples = exact + 1; break;
                // For 8-byte elements this adds 2^61, whose byte count wraps to 0. The product
                // then equals that of the exact count, and only a check that guards against
                // overflow can tell them apart.
                case 3: hdr.num_samples = exact + (UINT64_MAX / element) + 1; break;  // wraps
            }
        }
        std::memcpy(message.data(), &hdr, sizeof hdr);
        // Either verdict is fine here; what matters is that an accepted message agrees with its
        // own fields.
        expect_consistent_if_accepted(message, parse_exact(message));
    }
}

}  // namespace

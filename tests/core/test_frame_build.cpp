// Header building of the sends: refusals that leave the handle alone, the
// exact payload limit, every header field, the one-shot timestamp, and a
// build -> parse round trip for every kind and complex type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "core/frame.h"
#include "frame_test_support.h"

namespace {

using frame_test::bits_of;
using frame_test::CtxPtr;
using frame_test::make_ctx;
using frame_test::make_message;
using frame_test::parse_exact;
using frame_test::ParseOutcome;
using frame_test::pattern_bytes;

// Builds headers with dp_frame_build_samples and dp_frame_build_eos on handles from make_ctx, then
// checks the header, the payload size and what the build did to the handle. The handle carries two
// pieces of state through the tests: seq, which a successful build copies into the header and then
// raises by one, and the armed timestamp, which one build uses and clears. A refused build must
// change neither, so the refusal test finishes with a good build that picks both up. The round
// trips join header and payload into a message and give it to the parser.
constexpr uint64_t kArmedStamp = 1234567890123456789ull;

uint64_t wall_clock_ns() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Sets the flag as well as the value: the flag alone says that a stamp is armed, since 0 is a
// stamp like any other.
void arm_timestamp(dp_ctx *ctx, uint64_t stamp) {
    ctx->ts_override_ns = stamp;
    ctx->ts_override_set = 1;
}

// One 16-byte element is enough backing for any build: building reads no samples.
const unsigned char kSomeSamples[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---------------------------------------------------------------------------
// Refusals before any state is used.
// ---------------------------------------------------------------------------

struct RefusalCase {
    const char *label;
    int ctx_kind;
    dp_sample_type type;
    // Passes null to the build while the test still owns a real handle, whose state it can then
    // check.
    bool null_ctx;
    bool null_buffer;
    // Elements, not bytes; the byte count follows from the type or, for telemetry, is 16 per
    // element.
    size_t n;
    dp_status expected;
};

class BuildRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BuildRefusal, LeavesSequenceAndArmedTimestamp) {
    const RefusalCase &c = GetParam();
    CtxPtr ctx = make_ctx(c.ctx_kind);
    ASSERT_TRUE(ctx);
    // A start other than 0 shows both a reset and an increment.
    ctx->seq = 7;
    arm_timestamp(ctx.get(), kArmedStamp);

    dp_frame_header hdr;
    std::memset(&hdr, 0x5A, sizeof hdr);
    size_t payload_bytes = 99;
    EXPECT_EQ(dp_frame_build_samples(c.null_ctx ? nullptr : ctx.get(), c.type,
                                     c.null_buffer ? nullptr : kSomeSamples, c.n, 1.0, 2.0, &hdr,
                                     &payload_bytes),
              c.expected);
    EXPECT_EQ(ctx->seq, 7u);
    EXPECT_EQ(ctx->ts_override_set, 1);
    EXPECT_EQ(ctx->ts_override_ns, kArmedStamp);
    EXPECT_EQ(payload_bytes, 99u);

    // The next build that passes the checks gets what the refused one did not use.
    ctx->kind = DP_KIND_SAMPLES;
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CI16, kSomeSamples, 1, 1.0, 2.0, &hdr,
                                     &payload_bytes),
              DP_OK);
    EXPECT_EQ(hdr.seq, 7u);
    EXPECT_EQ(hdr.timestamp_ns, kArmedStamp);
    EXPECT_EQ(ctx->seq, 8u);
    // Accepting a frame clears the flag, so the stamp goes out once.
    EXPECT_EQ(ctx->ts_override_set, 0);
}

constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

// The byte count is n times the element size and must fit 32 bits. For cf64_wraps_to_16, 16 *
// (2^60 + 1) is 2^64 + 16, which a 64-bit product stores as 16, so a check made after multiplying
// would accept it. invalid_type equals CF32 in its low 16 bits, so it must be refused before the
// type is narrowed to the header's 16-bit field.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildRefusal,
    ::testing::Values(
        RefusalCase{"null_samples", DP_KIND_SAMPLES, DP_SAMPLE_CF32, false, true, 4, DP_ERR_INVALID},
        RefusalCase{"zero_count", DP_KIND_SAMPLES, DP_SAMPLE_CF32, false, false, 0, DP_ERR_INVALID},
        RefusalCase{"null_handle", DP_KIND_SAMPLES, DP_SAMPLE_CF32, true, false, 4, DP_ERR_INVALID},
        // Telemetry send (type 0) on a samples handle: no element size.
        RefusalCase{"tlm_on_samples_handle", DP_KIND_SAMPLES, 0, false, false, 1, DP_ERR_INVALID},
        // Typed sample sends on a telemetry handle would read 16 bytes per element.
        RefusalCase{"ci8_on_tlm_handle", DP_KIND_TLM, DP_SAMPLE_CI8, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"ci16_on_tlm_handle", DP_KIND_TLM, DP_SAMPLE_CI16, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"ci32_on_tlm_handle", DP_KIND_TLM, DP_SAMPLE_CI32, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"cf32_on_tlm_handle", DP_KIND_TLM, DP_SAMPLE_CF32, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"cf64_on_tlm_handle", DP_KIND_TLM, DP_SAMPLE_CF64, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"invalid_type", DP_KIND_SAMPLES, DP_SAMPLE_CF32 + 65536u, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"handle_of_kind_eos", DP_KIND_EOS, DP_SAMPLE_CF32, false, false, 1, DP_ERR_INVALID},
        RefusalCase{"handle_of_kind_3", 3, DP_SAMPLE_CF32, false, false, 1, DP_ERR_INVALID},
        // Exactly one byte over the largest payload_len.
        RefusalCase{"ci8_2pow32_bytes", DP_KIND_SAMPLES, DP_SAMPLE_CI8, false, false, 0x80000000u, DP_ERR_TOO_LARGE},
        RefusalCase{"ci16_2pow32_bytes", DP_KIND_SAMPLES, DP_SAMPLE_CI16, false, false, 0x40000000u, DP_ERR_TOO_LARGE},
        RefusalCase{"cf64_2pow32_bytes", DP_KIND_SAMPLES, DP_SAMPLE_CF64, false, false, 0x10000000u, DP_ERR_TOO_LARGE},
        RefusalCase{"tlm_2pow32_bytes", DP_KIND_TLM, 0, false, false, 0x10000000u, DP_ERR_TOO_LARGE},
        // Products that wrap in 64 bits to small values must still be refused.
        RefusalCase{"cf32_wraps_to_0", DP_KIND_SAMPLES, DP_SAMPLE_CF32, false, false, size_t{1} << 61, DP_ERR_TOO_LARGE},
        RefusalCase{"cf64_wraps_to_16", DP_KIND_SAMPLES, DP_SAMPLE_CF64, false, false, (size_t{1} << 60) + 1, DP_ERR_TOO_LARGE},
        RefusalCase{"tlm_wraps_to_32", DP_KIND_TLM, 0, false, false, (size_t{1} << 60) + 2, DP_ERR_TOO_LARGE},
        RefusalCase{"ci16_size_max", DP_KIND_SAMPLES, DP_SAMPLE_CI16, false, false, kSizeMax, DP_ERR_TOO_LARGE}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The largest payloads that fit.
// ---------------------------------------------------------------------------

struct LimitCase {
    const char *label;
    int ctx_kind;
    dp_sample_type type;
    size_t n;
    // The largest multiple of the element size below 2^32; for ci16, 0x3FFFFFFF * 4 = 0xFFFFFFFC.
    uint32_t payload_len;
};

class BuildAtLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BuildAtLimit, FitsInPayloadLen) {
    const LimitCase &c = GetParam();
    CtxPtr ctx = make_ctx(c.ctx_kind);
    ASSERT_TRUE(ctx);
    dp_frame_header hdr;
    size_t payload_bytes = 0;
    // Only 16 bytes lie behind the pointer while n claims almost 4 GiB, so this call depends on
    // the build never reading samples.
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), c.type, kSomeSamples, c.n, 0.0, 0.0, &hdr,
                                     &payload_bytes),
              DP_OK);
    EXPECT_EQ(hdr.payload_len, c.payload_len);
    EXPECT_EQ(payload_bytes, c.payload_len);
    EXPECT_EQ(hdr.num_samples, c.n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildAtLimit,
    ::testing::Values(LimitCase{"ci8", DP_KIND_SAMPLES, DP_SAMPLE_CI8, 0x7FFFFFFFu, 0xFFFFFFFEu},
                      LimitCase{"ci16", DP_KIND_SAMPLES, DP_SAMPLE_CI16, 0x3FFFFFFFu, 0xFFFFFFFCu},
                      LimitCase{"cf64", DP_KIND_SAMPLES, DP_SAMPLE_CF64, 0x0FFFFFFFu, 0xFFFFFFF0u},
                      LimitCase{"tlm", DP_KIND_TLM, 0, 0x0FFFFFFFu, 0xFFFFFFF0u}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Header fields and round trips.
// ---------------------------------------------------------------------------

struct TypedCase {
    const char *label;
    int ctx_kind;
    dp_sample_type type;  // 0 for telemetry
    // What the header must carry: the type of the send, and 0 for telemetry, which has no sample
    // type.
    uint16_t wire_type;
    uint16_t wire_kind;
    // Size of a whole complex value, both parts: ci16 is 2 * 2 = 4 bytes. Telemetry elements are
    // 16.
    size_t element_bytes;
};

const TypedCase kTypedCases[] = {
    {"ci8", DP_KIND_SAMPLES, DP_SAMPLE_CI8, DP_SAMPLE_CI8, DP_KIND_SAMPLES, 2},
    {"ci16", DP_KIND_SAMPLES, DP_SAMPLE_CI16, DP_SAMPLE_CI16, DP_KIND_SAMPLES, 4},
    {"ci32", DP_KIND_SAMPLES, DP_SAMPLE_CI32, DP_SAMPLE_CI32, DP_KIND_SAMPLES, 8},
    {"cf32", DP_KIND_SAMPLES, DP_SAMPLE_CF32, DP_SAMPLE_CF32, DP_KIND_SAMPLES, 8},
    {"cf64", DP_KIND_SAMPLES, DP_SAMPLE_CF64, DP_SAMPLE_CF64, DP_KIND_SAMPLES, 16},
    {"tlm16", DP_KIND_TLM, 0, 0, DP_KIND_TLM, 16},
};

class TypedBuild : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedBuild, FillsEveryField) {
    const TypedCase &c = GetParam();
    CtxPtr ctx = make_ctx(c.ctx_kind);
    ASSERT_TRUE(ctx);
    // The recorded type is not consulted: the frame carries the operation's.
    ctx->sample_type = static_cast<int32_t>(DP_SAMPLE_SF64);
    const size_t n = 3;
    const std::vector<unsigned char> samples = pattern_bytes(n * c.element_bytes);

    // A new handle starts at 0 and each build raises the number by one. Three rounds on the same
    // handle also show that the second and third headers are filled as fully as the first.
    for (uint64_t expected_seq = 0; expected_seq < 3; ++expected_seq) {
        dp_frame_header hdr;
        // A field the build forgot would keep its 0xEE bytes and fail its check, where a zeroed
        // header would hide a missing write of flags.
        std::memset(&hdr, 0xEE, sizeof hdr);
        size_t payload_bytes = 0;
        // Brackets the build between two clock readings, as the exact stamp cannot be known. This
        // relies on the real-time clock not being set back in between.
        const uint64_t before = wall_clock_ns();
        ASSERT_EQ(dp_frame_build_samples(ctx.get(), c.type, samples.data(), n, 2.5e6, -1.25e3,
                                         &hdr, &payload_bytes),
                  DP_OK);
        const uint64_t after = wall_clock_ns();
        // The magic has no room for a terminator, so memcmp compares its 8 bytes and not a C
        // string.
        EXPECT_EQ(std::memcmp(hdr.magic, "DPSTREAM", 8), 0);
        EXPECT_EQ(std::memcmp(hdr.host_rep, "EEEI", 4), 0);
        EXPECT_EQ(hdr.sample_type, c.wire_type);
        EXPECT_EQ(hdr.kind, c.wire_kind);
        EXPECT_EQ(hdr.version, 2u);
        EXPECT_EQ(hdr.flags, 0u);
        EXPECT_EQ(hdr.payload_len, n * c.element_bytes);
        EXPECT_EQ(payload_bytes, n * c.element_bytes);
        EXPECT_EQ(hdr.seq, expected_seq);
        EXPECT_GE(hdr.timestamp_ns, before);
        EXPECT_LE(hdr.timestamp_ns, after);
        EXPECT_EQ(hdr.sample_rate, 2.5e6);
        EXPECT_EQ(hdr.center_freq, -1.25e3);
        EXPECT_EQ(hdr.num_samples, n);
    }
    EXPECT_EQ(ctx->seq, 3u);
}

TEST_P(TypedBuild, RoundTripsThroughParse) {
    const TypedCase &c = GetParam();
    CtxPtr ctx = make_ctx(c.ctx_kind);
    ASSERT_TRUE(ctx);
    const size_t n = 5;
    const std::vector<unsigned char> samples = pattern_bytes(n * c.element_bytes);
    dp_frame_header built;
    size_t payload_bytes = 0;
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), c.type, samples.data(), n, 48000.0, 1.0e8, &built,
                                     &payload_bytes),
              DP_OK);
    // The null argument leaves out the fragment part, which is why the parser must report has_frag
    // as 0 below.
    const std::vector<unsigned char> message =
        make_message(built, nullptr, samples.data(), payload_bytes);

    const ParseOutcome out = parse_exact(message);
    ASSERT_EQ(out.status, DP_OK);
    // Compares the headers as bytes, which also covers the timestamp, a field without a fixed
    // expected value in this test.
    EXPECT_EQ(std::memcmp(&out.hdr, &built, sizeof built), 0);
    EXPECT_EQ(out.has_frag, 0);
    EXPECT_TRUE(out.frag_untouched());
    // The parsed payload is a pointer into the message, right after the header, so it is valid
    // only as long as message lives.
    EXPECT_EQ(out.payload, message.data() + DP_FRAME_HEADER_SIZE);
    // Must stop on a mismatch, or the memcmp below could read past the end of one of the buffers.
    ASSERT_EQ(out.payload_len, samples.size());
    EXPECT_EQ(std::memcmp(out.payload, samples.data(), samples.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedBuild, ::testing::ValuesIn(kTypedCases),
    [](const ::testing::TestParamInfo<TypedCase> &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// End of stream.
// ---------------------------------------------------------------------------

class EosBuild : public ::testing::TestWithParam<int> {};

TEST_P(EosBuild, IsKindTwoWhateverTheHandle) {
    CtxPtr ctx = make_ctx(GetParam());
    ASSERT_TRUE(ctx);
    ctx->seq = 11;
    arm_timestamp(ctx.get(), kArmedStamp);

    dp_frame_header hdr;
    std::memset(&hdr, 0xEE, sizeof hdr);
    dp_frame_build_eos(ctx.get(), &hdr);

    EXPECT_EQ(std::memcmp(hdr.magic, "DPSTREAM", 8), 0);
    EXPECT_EQ(std::memcmp(hdr.host_rep, "EEEI", 4), 0);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&hdr);
    // Four 16-bit fields with the low byte first: type 0, kind 2, version 2, flags 0. They start
    // at byte 12, after 8 bytes of magic and 4 of host_rep.
    const unsigned char kTypeKindVersionFlags[8] = {0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(raw + 12, kTypeKindVersionFlags, 8), 0);
    EXPECT_EQ(hdr.payload_len, 0u);
    EXPECT_EQ(hdr.seq, 11u);
    EXPECT_EQ(hdr.timestamp_ns, kArmedStamp);
    // Checked by bits because -0.0 == 0.0; only the all-zero pattern passes.
    EXPECT_EQ(bits_of(hdr.sample_rate), 0u);
    EXPECT_EQ(bits_of(hdr.center_freq), 0u);
    EXPECT_EQ(hdr.num_samples, 0u);
    EXPECT_EQ(ctx->seq, 12u);
    // An end-of-stream frame uses up the armed stamp just as a sample frame does.
    EXPECT_EQ(ctx->ts_override_set, 0);

    const std::vector<unsigned char> message = make_message(hdr, nullptr, nullptr, 0);
    ASSERT_EQ(message.size(), 64u);
    const ParseOutcome out = parse_exact(message);
    ASSERT_EQ(out.status, DP_OK);
    EXPECT_EQ(std::memcmp(&out.hdr, &hdr, sizeof hdr), 0);
    EXPECT_EQ(out.has_frag, 0);
    // With no payload the pointer is still set, to the end of the 64-byte message, where nothing
    // may be read.
    EXPECT_EQ(out.payload, message.data() + 64);
    EXPECT_EQ(out.payload_len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Handles, EosBuild, ::testing::Values(DP_KIND_SAMPLES, DP_KIND_TLM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == DP_KIND_TLM ? "telemetry" : "samples";
                         });

TEST(EosBuild, NullHandleTouchesNothing) {
    dp_frame_header hdr;
    std::memset(&hdr, 0xEE, sizeof hdr);
    // The header must not be half filled when there is no handle to take a number from.
    dp_frame_build_eos(nullptr, &hdr);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&hdr);
    for (size_t i = 0; i < sizeof hdr; ++i) ASSERT_EQ(raw[i], 0xEE) << "byte " << i;
}

// ---------------------------------------------------------------------------
// One-shot timestamp and sequence numbers across kinds of build.
// ---------------------------------------------------------------------------

TEST(TimestampOverride, FirstFrameOnlyThenWallClock) {
    CtxPtr ctx = make_ctx(DP_KIND_SAMPLES);
    ASSERT_TRUE(ctx);
    arm_timestamp(ctx.get(), kArmedStamp);
    dp_frame_header first, second;
    size_t bytes = 0;
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CF32, kSomeSamples, 1, 0, 0, &first, &bytes),
              DP_OK);
    // Read between the two builds, so the second frame must carry a clock reading of its own.
    const uint64_t before = wall_clock_ns();
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CF32, kSomeSamples, 1, 0, 0, &second, &bytes),
              DP_OK);
    const uint64_t after = wall_clock_ns();
    EXPECT_EQ(first.timestamp_ns, kArmedStamp);
    EXPECT_GE(second.timestamp_ns, before);
    EXPECT_LE(second.timestamp_ns, after);
}

TEST(TimestampOverride, ZeroIsAValidArmedStamp) {
    CtxPtr ctx = make_ctx(DP_KIND_SAMPLES);
    ASSERT_TRUE(ctx);
    // If 0 meant not armed, the header would show the clock's time instead.
    arm_timestamp(ctx.get(), 0);
    dp_frame_header hdr;
    size_t bytes = 0;
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CI8, kSomeSamples, 1, 0, 0, &hdr, &bytes),
              DP_OK);
    EXPECT_EQ(hdr.timestamp_ns, 0u);
}

TEST(SequenceNumbers, SharedBySampleAndEosBuilds) {
    CtxPtr ctx = make_ctx(DP_KIND_SAMPLES);
    ASSERT_TRUE(ctx);
    dp_frame_header hdr;
    size_t bytes = 0;
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CI16, kSomeSamples, 2, 0, 0, &hdr, &bytes),
              DP_OK);
    // Numbers count frames, not samples: this frame holds two samples, yet the next one gets 1.
    EXPECT_EQ(hdr.seq, 0u);
    dp_frame_build_eos(ctx.get(), &hdr);
    // The end-of-stream frame takes a number from the same counter and does not close it, so the
    // next sample frame gets 2.
    EXPECT_EQ(hdr.seq, 1u);
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CF64, kSomeSamples, 1, 0, 0, &hdr, &bytes),
              DP_OK);
    EXPECT_EQ(hdr.seq, 2u);
}

// ---------------------------------------------------------------------------
// fs and fc go out bit for bit.
// ---------------------------------------------------------------------------

double from_bits(uint64_t bits) {
    double value;
    // memcpy keeps the exact bit pattern; converting the integer would give its numeric value
    // instead.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

class RateBits : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RateBits, CopiedUnchanged) {
    CtxPtr ctx = make_ctx(DP_KIND_SAMPLES);
    ASSERT_TRUE(ctx);
    const double value = from_bits(GetParam());
    // Negation flips the sign bit, so the two values differ in every case, even for 0.0, and a
    // swap of the two fields would show.
    const double other = -value;
    dp_frame_header hdr;
    size_t bytes = 0;
    ASSERT_EQ(dp_frame_build_samples(ctx.get(), DP_SAMPLE_CF32, kSomeSamples, 1, value, other, &hdr,
                                     &bytes),
              DP_OK);
    // Bits and not ==, because a NaN is unequal to itself and 0.0 equals -0.0.
    EXPECT_EQ(bits_of(hdr.sample_rate), GetParam());
    EXPECT_EQ(bits_of(hdr.center_freq), bits_of(other));
}

// The smallest denormal and the low bits of the NaNs would be lost if the build passed the values
// through float.
INSTANTIATE_TEST_SUITE_P(
    Values, RateBits,
    ::testing::Values(bits_of(0.0), bits_of(-0.0), bits_of(-1.0e6), bits_of(2.4e9),
                      bits_of(std::numeric_limits<double>::infinity()),
                      bits_of(std::numeric_limits<double>::denorm_min()),
                      0x7FF8000000001234ull,   // quiet NaN with a payload
                      0xFFF0000000000001ull)); // signalling NaN, sign set

}  // namespace

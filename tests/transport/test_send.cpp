// The send side as a raw nats.c subscriber sees it: whole frames, fragments,
// subjects, status mapping and the last-error text, raw sends, flush, drain.
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/block_bytes.h"
#include "transport/nats/nats_internal.h"
#include "memory_in_use.h"
#include "transport_test_util.h"

namespace {

using transport_test::elapsed_ms_since;
using transport_test::frag_of;
using transport_test::Handle;
using transport_test::header_of;
using transport_test::make_header;
using transport_test::Msg;
using transport_test::next_raw;
using transport_test::pattern_bytes;
using transport_test::RawClient;
using transport_test::RawMsg;
using transport_test::subscribed;
using transport_test::unique_name;

// The 1 MiB message limit M that the SendTest cases count against. A whole frame spends 64 bytes
// of it on the header, so it carries at most M - 64 payload bytes; a fragment spends 88, header
// plus a 24-byte extension, and carries at most M - 88.
constexpr int64_t kMiB = 1048576;

// Makes 2 * n floats for n complex samples, as interleaved pairs: -3.0, -2.5, -2.0 and so on.
// Steps of 0.5 are exact in a float at the sizes used here, so no two positions hold the same
// value and a fragment cut at the wrong offset fails the byte comparison.
std::vector<float> test_samples(size_t n) {
    std::vector<float> samples(2 * n);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.5f - 3.0f;
    return samples;
}

// Skips header_bytes into the message: 64 for a whole frame, 88 for a fragment, or a smaller
// offset to look inside the header itself. The pointer borrows the message's buffer, so the
// message must outlive it.
const uint8_t *payload_of(const natsMsg *msg, size_t header_bytes) {
    return reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg)) + header_bytes;
}

class SendTest : public transport_test::ServerSuite<0> {};
// The 4096-byte limit lets small blocks break into many fragments. It leaves 4096 - 88 = 4008
// payload bytes for a fragment.
class SmallSendTest : public transport_test::ServerSuite<4096> {};

// max_payload as the server reported it, or forced to 0 ("none reported"):
// both give M = 1 MiB.
class BlockOf200kCf32 : public SendTest, public ::testing::WithParamInterface<bool> {};

// 200000 CF32 samples are 1,600,000 bytes, too long for one message. A fragment has room for
// 1048576 - 88 = 1048488 bytes, which is exactly 131061 samples of 8 bytes, so the first message
// is full to the last byte. The other 68939 samples make 551512 bytes, or 551600 with the 88 in
// front.
TEST_P(BlockOf200kCf32, IsCutIntoTwoFragmentsThatFillTheFirstMessage) {
    const std::string name = unique_name("frag200k");
    RawClient raw(url());
    // The watch has to exist before the send, because core NATS keeps nothing for subscribers that
    // come later.
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    ASSERT_NE(watch, nullptr);
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    // Overwrites the limit after the connection is up, so the send has to fall back to its own
    // default and must still cut at the same place.
    if (GetParam()) pub->max_payload = 0;

    const std::vector<float> samples = test_samples(200000);
    // Armed once, yet expected in both fragments below: the timestamp belongs to the block, not to
    // a single message.
    dp_ctx_set_timestamp_ns(pub.get(), 1234567890123ull);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 200000, 2.5e6, 915e6), DP_OK);

    RawMsg first = next_raw(watch), second = next_raw(watch);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(natsMsg_GetDataLength(first.get()), 1048576);
    EXPECT_EQ(natsMsg_GetDataLength(second.get()), 551600);
    const uint8_t *expected = reinterpret_cast<const uint8_t *>(samples.data());
    const size_t offsets[2] = {0, 1048488};
    const uint32_t lengths[2] = {1048488, 551512};
    const uint64_t counts[2] = {131061, 68939};
    const natsMsg *messages[2] = {first.get(), second.get()};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(natsMsg_GetSubject(messages[i])), "iq." + name + ".CF32");
        const dp_frame_header hdr = header_of(messages[i]);
        const dp_frag_info info = frag_of(messages[i]);
        EXPECT_EQ(hdr.flags, DP_FLAG_FRAGMENT);
        EXPECT_EQ(hdr.payload_len, lengths[i]);
        EXPECT_EQ(hdr.num_samples, counts[i]);
        // The fragments of one block share its sequence number; frag_index tells them apart.
        EXPECT_EQ(hdr.seq, 0u);
        EXPECT_EQ(hdr.timestamp_ns, 1234567890123ull);
        EXPECT_EQ(hdr.sample_rate, 2.5e6);
        EXPECT_EQ(hdr.center_freq, 915e6);
        EXPECT_EQ(hdr.sample_type, DP_SAMPLE_CF32);
        EXPECT_EQ(info.frag_index, static_cast<uint32_t>(i));
        EXPECT_EQ(info.frag_count, 2u);
        // total_len and frag_offset count payload bytes of the whole block, without headers, so a
        // receiver can size its buffer from whichever fragment it sees.
        EXPECT_EQ(info.total_len, 1600000u);
        EXPECT_EQ(info.frag_offset, offsets[i]);
        EXPECT_EQ(std::memcmp(payload_of(messages[i], 88), expected + offsets[i], lengths[i]), 0);
    }
    // A third message would mean a wrong cut or an empty trailing fragment. The short wait bounds
    // the time spent on proving that none comes.
    EXPECT_FALSE(next_raw(watch, 100));
}

INSTANTIATE_TEST_SUITE_P(MaxPayload, BlockOf200kCf32, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "none_reported" : "reported");
                         });

// A CF64 element has 16 bytes and 1048488 / 16 is 65530.5, so the cut rounds down to 65530
// elements, or 1048480 bytes. The first message therefore ends 8 bytes short of the limit, at
// 1048568, instead of splitting an element across two messages.
TEST_F(SendTest, Cf64FragmentsHoldWholeSixteenByteElements) {
    const std::string name = unique_name("cf64");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF64));
    ASSERT_NE(pub, nullptr);
    // Constant values are enough, since this test looks at lengths, counts and offsets and not at
    // the payload.
    const std::vector<double> samples(2 * 70000, 0.25);
    ASSERT_EQ(dp_pub_send_cf64(pub.get(), samples.data(), 70000, 1, 2), DP_OK);
    RawMsg first = next_raw(watch), second = next_raw(watch);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(header_of(first.get()).payload_len, 1048480u);
    EXPECT_EQ(header_of(first.get()).num_samples, 65530u);
    EXPECT_EQ(natsMsg_GetDataLength(first.get()), 1048568);
    EXPECT_EQ(frag_of(second.get()).frag_offset, 1048480u);
    EXPECT_EQ(header_of(second.get()).num_samples, 70000u - 65530u);
    EXPECT_EQ(std::string(natsMsg_GetSubject(first.get())), "iq." + name + ".CF64");
}

// Scalar int8 elements make "one byte more" a whole element.
dp_frame_header si8_header(size_t len) {
    // With one byte per element, len serves as both the element count and the payload length.
    return make_header(DP_KIND_SAMPLES, DP_SAMPLE_SI8, 0, len, 1);
}

TEST_F(SendTest, FrameOfExactlyMaxPayloadGoesWholeOneByteMoreIsFragmented) {
    const std::string name = unique_name("exact");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_SI8));
    ASSERT_NE(pub, nullptr);
    const std::vector<uint8_t> block = pattern_bytes(kMiB);

    // M - 64 payload bytes and the 64-byte header make exactly M: the limit itself is still
    // allowed.
    dp_frame_header whole = si8_header(kMiB - 64);
    ASSERT_EQ(nats_send_signal(pub.get(), &whole, block.data(), kMiB - 64), DP_OK);
    RawMsg one = next_raw(watch);
    ASSERT_TRUE(one);
    EXPECT_EQ(natsMsg_GetDataLength(one.get()), kMiB);
    EXPECT_EQ(header_of(one.get()).flags, 0);
    // SI8 has no subject token of its own and goes out as UNKNOWN, although its element size is
    // known well enough to cut the larger block below.
    EXPECT_EQ(std::string(natsMsg_GetSubject(one.get())), "iq." + name + ".UNKNOWN");

    // Header and payload now come to M + 1. Fragmenting also adds the extension, so the first
    // message holds M - 88 payload bytes and 25 are left for the second, not just the one byte
    // that was over.
    dp_frame_header over = si8_header(kMiB - 63);
    ASSERT_EQ(nats_send_signal(pub.get(), &over, block.data(), kMiB - 63), DP_OK);
    RawMsg first = next_raw(watch), second = next_raw(watch);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(natsMsg_GetDataLength(first.get()), kMiB);
    EXPECT_EQ(header_of(second.get()).payload_len, 25u);  // (M - 63) - (M - 88)
}

// Fragmenting is for publishers. The other roles tried here get DP_ERR_TOO_LARGE for the same
// frame that a publisher would cut in two.
TEST_F(SendTest, NonPublishersRefuseFramesOverMaxPayloadAndPublishNothing) {
    const std::string name = unique_name("toolarge");
    RawClient raw(url());
    natsSubscription *watch_work = raw.subscribe("work." + name + ".>");
    // The bare name is watched as well as the work subjects, so a frame that slipped out on either
    // would be seen.
    natsSubscription *watch_name = raw.subscribe(name);
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_SI8));
    Handle req(dp_req_create(endpoint(name).c_str()));
    Handle rep(dp_rep_create(endpoint(name).c_str()));
    Handle sub(dp_sub_create(endpoint(name).c_str()));
    ASSERT_TRUE(push && req && rep && sub);
    const std::vector<uint8_t> block = pattern_bytes(kMiB);
    dp_frame_header over = si8_header(kMiB - 63);
    // The subscriber is in the list too: it gets the size error rather than the DP_ERR_INVALID its
    // role gives for a small frame, so the size is tested before the role.
    for (dp_ctx *ctx : {push.get(), req.get(), rep.get(), sub.get()}) {
        EXPECT_EQ(nats_send_signal(ctx, &over, block.data(), kMiB - 63), DP_ERR_TOO_LARGE);
    }
    EXPECT_FALSE(next_raw(watch_work, 200));
    // One millisecond is enough here, as the 200 ms wait just before has already given a stray
    // frame time to arrive.
    EXPECT_FALSE(next_raw(watch_name, 1));

    // At exactly M the work queue takes the frame whole.
    dp_frame_header whole = si8_header(kMiB - 64);
    EXPECT_EQ(nats_send_signal(push.get(), &whole, block.data(), kMiB - 64), DP_OK);
    RawMsg taken = next_raw(watch_work);
    ASSERT_TRUE(taken);
    EXPECT_EQ(natsMsg_GetDataLength(taken.get()), kMiB);
    EXPECT_EQ(std::string(natsMsg_GetSubject(taken.get())), "work." + name + ".UNKNOWN");
}

// The handle is created for CI16 but the call sends CF32. Subject, header type and length must all
// follow the call: 10 samples of 8 bytes are 80 payload bytes behind the 64-byte header.
TEST_F(SendTest, TypedSendsCarryTheOperationsTypeNotTheHandles) {
    const std::string name = unique_name("optype");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr);
    const std::vector<float> samples = test_samples(10);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 10, 1, 2), DP_OK);
    RawMsg msg = next_raw(watch);
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::string(natsMsg_GetSubject(msg.get())), "iq." + name + ".CF32");
    EXPECT_EQ(header_of(msg.get()).sample_type, DP_SAMPLE_CF32);
    EXPECT_EQ(natsMsg_GetDataLength(msg.get()), 64 + 80);
}

TEST_F(SendTest, PushAndPubProduceTheSameFrameApartFromSeqAndTimestamp) {
    const std::string name = unique_name("same");
    RawClient raw(url());
    natsSubscription *watch_iq = raw.subscribe("iq." + name + ".>");
    natsSubscription *watch_work = raw.subscribe("work." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(pub && push);
    const std::vector<float> samples = test_samples(32);
    // Each handle counts its own frames, so this send does not move the publisher's number. The
    // publisher sends twice so that the compared frames really differ in seq.
    ASSERT_EQ(dp_push_send_cf32(push.get(), samples.data(), 32, 3e6, 7e6), DP_OK);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 32, 3e6, 7e6), DP_OK);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 32, 3e6, 7e6), DP_OK);
    RawMsg from_push = next_raw(watch_work);
    next_raw(watch_iq);  // seq 0
    RawMsg from_pub = next_raw(watch_iq);  // seq 1: differs from the push frame's 0
    ASSERT_TRUE(from_push && from_pub);
    ASSERT_EQ(natsMsg_GetDataLength(from_push.get()), natsMsg_GetDataLength(from_pub.get()));
    dp_frame_header a = header_of(from_push.get()), b = header_of(from_pub.get());
    EXPECT_EQ(a.seq, 0u);
    EXPECT_EQ(b.seq, 1u);
    // Clears the two fields that may differ, in the local copies, so that the comparison of the
    // whole struct below covers every other header byte.
    a.seq = b.seq = 0;
    a.timestamp_ns = b.timestamp_ns = 0;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // 32 samples of 8 bytes are 256 payload bytes, starting right after the 64-byte header because
    // neither frame is a fragment.
    EXPECT_EQ(std::memcmp(payload_of(from_push.get(), 64), payload_of(from_pub.get(), 64), 256), 0);
    EXPECT_EQ(std::string(natsMsg_GetSubject(from_push.get())), "work." + name + ".CF32");
}

TEST_F(SendTest, FailedArgumentChecksUseNoSequenceNumberNorTheArmedTimestamp) {
    const std::string name = unique_name("seq");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    const std::vector<float> samples = test_samples(4);
    const dp_tlm_record records[1] = {};
    // Armed before the refused calls, so that a check which consumed the timestamp too early would
    // show in the first good frame.
    dp_ctx_set_timestamp_ns(pub.get(), 42);

    EXPECT_EQ(dp_pub_send_cf32(pub.get(), nullptr, 4, 1, 2), DP_ERR_INVALID);
    EXPECT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 0, 1, 2), DP_ERR_INVALID);
    EXPECT_EQ(dp_pub_send_cf32(nullptr, samples.data(), 4, 1, 2), DP_ERR_INVALID);
    // A handle made for samples refuses telemetry records, also without taking a sequence number.
    EXPECT_EQ(dp_pub_send_tlm16(pub.get(), records, 1, 0, 0), DP_ERR_INVALID);
    // 2^31 two-byte elements: 2^32 payload bytes, refused before any read.
    const int8_t tiny[2] = {0, 0};
    EXPECT_EQ(dp_pub_send_ci8(pub.get(), tiny, size_t{1} << 31, 1, 2), DP_ERR_TOO_LARGE);
    // Read from the handle directly, before a good send can change them: the number is still
    // unused and the timestamp still armed.
    EXPECT_EQ(pub->seq, 0u);
    EXPECT_EQ(pub->ts_override_set, 1);

    // The first good send takes number 0 and the armed timestamp 42. The override serves one send,
    // so the second gets number 1 and the clock.
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_OK);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_OK);
    RawMsg first = next_raw(watch), second = next_raw(watch);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(header_of(first.get()).seq, 0u);
    EXPECT_EQ(header_of(first.get()).timestamp_ns, 42u);
    EXPECT_EQ(header_of(second.get()).seq, 1u);
    // The second frame has the wall clock again: within a day of now.
    const double skew_s =
        std::fabs(static_cast<double>(header_of(second.get()).timestamp_ns) -
                  static_cast<double>(dp_get_timestamp_ns())) / 1e9;
    // Both times were turned into double before the subtraction, so the order of the two clock
    // readings cannot wrap an unsigned difference. The rounding, some hundred nanoseconds, is
    // nothing against a day, while a leftover 42 would be off by decades.
    EXPECT_LT(skew_s, 86400.0);
}

// The mirror of the telemetry call refused on a sample handle. The mismatch is found before a
// number is taken, so seq stays 0.
TEST_F(SendTest, TelemetryHandleRefusesTypedSampleSendsWithoutUsingASequenceNumber) {
    Handle tlm(dp_pub_create_tlm(endpoint(unique_name("tlmmix")).c_str()));
    ASSERT_NE(tlm, nullptr);
    const std::vector<float> samples = test_samples(4);
    EXPECT_EQ(dp_pub_send_cf32(tlm.get(), samples.data(), 4, 1, 2), DP_ERR_INVALID);
    EXPECT_EQ(tlm->seq, 0u);
}

TEST_F(SendTest, RolesWithoutSendsRefuseAfterTheHeaderWasBuilt) {
    const std::string name = unique_name("nosend");
    Handle sub(dp_sub_create(endpoint(name).c_str()));
    Handle pull(dp_pull_create(endpoint(name).c_str()));
    ASSERT_TRUE(sub && pull);
    const std::vector<float> samples = test_samples(4);
    for (dp_ctx *ctx : {sub.get(), pull.get()}) {
        EXPECT_EQ(dp_pub_send_cf32(ctx, samples.data(), 4, 1, 2), DP_ERR_INVALID);
        // Unlike a failed argument check, a refusal by role comes after the header took number 0,
        // so the counter already stands at 1.
        EXPECT_EQ(ctx->seq, 1u);
        EXPECT_EQ(dp_pub_send_eos(ctx), DP_ERR_INVALID);
    }
}

TEST_F(SendTest, EndOfStreamFrame) {
    const std::string name = unique_name("eos");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle tlm(dp_pub_create_tlm(endpoint(name).c_str()));
    Handle rep(dp_rep_create(endpoint(name).c_str()));
    ASSERT_TRUE(tlm && rep);
    EXPECT_EQ(dp_pub_send_eos(nullptr), DP_ERR_INVALID);
    // A reply handle with no request to answer has nowhere to send, which gives DP_ERR_SEND, but
    // the last-error text stays empty, unlike after a publish that failed in the client.
    EXPECT_EQ(dp_pub_send_eos(rep.get()), DP_ERR_SEND);
    EXPECT_STREQ(dp_ctx_last_error(rep.get()), "");

    // Sent from a telemetry handle, yet the subject ends in EOS and not in the handle's own type.
    ASSERT_EQ(dp_pub_send_eos(tlm.get()), DP_OK);
    RawMsg eos = next_raw(watch);
    ASSERT_TRUE(eos);
    EXPECT_EQ(std::string(natsMsg_GetSubject(eos.get())), "iq." + name + ".EOS");
    // End of stream is a bare header with no payload. The length must be asserted before the bytes
    // inside it are read below.
    ASSERT_EQ(natsMsg_GetDataLength(eos.get()), 64);
    // Compared as raw bytes at header offsets 12 to 19, so the byte order on the wire is checked
    // along with the values.
    const uint8_t expected[8] = {0, 0, 2, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(payload_of(eos.get(), 12), expected, 8), 0);
}

TEST_F(SendTest, FailedPublishLeavesTheClientsTextUntilTheNextPublish) {
    const std::string name = unique_name("lasterr");
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    // With its stream gone, the push handle's next publish fails in the client, which is what
    // fills the text.
    ASSERT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
    const std::vector<float> samples = test_samples(4);
    EXPECT_EQ(dp_push_send_cf32(push.get(), samples.data(), 4, 1, 2), DP_ERR_SEND);
    // Copied into a string, because a later publish on the same handle empties the text.
    const std::string text = dp_ctx_last_error(push.get());
    EXPECT_FALSE(text.empty());
    // Strictly shorter than the buffer, which leaves room for the terminating zero.
    EXPECT_LT(text.size(), size_t{DP_LAST_ERROR_SIZE});

    // A new push handle makes the stream again; the old handle's next
    // publish succeeds and empties the text.
    Handle again(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(dp_push_send_cf32(push.get(), samples.data(), 4, 1, 2), DP_OK);
    EXPECT_STREQ(dp_ctx_last_error(push.get()), "");
}

TEST_F(SendTest, AfterADrainSendsAreClosedAndTheDrainIsFinal) {
    const std::string name = unique_name("drain");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    const std::vector<float> samples = test_samples(4);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(pub.get()), DP_OK);
    // A budget of 0 must not cut the drain short: the frame and the end-of-stream sent just before
    // still have to reach the watcher.
    EXPECT_EQ(dp_stream_drain(pub.get(), 0), DP_OK);
    // Both frames went out before the close.
    EXPECT_TRUE(next_raw(watch));
    EXPECT_TRUE(next_raw(watch));

    EXPECT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_ERR_CLOSED);
    // DP_ERR_CLOSED already says what happened, so a refused send on a closed connection leaves no
    // client text.
    EXPECT_STREQ(dp_ctx_last_error(pub.get()), "");
    EXPECT_EQ(dp_pub_send_eos(pub.get()), DP_ERR_CLOSED);
    // The same closed connection reads as DP_ERR_SEND here and not as DP_ERR_CLOSED: flush and
    // drain map the client's status differently from publishes.
    EXPECT_EQ(dp_pub_flush(pub.get(), 100), DP_ERR_SEND);
    EXPECT_EQ(dp_stream_drain(pub.get(), 100), DP_ERR_SEND);
}

TEST_F(SendTest, DrainOfASubscriberWithNobodyReceivingRunsOutOfBudget) {
    Handle sub(dp_sub_create(endpoint(unique_name("subdrain")).c_str()));
    ASSERT_NE(sub, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // 30 ms: two 20 ms sleeps before the last test.
    EXPECT_EQ(dp_stream_drain(sub.get(), 30), DP_ERR_TIMEOUT);
    // Two sleeps of 20 ms last 40 ms; the bound sits one below to allow for rounding.
    EXPECT_GE(elapsed_ms_since(start), 39);
}

TEST_F(SendTest, FlushOfALiveConnection) {
    Handle pub(dp_pub_create(endpoint(unique_name("flush")).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    // Zero and negative budgets are accepted and succeed on a live connection; they do not count
    // as time already run out.
    EXPECT_EQ(dp_pub_flush(pub.get(), 0), DP_OK);
    EXPECT_EQ(dp_pub_flush(pub.get(), -5), DP_OK);
    EXPECT_EQ(dp_pub_flush(pub.get(), 500), DP_OK);
    EXPECT_EQ(dp_pub_flush(nullptr, 500), DP_ERR_INVALID);
}

// Runs its own server instead of the suite's, because it kills and restarts it.
TEST(FlushWithoutServer, TimesOutWhileTheServerIsDownAndRecoversAfterReconnect) {
    dp_test::NatsServer server;
    ASSERT_TRUE(server.start());
    Handle pub(dp_pub_create(server.endpoint(unique_name("reconnect")).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    server.kill_hard();
    // Until the client has seen the server go, the flush's write can still
    // fail at once on the dead socket (likely on a loaded machine); from then
    // on it reconnects and buffers, and that is the state under test.
    for (int i = 0; i < 500 && dp_ctx_connected(pub.get()) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(dp_ctx_connected(pub.get()), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dp_pub_flush(pub.get(), 200), DP_ERR_TIMEOUT);
    // Shows that the flush waited out its 200 ms rather than failing at once, with 10 ms of slack
    // for timer error.
    EXPECT_GE(elapsed_ms_since(start), 190);
    // Publishes go to the reconnect buffer meanwhile.
    const std::vector<float> samples = test_samples(4);
    // DP_OK here means that the client took the frame into its buffer, not that a server has it.
    EXPECT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_OK);
    ASSERT_TRUE(server.start());
    // The long budget has to cover the client's reconnect as well as the flush itself.
    EXPECT_EQ(dp_pub_flush(pub.get(), 5000), DP_OK);
}

struct RawSendCase {
    const char *label;
    dp_role role;
    // Length passed to the send, not the size of real data: the test's array has 16 bytes. A case
    // above 16 must be one that is refused before the bytes are read, or the send runs past the
    // array.
    size_t len;
    dp_status expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const RawSendCase &c, std::ostream *os) {
    *os << c.label;
}

class RawSend : public SendTest, public ::testing::WithParamInterface<RawSendCase> {};

// Calls both raw sends on the same handle and expects one result from both, so the handle's role
// decides the outcome and not which of the two functions was called.
TEST_P(RawSend, OnlyRequestAndReplyHandlesSendRawBytes) {
    const RawSendCase &c = GetParam();
    // The general constructor takes the role as a value, so one test body can cover all six roles.
    Handle ctx(nats_ctx_create(c.role, endpoint(unique_name("raw")).c_str(), DP_KIND_SAMPLES,
                               DP_SAMPLE_CF64));
    ASSERT_NE(ctx, nullptr);
    // Counts above INT32_MAX are refused before the bytes are read.
    const uint8_t bytes[16] = {1, 2, 3};
    EXPECT_EQ(dp_req_send(ctx.get(), bytes, c.len), c.expected);
    EXPECT_EQ(dp_rep_send(ctx.get(), bytes, c.len), c.expected);
    EXPECT_STREQ(dp_ctx_last_error(ctx.get()), "");
}

// A request succeeds with nobody there to answer, while a reply needs a request first. INT32_MAX +
// 1 is the first length refused as too large. 2^32 is tried too because its low 32 bits are zero:
// cut to 32 bits it would look like an empty send and give DP_ERR_INVALID instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawSend,
    ::testing::Values(RawSendCase{"pub", DP_ROLE_PUB, 16, DP_ERR_INVALID},
                      RawSendCase{"push", DP_ROLE_PUSH, 16, DP_ERR_INVALID},
                      RawSendCase{"sub", DP_ROLE_SUB, 16, DP_ERR_INVALID},
                      RawSendCase{"pull", DP_ROLE_PULL, 16, DP_ERR_INVALID},
                      RawSendCase{"req", DP_ROLE_REQ, 16, DP_OK},
                      RawSendCase{"rep_without_request", DP_ROLE_REP, 16, DP_ERR_SEND},
                      RawSendCase{"req_zero", DP_ROLE_REQ, 0, DP_ERR_INVALID},
                      RawSendCase{"req_over_int32", DP_ROLE_REQ, size_t{INT32_MAX} + 1, DP_ERR_TOO_LARGE},
                      RawSendCase{"req_far_over_int32", DP_ROLE_REQ, size_t{1} << 32, DP_ERR_TOO_LARGE},
                      RawSendCase{"rep_over_int32", DP_ROLE_REP, size_t{INT32_MAX} + 1, DP_ERR_TOO_LARGE}),
    [](const ::testing::TestParamInfo<RawSendCase> &info) { return std::string(info.param.label); });

// The null handle is refused by the public call and also by the internal function when that is
// called directly.
TEST(RawSendArguments, NullDataOrHandle) {
    const uint8_t bytes[1] = {1};
    EXPECT_EQ(dp_req_send(nullptr, bytes, 1), DP_ERR_INVALID);
    EXPECT_EQ(nats_send_raw(nullptr, bytes, 1), DP_ERR_INVALID);
}

// One row of the status table. The operation is part of the key because the same client status has
// different results: NATS_TIMEOUT is DP_ERR_SEND for a publish but DP_ERR_TIMEOUT for a flush or a
// receive.
struct MappingCase {
    natsStatus client;
    dp_nats::ClientOp op;
    dp_status expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const MappingCase &c, std::ostream *os) {
    *os << "status " << c.client << " op " << static_cast<int>(c.op);
}

class StatusMapping : public ::testing::TestWithParam<MappingCase> {};

// The mapping depends on its two arguments alone, so this needs neither a server nor a handle, and
// reaches statuses that are hard to provoke on a live connection.
TEST_P(StatusMapping, EachOperationHasItsOwnResults) {
    EXPECT_EQ(dp_nats::map_client_status(GetParam().client, GetParam().op), GetParam().expected);
}

using Op = dp_nats::ClientOp;
// NATS_CONNECTION_CLOSED shows the spread: DP_ERR_CLOSED for a publish, DP_ERR_SEND for a flush,
// DP_ERR_RECV for a receive. A deleted stream that was not there counts as a bad argument,
// DP_ERR_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusMapping,
    ::testing::Values(MappingCase{NATS_OK, Op::kPublish, DP_OK},
                      MappingCase{NATS_DRAINING, Op::kPublish, DP_ERR_CLOSED},
                      MappingCase{NATS_CONNECTION_CLOSED, Op::kPublish, DP_ERR_CLOSED},
                      MappingCase{NATS_TIMEOUT, Op::kPublish, DP_ERR_SEND},
                      MappingCase{NATS_NO_RESPONDERS, Op::kPublish, DP_ERR_SEND},
                      MappingCase{NATS_MAX_PAYLOAD, Op::kPublish, DP_ERR_SEND},
                      MappingCase{NATS_INSUFFICIENT_BUFFER, Op::kPublish, DP_ERR_SEND},
                      MappingCase{NATS_OK, Op::kFlush, DP_OK},
                      MappingCase{NATS_TIMEOUT, Op::kFlush, DP_ERR_TIMEOUT},
                      MappingCase{NATS_CONNECTION_CLOSED, Op::kFlush, DP_ERR_SEND},
                      MappingCase{NATS_OK, Op::kReceive, DP_OK},
                      MappingCase{NATS_TIMEOUT, Op::kReceive, DP_ERR_TIMEOUT},
                      MappingCase{NATS_SLOW_CONSUMER, Op::kReceive, DP_ERR_RECV},
                      MappingCase{NATS_ERR, Op::kReceive, DP_ERR_RECV},
                      MappingCase{NATS_CONNECTION_CLOSED, Op::kReceive, DP_ERR_RECV},
                      MappingCase{NATS_OK, Op::kControl, DP_OK},
                      MappingCase{NATS_ILLEGAL_STATE, Op::kControl, DP_ERR_SEND},
                      MappingCase{NATS_OK, Op::kDeleteStream, DP_OK},
                      MappingCase{NATS_NOT_FOUND, Op::kDeleteStream, DP_ERR_INVALID}));

TEST_F(SmallSendTest, TelemetryBlocksOverMaxPayloadAreFragmentedOnTheTelemetrySubject) {
    const std::string name = unique_name("tlmfrag");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle tlm(dp_pub_create_tlm(endpoint(name).c_str()));
    ASSERT_NE(tlm, nullptr);
    // The handle must have picked up the server's small limit, or the 9600 bytes of records below
    // would go out whole.
    EXPECT_EQ(tlm->max_payload, 4096);
    std::vector<dp_tlm_record> records(600);
    for (size_t i = 0; i < records.size(); ++i) records[i] = {i, float(i), uint16_t(i % 3), 0};
    ASSERT_EQ(dp_pub_send_tlm16(tlm.get(), records.data(), records.size(), 0, 0), DP_OK);
    // (4096 - 88) / 16 = 250 records a fragment: 250, 250, 100.
    const uint32_t lengths[3] = {4000, 4000, 1600};
    for (uint32_t i = 0; i < 3; ++i) {
        RawMsg msg = next_raw(watch);
        ASSERT_TRUE(msg);
        EXPECT_EQ(std::string(natsMsg_GetSubject(msg.get())), "iq." + name + ".TLM16");
        EXPECT_EQ(header_of(msg.get()).kind, DP_KIND_TLM);
        EXPECT_EQ(header_of(msg.get()).payload_len, lengths[i]);
        EXPECT_EQ(frag_of(msg.get()).frag_index, i);
        EXPECT_EQ(frag_of(msg.get()).frag_count, 3u);
    }
}

// The 8192-byte block is over each limit set here, so the send has to fragment, and each case
// removes one thing that the cut needs.
TEST_F(SmallSendTest, PublisherRefusesToFragmentWhenNoElementFits) {
    Handle pub(dp_pub_create(endpoint(unique_name("nofit")).c_str(), DP_SAMPLE_CF64));
    ASSERT_NE(pub, nullptr);
    const std::vector<uint8_t> block = pattern_bytes(8192);
    dp_frame_header hdr = make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF64, 0, 512, 16);
    pub->max_payload = 88;  // no room beside header and extension
    EXPECT_EQ(nats_send_signal(pub.get(), &hdr, block.data(), block.size()), DP_ERR_INVALID);
    // 103 - 88 leaves 15 bytes, one less than a CF64 element.
    pub->max_payload = 88 + 15;  // room for less than one element
    EXPECT_EQ(nats_send_signal(pub.get(), &hdr, block.data(), block.size()), DP_ERR_INVALID);
    // A sample type without a known element size. The limit goes back to 4096 so that lack of room
    // cannot be the reason for the refusal.
    dp_frame_header no_size = make_header(DP_KIND_SAMPLES, 0x1234, 0, 512, 16);
    pub->max_payload = 4096;
    EXPECT_EQ(nats_send_signal(pub.get(), &no_size, block.data(), block.size()), DP_ERR_INVALID);
}

TEST_F(SmallSendTest, SubscriberJoinsAManyFragmentBlockAndSeesEndOfStream) {
    const std::string name = unique_name("join");
    // Subscribed before the publisher sends, since fragments published earlier would be lost and
    // the block could not be joined.
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    dp_sub_set_timeout(sub.get(), 5000);
    // 4008 / 8 = 501 samples fit in a fragment; 19 full ones hold 9519, and the twentieth carries
    // the last 481.
    const std::vector<float> samples = test_samples(10000);  // 80,000 bytes: 20 fragments
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 10000, 1e6, 2e6), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(pub.get()), DP_OK);

    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &out, &hdr), DP_OK);
    // Takes ownership at once, so that a failing assertion below still frees the message and out
    // can be reused for the next receive.
    Msg block(out);
    // A joined block lives in a buffer of its own, not in one of the received NATS messages.
    EXPECT_EQ(out->backing, DP_MSG_HEAP);
    ASSERT_EQ(dp_msg_size(out), 80000u);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), samples.data(), 80000), 0);
    EXPECT_EQ(dp_msg_num_samples(out), 10000u);
    // The header handed out describes the joined block: the fragment flag is gone and payload_len
    // is the whole 80,000 bytes rather than one fragment's share.
    EXPECT_EQ(hdr.flags, 0);
    EXPECT_EQ(hdr.payload_len, 80000u);
    EXPECT_EQ(hdr.seq, 0u);

    // End of stream arrives as a status with no message, but the header is still filled in. Its
    // number 1 shows that the 20 fragments before it used up a single number.
    EXPECT_EQ(dp_sub_recv(sub.get(), &out, &hdr), DP_EOS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hdr.seq, 1u);
}

// The buffers of joined blocks come from the heap below the mapping size and
// are mappings of their own from it (core/block_bytes.h): blocks of both
// kinds held at once stay byte-exact while later blocks are joined, and
// freeing the mapped ones gives their memory back to the system, also once
// a large heap block was freed (which raises glibc's mmap threshold, so that
// malloc would keep such blocks in the heap).
TEST_F(SmallSendTest, JoinedBlocksHeldTogetherStayExactAndMappedOnesAreGivenBack) {
    // Has to come before the first join, so that the allocator is already in the state in which
    // malloc would keep large blocks.
    dp_test::free_a_large_heap_block();
    const std::string name = unique_name("held");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16));
    ASSERT_TRUE(sub && pub);
    dp_sub_set_timeout(sub.get(), 5000);
    constexpr size_t kMapped = DP_BLOCK_BYTES_MAPPED_MIN;
    // One sample below the mapping size, exactly at it, and well above it, with a small heap block
    // in between. Each size must be a multiple of 4, the bytes of one CI16 sample, because the
    // send below divides by 4.
    const size_t sizes[] = {kMapped - 4, kMapped, 3 * kMiB, 40000, 3 * kMiB + 4};
    std::vector<std::vector<uint8_t>> sent;
    std::vector<Msg> held;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // A different seed for each block, so that a buffer reused while its block is still held
        // shows up as wrong content.
        sent.push_back(pattern_bytes(sizes[i], static_cast<uint8_t>(i + 1)));
        const auto *samples = reinterpret_cast<const int16_t *>(sent.back().data());
        ASSERT_EQ(dp_pub_send_ci16(pub.get(), samples, sizes[i] / 4, 1e6, 0), DP_OK);
        dp_msg *out = nullptr;
        ASSERT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_OK) << "block " << i;
        held.emplace_back(out);
        EXPECT_GT(dp_msg_fragment_count(out), 1u);
    }
    // Adds up the blocks at or above the mapping size. The smaller ones come from the heap, which
    // may keep their memory after the free, so they must not count.
    size_t mapped_bytes = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(dp_msg_size(held[i].get()), sizes[i]);
        EXPECT_EQ(std::memcmp(dp_msg_data(held[i].get()), sent[i].data(), sizes[i]), 0);
        if (sizes[i] >= kMapped) mapped_bytes += sizes[i];
    }
    // Measured right before the release, while the sent copies stay alive on both sides of it, so
    // the drop comes from the held blocks.
    const size_t space_before = dp_test::address_space_bytes();
    held.clear();
    EXPECT_GE(space_before - dp_test::address_space_bytes(), mapped_bytes)
        << "freed blocks stayed in the process";
}

}  // namespace

// Handles and messages on every transport: the received message's
// accessors and lifetime, the connection state of a fresh pair, and wrong
// input to every call, which gets the same status whichever transport is
// under the handle.
#include <string>

#include "contract_test.h"
#include "frame_builder.h"

namespace contract {
namespace {

// Two complex samples in four bytes, so the sends below pass a count of 2.
const int8_t kIq[4] = {1, -1, 2, -2};

// ---- received messages ---------------------------------------------------

class Messages : public ContractTest {};

TEST_P(Messages, NullMessageGivesTheEmptyAnswers) {
    EXPECT_EQ(dp_msg_data(nullptr), nullptr);
    EXPECT_EQ(dp_msg_size(nullptr), 0u);
    EXPECT_EQ(dp_msg_num_samples(nullptr), 0u);
    // A null message has no type of its own to report. DP_SAMPLE_CF64 is the fixed answer, so
    // callers cannot tell a missing message from a real block by its type alone.
    EXPECT_EQ(dp_msg_sample_type(nullptr), DP_SAMPLE_CF64);
    EXPECT_EQ(dp_msg_kind(nullptr), 0);
    EXPECT_EQ(dp_msg_fragment_count(nullptr), 0u);
    EXPECT_EQ(dp_msg_mean_power(nullptr), 0.0);
    EXPECT_STREQ(dp_msg_stream_name(nullptr), "");
    EXPECT_EQ(dp_msg_ack(nullptr), DP_ERR_INVALID);
    // The free returns nothing to check. The test only needs it to come back when given null.
    dp_msg_free(nullptr);
}

// The name of the stream a block came on, for each kind and however the
// block travelled. The large block goes out alone: on NATS another
// publisher's frame between its fragments would end it.
TEST_P(Messages, BlockNamesItsStream) {
    Stream s = open_stream(transport(), "named", DP_SAMPLE_CI8);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    // The telemetry publisher shares the sample publisher's endpoint, so one subscriber receives
    // both kinds and both must carry the same stream name.
    Handle tlm(dp_pub_create_tlm(s.endpoint.c_str()));
    ASSERT_NE(tlm, nullptr) << dp_last_create_error();
    const std::vector<dp_tlm_record> records = telemetry_block(4, 2);
    // This is a count of samples. At two bytes each, the block is four times the NATS payload
    // limit in bytes, so it cannot go there as one message.
    const size_t large = 2 * dp_test::kNatsTestMaxPayload;
    const std::vector<uint8_t> block = sample_block(DP_SAMPLE_CI8, large, 2);
    dp_sub_set_timeout(s.sub.get(), 5000);
    // An ASSERT inside the lambda leaves only the lambda, not the test. The sends after a failed
    // call therefore still run, and the test is already marked as failed.
    auto expect_named = [&s](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            Received r = receive(s.sub.get());
            ASSERT_EQ(r.status, DP_OK);
            // The trace is built from the message, so it comes after the status check, when there
            // is a message to describe.
            SCOPED_TRACE("kind " + std::to_string(dp_msg_kind(r.msg.get())) + ", " +
                         std::to_string(dp_msg_size(r.msg.get())) + " bytes");
            // The name is copied into a string while the message is still held, so the comparison
            // is by content.
            EXPECT_EQ(std::string(dp_msg_stream_name(r.msg.get())), s.name);
        }
    };
    ASSERT_EQ(dp_pub_send_ci8(s.pub.get(), kIq, 2, 1, 1), DP_OK);
    ASSERT_EQ(dp_pub_send_tlm16(tlm.get(), records.data(), records.size(), 0, 0), DP_OK);
    // Both small blocks are taken off before the large one is sent, so no other publisher's frame
    // is left to mix with its fragments.
    expect_named(2);
    ASSERT_EQ(dp_pub_send_ci8(s.pub.get(), reinterpret_cast<const int8_t *>(block.data()), large, 1, 1), DP_OK);
    expect_named(1);
}

// A message is the caller's until freed: later receives on the handle do
// not change its bytes.
TEST_P(Messages, HeldMessageKeepsItsBytesAcrossLaterReceives) {
    Stream s = open_stream(transport(), "held", DP_SAMPLE_CI16);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    // Each block's bytes stay here as the reference for the comparison at the end. Every block has
    // 256 samples of 4 bytes, or 1024 bytes.
    std::vector<std::vector<uint8_t>> sent;
    for (uint64_t seq = 0; seq < 8; ++seq) {
        sent.push_back(sample_block(DP_SAMPLE_CI16, 256, seq));
        ASSERT_EQ(dp_pub_send_ci16(s.pub.get(), reinterpret_cast<const int16_t *>(sent.back().data()), 256, 1, 1), DP_OK);
    }
    dp_sub_set_timeout(s.sub.get(), 5000);
    // All eight messages are alive at once. Comparing inside the receive loop would miss a buffer
    // reused by a later receive, so the comparison waits until the last one is in.
    std::vector<Received> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(receive(s.sub.get()));
        ASSERT_EQ(held.back().status, DP_OK);
    }
    for (size_t i = 0; i < held.size(); ++i) {
        // Blocks are matched by position, so this also relies on their arriving in the order sent.
        // The size is asserted before the bytes are read.
        ASSERT_EQ(dp_msg_size(held[i].msg.get()), sent[i].size());
        EXPECT_EQ(std::memcmp(dp_msg_data(held[i].msg.get()), sent[i].data(), sent[i].size()), 0)
            << "block " << i;
    }
}

// A subscriber's block is no work item: nobody takes an acknowledgement.
TEST_P(Messages, AckOfASubscribersBlockIsRefused) {
    Stream s = open_stream(transport(), "ack", DP_SAMPLE_CI8);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_send_ci8(s.pub.get(), kIq, 2, 1, 1), DP_OK);
    dp_sub_set_timeout(s.sub.get(), 5000);
    Received r = receive(s.sub.get());
    ASSERT_EQ(r.status, DP_OK);
    // The status differs from the one for a null message, DP_ERR_INVALID: this message is valid,
    // but its acknowledgement has nowhere to go.
    EXPECT_EQ(dp_msg_ack(r.msg.get()), DP_ERR_SEND);
}

DP_CONTRACT_ON(Messages, dp_test::transports());

// ---- connection state ----------------------------------------------------

class ConnectionState : public ContractTest {};

// A publisher and then its subscriber: both connected, nothing reconnected
// or dropped, before and after a block and a send that empties the last
// error text.
TEST_P(ConnectionState, FreshPairIsConnectedWithNothingReconnectedOrDropped) {
    const std::string name = dp_test::unique_name("state");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    // A create that succeeds leaves the create error empty. The check must come before the
    // subscriber is made, since that is another create.
    EXPECT_STREQ(dp_last_create_error(), "");
    Handle sub = subscriber(endpoint(name));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    // Each pass checks first and then moves one block. The second pass therefore sees the state
    // that the first block left behind, and the block it sends itself is not followed by checks.
    for (const char *when : {"fresh", "after a block"}) {
        SCOPED_TRACE(when);
        EXPECT_EQ(dp_ctx_connected(pub.get()), 1);
        EXPECT_EQ(dp_ctx_connected(sub.get()), 1);
        EXPECT_EQ(dp_ctx_reconnects(pub.get()), 0u);
        EXPECT_EQ(dp_ctx_reconnects(sub.get()), 0u);
        EXPECT_EQ(dp_ctx_dropped(pub.get()), 0u);
        EXPECT_EQ(dp_ctx_dropped(sub.get()), 0u);
        EXPECT_EQ(dp_ctx_refused(sub.get()), 0u);
        EXPECT_STREQ(dp_ctx_last_refusal(sub.get()), "");
        EXPECT_STREQ(dp_ctx_last_error(pub.get()), "");
        EXPECT_STREQ(dp_ctx_last_error(sub.get()), "");
        // The rate and frequency of 1 are filler. The receive below takes the block off again, so
        // the second pass starts with nothing waiting.
        ASSERT_EQ(dp_pub_send_ci8(pub.get(), kIq, 2, 1, 1), DP_OK);
        dp_sub_set_timeout(sub.get(), 5000);
        ASSERT_EQ(receive(sub.get()).status, DP_OK);
    }
}

DP_CONTRACT_ON(ConnectionState, dp_test::transports());

// ---- wrong input ---------------------------------------------------------

// The twenty typed sends (four families of five types) as one type.
using TypedSend = dp_status (*)(dp_ctx *, const void *, size_t);
// The family name is pasted into the function name, so DP_TYPED_SENDS(pub) starts with
// dp_pub_send_ci8. The lambdas capture nothing, which lets them convert to the plain function
// pointers of the table. Each casts the untyped data to what its send takes, and the last has no
// trailing comma, so that uses can be listed side by side.
#define DP_TYPED_SENDS(family)                                                                        \
    [](dp_ctx *c, const void *d, size_t n) { return dp_##family##_send_ci8(c, static_cast<const int8_t *>(d), n, 1, 1); },   \
    [](dp_ctx *c, const void *d, size_t n) { return dp_##family##_send_ci16(c, static_cast<const int16_t *>(d), n, 1, 1); }, \
    [](dp_ctx *c, const void *d, size_t n) { return dp_##family##_send_ci32(c, static_cast<const int32_t *>(d), n, 1, 1); }, \
    [](dp_ctx *c, const void *d, size_t n) { return dp_##family##_send_cf32(c, static_cast<const float *>(d), n, 1, 1); },   \
    [](dp_ctx *c, const void *d, size_t n) { return dp_##family##_send_cf64(c, static_cast<const double *>(d), n, 1, 1); }
// The first entry is dp_pub_send_ci8, whose status is what the others are measured against. Send
// families that do not match the handle's role are included on purpose, since every one of them
// must give the same answer.
const TypedSend kTypedSends[] = {DP_TYPED_SENDS(pub), DP_TYPED_SENDS(push), DP_TYPED_SENDS(req),
                                 DP_TYPED_SENDS(rep)};
#undef DP_TYPED_SENDS

using FrameRecv = dp_status (*)(dp_ctx *, dp_msg **, dp_frame_header *);
// These share one signature, so a single loop can try them on any handle, whatever its role.
const FrameRecv kFrameReceives[] = {dp_sub_recv, dp_pull_recv, dp_req_recv_signal, dp_rep_recv_signal};

// The status every one of the calls gave, or kDisagree when they differ.
constexpr dp_status kDisagree = 1000;
// Aligned and long enough to be passed as any of the element types. The widest sample takes 16
// bytes, and the typed sends ask for one sample at most.
alignas(16) const unsigned char kData[64] = {1, 2, 3, 4};

// The first send runs twice, once for the reference and once in the loop, which makes 21 calls
// when all agree. That suits calls which are refused, as a send that succeeded would leave real
// blocks on the stream.
dp_status every_typed_send(dp_ctx *ctx, const void *data, size_t n) {
    const dp_status first = kTypedSends[0](ctx, data, n);
    for (TypedSend send : kTypedSends) {
        if (send(ctx, data, n) != first) return kDisagree;
    }
    return first;
}

// The loop starts again at the entry that gave the reference, so call runs five times for four
// functions. It must therefore be repeatable, with fresh output variables on each run.
template <class Call>
dp_status every_frame_receive(Call call) {
    const dp_status first = call(kFrameReceives[0]);
    for (FrameRecv recv : kFrameReceives) {
        if (call(recv) != first) return kDisagree;
    }
    return first;
}

dp_status frame_receives_on(dp_ctx *ctx) {
    return every_frame_receive([ctx](FrameRecv recv) {
        // The pointer starts out null for each function, so the free below is right whether or not
        // the receive handed out a message. The header is filled at most and never read here.
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = recv(ctx, &msg, &hdr);
        dp_msg_free(msg);
        return status;
    });
}

dp_status frame_receives_without_out(dp_ctx *ctx) {
    return every_frame_receive([ctx](FrameRecv recv) {
        // The header is supplied so that the missing message pointer is the only thing wrong with
        // the call.
        dp_frame_header hdr;
        return recv(ctx, nullptr, &hdr);
    });
}

dp_status slice_on(dp_ctx *ctx) {
    dp_msg *msg = nullptr;
    // The null here is the optional header. The message is freed straight away, as only the status
    // counts.
    const dp_status status = dp_recv_frame_slice(ctx, &msg, nullptr, 1);
    dp_msg_free(msg);
    return status;
}

// The two flags choose which output pointer is left out, so one helper covers a complete call and
// both incomplete ones. With both flags set, only the handle can be the reason for a refusal.
dp_status raw_receives_on(dp_ctx *ctx, bool with_msg, bool with_len) {
    dp_msg *msg = nullptr;
    size_t len = 0;
    const dp_status req = dp_req_recv(ctx, with_msg ? &msg : nullptr, with_len ? &len : nullptr);
    dp_msg_free(msg);
    // Back to null after the free. Otherwise a second call that leaves the pointer alone would
    // have the first message freed twice.
    msg = nullptr;
    const dp_status rep = dp_rep_recv(ctx, with_msg ? &msg : nullptr, with_len ? &len : nullptr);
    dp_msg_free(msg);
    return req == rep ? req : kDisagree;
}

// The requester's and the replier's send get the same arguments and are expected to agree. If they
// differ the result is kDisagree, which no case expects.
dp_status raw_sends_on(dp_ctx *ctx, const void *data, size_t len) {
    const dp_status req = dp_req_send(ctx, data, len);
    const dp_status rep = dp_rep_send(ctx, data, len);
    return req == rep ? req : kDisagree;
}

// The two zeros stand where the typed sends have rate and frequency. Keeping them here lets the
// table's entries name only the records and the count.
dp_status tlm16_on(dp_ctx *ctx, const dp_tlm_record *records, size_t n) {
    return dp_pub_send_tlm16(ctx, records, n, 0, 0);
}

// The cases pass a count of 2 for valid records. The others keep this array but give a count of 0,
// or keep the count and give null, so that one argument is wrong at a time.
const dp_tlm_record kRecords[2] = {{1, 1.0f, 0, 0}, {2, 2.0f, 1, 0}};

// An end of stream as the senders build it, without time, rate or frequency.
dp_frame_header eos_header() {
    // With kind end of stream and zero length, the frame goes with a null payload and still is
    // well formed. The cases that send it on no handle or on a subscriber are thus refused because
    // of the handle.
    dp_frame_header hdr = dp_test::make_header(DP_KIND_EOS, 0, 0, 0, 0);
    hdr.timestamp_ns = 0;
    hdr.sample_rate = 0;
    hdr.center_freq = 0;
    return hdr;
}

// Which handle the call of a case gets. kNothing stands for a null pointer.
enum class On { kNothing, kPublisher, kTelemetryPublisher, kSubscriber };

struct InputCase {
    const char *label;
    On on;
    // A plain function pointer, so library functions with this signature go in directly and the
    // lambdas must not capture anything. Whatever a case needs besides the handle has to come from
    // the constants above.
    dp_status (*call)(dp_ctx *ctx);
    // Calls that return a number or a text are turned into a status by casting the number or the
    // text's length, so 0 there means none or empty.
    dp_status expected;
};

// Each case has one thing wrong, or nothing where DP_OK is expected. The frame with a null
// payload, for instance, has a header that fits: 4 CI8 samples of 2 bytes are 8, the same as
// payload_len and the length argument. The case of zero pending limits tries zero in each
// position, with -1 in the other, and wants one answer for both. It holds on transports without
// such limits too, since they refuse all of these calls.
const InputCase kInputs[] = {
    // No handle.
    {"null_typed_sends", On::kNothing, [](dp_ctx *c) { return every_typed_send(c, kData, 1); }, DP_ERR_INVALID},
    {"null_tlm16", On::kNothing, [](dp_ctx *c) { return tlm16_on(c, kRecords, 2); }, DP_ERR_INVALID},
    {"null_eos", On::kNothing, dp_pub_send_eos, DP_ERR_INVALID},
    {"null_send_frame", On::kNothing, [](dp_ctx *c) { const dp_frame_header h = eos_header(); return dp_pub_send_frame(c, &h, nullptr, 0); }, DP_ERR_INVALID},
    {"null_raw_sends", On::kNothing, [](dp_ctx *c) { return raw_sends_on(c, kData, 4); }, DP_ERR_INVALID},
    {"null_frame_receives", On::kNothing, frame_receives_on, DP_ERR_INVALID},
    {"null_slice", On::kNothing, slice_on, DP_ERR_INVALID},
    {"null_raw_receives", On::kNothing, [](dp_ctx *c) { return raw_receives_on(c, true, true); }, DP_ERR_INVALID},
    {"null_flush", On::kNothing, [](dp_ctx *c) { return dp_pub_flush(c, 10); }, DP_ERR_INVALID},
    {"null_drain", On::kNothing, [](dp_ctx *c) { return dp_stream_drain(c, 10); }, DP_ERR_INVALID},
    {"null_delete_stream", On::kNothing, dp_ctx_delete_stream, DP_ERR_INVALID},
    {"null_pending_limits", On::kNothing, [](dp_ctx *c) { return dp_sub_set_pending_limits(c, -1, -1); }, DP_ERR_INVALID},
    {"null_connected", On::kNothing, [](dp_ctx *c) { return static_cast<dp_status>(dp_ctx_connected(c)); }, 0},
    {"null_reconnects", On::kNothing, [](dp_ctx *c) { return static_cast<dp_status>(dp_ctx_reconnects(c)); }, 0},
    {"null_dropped", On::kNothing, [](dp_ctx *c) { return static_cast<dp_status>(dp_ctx_dropped(c)); }, 0},
    {"null_refused", On::kNothing, [](dp_ctx *c) { return static_cast<dp_status>(dp_ctx_refused(c)); }, 0},
    {"null_last_refusal", On::kNothing, [](dp_ctx *c) { return static_cast<dp_status>(std::strlen(dp_ctx_last_refusal(c))); }, 0},
    {"null_partial_limit", On::kNothing, [](dp_ctx *c) { return dp_sub_set_partial_limit_bytes(c, 1024); }, DP_ERR_INVALID},
    {"null_last_error", On::kNothing, [](dp_ctx *c) { return static_cast<dp_status>(std::strlen(dp_ctx_last_error(c))); }, 0},
    {"null_setters_are_ignored", On::kNothing, [](dp_ctx *c) { dp_sub_set_timeout(c, 5); dp_pull_set_timeout(c, 5); dp_req_set_timeout(c, 5); dp_rep_set_timeout(c, 5); dp_ctx_set_timestamp_ns(c, 5); dp_pub_destroy(c); return DP_OK; }, DP_OK},

    // Publisher of samples.
    {"publisher_null_samples", On::kPublisher, [](dp_ctx *c) { return every_typed_send(c, nullptr, 1); }, DP_ERR_INVALID},
    {"publisher_zero_count", On::kPublisher, [](dp_ctx *c) { return every_typed_send(c, kData, 0); }, DP_ERR_INVALID},
    {"publisher_tlm16", On::kPublisher, [](dp_ctx *c) { return tlm16_on(c, kRecords, 2); }, DP_ERR_INVALID},
    {"publisher_frame_receives", On::kPublisher, frame_receives_on, DP_ERR_INVALID},
    {"publisher_slice", On::kPublisher, slice_on, DP_ERR_INVALID},
    {"publisher_raw_sends", On::kPublisher, [](dp_ctx *c) { return raw_sends_on(c, kData, 4); }, DP_ERR_INVALID},
    {"publisher_raw_receives", On::kPublisher, [](dp_ctx *c) { return raw_receives_on(c, true, true); }, DP_ERR_INVALID},
    {"publisher_send_frame_null_header", On::kPublisher, [](dp_ctx *c) { return dp_pub_send_frame(c, nullptr, kData, 8); }, DP_ERR_INVALID},
    {"publisher_send_frame_null_payload", On::kPublisher, [](dp_ctx *c) { dp_frame_header h = eos_header(); h.kind = DP_KIND_SAMPLES; h.sample_type = DP_SAMPLE_CI8; h.num_samples = 4; h.payload_len = 8; return dp_pub_send_frame(c, &h, nullptr, 8); }, DP_ERR_INVALID},
    {"publisher_delete_stream", On::kPublisher, dp_ctx_delete_stream, DP_ERR_INVALID},
    {"publisher_pending_limits", On::kPublisher, [](dp_ctx *c) { return dp_sub_set_pending_limits(c, -1, -1); }, DP_ERR_INVALID},
    {"publisher_flush", On::kPublisher, [](dp_ctx *c) { return dp_pub_flush(c, 2000); }, DP_OK},
    {"publisher_partial_limit", On::kPublisher, [](dp_ctx *c) { return dp_sub_set_partial_limit_bytes(c, 1024); }, DP_ERR_INVALID},
    {"publisher_dropped", On::kPublisher, [](dp_ctx *c) { return static_cast<dp_status>(dp_ctx_dropped(c)); }, 0},

    // Publisher of telemetry.
    {"telemetry_typed_sends", On::kTelemetryPublisher, [](dp_ctx *c) { return every_typed_send(c, kData, 1); }, DP_ERR_INVALID},
    {"telemetry_null_records", On::kTelemetryPublisher, [](dp_ctx *c) { return tlm16_on(c, nullptr, 2); }, DP_ERR_INVALID},
    {"telemetry_zero_count", On::kTelemetryPublisher, [](dp_ctx *c) { return tlm16_on(c, kRecords, 0); }, DP_ERR_INVALID},
    {"telemetry_frame_receives", On::kTelemetryPublisher, frame_receives_on, DP_ERR_INVALID},

    // Subscriber.
    {"subscriber_typed_sends", On::kSubscriber, [](dp_ctx *c) { return every_typed_send(c, kData, 1); }, DP_ERR_INVALID},
    {"subscriber_tlm16", On::kSubscriber, [](dp_ctx *c) { return tlm16_on(c, kRecords, 2); }, DP_ERR_INVALID},
    {"subscriber_eos", On::kSubscriber, dp_pub_send_eos, DP_ERR_INVALID},
    {"subscriber_send_frame", On::kSubscriber, [](dp_ctx *c) { const dp_frame_header h = eos_header(); return dp_pub_send_frame(c, &h, nullptr, 0); }, DP_ERR_INVALID},
    {"subscriber_raw_sends", On::kSubscriber, [](dp_ctx *c) { return raw_sends_on(c, kData, 4); }, DP_ERR_INVALID},
    {"subscriber_raw_send_null_data", On::kSubscriber, [](dp_ctx *c) { return raw_sends_on(c, nullptr, 4); }, DP_ERR_INVALID},
    {"subscriber_raw_send_zero_bytes", On::kSubscriber, [](dp_ctx *c) { return raw_sends_on(c, kData, 0); }, DP_ERR_INVALID},
    {"subscriber_frame_receives_without_out", On::kSubscriber, frame_receives_without_out, DP_ERR_INVALID},
    {"subscriber_slice_without_out", On::kSubscriber, [](dp_ctx *c) { return dp_recv_frame_slice(c, nullptr, nullptr, 1); }, DP_ERR_INVALID},
    {"subscriber_raw_receives_without_message_out", On::kSubscriber, [](dp_ctx *c) { return raw_receives_on(c, false, true); }, DP_ERR_INVALID},
    {"subscriber_raw_receives_without_length_out", On::kSubscriber, [](dp_ctx *c) { return raw_receives_on(c, true, false); }, DP_ERR_INVALID},
    {"subscriber_delete_stream", On::kSubscriber, dp_ctx_delete_stream, DP_ERR_INVALID},
    {"subscriber_pending_limits_of_zero", On::kSubscriber, [](dp_ctx *c) { const dp_status a = dp_sub_set_pending_limits(c, 0, -1); return a == dp_sub_set_pending_limits(c, -1, 0) ? a : kDisagree; }, DP_ERR_INVALID},
    {"subscriber_partial_limit", On::kSubscriber, [](dp_ctx *c) { return dp_sub_set_partial_limit_bytes(c, 1024); }, DP_OK},
    {"subscriber_partial_limit_of_zero", On::kSubscriber, [](dp_ctx *c) { return dp_sub_set_partial_limit_bytes(c, 0); }, DP_ERR_INVALID},
    {"subscriber_flush", On::kSubscriber, [](dp_ctx *c) { return dp_pub_flush(c, 2000); }, DP_OK},
};

class WrongInput : public ContractCaseTest<InputCase> {};

TEST_P(WrongInput, CallGivesTheSameStatusOnEveryTransport) {
    const InputCase &c = test_case();
    // All three handles are opened for every case, including those that use none. A setup failure
    // therefore shows as such and not as a wrong status.
    Stream s = open_stream(transport(), "input", DP_SAMPLE_CI8);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    Handle tlm(dp_pub_create_tlm(s.endpoint.c_str()));
    ASSERT_NE(tlm, nullptr) << dp_last_create_error();
    // Short, so that a receive which waited instead of refusing would return soon with another
    // status and fail the comparison.
    dp_sub_set_timeout(s.sub.get(), 10);
    dp_ctx *on = nullptr;
    // A new value of On needs its own case here. Without one the handle stays null, and the call
    // would be tested on nothing.
    switch (c.on) {
        case On::kNothing: on = nullptr; break;
        case On::kPublisher: on = s.pub.get(); break;
        case On::kTelemetryPublisher: on = tlm.get(); break;
        case On::kSubscriber: on = s.sub.get(); break;
    }
    const dp_status got = c.call(on);
    // kDisagree is this file's own marker and not a library status, so it gets its own text
    // instead of going to dp_strerror. It matches no expected value, so a disagreement fails the
    // case.
    EXPECT_EQ(got, c.expected) << (got == kDisagree ? "the calls of one operation disagree"
                                                     : dp_strerror(got));
}

DP_CONTRACT_TABLE_ON(WrongInput, dp_test::transports(), kInputs);

}  // namespace
}  // namespace contract

// The pipelined work queue without faults: windowed pushes and batched pulls
// against one real nats-server, every combination against today's
// synchronous push and single fetch; the arguments the new calls refuse; and
// which sends replace the handle's last-error text.
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::Handle;
using transport_test::Msg;
using transport_test::ServerSuite;
using transport_test::unique_name;

// An element is one complex sample, two 4-byte floats, so 512 elements make 4096 bytes. The tests
// compare sizes and contents as kItemElements * 8 bytes.
constexpr size_t kItemElements = 512;  // 4 KiB of CF32 per item

// Samples that follow from the item's sequence number, so that the puller
// can tell exactly which item it got and that it is intact.
std::vector<float> item_samples(uint64_t seq) {
    // Two floats per element, so 1024 values for an item.
    std::vector<float> samples(2 * kItemElements);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The remainder stays below 65521, which a float holds exactly, so the puller can compare
        // bytes instead of allowing a tolerance. Item 1 starts 131, 138, 145. As 65521 is prime,
        // two items share their contents only if their sequence numbers differ by a multiple of
        // it, far beyond the counts used here.
        samples[i] = static_cast<float>((seq * 131u + i * 7u) % 65521u);
    }
    return samples;
}

class WorkPipeline : public ServerSuite<0> {};

struct PipelineCase {
    const char *label;
    // A window of 1 means synchronous sends; a larger one lets sends return with items still
    // unacknowledged.
    uint32_t window;
    uint32_t batch;
};

void PrintTo(const PipelineCase &c, std::ostream *out) { *out << c.label; }

class WorkPipelineModes : public WorkPipeline, public ::testing::WithParamInterface<PipelineCase> {};

// Every item arrives exactly once, intact, in the order it was sent, and the
// end of stream after them; nothing is left for the durable afterwards.
TEST_P(WorkPipelineModes, EveryItemArrivesOnceInOrderOfSending) {
    const PipelineCase &c = GetParam();
    // More than the largest window (256) and the largest batch (1000) among the cases, so no case
    // gets through on a single window or a single batch.
    constexpr uint64_t kItems = 1200;
    const std::string endpoint = WorkPipeline::endpoint(unique_name("pipeline"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    Handle pull(dp_pull_create(endpoint.c_str()));
    ASSERT_NE(push, nullptr);
    ASSERT_NE(pull, nullptr);
    // The window has to be set before the first send, since a push handle refuses the change
    // afterwards.
    ASSERT_EQ(dp_push_set_window(push.get(), c.window), DP_OK);
    ASSERT_EQ(dp_pull_set_batch(pull.get(), c.batch), DP_OK);

    for (uint64_t seq = 0; seq < kItems; ++seq) {
        // This vector is gone at the end of the round, while a windowed item may still be waiting
        // for its acknowledgement. The content check below therefore also shows that an item does
        // not depend on the caller's buffer once the send has returned.
        const std::vector<float> samples = item_samples(seq);
        ASSERT_EQ(dp_push_send_cf32(push.get(), samples.data(), kItemElements, 1e6, 1e8), DP_OK)
            << "item " << seq << ": " << dp_ctx_last_error(push.get());
    }
    // The end of stream goes through the same push handle after the last item, so the puller can
    // use it to stop. The flush follows it and thus covers the marker as well as the items.
    ASSERT_EQ(dp_pub_send_eos(push.get()), DP_OK);
    ASSERT_EQ(dp_push_flush(push.get(), 10000), DP_OK) << dp_ctx_last_error(push.get());
    // A flush that succeeds says nothing is outstanding; this count separately rules out items
    // that were given up.
    EXPECT_EQ(dp_push_failed(push.get()), 0u);

    // Bounds each receive: if an item or the end of stream is lost, the loop stops on a failed
    // status check instead of waiting forever.
    dp_pull_set_timeout(pull.get(), 5000);
    uint64_t expected = 0;
    for (;;) {
        dp_msg *raw = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_pull_recv(pull.get(), &raw, &hdr);
        if (status == DP_EOS) break;
        ASSERT_EQ(status, DP_OK) << "after " << expected << " items";
        // Takes ownership before the checks, because a failing ASSERT returns from the test at
        // once and would leak the raw pointer.
        Msg msg(raw);
        // The counter starts at 0 and rises by one per item, so this one comparison catches gaps,
        // repeats and reordering. Receiving 0, 1, 1 fails at the third item, where 2 is expected.
        ASSERT_EQ(hdr.seq, expected) << "out of order or repeated";
        ASSERT_EQ(dp_msg_size(msg.get()), kItemElements * 8);
        // Rebuilt from the number in the received header, so a header paired with another item's
        // payload fails the comparison.
        const std::vector<float> samples = item_samples(hdr.seq);
        ASSERT_EQ(std::memcmp(dp_msg_data(msg.get()), samples.data(), kItemElements * 8), 0)
            << "content of item " << hdr.seq;
        // The acknowledgement settles the item with the queue. Without it the server could deliver
        // the item again, which would spoil both the order check and the final check for
        // leftovers.
        ASSERT_EQ(dp_msg_ack(msg.get()), DP_OK);
        ++expected;
    }
    // The loop also ends if the end of stream overtakes items, and only this total would show
    // that.
    EXPECT_EQ(expected, kItems);

    // Silence is the expected result here, so the wait is kept short; the full 5000 ms would be
    // spent in each mode.
    dp_pull_set_timeout(pull.get(), 300);
    dp_msg *raw = nullptr;
    const dp_status after = dp_pull_recv(pull.get(), &raw, nullptr);
    // Owns the message only if one did arrive, so that a failing run frees it too.
    Msg extra(after == DP_OK ? raw : nullptr);
    EXPECT_EQ(after, DP_ERR_TIMEOUT) << "an item came twice";
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
}

// The cases pair each side's pipelined mode with the other side's plain mode, then both together.
// The last one joins a very small window to the largest batch accepted: of 1200 items, a batch of
// 1000 leaves at least 200 for later fetches.
INSTANTIATE_TEST_SUITE_P(
    Modes, WorkPipelineModes,
    ::testing::Values(PipelineCase{"synchronous_push_single_fetch", 1, 1},
                      PipelineCase{"window_256_batch_64", 256, 64},
                      PipelineCase{"window_256_single_fetch", 256, 1},
                      PipelineCase{"synchronous_push_batch_64", 1, 64},
                      PipelineCase{"window_2_batch_1000", 2, 1000}),
    [](const ::testing::TestParamInfo<PipelineCase> &info) { return std::string(info.param.label); });

// A drain lets the outstanding items settle before it closes the
// connection: their acknowledgements would be lost with the inbox otherwise.
TEST_F(WorkPipeline, DrainOfAWindowedPushWaitsForItsAcknowledgements) {
    // 88 more than the window of 512, so the sends go past one full window before the drain
    // begins.
    constexpr uint64_t kItems = 600;
    const std::string endpoint = WorkPipeline::endpoint(unique_name("pipeline_drain"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    ASSERT_EQ(dp_push_set_window(push.get(), 512), DP_OK);
    for (uint64_t seq = 0; seq < kItems; ++seq) {
        const std::vector<float> samples = item_samples(seq);
        ASSERT_EQ(dp_push_send_cf32(push.get(), samples.data(), kItemElements, 1e6, 1e8), DP_OK);
    }
    ASSERT_EQ(dp_stream_drain(push.get(), 10000), DP_OK);
    // The drain has closed the connection, so no acknowledgement can arrive any more. A flush can
    // succeed now only if the drain itself had settled the items.
    EXPECT_EQ(dp_push_flush(push.get(), 100), DP_OK) << "items still unacknowledged after the drain";
    EXPECT_EQ(dp_push_failed(push.get()), 0u);

    // Created only after the drain, so what it receives was stored by the server and not passed on
    // while the pusher was still connected.
    Handle pull(dp_pull_create(endpoint.c_str()));
    ASSERT_NE(pull, nullptr);
    ASSERT_EQ(dp_pull_set_batch(pull.get(), 100), DP_OK);
    dp_pull_set_timeout(pull.get(), 2000);
    uint64_t got = 0;
    for (; got < kItems; ++got) {
        dp_msg *raw = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_pull_recv(pull.get(), &raw, &hdr), DP_OK) << "after " << got;
        Msg msg(raw);
        EXPECT_EQ(hdr.seq, got);
        dp_msg_ack(msg.get());
    }
    // Deleted through the pull handle, since the drain has closed the push handle's connection.
    EXPECT_EQ(dp_ctx_delete_stream(pull.get()), DP_OK);
}

// The pipelined calls on handles they do not apply to, and at the wrong time.
enum class Target { kNull, kPub, kSub, kPush, kPull, kReq, kRep, kPushAfterSend };

struct ArgumentCase {
    const char *label;
    Target target;
    dp_status set_window;  // dp_push_set_window(., 64)
    dp_status set_batch;   // dp_pull_set_batch(., 64)
    dp_status flush;       // dp_push_flush(., 100)
};

void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.label; }

class PipelineArguments : public WorkPipeline, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PipelineArguments, RefusedWhereTheyDoNotApply) {
    const ArgumentCase &c = GetParam();
    const std::string endpoint = WorkPipeline::endpoint(unique_name("pipeline_args"));
    // Starts out null and stays so for kNull, which hands the calls below a null pointer.
    Handle handle;
    switch (c.target) {
        case Target::kNull: break;
        case Target::kPub: handle.reset(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32)); break;
        case Target::kSub: handle.reset(dp_sub_create(endpoint.c_str())); break;
        case Target::kPush:
        case Target::kPushAfterSend:
            handle.reset(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
            break;
        case Target::kPull: handle.reset(dp_pull_create(endpoint.c_str())); break;
        case Target::kReq: handle.reset(dp_req_create(endpoint.c_str())); break;
        case Target::kRep: handle.reset(dp_rep_create(endpoint.c_str())); break;
    }
    if (c.target != Target::kNull) {
        ASSERT_NE(handle, nullptr);
    }
    // One sent item is enough to fix the window, so this case expects the same push handle to
    // refuse dp_push_set_window while still accepting a flush.
    if (c.target == Target::kPushAfterSend) {
        const float samples[2] = {1.0f, 2.0f};
        ASSERT_EQ(dp_push_send_cf32(handle.get(), samples, 1, 1e6, 1e8), DP_OK);
    }
    // The three calls run on whatever handle the case made, so a refusal by one must not disturb
    // the next. For kPush the flush comes before anything was sent and must succeed at once with
    // nothing outstanding.
    EXPECT_EQ(dp_push_set_window(handle.get(), 64), c.set_window);
    EXPECT_EQ(dp_pull_set_batch(handle.get(), 64), c.set_batch);
    EXPECT_EQ(dp_push_flush(handle.get(), 100), c.flush);
    // Reads 0 on a null handle and on roles that do not push, too; the count has no error value of
    // its own.
    EXPECT_EQ(dp_push_failed(handle.get()), 0u);
    // The upper limit is inclusive: 1000 is accepted and 1001 refused. A batch of 0 is accepted,
    // not treated as an error.
    if (c.target == Target::kPull) {
        EXPECT_EQ(dp_pull_set_batch(handle.get(), 1000), DP_OK);
        EXPECT_EQ(dp_pull_set_batch(handle.get(), 1001), DP_ERR_INVALID);
        EXPECT_EQ(dp_pull_set_batch(handle.get(), 0), DP_OK);
    }
    if (c.target == Target::kPush) {
        // Back to synchronous sends before the first one, and up again.
        EXPECT_EQ(dp_push_set_window(handle.get(), 0), DP_OK);
        EXPECT_EQ(dp_push_set_window(handle.get(), 1), DP_OK);
        EXPECT_EQ(dp_push_set_window(handle.get(), 8), DP_OK);
        // The send turns the next window change from accepted to refused: 8 was taken just before
        // it, 16 is not taken after it.
        const float samples[2] = {1.0f, 2.0f};
        EXPECT_EQ(dp_push_send_cf32(handle.get(), samples, 1, 1e6, 1e8), DP_OK);
        EXPECT_EQ(dp_push_set_window(handle.get(), 16), DP_ERR_INVALID);
        // Settles the item sent with the window of 8 before the stream is deleted underneath it.
        EXPECT_EQ(dp_push_flush(handle.get(), 5000), DP_OK);
    }
    // Only the push and pull cases have a work-queue stream to remove.
    if (c.target == Target::kPush || c.target == Target::kPushAfterSend || c.target == Target::kPull) {
        EXPECT_EQ(dp_ctx_delete_stream(handle.get()), DP_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineArguments,
    ::testing::Values(
        ArgumentCase{"null", Target::kNull, DP_ERR_INVALID, DP_ERR_INVALID, DP_ERR_INVALID},
        ArgumentCase{"pub", Target::kPub, DP_ERR_INVALID, DP_ERR_INVALID, DP_ERR_INVALID},
        ArgumentCase{"sub", Target::kSub, DP_ERR_INVALID, DP_ERR_INVALID, DP_ERR_INVALID},
        ArgumentCase{"push", Target::kPush, DP_OK, DP_ERR_INVALID, DP_OK},
        ArgumentCase{"push_after_its_first_send", Target::kPushAfterSend, DP_ERR_INVALID,
                     DP_ERR_INVALID, DP_OK},
        ArgumentCase{"pull", Target::kPull, DP_ERR_INVALID, DP_OK, DP_ERR_INVALID},
        ArgumentCase{"req", Target::kReq, DP_ERR_INVALID, DP_ERR_INVALID, DP_ERR_INVALID},
        ArgumentCase{"rep", Target::kRep, DP_ERR_INVALID, DP_ERR_INVALID, DP_ERR_INVALID}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.label); });

// Which sends replace the last-error text: every one that reaches the publish
// step (also when the role cannot send), none refused before it.
enum class Send {
    kTyped,          // 16 CF32 samples
    kTypedNone,      // n == 0
    kTypedNull,      // NULL samples
    kTelemetry,      // telemetry records on a samples handle
    kRaw,            // 8 raw bytes
    kRawTooLong,     // a length the client cannot take
    kEndOfStream,
    kTypedTooLarge,  // a frame above the server's max payload
};

struct LastErrorCase {
    const char *label;
    dp_role role;
    uint32_t window;  // push only
    Send send;
    dp_status status;
    // True: the text planted beforehand must survive. False: it must be empty afterwards, even
    // where the send fails.
    bool text_kept;
};

void PrintTo(const LastErrorCase &c, std::ostream *out) { *out << c.label; }

class SendLastError : public WorkPipeline, public ::testing::WithParamInterface<LastErrorCase> {};

TEST_P(SendLastError, PublishStepEmptiesItRefusalsBeforeLeaveIt) {
    const LastErrorCase &c = GetParam();
    const std::string endpoint = WorkPipeline::endpoint(unique_name("last_error"));
    // The roles that do not publish samples get a CF64 handle. The subscriber's CF32 send
    // therefore also differs from its handle's sample type, and the case still expects the text to
    // be emptied.
    Handle handle(c.role == DP_ROLE_PUB || c.role == DP_ROLE_PUSH
                      ? nats_ctx_create(c.role, endpoint.c_str(), DP_KIND_SAMPLES, DP_SAMPLE_CF32)
                      : nats_ctx_create(c.role, endpoint.c_str(), DP_KIND_SAMPLES, DP_SAMPLE_CF64));
    ASSERT_NE(handle, nullptr);
    // Cases with a window of 1 skip the call, which the roles other than push would refuse.
    if (c.window > 1) {
        ASSERT_EQ(dp_push_set_window(handle.get(), c.window), DP_OK);
    }
    static const char kEarlier[] = "an earlier failure";
    // Written straight into the handle, because an untouched empty text could not be told from one
    // that a send had emptied.
    std::snprintf(handle->last_error, sizeof handle->last_error, "%s", kEarlier);

    // 32 floats are the 16 complex samples that the typed sends announce.
    const std::vector<float> samples(32, 0.5f);
    const dp_tlm_record records[2] = {};
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    dp_status status = DP_OK;
    switch (c.send) {
        case Send::kTyped:
            status = dp_pub_send_cf32(handle.get(), samples.data(), 16, 1e6, 1e8);
            break;
        case Send::kTypedNone:
            status = dp_pub_send_cf32(handle.get(), samples.data(), 0, 1e6, 1e8);
            break;
        case Send::kTypedNull:
            status = dp_pub_send_cf32(handle.get(), nullptr, 16, 1e6, 1e8);
            break;
        case Send::kTelemetry:
            status = dp_pub_send_tlm16(handle.get(), records, 2, 1e6, 1e8);
            break;
        // Used for each role that makes a raw send, not just the requester. The publisher and
        // pusher are refused for their role, and a replier without a request fails with
        // DP_ERR_SEND; in these cases the text is still emptied.
        case Send::kRaw:
            status = dp_req_send(handle.get(), bytes, sizeof bytes);
            break;
        // The cast comes before the addition, so the length becomes 2147483648 instead of
        // overflowing a signed int.
        case Send::kRawTooLong:
            // Refused on the length alone; the bytes are never read.
            status = dp_req_send(handle.get(), bytes, static_cast<size_t>(INT32_MAX) + 1);
            break;
        case Send::kEndOfStream:
            status = dp_pub_send_eos(handle.get());
            break;
        case Send::kTypedTooLarge: {
            // 1048576 / 8 + 1 is 131073 elements, or 1048584 bytes of samples: 8 bytes over 1 MiB
            // even before the frame header is added.
            const std::vector<float> big(2 * (1048576 / 8 + 1), 0.5f);
            status = dp_push_send_cf32(handle.get(), big.data(), big.size() / 2, 1e6, 1e8);
            break;
        }
    }
    EXPECT_EQ(status, c.status);
    if (c.text_kept) {
        EXPECT_STREQ(dp_ctx_last_error(handle.get()), kEarlier);
    } else {
        EXPECT_STREQ(dp_ctx_last_error(handle.get()), "");
    }
    // Comes after the text check, so neither call can affect what was compared. The flush must
    // also succeed where the send was refused, which shows that a refused item does not stay
    // outstanding in the window.
    if (c.role == DP_ROLE_PUSH) {
        EXPECT_EQ(dp_push_flush(handle.get(), 5000), DP_OK);
        EXPECT_EQ(dp_ctx_delete_stream(handle.get()), DP_OK);
    }
}

// The status alone does not decide the text. DP_ERR_INVALID keeps it for missing samples or the
// wrong kind of data, but empties it when the role cannot send; DP_ERR_TOO_LARGE keeps it with and
// without a window.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendLastError,
    ::testing::Values(
        LastErrorCase{"pub_typed_send", DP_ROLE_PUB, 1, Send::kTyped, DP_OK, false},
        LastErrorCase{"pub_no_samples", DP_ROLE_PUB, 1, Send::kTypedNone, DP_ERR_INVALID, true},
        LastErrorCase{"pub_null_samples", DP_ROLE_PUB, 1, Send::kTypedNull, DP_ERR_INVALID, true},
        LastErrorCase{"pub_telemetry_on_samples_handle", DP_ROLE_PUB, 1, Send::kTelemetry,
                      DP_ERR_INVALID, true},
        LastErrorCase{"pub_raw_send_role_cannot", DP_ROLE_PUB, 1, Send::kRaw, DP_ERR_INVALID, false},
        LastErrorCase{"sub_typed_send_role_cannot", DP_ROLE_SUB, 1, Send::kTyped, DP_ERR_INVALID,
                      false},
        LastErrorCase{"pull_end_of_stream_role_cannot", DP_ROLE_PULL, 1, Send::kEndOfStream,
                      DP_ERR_INVALID, false},
        LastErrorCase{"push_raw_send_role_cannot", DP_ROLE_PUSH, 1, Send::kRaw, DP_ERR_INVALID,
                      false},
        LastErrorCase{"push_above_max_payload", DP_ROLE_PUSH, 1, Send::kTypedTooLarge,
                      DP_ERR_TOO_LARGE, true},
        LastErrorCase{"push_typed_send", DP_ROLE_PUSH, 1, Send::kTyped, DP_OK, false},
        LastErrorCase{"windowed_push_typed_send", DP_ROLE_PUSH, 16, Send::kTyped, DP_OK, false},
        LastErrorCase{"windowed_push_above_max_payload", DP_ROLE_PUSH, 16, Send::kTypedTooLarge,
                      DP_ERR_TOO_LARGE, true},
        LastErrorCase{"req_raw_send", DP_ROLE_REQ, 1, Send::kRaw, DP_OK, false},
        LastErrorCase{"req_raw_length_too_long", DP_ROLE_REQ, 1, Send::kRawTooLong,
                      DP_ERR_TOO_LARGE, true},
        LastErrorCase{"rep_raw_send_before_any_request", DP_ROLE_REP, 1, Send::kRaw, DP_ERR_SEND,
                      false}),
    [](const ::testing::TestParamInfo<LastErrorCase> &info) { return std::string(info.param.label); });

}  // namespace

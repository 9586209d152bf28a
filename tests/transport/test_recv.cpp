// The receive side against a real server: timeouts and interrupts, whole
// frames, injected fragments, the pull handle's work items, request/reply.
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::cf32_fragment;
using transport_test::elapsed_ms_since;
using transport_test::Handle;
using transport_test::make_header;
using transport_test::Msg;
using transport_test::pattern_bytes;
using transport_test::RawClient;
using transport_test::subscribed;
using transport_test::unique_name;
using transport_test::whole_frame;

// Base fixture for the tests below. Background effects such as deliveries and acknowledgements
// land at an unknown moment, so tests poll for them with eventually() instead of checking once.
class RecvTest : public transport_test::ServerSuite<0> {
protected:
    // Poll a condition for up to two seconds.
    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto start = std::chrono::steady_clock::now();
        while (elapsed_ms_since(start) < 2000) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look after the deadline, so a condition that came true during the final 10 ms
        // sleep still counts.
        return condition();
    }

    // Messages that have reached the client but that no receive has taken yet. The handle must own
    // a subscription.
    static uint64_t queued(dp_ctx *ctx) {
        uint64_t count = 0;
        natsSubscription_QueuedMsgs(ctx->sub, &count);
        return count;
    }
};

// Builds n complex samples as 2 * n interleaved floats. For n = 4 that is 0.25, 1.25, up to 7.25:
// the values all differ, so a shifted or swapped sample shows up in a byte comparison.
std::vector<float> test_samples(size_t n) {
    std::vector<float> samples(2 * n);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) + 0.25f;
    return samples;
}

// One wait to measure: timeout_ms is the whole budget of a receive, latency_ms the slice the wait
// is cut into. Budgets of 250 with slices of 100, or 120 with 50, do not divide evenly, so the
// final slice has to cover a remainder.
struct TimeoutCase {
    const char *label;
    dp_role role;
    int32_t timeout_ms;
    uint32_t latency_ms;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const TimeoutCase &c, std::ostream *os) {
    *os << c.label;
}

class ReceiveTimeout : public RecvTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReceiveTimeout, NothingArrivingGivesTimeoutAfterTheWholeBudget) {
    const TimeoutCase &c = GetParam();
    // The generic constructor takes the role as an argument, which lets one test body cover all
    // the receiving roles.
    Handle ctx(nats_ctx_create(c.role, endpoint(unique_name("timeout")).c_str(), DP_KIND_SAMPLES,
                               DP_SAMPLE_CF64));
    ASSERT_NE(ctx, nullptr);
    dp_stream_set_interrupt_latency_ms(c.latency_ms);
    dp_sub_set_timeout(ctx.get(), c.timeout_ms);
    EXPECT_EQ(ctx->recv_timeout_ms, c.timeout_ms);
    // A timeout of 0 is treated as 1 ms, not as an unlimited wait.
    const int64_t budget_ms = c.timeout_ms > 0 ? c.timeout_ms : 1;
    // Several receives in a row: a pull handle's later fetches can meet a
    // late "request timeout" answer of the earlier ones.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        dp_msg *out = nullptr;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dp_sub_recv(ctx.get(), &out, nullptr), DP_ERR_TIMEOUT);
        // Allows 2 ms of clock rounding: a budget of 250 must have lasted at least 248 ms. There
        // is no upper bound, so a slow machine cannot fail the test.
        EXPECT_GE(elapsed_ms_since(start), budget_ms - 2);
        EXPECT_EQ(out, nullptr);
    }
}

// The label becomes part of the test name, so it has to be unique within the suite and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveTimeout,
    ::testing::Values(TimeoutCase{"sub_zero_is_one_ms", DP_ROLE_SUB, 0, 100},
                      TimeoutCase{"sub_250_in_slices_of_100", DP_ROLE_SUB, 250, 100},
                      TimeoutCase{"pull_zero_is_one_ms", DP_ROLE_PULL, 0, 100},
                      TimeoutCase{"pull_250_in_slices_of_100", DP_ROLE_PULL, 250, 100},
                      TimeoutCase{"pull_120_in_slices_of_30", DP_ROLE_PULL, 120, 30},
                      TimeoutCase{"rep_120_in_slices_of_50", DP_ROLE_REP, 120, 50},
                      TimeoutCase{"req_60_in_slices_of_1", DP_ROLE_REQ, 60, 1}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.label); });

class InterruptWait : public RecvTest, public ::testing::WithParamInterface<dp_role> {};

// No timeout is set on the handle, so the receive runs on the default wait and only the interrupt
// can end it.
TEST_P(InterruptWait, UnlimitedWaitEndsWhenAnotherThreadInterrupts) {
    Handle ctx(nats_ctx_create(GetParam(), endpoint(unique_name("interrupt")).c_str(),
                               DP_KIND_SAMPLES, DP_SAMPLE_CF64));
    ASSERT_NE(ctx, nullptr);
    dp_stream_set_interrupt_latency_ms(50);
    // The 150 ms delay gives the main thread time to be inside the receive, so the test covers
    // waking a wait in progress and not a flag found on entry.
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        dp_stream_interrupt();
    });
    dp_msg *out = nullptr;
    const auto start = std::chrono::steady_clock::now();
    // EXPECT, not ASSERT: leaving the test while the thread is still joinable would terminate the
    // whole program.
    EXPECT_EQ(dp_sub_recv(ctx.get(), &out, nullptr), DP_ERR_INTERRUPTED);
    // The clock starts after the thread was launched, so part of its 150 ms may already have
    // passed; 140 leaves room for that.
    EXPECT_GE(elapsed_ms_since(start), 140);
    interrupter.join();
    // The flag is sticky: the next receive returns at once, raw ones too.
    size_t len = 0;
    EXPECT_EQ(dp_sub_recv(ctx.get(), &out, nullptr), DP_ERR_INTERRUPTED);
    EXPECT_EQ(dp_req_recv(ctx.get(), &out, &len), DP_ERR_INTERRUPTED);
    EXPECT_EQ(out, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Roles, InterruptWait, ::testing::Values(DP_ROLE_SUB, DP_ROLE_PULL),
                         [](const ::testing::TestParamInfo<dp_role> &info) {
                             return std::string(info.param == DP_ROLE_SUB ? "sub" : "pull");
                         });

// The interrupt flag must be looked at before a message is taken from the queue. Otherwise an
// interrupted receive would swallow a frame that the caller never sees.
TEST_F(RecvTest, InterruptAlreadySetLeavesTheWaitingMessageInPlace) {
    const std::string name = unique_name("preset");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    const std::vector<float> samples = test_samples(4);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_OK);
    // Delivery is asynchronous. Without this wait the later count of 1 could be read before the
    // frame has arrived.
    ASSERT_TRUE(eventually([&] { return queued(sub.get()) == 1; }));

    dp_stream_interrupt();
    dp_msg *out = nullptr;
    EXPECT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_ERR_INTERRUPTED);
    EXPECT_EQ(queued(sub.get()), 1u);
    // The flag stays set until it is cleared here; without this the next receive would report an
    // interrupt again.
    dp_stream_resume();
    dp_sub_set_timeout(sub.get(), 2000);
    ASSERT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_OK);
    dp_msg_free(out);
}

// Only an adopted state can hold a latency of 0; slices then last 1 ms.
TEST_F(RecvTest, ZeroLatencyStillLetsTheTimeoutExpire) {
    // Static, because the library works through this pointer once it is adopted, and the watchdog
    // thread writes to it as well.
    static dp_interrupt_state zero_latency = {0, 0};
    // Remember the current state before replacing it, so the end of the test can put it back for
    // the tests that follow.
    dp_interrupt_state *own = dp_interrupt_guard_state_ptr();
    Handle sub(dp_sub_create(endpoint(unique_name("zerolat")).c_str()));
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub.get(), 30);
    dp_interrupt_guard_state_adopt(&zero_latency);
    // Should the wait never end, interrupt it so the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        const auto start = std::chrono::steady_clock::now();
        while (!done.load() && elapsed_ms_since(start) < 3000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Receiver and watchdog share this plain field, hence the atomic store. Relaxed order is
        // enough because no other data is handed over with the flag.
        if (!done.load()) __atomic_store_n(&zero_latency.interrupted, 1u, __ATOMIC_RELAXED);
    });
    dp_msg *out = nullptr;
    EXPECT_EQ(dp_stream_interrupt_latency_ms(), 0u);
    EXPECT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_ERR_TIMEOUT);
    // Set before the join, otherwise the watchdog would run out its 3000 ms and leave the static
    // state interrupted.
    done.store(true);
    watchdog.join();
    dp_interrupt_guard_state_adopt(own);
}

// The message must point into the buffer of the NATS message itself, which therefore has to live
// as long as the dp_msg does.
TEST_F(RecvTest, WholeFrameIsHandedOutWithoutCopy) {
    const std::string name = unique_name("whole");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    dp_sub_set_timeout(sub.get(), 2000);
    const std::vector<float> samples = test_samples(10);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 10, 1, 2), DP_OK);
    dp_msg *out = nullptr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_OK);
    Msg msg(out);
    // 10 CF32 samples of two 4-byte floats each make 80 bytes.
    EXPECT_EQ(dp_msg_size(out), 80u);
    EXPECT_EQ(dp_msg_num_samples(out), 10u);
    EXPECT_EQ(dp_msg_sample_type(out), DP_SAMPLE_CF32);
    EXPECT_EQ(dp_msg_kind(out), DP_KIND_SAMPLES);
    // Equal addresses prove that nothing was copied: the payload starts right behind the 64 bytes
    // of frame header. The comparison of contents alone would also pass for a copy.
    EXPECT_EQ(dp_msg_data(out), natsMsg_GetData(static_cast<natsMsg *>(out->ref)) + 64);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), samples.data(), 80), 0);
    // A core subscriber's message has no reply subject to acknowledge on.
    EXPECT_EQ(dp_msg_ack(out), DP_ERR_SEND);
}

// A peer may publish the moment a receiving handle exists: the subscription
// must already be at the server, or core NATS drops the frame silently.
TEST_F(RecvTest, FramePublishedRightAfterCreateIsReceived) {
    const std::string name = unique_name("early");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    const std::vector<float> samples = test_samples(4);
    // The race between subscribing and publishing need not show on one try, so it is run 20 times.
    // Each attempt has a new subscription, so a frame from an earlier round cannot stand in for a
    // lost one.
    for (int attempt = 0; attempt < 20; attempt++) {
        // Deliberately not wrapped in subscribed() as in the other tests, since the create call
        // itself has to guarantee that the subscription is in place.
        Handle sub(dp_sub_create(endpoint(name).c_str()));
        ASSERT_TRUE(sub);
        dp_sub_set_timeout(sub.get(), 2000);
        ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 4, 1, 2), DP_OK);
        dp_msg *out = nullptr;
        ASSERT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_OK) << "attempt " << attempt;
        dp_msg_free(out);
    }
}

TEST_F(RecvTest, ReceivesWithoutASubscriptionAreRefusedAtOnce) {
    const std::string name = unique_name("nosub");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(pub && push);
    // Both sending roles are tried with each receive entry point. The answer has to be an error
    // about the call, not a timeout, and the output pointer has to stay null.
    for (dp_ctx *ctx : {pub.get(), push.get()}) {
        dp_msg *out = nullptr;
        size_t len = 0;
        EXPECT_EQ(dp_sub_recv(ctx, &out, nullptr), DP_ERR_INVALID);
        EXPECT_EQ(dp_pull_recv(ctx, &out, nullptr), DP_ERR_INVALID);
        EXPECT_EQ(dp_rep_recv(ctx, &out, &len), DP_ERR_INVALID);
        EXPECT_EQ(out, nullptr);
    }
}

// Fragments injected with a raw client: the block is a 2-fragment CF32 block.
const std::vector<uint8_t> kBlock = pattern_bytes(48);
// Splits the 48 bytes of kBlock into fragment 0 with 32 bytes (4 samples) and fragment 1 with 16
// bytes (2 samples).
constexpr size_t kChunk = 32;

// Fragments with the same seq belong to one block. The default of 5 lets the cases follow it with
// eos(6).
std::vector<uint8_t> frag(uint32_t index, uint64_t seq = 5) {
    return cf32_fragment(seq, kBlock, kChunk, index);
}

// A complete unfragmented frame with 16 payload bytes, that is 2 CF32 samples. Its pattern differs
// from kBlock, so the two cannot be confused.
std::vector<uint8_t> whole(uint64_t seq) {
    return whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, seq, 2, 8), pattern_bytes(16, 3));
}

std::vector<uint8_t> eos(uint64_t seq) { return whole_frame(make_header(DP_KIND_EOS, 0, seq, 0, 0), {}); }

// A script of published messages and the status of each receive that follows. The two lists may
// differ in length: "repeat_ignored" publishes four messages but needs only two receives, because
// three fragments go into one block.
struct InjectCase {
    const char *label;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<dp_status> results;  // of consecutive receives
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const InjectCase &c, std::ostream *os) {
    *os << c.label;
}

class Injected : public RecvTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(Injected, FragmentsJoinOrEndTheBlock) {
    const InjectCase &c = GetParam();
    const std::string name = unique_name("inject");
    // The raw client publishes on its own connection and core NATS keeps nothing for late
    // subscribers, so the subscription must be at the server first.
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(sub, nullptr);
    // "missing_fragment_times_out" waits this long for its second fragment; the other cases find
    // their messages already sent.
    dp_sub_set_timeout(sub.get(), 500);
    RawClient raw(url());
    // Everything is published before the first receive, in list order, so the receives see exactly
    // the scripted sequence.
    for (const auto &bytes : c.messages) ASSERT_TRUE(raw.publish("iq." + name + ".CF32", bytes));

    for (size_t i = 0; i < c.results.size(); ++i) {
        SCOPED_TRACE(i);
        dp_msg *out = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub.get(), &out, &hdr), c.results[i]);
        // Also built for results without a message, where out is still null.
        Msg msg(out);
        // A block joined from fragments lives in heap memory. Whole frames can end with DP_OK too,
        // but they carry other bytes and must not be compared with kBlock.
        if (c.results[i] == DP_OK && out->backing == DP_MSG_HEAP) {
            ASSERT_EQ(dp_msg_size(out), kBlock.size());
            EXPECT_EQ(std::memcmp(dp_msg_data(out), kBlock.data(), kBlock.size()), 0);
            // The header handed out describes the joined block and not its last fragment: no
            // fragment flag, 48 payload bytes, 48 / 8 = 6 samples.
            EXPECT_EQ(hdr.flags, 0);
            EXPECT_EQ(hdr.payload_len, kBlock.size());
            EXPECT_EQ(hdr.num_samples, kBlock.size() / 8);
        }
    }
}

// In "lost_fragment_costs_one_block" the first receive holds fragment 0 of block 5, meets fragment
// 0 of block 6 and reports DP_ERR_INVALID. The second receive starts from that kept fragment and
// completes block 6, so blocks 6 and 7 both arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, Injected,
    ::testing::Values(
        InjectCase{"out_of_order", {frag(1), frag(0), eos(6)}, {DP_OK, DP_EOS}},
        InjectCase{"repeat_ignored", {frag(0), frag(0), frag(1), eos(6)}, {DP_OK, DP_EOS}},
        // A frame that ends an incomplete block is not lost with it: it
        // starts the next receive (here block 9, which the EOS ends too).
        InjectCase{"foreign_seq", {frag(0), frag(1, 9), eos(6)},
                   {DP_ERR_INVALID, DP_ERR_INVALID, DP_EOS}},
        InjectCase{"whole_frame_mid_block", {frag(0), whole(9), eos(10)},
                   {DP_ERR_INVALID, DP_OK, DP_EOS}},
        // One lost fragment costs its own block only, not every block after.
        InjectCase{"lost_fragment_costs_one_block",
                   {frag(0, 5), frag(0, 6), frag(1, 6), frag(0, 7), frag(1, 7), eos(8)},
                   {DP_ERR_INVALID, DP_OK, DP_OK, DP_EOS}},
        InjectCase{"garbage", {std::vector<uint8_t>(40, 0xee), whole(1)}, {DP_ERR_INVALID, DP_OK}},
        InjectCase{"missing_fragment_times_out", {frag(0)}, {DP_ERR_TIMEOUT}}),
    [](const ::testing::TestParamInfo<InjectCase> &info) { return std::string(info.param.label); });

// Pull handles: work items come from the durable consumer, one frame each.
class PullTest : public RecvTest {
protected:
    // The pull handle is created before anything is published: a JetStream publish needs a stream
    // that takes its subject. A failed assertion here keeps the test body from running.
    void SetUp() override {
        RecvTest::SetUp();
        name_ = unique_name("pull");
        pull_.reset(dp_pull_create(endpoint(name_).c_str()));
        ASSERT_NE(pull_, nullptr);
        dp_pull_set_timeout(pull_.get(), 2000);
        raw_.reset(new RawClient(url()));
    }
    // Returns null when the query fails; otherwise the caller owns the result and must destroy it.
    // The stream and consumer names have to match those the pull handle uses for name_.
    jsConsumerInfo *consumer() {
        jsConsumerInfo *info = nullptr;
        js_GetConsumerInfo(&info, raw_->js(), ("DP_WORK_" + name_).c_str(),
                           ("DP_PULL_" + name_).c_str(), nullptr, nullptr);
        return info;
    }
    uint64_t stream_messages() {
        jsStreamInfo *info = nullptr;
        // A failed query yields the largest value instead of 0, so it cannot be mistaken for an
        // empty queue.
        if (js_GetStreamInfo(&info, raw_->js(), ("DP_WORK_" + name_).c_str(), nullptr, nullptr) != NATS_OK)
            return UINT64_MAX;
        const uint64_t msgs = info->State.Msgs;
        jsStreamInfo_Destroy(info);
        return msgs;
    }
    int64_t ack_pending() {
        jsConsumerInfo *info = consumer();
        // Likewise -1, because callers wait for exactly 0.
        if (info == nullptr) return -1;
        const int64_t pending = info->NumAckPending;
        jsConsumerInfo_Destroy(info);
        return pending;
    }
    std::string work_subject(const char *suffix) const { return "work." + name_ + "." + suffix; }

    std::string name_;
    Handle pull_;
    std::unique_ptr<RawClient> raw_;
};

// One item is shorter than the 64-byte header, the other is long enough but holds no valid header.
// A work item left unsettled would be delivered again and block the queue with the same error.
TEST_F(PullTest, GarbageIsTerminatedSoItIsNotDeliveredAgain) {
    ASSERT_TRUE(raw_->js_publish(work_subject("CF32"), std::vector<uint8_t>(20, 1)));
    ASSERT_TRUE(raw_->js_publish(work_subject("CF32"), std::vector<uint8_t>(100, 'x')));
    for (int i = 0; i < 2; ++i) {
        dp_msg *out = nullptr;
        EXPECT_EQ(dp_pull_recv(pull_.get(), &out, nullptr), DP_ERR_INVALID);
    }
    // Both counts matter: no message is left in the stream and none is still waiting for an
    // acknowledgement.
    EXPECT_TRUE(eventually([&] { return stream_messages() == 0 && ack_pending() == 0; }));
}

// A pull handle does not join fragments as a subscriber does. It hands out the single fragment
// with its flag still set, and the caller acknowledges it like any other item.
TEST_F(PullTest, FragmentIsOneWorkItemOfItsOwn) {
    ASSERT_TRUE(raw_->js_publish(work_subject("CF32"), frag(0)));
    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_pull_recv(pull_.get(), &out, &hdr), DP_OK);
    Msg msg(out);
    EXPECT_EQ(out->backing, DP_MSG_NATS);
    // The payload of a fragment starts at 88, 24 bytes later than the 64 of a whole frame.
    EXPECT_EQ(out->data_offset, 88u);
    EXPECT_EQ(dp_msg_num_samples(out), kChunk / 8);
    EXPECT_EQ(dp_msg_size(out), kChunk);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), kBlock.data(), kChunk), 0);
    EXPECT_EQ(hdr.flags, DP_FLAG_FRAGMENT);
    // Receiving alone does not settle a valid item: it stays pending until dp_msg_ack is called.
    EXPECT_EQ(ack_pending(), 1);
    EXPECT_EQ(dp_msg_ack(out), DP_OK);
    EXPECT_EQ(dp_msg_ack(out), DP_OK);  // the client remembers the acknowledgement
    EXPECT_TRUE(eventually([&] { return ack_pending() == 0; }));
}

TEST_F(PullTest, FramesFromAPushHandleAndEndOfStream) {
    Handle push(dp_push_create(endpoint(name_).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(push, nullptr);
    const int16_t samples[8] = {1, -2, 3, -4, 5, -6, 7, -8};
    // 4 complex samples of two 16-bit values each fill the 8-element array, 16 bytes in total.
    ASSERT_EQ(dp_push_send_ci16(push.get(), samples, 4, 1, 2), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(push.get()), DP_OK);

    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_pull_recv(pull_.get(), &out, &hdr), DP_OK);
    Msg msg(out);
    EXPECT_EQ(dp_msg_sample_type(out), DP_SAMPLE_CI16);
    ASSERT_EQ(dp_msg_size(out), sizeof samples);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), samples, sizeof samples), 0);
    EXPECT_EQ(dp_msg_ack(out), DP_OK);

    // The end of stream is reported by status and the test acknowledges nothing for it. The queue
    // still drains below, so the receive itself settles this item.
    EXPECT_EQ(dp_pull_recv(pull_.get(), &out, &hdr), DP_EOS);
    EXPECT_EQ(hdr.kind, DP_KIND_EOS);
    // Both were acknowledged: the work queue is empty.
    EXPECT_TRUE(eventually([&] { return stream_messages() == 0; }));
}

// Two requesters share one replier, which shows that a reply goes to the sender of the latest
// request and not to everyone on the endpoint.
TEST_F(RecvTest, RequestReplyRawBytes) {
    const std::string name = unique_name("rawrr");
    Handle rep(subscribed(dp_rep_create(endpoint(name).c_str())));
    Handle req(dp_req_create(endpoint(name).c_str()));
    Handle other_req(dp_req_create(endpoint(name).c_str()));
    ASSERT_TRUE(rep && req && other_req);
    for (dp_ctx *ctx : {rep.get(), req.get(), other_req.get()}) dp_rep_set_timeout(ctx, 2000);

    ASSERT_EQ(dp_req_send(req.get(), "hello", 5), DP_OK);
    dp_msg *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(dp_rep_recv(rep.get(), &out, &len), DP_OK);
    {
        // This scope releases the request before the reply is sent, so the reply target kept in
        // the handle must not depend on the message.
        Msg msg(out);
        EXPECT_EQ(len, 5u);
        EXPECT_EQ(dp_msg_size(out), 5u);
        EXPECT_EQ(std::memcmp(dp_msg_data(out), "hello", 5), 0);
        // Raw bytes carry no frame header. Kind 0, CF64 and 0 samples are just what such a message
        // reports; only its size and data mean something.
        EXPECT_EQ(dp_msg_kind(out), 0);
        EXPECT_EQ(dp_msg_sample_type(out), DP_SAMPLE_CF64);
        EXPECT_EQ(dp_msg_num_samples(out), 0u);
        ASSERT_NE(rep->reply_to, nullptr);
        // The requester's inbox travels as the reply subject of the request, and the replier
        // stores it for its next send.
        EXPECT_STREQ(rep->reply_to, req->inbox);
    }
    ASSERT_EQ(dp_rep_send(rep.get(), "world!", 6), DP_OK);
    ASSERT_EQ(dp_req_recv(req.get(), &out, &len), DP_OK);
    Msg reply(out);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), "world!", 6), 0);

    // The next request replaces the target: the reply goes to the other requester.
    ASSERT_EQ(dp_req_send(other_req.get(), "again", 5), DP_OK);
    ASSERT_EQ(dp_rep_recv(rep.get(), &out, &len), DP_OK);
    dp_msg_free(out);
    ASSERT_EQ(dp_rep_send(rep.get(), "yes", 3), DP_OK);
    ASSERT_EQ(dp_req_recv(other_req.get(), &out, &len), DP_OK);
    dp_msg_free(out);
    // Nothing should arrive here, so a short timeout keeps this negative check quick.
    dp_req_set_timeout(req.get(), 100);
    EXPECT_EQ(dp_req_recv(req.get(), &out, &len), DP_ERR_TIMEOUT);
}

TEST_F(RecvTest, RequestReplyFrames) {
    const std::string name = unique_name("framerr");
    Handle rep(subscribed(dp_rep_create(endpoint(name).c_str())));
    Handle req(dp_req_create(endpoint(name).c_str()));
    ASSERT_TRUE(rep && req);
    dp_rep_set_timeout(rep.get(), 2000);
    dp_req_set_timeout(req.get(), 2000);

    const std::vector<float> request = test_samples(3);
    // 3 CF32 samples of 8 bytes each give the 24 bytes compared below.
    ASSERT_EQ(dp_req_send_cf32(req.get(), request.data(), 3, 1e3, 2e3), DP_OK);
    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_rep_recv_signal(rep.get(), &out, &hdr), DP_OK);
    Msg got_request(out);
    EXPECT_EQ(hdr.sample_type, DP_SAMPLE_CF32);
    EXPECT_EQ(hdr.sample_rate, 1e3);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), request.data(), 24), 0);

    const int8_t answer[4] = {1, 2, 3, 4};
    // The answer may use another sample type than the request: 2 CI8 samples take 4 bytes.
    ASSERT_EQ(dp_rep_send_ci8(rep.get(), answer, 2, 5, 6), DP_OK);
    ASSERT_EQ(dp_req_recv_signal(req.get(), &out, &hdr), DP_OK);
    Msg got_answer(out);
    EXPECT_EQ(dp_msg_sample_type(out), DP_SAMPLE_CI8);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), answer, 4), 0);

    // End of stream travels the same way and also names the requester.
    ASSERT_EQ(dp_pub_send_eos(req.get()), DP_OK);
    EXPECT_EQ(dp_rep_recv_signal(rep.get(), &out, &hdr), DP_EOS);
    EXPECT_EQ(dp_pub_send_eos(rep.get()), DP_OK);
    // The header argument is optional, also when the result is an end of stream.
    EXPECT_EQ(dp_req_recv_signal(req.get(), &out, nullptr), DP_EOS);
}

TEST_F(RecvTest, ReplierForgetsTheRequesterWhenAMessageHasNoReplySubject) {
    const std::string name = unique_name("noreply");
    Handle rep(subscribed(dp_rep_create(endpoint(name).c_str())));
    Handle req(dp_req_create(endpoint(name).c_str()));
    ASSERT_TRUE(rep && req);
    dp_rep_set_timeout(rep.get(), 2000);
    // A real request comes first, so that the null target later shows it was cleared and not
    // merely unset.
    ASSERT_EQ(dp_req_send(req.get(), "q", 1), DP_OK);
    dp_msg *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(dp_rep_recv(rep.get(), &out, &len), DP_OK);
    dp_msg_free(out);
    ASSERT_NE(rep->reply_to, nullptr);

    RawClient raw(url());
    // A plain publish on the endpoint's subject, without a reply subject. It is still delivered as
    // a normal raw message.
    ASSERT_TRUE(raw.publish(name, {1, 2, 3}));
    ASSERT_EQ(dp_rep_recv(rep.get(), &out, &len), DP_OK);
    dp_msg_free(out);
    EXPECT_EQ(rep->reply_to, nullptr);
    // With no target the send must fail; keeping the old one would deliver this answer to a
    // requester who did not ask for it.
    EXPECT_EQ(dp_rep_send(rep.get(), "a", 1), DP_ERR_SEND);
    EXPECT_STREQ(dp_ctx_last_error(rep.get()), "");
}

}  // namespace

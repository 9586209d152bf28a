// How receives end on every transport: the receive timeout (0, a few ms,
// several interrupt slices, none), the interrupt flag set before or from
// another thread during the wait, and the slice receive with its timeout
// charged across slices.
#include <thread>

#include "contract_test.h"

namespace contract {
namespace {

using Clock = std::chrono::steady_clock;

// Runs body on a thread of its own after a pause, joined at scope end.
class Later {
public:
    template <class Body>
    Later(int after_ms, Body body)
        : thread_([after_ms, body] {
              std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
              body();
          }) {}
    ~Later() { thread_.join(); }
    Later(const Later &) = delete;
    Later &operator=(const Later &) = delete;

private:
    std::thread thread_;
};

const int8_t kIq[2] = {3, -3};

// ---- frame receives ------------------------------------------------------

struct WaitCase {
    const char *label;
    int32_t timeout_ms;
    bool interrupt_first;    // the flag is set before the receive
    int interrupt_after_ms;  // set from another thread during it; 0: not
    int block_after_ms;      // a block sent from another thread; 0: none
    dp_status expected;
    int64_t at_least_ms;     // the receive cannot have ended sooner
};

const WaitCase kWaits[] = {
    {"zero_counts_as_one_ms", 0, false, 0, 0, DP_ERR_TIMEOUT, 1},
    {"a_few_ms", 30, false, 0, 0, DP_ERR_TIMEOUT, 30},
    {"across_interrupt_slices", 250, false, 0, 0, DP_ERR_TIMEOUT, 250},
    {"unlimited_until_a_later_block", -1, false, 0, 150, DP_OK, 150},
    {"limited_until_a_later_block", 5000, false, 0, 150, DP_OK, 150},
    {"interrupt_pending", -1, true, 0, 0, DP_ERR_INTERRUPTED, 0},
    {"interrupt_pending_with_a_timeout", 5000, true, 0, 0, DP_ERR_INTERRUPTED, 0},
    {"interrupt_ends_an_unlimited_wait", -1, false, 150, 0, DP_ERR_INTERRUPTED, 150},
    {"interrupt_comes_before_the_timeout", 5000, false, 150, 0, DP_ERR_INTERRUPTED, 150},
};

class ReceiveWait : public ContractCaseTest<WaitCase> {};

TEST_P(ReceiveWait, ReceiveEndsAsTheTimeoutAndTheFlagSay) {
    const WaitCase &c = test_case();
    Stream s = open_stream(transport(), "wait", DP_SAMPLE_CI8);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(s.sub.get(), c.timeout_ms);
    if (c.interrupt_first) dp_stream_interrupt();
    dp_ctx *pub = s.pub.get();
    Received r;
    bool lasted = false;
    {
        const Clock::time_point start = Clock::now();
        Later interrupter(c.interrupt_after_ms, [&c] {
            if (c.interrupt_after_ms > 0) dp_stream_interrupt();
        });
        Later sender(c.block_after_ms, [&c, pub] {
            if (c.block_after_ms > 0) dp_pub_send_ci8(pub, kIq, 1, 1, 1);
        });
        r = receive(s.sub.get());
        lasted = lasted_at_least(start, c.at_least_ms);
    }
    EXPECT_EQ(r.status, c.expected) << dp_strerror(r.status);
    EXPECT_TRUE(lasted) << "ended before " << c.at_least_ms << " ms";
    if (c.expected == DP_OK) {
        ASSERT_NE(r.msg, nullptr);
        ASSERT_EQ(dp_msg_size(r.msg.get()), sizeof kIq);
        EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), kIq, sizeof kIq), 0);
    } else {
        EXPECT_TRUE(r.msg_untouched) << "a failed receive replaced the caller's pointer";
    }
    // The flag stays set until resumed: the next receive ends at once.
    if (c.expected == DP_ERR_INTERRUPTED) {
        EXPECT_EQ(dp_stream_interrupted(), 1);
        dp_sub_set_timeout(s.sub.get(), -1);
        EXPECT_EQ(receive(s.sub.get()).status, DP_ERR_INTERRUPTED);
    }
}

DP_CONTRACT_TABLE_ON(ReceiveWait, dp_test::transports(), kWaits);

class Interrupts : public ContractTest {};

// A receive ended by a pending interrupt takes nothing: the block that
// waited is the first one after the resume.
TEST_P(Interrupts, ResumeHandsOutTheBlockThatWaitedDuringTheInterrupt) {
    Stream s = open_stream(transport(), "resume", DP_SAMPLE_CI8);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(s.sub.get(), 5000);
    ASSERT_EQ(dp_pub_send_ci8(s.pub.get(), kIq, 1, 1, 1), DP_OK);
    ASSERT_EQ(receive(s.sub.get()).status, DP_OK);  // the pair is known to work
    ASSERT_EQ(dp_pub_send_ci8(s.pub.get(), kIq, 1, 1, 1), DP_OK);
    ASSERT_EQ(dp_pub_flush(s.pub.get(), 5000), DP_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the subscriber

    dp_stream_interrupt();
    Received interrupted = receive(s.sub.get());
    EXPECT_EQ(interrupted.status, DP_ERR_INTERRUPTED);
    EXPECT_TRUE(interrupted.msg_untouched);
    dp_stream_resume();
    EXPECT_EQ(dp_stream_interrupted(), 0);
    Received after = receive(s.sub.get());
    ASSERT_EQ(after.status, DP_OK);
    EXPECT_EQ(after.hdr.seq, 1u);
}

DP_CONTRACT_ON(Interrupts, dp_test::transports());

// ---- slice receives ------------------------------------------------------

class SliceReceive : public ContractTest {
protected:
    void SetUp() override {
        ContractTest::SetUp();
        if (HasFatalFailure()) return;
        s_ = open_stream(transport(), "slice", DP_SAMPLE_CI8);
        ASSERT_NE(s_.sub, nullptr) << dp_last_create_error();
        ASSERT_NE(s_.pub, nullptr) << dp_last_create_error();
    }
    dp_ctx *sub() const { return s_.sub.get(); }
    dp_ctx *pub() const { return s_.pub.get(); }
    static bool ended_empty(const Received &r) {
        return r.status == DP_OK && !r.msg_untouched && r.msg == nullptr;
    }
    Stream s_;
};

// A slice that ends without a frame: DP_OK, the message out emptied, the
// header out left alone; a wait below 1 ms counts as 1 ms.
TEST_P(SliceReceive, SliceWithoutAFrameGivesOkWithNull) {
    for (int wait_ms : {-5, 0, 1, 30}) {
        SCOPED_TRACE("wait_ms " + std::to_string(wait_ms));
        Received r = receive_slice(sub(), wait_ms);
        EXPECT_TRUE(ended_empty(r)) << dp_strerror(r.status);
        EXPECT_TRUE(r.hdr_untouched);
    }
}

TEST_P(SliceReceive, SliceHandsOutABlockWithItsHeader) {
    ASSERT_EQ(dp_pub_send_ci8(pub(), kIq, 1, 2e6, 3e6), DP_OK);
    Received r = receive_slices_until_result(sub(), 50, 100);
    ASSERT_EQ(r.status, DP_OK) << dp_strerror(r.status);
    ASSERT_NE(r.msg, nullptr);
    ASSERT_EQ(dp_msg_size(r.msg.get()), sizeof kIq);
    EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), kIq, sizeof kIq), 0);
    EXPECT_EQ(r.hdr.seq, 0u);
    EXPECT_EQ(r.hdr.sample_rate, 2e6);
    EXPECT_EQ(r.hdr.center_freq, 3e6);
    EXPECT_EQ(r.hdr.num_samples, 1u);
}

// A block above the largest message (fragments on NATS) comes out whole
// from slices of a few ms.
TEST_P(SliceReceive, LargeBlockComesOutWholeFromShortSlices) {
    const size_t elements = 3 * dp_test::kNatsTestMaxPayload / 2 + 11;
    const std::vector<uint8_t> block = sample_block(DP_SAMPLE_CI8, elements, 6);
    ASSERT_EQ(dp_pub_send_ci8(pub(), reinterpret_cast<const int8_t *>(block.data()), elements, 1, 1), DP_OK);
    Received r = receive_slices_until_result(sub(), 2, 2500);
    ASSERT_EQ(r.status, DP_OK) << dp_strerror(r.status);
    ASSERT_NE(r.msg, nullptr);
    EXPECT_EQ(dp_msg_fragment_count(r.msg.get()), fragments_for(block.size(), 2, pub()->max_payload));
    ASSERT_EQ(dp_msg_size(r.msg.get()), block.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), block.data(), block.size()), 0);
    EXPECT_EQ(r.hdr.num_samples, elements);
    EXPECT_EQ(r.hdr.flags, 0);
}

TEST_P(SliceReceive, EndOfStreamGivesEosWithNull) {
    ASSERT_EQ(dp_pub_send_eos(pub()), DP_OK);
    Received r = receive_slices_until_result(sub(), 50, 100);
    EXPECT_EQ(r.status, DP_EOS) << dp_strerror(r.status);
    EXPECT_FALSE(r.msg_untouched);
    EXPECT_EQ(r.msg, nullptr);
    EXPECT_EQ(r.hdr.kind, DP_KIND_EOS);
}

// Empty slices add up to the handle's timeout: 300 ms in slices of 50 ms
// end with DP_ERR_TIMEOUT after five empty ones (four when a slice overran).
TEST_P(SliceReceive, TimeoutIsChargedAcrossSlices) {
    dp_sub_set_timeout(sub(), 300);
    const Clock::time_point start = Clock::now();
    int empty = 0;
    Received r = receive_slice(sub(), 50);
    while (ended_empty(r) && empty < 100) {
        ++empty;
        r = receive_slice(sub(), 50);
    }
    EXPECT_EQ(r.status, DP_ERR_TIMEOUT) << dp_strerror(r.status);
    EXPECT_TRUE(r.msg_untouched);
    EXPECT_GE(empty, 4);
    EXPECT_LE(empty, 5);
    EXPECT_TRUE(lasted_at_least(start, 300));
    // The timeout starts the sum again.
    EXPECT_TRUE(ended_empty(receive_slice(sub(), 50)));
}

// A block and setting the timeout each start the sum again at 0.
TEST_P(SliceReceive, BlockAndSettingTheTimeoutRestartTheCharge) {
    dp_sub_set_timeout(sub(), 200);
    ASSERT_TRUE(ended_empty(receive_slice(sub(), 150)));
    ASSERT_EQ(dp_pub_send_ci8(pub(), kIq, 1, 1, 1), DP_OK);
    Received block = receive_slices_until_result(sub(), 20, 250);
    ASSERT_EQ(block.status, DP_OK);
    ASSERT_NE(block.msg, nullptr);
    EXPECT_TRUE(ended_empty(receive_slice(sub(), 150))) << "the charge before the block still counted";

    dp_sub_set_timeout(sub(), 200);
    EXPECT_TRUE(ended_empty(receive_slice(sub(), 150))) << "the charge before the setting still counted";
    EXPECT_EQ(receive_slice(sub(), 150).status, DP_ERR_TIMEOUT);
}

TEST_P(SliceReceive, InterruptEndsASliceReceive) {
    dp_stream_interrupt();
    Received pending = receive_slice(sub(), 50);
    EXPECT_EQ(pending.status, DP_ERR_INTERRUPTED);
    EXPECT_TRUE(pending.msg_untouched);
    dp_stream_resume();

    Received during;
    {
        Later interrupter(150, [] { dp_stream_interrupt(); });
        during = receive_slice(sub(), 10000);
    }
    EXPECT_EQ(during.status, DP_ERR_INTERRUPTED);
    EXPECT_TRUE(during.msg_untouched);
}

DP_CONTRACT_ON(SliceReceive, dp_test::transports());

}  // namespace
}  // namespace contract

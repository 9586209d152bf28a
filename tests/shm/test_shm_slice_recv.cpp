// The slice receive on shm:// handles, as on NATS: an ended slice is DP_OK
// without a message, blocks and the end of stream come as from the frame
// receive, the receive timeout adds up across slices, and the interrupt flag
// ends a slice.
#include <thread>

#include "shm_test_util.h"

namespace {

using shm_test::endpoint;
using shm_test::Handles;
using shm_test::ShmTest;
using shm_test::unique_name;

struct Slice {
    dp_status status;
    dp_msg *msg;  // owned
    bool out_untouched;
    dp_frame_header hdr;
    ~Slice() { dp_msg_free(msg); }
};

// One slice receive; out starts at a sentinel, so that "left alone" shows.
void slice(dp_ctx *ctx, int wait_ms, Slice *s) {
    dp_msg sentinel;
    dp_msg *out = &sentinel;
    std::memset(&s->hdr, 0, sizeof s->hdr);
    s->status = dp_recv_frame_slice(ctx, &out, &s->hdr, wait_ms);
    s->out_untouched = out == &sentinel;
    s->msg = s->out_untouched ? nullptr : out;
}

bool ended_empty(const Slice &s) { return s.status == DP_OK && !s.out_untouched && s.msg == nullptr; }

// What the writer sends before the slice: nothing (or no writer at all), a
// block, or the end of the stream.
enum class Sent { kNoWriter, kNothing, kBlock, kEndOfStream };

struct OutcomeCase {
    const char *label;
    Sent sent;
    bool interrupt_first;
    dp_status expected;
    bool message;  // a message in *out
};

class ShmSliceOutcome : public ShmTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ShmSliceOutcome, SliceGivesTheFrameReceivesResult) {
    const OutcomeCase &c = GetParam();
    const std::string name = unique_name("slice");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr) << dp_last_create_error();
    if (c.sent != Sent::kNoWriter) {
        h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        ASSERT_NE(h.pub, nullptr) << dp_last_create_error();
    }
    if (c.sent == Sent::kBlock) {
        ASSERT_EQ(shm_test::send_pattern(h.pub, 0, 64), DP_OK);
    }
    if (c.sent == Sent::kEndOfStream) {
        ASSERT_EQ(dp_pub_send_eos(h.pub), DP_OK);
    }
    if (c.interrupt_first) dp_stream_interrupt();
    Slice s;
    slice(h.sub, 50, &s);
    EXPECT_EQ(s.status, c.expected);
    EXPECT_EQ(s.msg != nullptr, c.message);
    if (c.expected == DP_OK || c.expected == DP_EOS) {
        EXPECT_FALSE(s.out_untouched) << "an ended slice and the end of stream write NULL";
    } else {
        EXPECT_TRUE(s.out_untouched);
    }
    if (c.message) {
        EXPECT_EQ(s.hdr.seq, 0u);
        EXPECT_EQ(s.hdr.num_samples, 32u);
        ASSERT_EQ(dp_msg_size(s.msg), 64u);
        EXPECT_EQ(shm_test::first_wrong_byte(0, dp_msg_data(s.msg), 64), -1);
        EXPECT_EQ(std::string(dp_msg_stream_name(s.msg)), name);
    }
    if (c.sent == Sent::kEndOfStream) {
        EXPECT_EQ(s.hdr.kind, DP_KIND_EOS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ShmSliceOutcome,
    ::testing::Values(OutcomeCase{"nothing_without_writer", Sent::kNoWriter, false, DP_OK, false},
                      OutcomeCase{"nothing_from_an_idle_writer", Sent::kNothing, false, DP_OK, false},
                      OutcomeCase{"block", Sent::kBlock, false, DP_OK, true},
                      OutcomeCase{"end_of_stream", Sent::kEndOfStream, false, DP_EOS, false},
                      OutcomeCase{"pending_interrupt", Sent::kBlock, true, DP_ERR_INTERRUPTED, false}),
    [](const ::testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.label); });

class ShmSliceTimeout : public ShmTest, public ::testing::WithParamInterface<bool> {};

// Empty slices add up to the handle's timeout: with 300 ms and slices of
// 50 ms, five slices end empty and the sixth reports the timeout; the sum
// then starts again. Readers without a writer wait in shorter steps, which
// must add up the same.
TEST_P(ShmSliceTimeout, TimeoutIsChargedAcrossSlices) {
    const std::string name = unique_name("slice_timeout");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr);
    if (GetParam()) h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    dp_sub_set_timeout(h.sub, 300);
    int empty = 0;
    dp_status status = DP_OK;
    while (empty < 100) {
        Slice s;
        slice(h.sub, 50, &s);
        status = s.status;
        if (!ended_empty(s)) break;
        ++empty;
    }
    EXPECT_EQ(status, DP_ERR_TIMEOUT);
    EXPECT_EQ(empty, 5);
    Slice after;
    slice(h.sub, 50, &after);
    EXPECT_TRUE(ended_empty(after)) << "the timeout did not start the sum again";
}

INSTANTIATE_TEST_SUITE_P(Writers, ShmSliceTimeout, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "idle_writer" : "no_writer");
                         });

class ShmSlice : public ShmTest {};

// Setting the timeout, a block and an ordinary receive each start the sum
// again at 0.
TEST_F(ShmSlice, SettingTheTimeoutOrABlockRestartsTheCharge) {
    const std::string name = unique_name("slice_reset");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(h.sub, nullptr);
    ASSERT_NE(h.pub, nullptr);
    dp_sub_set_timeout(h.sub, 100);
    Slice first, second, third, fourth, fifth;
    slice(h.sub, 50, &first);
    ASSERT_TRUE(ended_empty(first));
    dp_sub_set_timeout(h.sub, 100);
    slice(h.sub, 50, &second);
    EXPECT_TRUE(ended_empty(second)) << "the slice before setting the timeout still counted";
    ASSERT_EQ(shm_test::send_pattern(h.pub, 0, 16), DP_OK);
    slice(h.sub, 50, &third);
    ASSERT_EQ(third.status, DP_OK);
    ASSERT_NE(third.msg, nullptr);
    slice(h.sub, 50, &fourth);
    EXPECT_TRUE(ended_empty(fourth)) << "the slices before the block still counted";
    slice(h.sub, 50, &fifth);
    EXPECT_EQ(fifth.status, DP_ERR_TIMEOUT);
}

// A block published while a long slice waits ends that slice with it.
TEST_F(ShmSlice, BlockSentDuringTheSliceIsDelivered) {
    const std::string name = unique_name("slice_wake");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(h.sub, nullptr);
    ASSERT_NE(h.pub, nullptr);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shm_test::send_pattern(h.pub, 0, 32);
    });
    Slice s;
    slice(h.sub, 5000, &s);
    sender.join();
    ASSERT_EQ(s.status, DP_OK);
    ASSERT_NE(s.msg, nullptr);
    EXPECT_EQ(shm_test::first_wrong_byte(0, dp_msg_data(s.msg), 32), -1);
}

class ShmSliceInterrupt : public ShmTest, public ::testing::WithParamInterface<bool> {};

// The flag raised while a long slice waits ends it, whether a writer is
// there or not.
TEST_P(ShmSliceInterrupt, InterruptEndsAWaitingSlice) {
    const std::string name = unique_name("slice_interrupt");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr);
    if (GetParam()) h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dp_stream_interrupt();
    });
    Slice s;
    slice(h.sub, 10000, &s);
    interrupter.join();
    EXPECT_EQ(s.status, DP_ERR_INTERRUPTED);
    EXPECT_TRUE(s.out_untouched);
}

INSTANTIATE_TEST_SUITE_P(Writers, ShmSliceInterrupt, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "idle_writer" : "no_writer");
                         });

TEST_F(ShmSlice, PublisherRefusesTheSliceReceive) {
    Handles h;
    h.pub = dp_pub_create(endpoint(unique_name("slice_pub")).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(h.pub, nullptr);
    Slice s;
    slice(h.pub, 10, &s);
    EXPECT_EQ(s.status, DP_ERR_INVALID);
    EXPECT_TRUE(s.out_untouched);
}

// A block published with the interrupt, while the receive waits, is
// delivered rather than lost behind DP_ERR_INTERRUPTED, by both receives.
class ShmInterruptWithBlock : public ShmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShmInterruptWithBlock, BlockThatCameWithTheInterruptIsDelivered) {
    const bool slice_receive = GetParam();
    const std::string name = unique_name("interrupt_block");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(h.sub, nullptr);
    ASSERT_NE(h.pub, nullptr);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The block, then at once the flag: the woken receiver is scheduled
        // after both and must deliver the block. (Raising the flag first
        // let a receive that looks between the two, in a spin or a wait
        // slice, return DP_ERR_INTERRUPTED rightly, and the test fail.)
        shm_test::send_pattern(h.pub, 0, 32);
        dp_stream_interrupt();
    });
    dp_msg *msg = nullptr;
    dp_frame_header hdr;
    dp_status got;
    if (slice_receive) {
        got = dp_recv_frame_slice(h.sub, &msg, &hdr, 10000);
    } else {
        dp_sub_set_timeout(h.sub, 10000);
        got = dp_sub_recv(h.sub, &msg, &hdr);
    }
    sender.join();
    EXPECT_EQ(got, DP_OK);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(shm_test::first_wrong_byte(0, dp_msg_data(msg), 32), -1);
    dp_msg_free(msg);
    // The flag stays raised for the next call.
    msg = nullptr;
    EXPECT_EQ(dp_sub_recv(h.sub, &msg, nullptr), DP_ERR_INTERRUPTED);
}

INSTANTIATE_TEST_SUITE_P(Receives, ShmInterruptWithBlock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "slice" : "frame");
                         });

}  // namespace

// Batched pulls against today's single fetch, case by case: redelivery of
// items a dead worker took, termination of garbage, acknowledgement of the
// end of stream, items still held when the handle goes or held too long, and
// the interrupt and timeout rules. Each case runs with batch 1 (today's
// behaviour) and batch 8, and both must behave alike where a caller can see.
#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "faults_test_util.h"

namespace {

using faults_test::block_defect;
using faults_test::block_for_seq;
using faults_test::Clock;
using faults_test::elapsed_ms_since;
using faults_test::Handle;
using faults_test::Msg;
using faults_test::report;
using faults_test::sleep_ms;
using faults_test::unique_name;

// Sample count of every item here. receive_one passes the same count to block_defect, so pushing
// and checking must both use this constant.
constexpr size_t kItemElements = 64;
// Must match the ack wait the pull consumer really uses, because the waits and limits below derive
// from it. If the real wait were longer, the checks that nothing comes back could end before a
// redelivery was even due.
constexpr int64_t kAckWaitMs = 5000;  // the pull consumer's setting

enum class Scenario {
    kRedelivery,       // a handle takes items without ack and is destroyed
    kGarbage,          // a message that is no frame among the items
    kEndOfStream,      // the end-of-stream frame is acknowledged by the receive
    kHeldAtDestroy,    // items fetched but not handed out when the handle goes
    kHeldTooLong,      // items fetched and left longer than the ack wait
    kInterrupt,        // a pending interrupt ends a receive, nothing lost
    kTimeout,          // an empty queue waits out the receive timeout
};

struct BatchCase {
    const char *label;
    Scenario scenario;
    uint32_t batch;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// BatchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BatchCase &c, std::ostream *out) { *out << c.label; }

// Numbers come from the push handle's own counter, so a second call on the same handle goes on
// where the first stopped. On a new handle, 12 items carry seq 0 to 11, which the scenarios rely
// on when they compare numbers.
void push_items(dp_ctx *push, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const std::vector<float> samples = block_for_seq(push->seq, kItemElements);
        ASSERT_EQ(dp_push_send_cf32(push, samples.data(), kItemElements, 1e6, 1e8), DP_OK)
            << dp_ctx_last_error(push);
    }
}

// seq and defect carry a result only when status is DP_OK; otherwise they stay 0 and empty. Check
// status first, since 0 is also the number of the first item.
struct Received {
    dp_status status;
    uint64_t seq;
    std::string defect;
};

// One receive; the item is acknowledged when `ack` is set.
Received receive_one(dp_ctx *pull, int32_t timeout_ms, bool ack) {
    // Set on every call, so a timeout chosen for one receive does not carry over to the next one
    // on the same handle.
    dp_pull_set_timeout(pull, timeout_ms);
    dp_msg *raw = nullptr;
    dp_frame_header hdr;
    Received got{dp_pull_recv(pull, &raw, &hdr), 0, ""};
    if (got.status == DP_OK) {
        // The wrapper owns the message from here and releases it at the end of this block, so the
        // check and the ack must both happen inside it.
        Msg msg(raw);
        got.seq = hdr.seq;
        got.defect = block_defect(msg.get(), hdr, kItemElements);
        if (ack) {
            EXPECT_EQ(dp_msg_ack(msg.get()), DP_OK);
        }
    }
    return got;
}

// Everything that arrives until `quiet_ms` pass without an item, acknowledged,
// with the milliseconds since `since` at which each came.
std::map<uint64_t, int64_t> collect(dp_ctx *pull, int64_t quiet_ms, Clock::time_point since,
                                    std::vector<std::string> *problems) {
    std::map<uint64_t, int64_t> arrivals;
    for (;;) {
        // The timeout applies to each receive, so every arrival restarts the quiet period and the
        // whole collection can last much longer than quiet_ms. A gap between two arrivals longer
        // than quiet_ms ends it early.
        const Received got = receive_one(pull, static_cast<int32_t>(quiet_ms), true);
        if (got.status == DP_ERR_TIMEOUT) break;
        if (got.status != DP_OK) {
            problems->push_back("receive gave " + std::to_string(got.status));
            break;
        }
        if (!got.defect.empty()) problems->push_back(got.defect);
        // A repeat is only noted here. The emplace below then leaves the first arrival time in
        // place, so the size of the map counts distinct items.
        if (arrivals.count(got.seq) != 0) problems->push_back("seq " + std::to_string(got.seq) + " twice");
        arrivals.emplace(got.seq, elapsed_ms_since(since));
    }
    return arrivals;
}

class PullBatch : public ::testing::TestWithParam<BatchCase> {
protected:
    // The interrupt calls take no handle, so their state outlives a single test and is reset
    // before each one. The push handle is created before any pull handle, as the scenarios expect
    // the stream to exist by then.
    void SetUp() override {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
        ASSERT_TRUE(server_.start());
        const BatchCase &c = GetParam();
        endpoint_ = server_.endpoint(unique_name("pull_batch"));
        push_.reset(dp_push_create(endpoint_.c_str(), DP_SAMPLE_CF32));
        ASSERT_NE(push_, nullptr);
        batch_ = c.batch;
    }
    // googletest runs this even when SetUp stopped at a failed ASSERT, hence the null check. The
    // resume keeps an interrupt from reaching the next test.
    void TearDown() override {
        dp_stream_resume();
        if (push_ != nullptr) dp_ctx_delete_stream(push_.get());
    }
    Handle make_pull(uint32_t batch) {
        Handle pull(dp_pull_create(endpoint_.c_str()));
        if (pull != nullptr) {
            // EXPECT rather than ASSERT, because ASSERT returns without a value and does not
            // compile in a function that returns a handle. Callers check for null themselves.
            EXPECT_EQ(dp_pull_set_batch(pull.get(), batch), DP_OK);
        }
        return pull;
    }

    // Members are destroyed in reverse order, so the push handle goes before the server it is
    // connected to. Keep the server declared first.
    dp_test::NatsServer server_;
    std::string endpoint_;
    Handle push_;
    uint32_t batch_ = 1;
};

// One body serves both batch sizes with the same expectations, so a difference a caller could see
// fails one case of the pair. Findings from collect go into problems and are raised after the
// switch.
TEST_P(PullBatch, BehavesAsTheSingleFetch) {
    const BatchCase &c = GetParam();
    std::vector<std::string> problems;
    std::string figures;
    switch (c.scenario) {
        case Scenario::kRedelivery: {
            push_items(push_.get(), 12);
            Clock::time_point taken_at;
            {
                // With batch 8 this handle may hold up to five fetched items beyond the three it
                // hands out; with batch 1 the others are still in the queue. The inner scope
                // destroys it before the next handle is made.
                Handle doomed = make_pull(batch_);
                ASSERT_NE(doomed, nullptr);
                for (uint64_t seq = 0; seq < 3; ++seq) {
                    const Received got = receive_one(doomed.get(), 3000, false);
                    ASSERT_EQ(got.status, DP_OK);
                    EXPECT_EQ(got.seq, seq);
                }
                taken_at = Clock::now();
            }
            Handle next = make_pull(1);
            ASSERT_NE(next, nullptr);
            // The quiet period must outlast the ack wait. Items 3 to 11 arrive first, then nothing
            // comes until the three taken ones are due, and 6500 ms bridges that gap of about 5000
            // ms.
            const auto arrivals = collect(next.get(), kAckWaitMs + 1500, taken_at, &problems);
            ASSERT_EQ(arrivals.size(), 12u) << "every item must come to the next handle";
            int64_t last_untaken_ms = 0;
            for (const auto &[seq, at_ms] : arrivals) {
                if (seq < 3) {
                    // The ack wait starts at delivery, slightly before taken_at, so a correct
                    // redelivery can measure a little under 5000 ms. The 250 ms of slack puts the
                    // limit at 4750 ms.
                    EXPECT_GE(at_ms, kAckWaitMs - 250) << "taken item " << seq << " came back early";
                } else {
                    last_untaken_ms = std::max(last_untaken_ms, at_ms);
                }
            }
            // Fetched but never handed out: back at once, not after the ack wait.
            EXPECT_LT(last_untaken_ms, kAckWaitMs - 1000);
            figures = "untaken items back within " + std::to_string(last_untaken_ms) + " ms";
            break;
        }
        case Scenario::kGarbage:
        case Scenario::kEndOfStream: {
            push_items(push_.get(), 2);
            if (c.scenario == Scenario::kGarbage) {
                transport_test::RawClient raw(server_.url());
                ASSERT_TRUE(raw.connected());
                const std::string name = endpoint_.substr(endpoint_.rfind('/') + 1);
                // Published past the push handle, straight to the work subject built from the last
                // part of the endpoint, so the stream stores bytes that no send call framed.
                ASSERT_TRUE(raw.js_publish("work." + name + ".CF32", std::vector<uint8_t>(100, 0xab)));
            } else {
                ASSERT_EQ(dp_pub_send_eos(push_.get()), DP_OK);
            }
            push_items(push_.get(), 2);
            {
                Handle pull = make_pull(batch_);
                ASSERT_NE(pull, nullptr);
                const dp_status middle = c.scenario == Scenario::kGarbage ? DP_ERR_INVALID : DP_EOS;
                // The odd message sits third, so the two receives after it show that it neither
                // blocks nor drops the items behind it, even when all five came in one batch.
                const std::vector<dp_status> expected = {DP_OK, DP_OK, middle, DP_OK, DP_OK};
                for (size_t i = 0; i < expected.size(); ++i) {
                    const Received got = receive_one(pull.get(), 3000, true);
                    EXPECT_EQ(got.status, expected[i]) << "receive " << i;
                }
            }
            // Terminated garbage and an acknowledged end of stream never come back.
            Handle later = make_pull(batch_);
            ASSERT_NE(later, nullptr);
            // Waits 6000 ms, longer than the ack wait, so a message left unacknowledged by the
            // first handle would have time to show up here.
            const Received again = receive_one(later.get(), static_cast<int32_t>(kAckWaitMs + 1000), true);
            EXPECT_EQ(again.status, DP_ERR_TIMEOUT) << "something came back after the ack wait";
            break;
        }
        case Scenario::kHeldAtDestroy: {
            push_items(push_.get(), 8);
            Clock::time_point destroyed_at;
            {
                Handle first = make_pull(batch_);
                ASSERT_NE(first, nullptr);
                const Received got = receive_one(first.get(), 3000, true);
                ASSERT_EQ(got.status, DP_OK);
                EXPECT_EQ(got.seq, 0u);
                // Taken before the closing brace destroys the handle, so the measured times
                // include the destroy itself.
                destroyed_at = Clock::now();
            }
            Handle next = make_pull(1);
            ASSERT_NE(next, nullptr);
            // 1500 ms of quiet is far below the ack wait. Items that came back only after 5000 ms
            // would miss the collection, and the count would fall short of 7.
            const auto arrivals = collect(next.get(), 1500, destroyed_at, &problems);
            EXPECT_EQ(arrivals.size(), 7u) << "held items must go to the next handle";
            int64_t last_ms = 0;
            for (const auto &entry : arrivals) last_ms = std::max(last_ms, entry.second);
            EXPECT_LT(last_ms, kAckWaitMs - 1000) << "held items waited for the ack wait";
            figures = "the 7 other items reached the next handle within " + std::to_string(last_ms) +
                      " ms of the destroy";
            break;
        }
        case Scenario::kHeldTooLong: {
            push_items(push_.get(), 8);
            Handle slow = make_pull(batch_);
            ASSERT_NE(slow, nullptr);
            const Received first = receive_one(slow.get(), 3000, true);
            ASSERT_EQ(first.status, DP_OK);
            // Another worker keeps pulling while the slow one sits on what it fetched.
            std::vector<std::string> other_problems;
            // Written by the worker thread and read only after the join. The worker also has its
            // own problem list, because the main thread fills the other one at the same time.
            std::map<uint64_t, int64_t> other;
            const auto started = Clock::now();
            // Use no ASSERT between here and the join: an early return would destroy a joinable
            // thread and end the process.
            std::thread worker([&] {
                Handle fast(dp_pull_create(endpoint_.c_str()));
                if (fast == nullptr) return;
                // 7000 ms of quiet keeps this worker listening past the moment the slow handle's
                // items expire, so it is there to receive them.
                other = collect(fast.get(), kAckWaitMs + 2000, started, &other_problems);
            });
            // After 5500 ms whatever the slow handle fetched is past its ack wait and may already
            // have gone to the other worker. Handing it out again from the local batch would make
            // a duplicate.
            sleep_ms(kAckWaitMs + 500);
            const auto late = collect(slow.get(), 1000, started, &problems);
            worker.join();
            problems.insert(problems.end(), other_problems.begin(), other_problems.end());
            // Starts with the item acknowledged before the pause, then adds both collections.
            // Eight keys mean nothing is missing, and a count of 2 means both handles got the same
            // item.
            std::map<uint64_t, int> seen{{first.seq, 1}};
            for (const auto &entry : other) ++seen[entry.first];
            for (const auto &entry : late) ++seen[entry.first];
            EXPECT_EQ(seen.size(), 8u) << "an item went missing";
            for (const auto &[seq, times] : seen) {
                EXPECT_EQ(times, 1) << "item " << seq << " handed out " << times << " times";
            }
            figures = std::to_string(other.size()) + " items went to the other worker, " +
                      std::to_string(late.size()) + " to the slow one after its pause";
            break;
        }
        case Scenario::kInterrupt: {
            push_items(push_.get(), 4);
            Handle pull = make_pull(batch_);
            ASSERT_NE(pull, nullptr);
            Received got = receive_one(pull.get(), 3000, true);
            ASSERT_EQ(got.status, DP_OK);
            // Raised before the receive starts, so it is already pending. The receive must report
            // it although three items are still undelivered, and well before its 3000 ms timeout.
            dp_stream_interrupt();
            const auto started = Clock::now();
            got = receive_one(pull.get(), 3000, true);
            EXPECT_EQ(got.status, DP_ERR_INTERRUPTED);
            EXPECT_LT(elapsed_ms_since(started), 1000);
            dp_stream_resume();
            // Nothing was lost to the interrupt: the rest come in order.
            for (uint64_t seq = 1; seq < 4; ++seq) {
                got = receive_one(pull.get(), 3000, true);
                ASSERT_EQ(got.status, DP_OK);
                EXPECT_EQ(got.seq, seq);
            }
            break;
        }
        case Scenario::kTimeout: {
            Handle pull = make_pull(batch_);
            ASSERT_NE(pull, nullptr);
            const auto started = Clock::now();
            const Received got = receive_one(pull.get(), 350, true);
            const int64_t waited_ms = elapsed_ms_since(started);
            EXPECT_EQ(got.status, DP_ERR_TIMEOUT);
            // Allows 10 ms for clock rounding. There is no upper limit; the measured wait goes
            // into the report instead.
            EXPECT_GE(waited_ms, 340) << "the timeout expired early";
            // An item pushed now is there for the next receive.
            push_items(push_.get(), 1);
            const Received next = receive_one(pull.get(), 3000, true);
            EXPECT_EQ(next.status, DP_OK);
            figures = "empty receive waited " + std::to_string(waited_ms) + " ms of 350";
            break;
        }
    }
    for (const std::string &problem : problems) ADD_FAILURE() << problem;
    // Scenarios that measure nothing leave figures empty and write no report line.
    if (!figures.empty()) report("pull_batch", std::string(c.label) + ": " + figures);
}

// Each scenario appears once with batch 1 and once with batch 8. The label becomes the test name,
// so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullBatch,
    ::testing::Values(BatchCase{"redelivery_single_fetch", Scenario::kRedelivery, 1},
                      BatchCase{"redelivery_batch_8", Scenario::kRedelivery, 8},
                      BatchCase{"garbage_single_fetch", Scenario::kGarbage, 1},
                      BatchCase{"garbage_batch_8", Scenario::kGarbage, 8},
                      BatchCase{"end_of_stream_single_fetch", Scenario::kEndOfStream, 1},
                      BatchCase{"end_of_stream_batch_8", Scenario::kEndOfStream, 8},
                      BatchCase{"held_at_destroy_single_fetch", Scenario::kHeldAtDestroy, 1},
                      BatchCase{"held_at_destroy_batch_8", Scenario::kHeldAtDestroy, 8},
                      BatchCase{"held_too_long_single_fetch", Scenario::kHeldTooLong, 1},
                      BatchCase{"held_too_long_batch_8", Scenario::kHeldTooLong, 8},
                      BatchCase{"interrupt_single_fetch", Scenario::kInterrupt, 1},
                      BatchCase{"interrupt_batch_8", Scenario::kInterrupt, 8},
                      BatchCase{"timeout_single_fetch", Scenario::kTimeout, 1},
                      BatchCase{"timeout_batch_8", Scenario::kTimeout, 8}),
    [](const ::testing::TestParamInfo<BatchCase> &info) { return std::string(info.param.label); });

}  // namespace

// The JetStream work queue under faults: a pull consumer that dies holding
// unacknowledged items, and a server restart with items still in the stream.
// Unacknowledged items come back after the consumer's 5 s ack wait to whoever
// pulls on the same durable next; acknowledged items never come back.
#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "faults_test_util.h"

namespace {

using faults_test::block_defect;
using faults_test::block_for_seq;
using faults_test::Clock;
using faults_test::connection_up;
using faults_test::elapsed_ms_since;
using faults_test::eventually;
using faults_test::Handle;
using faults_test::Msg;
using faults_test::report;
using faults_test::unique_name;

constexpr size_t kItemElements = 64;
constexpr int64_t kAckWaitMs = 5000;  // the pull consumer's setting

struct Arrival {
    int64_t at_ms;  // since the collection started
    std::string defect;
};

// Push items with sequence numbers [from, to): the push handle numbers its
// frames itself, so `from` must be its next sequence number.
void push_items(dp_ctx *push, uint64_t from, uint64_t to) {
    ASSERT_EQ(push->seq, from);
    for (uint64_t seq = from; seq < to; ++seq) {
        const std::vector<float> samples = block_for_seq(seq, kItemElements);
        ASSERT_EQ(dp_push_send_cf32(push, samples.data(), kItemElements, 1e6, 1e8), DP_OK)
            << dp_ctx_last_error(push);
    }
}

// Receive up to `count` items, acknowledging each when `ack` is set; returns
// their sequence numbers in arrival order.
std::vector<uint64_t> take_items(dp_ctx *pull, size_t count, bool ack) {
    std::vector<uint64_t> seqs;
    dp_pull_set_timeout(pull, 3000);
    while (seqs.size() < count) {
        dp_msg *raw = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_pull_recv(pull, &raw, &hdr);
        if (status != DP_OK) {
            ADD_FAILURE() << "pull receive gave " << status << " after " << seqs.size() << " items";
            break;
        }
        Msg msg(raw);
        EXPECT_EQ(block_defect(msg.get(), hdr, kItemElements), "");
        if (ack) {
            EXPECT_EQ(dp_msg_ack(msg.get()), DP_OK);
        }
        seqs.push_back(hdr.seq);
    }
    return seqs;
}

// Collect and acknowledge items until every one of `expected` has arrived or
// budget_ms passed; a repeat of an item already acknowledged is a defect.
std::map<uint64_t, Arrival> collect_and_ack(dp_ctx *pull, const std::vector<uint64_t> &expected,
                                            int64_t budget_ms) {
    std::map<uint64_t, Arrival> arrivals;
    auto all_there = [&] {
        for (uint64_t seq : expected)
            if (arrivals.count(seq) == 0) return false;
        return true;
    };
    const auto started = Clock::now();
    dp_pull_set_timeout(pull, 250);
    while (!all_there() && elapsed_ms_since(started) < budget_ms) {
        dp_msg *raw = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_pull_recv(pull, &raw, &hdr);
        if (status == DP_ERR_TIMEOUT) continue;
        if (status != DP_OK) {
            ADD_FAILURE() << "pull receive gave " << status;
            faults_test::sleep_ms(50);
            continue;
        }
        Msg msg(raw);
        Arrival arrival{elapsed_ms_since(started), block_defect(msg.get(), hdr, kItemElements)};
        if (arrivals.count(hdr.seq) != 0) arrival.defect = "delivered again after its ack";
        EXPECT_EQ(dp_msg_ack(msg.get()), DP_OK);
        arrivals.emplace(hdr.seq, arrival);
    }
    return arrivals;
}

std::vector<uint64_t> keys_of(const std::map<uint64_t, Arrival> &arrivals) {
    std::vector<uint64_t> keys;
    for (const auto &entry : arrivals) keys.push_back(entry.first);
    return keys;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> seqs;
    for (uint64_t seq = from; seq < to; ++seq) seqs.push_back(seq);
    return seqs;
}

// Nothing left for the durable: a receive waits out its whole timeout.
void expect_queue_empty(dp_ctx *pull, int32_t wait_ms) {
    dp_pull_set_timeout(pull, wait_ms);
    dp_msg *raw = nullptr;
    dp_frame_header hdr;
    const dp_status status = dp_pull_recv(pull, &raw, &hdr);
    Msg msg(status == DP_OK ? raw : nullptr);
    EXPECT_EQ(status, DP_ERR_TIMEOUT) << "an item came back: seq " << (status == DP_OK ? hdr.seq : 0);
}

class WorkQueueFaults : public ::testing::Test {
protected:
    void SetUp() override {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
        ASSERT_TRUE(server_.start());
    }
    dp_test::NatsServer server_;
};

TEST_F(WorkQueueFaults, ConsumerThatDiesWithoutAckHasItsItemsRedeliveredToTheNextHandle) {
    const std::string endpoint = server_.endpoint(unique_name("wq_redeliver"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    push_items(push.get(), 0, 20);

    Clock::time_point held_since;
    {
        Handle doomed(dp_pull_create(endpoint.c_str()));
        ASSERT_NE(doomed, nullptr);
        EXPECT_EQ(take_items(doomed.get(), 5, true), range(0, 5));
        EXPECT_EQ(take_items(doomed.get(), 5, false), range(5, 10));
        held_since = Clock::now();
        // Destroyed holding five unacknowledged items, as a crashed worker would.
    }

    Handle next(dp_pull_create(endpoint.c_str()));
    ASSERT_NE(next, nullptr);
    const int64_t next_started_ms = elapsed_ms_since(held_since);
    const std::map<uint64_t, Arrival> arrivals =
        collect_and_ack(next.get(), range(5, 20), 3 * kAckWaitMs);
    EXPECT_EQ(keys_of(arrivals), range(5, 20));

    int64_t first_redelivery_ms = -1;
    int64_t last_fresh_ms = -1;
    for (const auto &[seq, arrival] : arrivals) {
        EXPECT_EQ(arrival.defect, "") << "seq " << seq;
        const int64_t since_held_ms = next_started_ms + arrival.at_ms;
        if (seq < 10) {
            // Held by the dead consumer: back only once the ack wait ran out
            // (a little slack for clock granularity).
            EXPECT_GE(since_held_ms, kAckWaitMs - 250) << "seq " << seq << " came back early";
            if (first_redelivery_ms < 0 || since_held_ms < first_redelivery_ms)
                first_redelivery_ms = since_held_ms;
        } else {
            last_fresh_ms = std::max(last_fresh_ms, arrival.at_ms);
        }
    }
    // The items nobody had taken did not wait for the ack wait.
    EXPECT_LT(last_fresh_ms, kAckWaitMs - 1000);

    // Everything is acknowledged now; nothing comes back after another ack wait.
    expect_queue_empty(next.get(), static_cast<int32_t>(kAckWaitMs + 1000));
    report("redelivery",
           "work queue: 20 pushed, 5 acked and 5 held by a consumer destroyed without ack; "
           "next handle got the 10 untouched items within " + std::to_string(last_fresh_ms) +
               " ms and the 5 held ones " + std::to_string(first_redelivery_ms) +
               " ms after they were taken; acked items never returned");
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
}

enum class Outage { kStop, kKill };

struct RestartCase {
    const char *label;
    Outage outage;
    bool pull_made_before_restart;
};

// Test listings name the case, not its bytes.
void PrintTo(const RestartCase &c, std::ostream *out) { *out << c.label; }

class WorkQueueRestart : public WorkQueueFaults, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(WorkQueueRestart, StreamAndUnackedItemsSurviveTheRestart) {
    const RestartCase &c = GetParam();
    const std::string endpoint = server_.endpoint(unique_name("wq_restart"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    push_items(push.get(), 0, 12);
    {
        Handle doomed(dp_pull_create(endpoint.c_str()));
        ASSERT_NE(doomed, nullptr);
        EXPECT_EQ(take_items(doomed.get(), 4, true), range(0, 4));
        EXPECT_EQ(take_items(doomed.get(), 3, false), range(4, 7));
    }
    Handle pull;
    if (c.pull_made_before_restart) {
        pull.reset(dp_pull_create(endpoint.c_str()));
        ASSERT_NE(pull, nullptr);
    }

    const auto outage_started = Clock::now();
    if (c.outage == Outage::kStop) {
        server_.stop();
    } else {
        server_.kill_hard();
    }
    ASSERT_TRUE(server_.start()) << server_.log_text();
    const int64_t restart_ms = elapsed_ms_since(outage_started);

    // The push handle from before the restart goes on once it is reconnected.
    ASSERT_TRUE(eventually(10000, [&] { return connection_up(push.get()); }));
    if (!c.pull_made_before_restart) {
        pull.reset(dp_pull_create(endpoint.c_str()));
        ASSERT_NE(pull, nullptr);
    } else {
        ASSERT_TRUE(eventually(10000, [&] { return connection_up(pull.get()); }));
    }
    push_items(push.get(), 12, 15);

    std::map<uint64_t, Arrival> arrivals = collect_and_ack(pull.get(), range(4, 15), 3 * kAckWaitMs);
    // A graceful stop writes the consumer's acknowledgements out; a crash can
    // lose the latest of them, so acknowledged items may come once more
    // (at least once), but no unacknowledged item may be missing.
    if (c.outage == Outage::kKill) {
        const std::map<uint64_t, Arrival> late = collect_and_ack(pull.get(), {UINT64_MAX}, 1500);
        for (const auto &[seq, arrival] : late) {
            // Acknowledged after the restart: gone for good.
            EXPECT_EQ(arrivals.count(seq), 0u) << "seq " << seq << " came back after its ack";
            arrivals.emplace(seq, arrival);
        }
    }
    size_t acked_returned = 0;
    for (const auto &[seq, arrival] : arrivals) {
        EXPECT_EQ(arrival.defect, "") << "seq " << seq;
        if (seq < 4) ++acked_returned;
    }
    std::vector<uint64_t> got = keys_of(arrivals);
    got.erase(std::remove_if(got.begin(), got.end(), [](uint64_t seq) { return seq < 4; }), got.end());
    EXPECT_EQ(got, range(4, 15)) << "every item not acknowledged before the restart must come";
    if (c.outage == Outage::kStop) {
        EXPECT_EQ(acked_returned, 0u) << "acknowledged items came back after a graceful restart";
    }
    expect_queue_empty(pull.get(), 1000);

    report("restart",
           std::string("work queue over a restart (") + c.label + "): server back in " +
               std::to_string(restart_ms) + " ms; of 15 items (4 acked before, 3 held unacked, " +
               "5 untaken, 3 pushed after) the pull handle got all 11 unacked ones intact; " +
               std::to_string(acked_returned) + " acked items delivered again");
    // The stream itself is still there to delete.
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK) << dp_ctx_last_error(push.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkQueueRestart,
    ::testing::Values(RestartCase{"graceful_stop_new_pull_handle", Outage::kStop, false},
                      RestartCase{"hard_kill_new_pull_handle", Outage::kKill, false},
                      RestartCase{"graceful_stop_pull_handle_from_before", Outage::kStop, true}),
    [](const ::testing::TestParamInfo<RestartCase> &info) { return std::string(info.param.label); });

}  // namespace

// A job longer than the 5 s acknowledgement wait: with dp_msg_in_progress
// every 2 s the item is worked on for 12 s and never handed to the other
// consumer of the durable; without it the other consumer gets it again.
struct LongJobCase {
    const char *label;
    int64_t job_ms;
    bool in_progress;  // every 2 s while the job runs
    bool redelivered;
};

class LongJob : public ::testing::TestWithParam<LongJobCase> {};

TEST_P(LongJob, InProgressKeepsTheItemWithItsConsumer) {
    const LongJobCase &c = GetParam();
    dp_stream_resume();
    dp_test::NatsServer server;
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name("longjob"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    Handle worker(dp_pull_create(endpoint.c_str()));
    Handle other(dp_pull_create(endpoint.c_str()));
    ASSERT_NE(push, nullptr) << dp_last_create_error();
    ASSERT_NE(worker, nullptr) << dp_last_create_error();
    ASSERT_NE(other, nullptr) << dp_last_create_error();
    const std::vector<float> samples = block_for_seq(0, 16);
    ASSERT_EQ(dp_push_send_cf32(push.get(), samples.data(), 16, 1, 2), DP_OK);

    dp_pull_set_timeout(worker.get(), 5000);
    dp_msg *raw = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_pull_recv(worker.get(), &raw, &hdr), DP_OK);
    Msg item(raw);
    const auto started = Clock::now();
    auto last_mark = started;
    int marks = 0;
    int redeliveries = 0;
    dp_pull_set_timeout(other.get(), 250);
    while (elapsed_ms_since(started) < c.job_ms) {
        if (c.in_progress &&
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_mark).count() >=
                2000) {
            ASSERT_EQ(dp_msg_in_progress(item.get()), DP_OK);
            last_mark = Clock::now();
            ++marks;
        }
        dp_msg *again = nullptr;
        if (dp_pull_recv(other.get(), &again, nullptr) == DP_OK) {
            ++redeliveries;
            dp_msg_ack(again);
            dp_msg_free(again);
        }
    }
    EXPECT_EQ(dp_msg_ack(item.get()), DP_OK);
    EXPECT_EQ(redeliveries > 0, c.redelivered) << redeliveries << " redeliveries, " << marks
                                               << " in-progress marks";
    if (c.in_progress) {
        EXPECT_GE(marks, 5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongJob,
    ::testing::Values(LongJobCase{"twelve_seconds_in_progress", 12000, true, false},
                      LongJobCase{"seven_seconds_without", 7000, false, true}),
    [](const ::testing::TestParamInfo<LongJobCase> &info) { return std::string(info.param.label); });

// Only a work item can be marked: a subscriber's frame has no reply subject.
TEST(InProgress, RefusesWhatIsNoWorkItem) {
    EXPECT_EQ(dp_msg_in_progress(nullptr), DP_ERR_INVALID);
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name("inprog_sub"));
    Handle sub(transport_test::subscribed(dp_sub_create(endpoint.c_str())));
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    const std::vector<float> samples = block_for_seq(0, 16);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 16, 1, 2), DP_OK);
    dp_sub_set_timeout(sub.get(), 5000);
    dp_msg *raw = nullptr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &raw, nullptr), DP_OK);
    Msg msg(raw);
    EXPECT_EQ(dp_msg_in_progress(msg.get()), DP_ERR_SEND);
}

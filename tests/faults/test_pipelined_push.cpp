// The pipelined push under faults: a deleted stream (the server answers
// that nobody is there), an unreachable stream (somebody takes the items but
// never acknowledges them), and a server stopped with items outstanding.
//
// Whatever happens: nothing a send turned down is stored, nothing is stored
// twice or out of order, stored + failed covers every accepted item, every
// item a successful flush confirmed is stored, and every failure shows in a
// send, a flush or dp_push_failed.
#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "faults_test_util.h"

namespace {

using faults_test::block_defect;
using faults_test::block_for_seq;
using faults_test::connection_up;
using faults_test::eventually;
using faults_test::Handle;
using faults_test::Msg;
using faults_test::report;
using faults_test::unique_name;

constexpr size_t kItemElements = 512;  // 4 KiB per item

// What the sending side saw, item by item.
struct Ledger {
    std::vector<uint64_t> accepted;        // sends that returned DP_OK, in order
    std::vector<uint64_t> refused;         // sends that returned an error
    // Accepted since the last flush that returned DP_OK or DP_ERR_SEND and
    // before one that returned DP_OK: what that flush confirmed.
    std::vector<uint64_t> confirmed;
    size_t settled_up_to = 0;              // accepted[0..settled_up_to) came before that flush
    uint64_t send_failures_reported = 0;   // sends that returned DP_ERR_SEND
    uint64_t flush_failures_reported = 0;  // flushes that returned DP_ERR_SEND
    uint64_t send_timeouts = 0;            // sends that returned DP_ERR_TIMEOUT
};

// One push send of the item numbered by the handle's next sequence number.
dp_status send_one(dp_ctx *push, Ledger *ledger) {
    const uint64_t seq = push->seq;
    const std::vector<float> samples = block_for_seq(seq, kItemElements);
    const dp_status status = dp_push_send_cf32(push, samples.data(), kItemElements, 1e6, 1e8);
    if (status == DP_OK) {
        ledger->accepted.push_back(seq);
    } else {
        ledger->refused.push_back(seq);
        if (status == DP_ERR_SEND) ++ledger->send_failures_reported;
        if (status == DP_ERR_TIMEOUT) ++ledger->send_timeouts;
    }
    return status;
}

dp_status flush(dp_ctx *push, Ledger *ledger, int timeout_ms) {
    const dp_status status = dp_push_flush(push, timeout_ms);
    if (status == DP_OK) {
        ledger->confirmed.insert(ledger->confirmed.end(),
                                 ledger->accepted.begin() + static_cast<long>(ledger->settled_up_to),
                                 ledger->accepted.end());
    }
    if (status == DP_ERR_SEND) ++ledger->flush_failures_reported;
    if (status == DP_OK || status == DP_ERR_SEND) ledger->settled_up_to = ledger->accepted.size();
    return status;
}

// Everything the stream holds now, in the order a pull handle gets it.
std::vector<uint64_t> drain_stream(const std::string &endpoint, std::vector<std::string> *defects) {
    std::vector<uint64_t> stored;
    Handle pull(dp_pull_create(endpoint.c_str()));
    if (pull == nullptr) {
        ADD_FAILURE() << "no pull handle";
        return stored;
    }
    dp_pull_set_batch(pull.get(), 64);
    dp_pull_set_timeout(pull.get(), 1500);
    for (;;) {
        dp_msg *raw = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_pull_recv(pull.get(), &raw, &hdr);
        if (status == DP_ERR_TIMEOUT) break;
        if (status != DP_OK) {
            ADD_FAILURE() << "pull receive gave " << status;
            break;
        }
        Msg msg(raw);
        const std::string defect = block_defect(msg.get(), hdr, kItemElements);
        if (!defect.empty()) defects->push_back(defect);
        stored.push_back(hdr.seq);
        dp_msg_ack(msg.get());
    }
    return stored;
}

void expect_ledger_holds(const Ledger &ledger, const std::vector<uint64_t> &stored, uint64_t failed,
                         const std::string &what) {
    const std::set<uint64_t> accepted(ledger.accepted.begin(), ledger.accepted.end());
    const std::set<uint64_t> stored_set(stored.begin(), stored.end());
    EXPECT_EQ(stored_set.size(), stored.size()) << what << ": an item was stored twice";
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end())) << what << ": stored out of order";
    for (uint64_t seq : stored) {
        EXPECT_EQ(accepted.count(seq), 1u) << what << ": item " << seq << " stored though its send refused it";
    }
    EXPECT_GE(stored.size() + failed, ledger.accepted.size())
        << what << ": accepted items neither stored nor counted as failed";
    for (uint64_t seq : ledger.confirmed) {
        EXPECT_EQ(stored_set.count(seq), 1u) << what << ": item " << seq << " confirmed by a flush but not stored";
    }
    if (failed > 0) {
        EXPECT_GT(ledger.send_failures_reported + ledger.flush_failures_reported, 0u)
            << what << ": " << failed << " failures, none returned by a send or a flush";
    }
}

enum class Fault { kDeletedStream, kUnreachableStream, kServerStopped };

struct FaultCase {
    const char *label;
    Fault fault;
    uint32_t window;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.label; }

class PipelinedPushFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        dp_stream_resume();
        ASSERT_TRUE(server_.start());
    }
    dp_test::NatsServer server_;
};

// The stream of the name again, as a fresh push handle makes it.
void recreate_stream(const std::string &endpoint) {
    Handle maker(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(maker, nullptr);
}

TEST_P(PipelinedPushFaults, NothingLostUnreportedNothingStoredTwice) {
    const FaultCase &c = GetParam();
    const std::string endpoint = server_.endpoint(unique_name("pipelined_fault"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    ASSERT_EQ(dp_push_set_window(push.get(), c.window), DP_OK);
    Ledger ledger;
    std::string story;

    switch (c.fault) {
        case Fault::kDeletedStream: {
            // The server says at once that nobody takes the subject.
            ASSERT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
            for (int i = 0; i < 60; ++i) send_one(push.get(), &ledger);
            const dp_status flushed = flush(push.get(), &ledger, 5000);
            EXPECT_EQ(flushed, DP_ERR_SEND) << "failures since the last flush must show";
            EXPECT_NE(std::string(dp_ctx_last_error(push.get())), "");
            EXPECT_GT(ledger.send_failures_reported, 0u)
                << "a send after a failure landed must return it";
            // Everything is reported now: the next flush has nothing to say.
            EXPECT_EQ(flush(push.get(), &ledger, 1000), DP_OK);
            ledger.confirmed.clear();  // items before the fault went with the stream
            recreate_stream(endpoint);
            break;
        }
        case Fault::kUnreachableStream: {
            // A listener that takes every item and never acknowledges one.
            ASSERT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
            auto silent = std::make_unique<transport_test::RawClient>(server_.url());
            ASSERT_TRUE(silent->connected());
            const std::string name = endpoint.substr(endpoint.rfind('/') + 1);
            ASSERT_NE(silent->subscribe("work." + name + ".>"), nullptr);
            for (uint32_t i = 0; i < c.window; ++i) {
                EXPECT_EQ(send_one(push.get(), &ledger), DP_OK);
            }
            // The window is full: the next send waits 2000 ms, then sends nothing.
            const auto wait_started = faults_test::Clock::now();
            EXPECT_EQ(send_one(push.get(), &ledger), DP_ERR_TIMEOUT);
            const int64_t waited_ms = faults_test::elapsed_ms_since(wait_started);
            EXPECT_GE(waited_ms, 1900);
            EXPECT_EQ(flush(push.get(), &ledger, 500), DP_ERR_TIMEOUT);
            // Unacknowledged after 5000 ms: failed, and the next send says so.
            EXPECT_TRUE(eventually(8000, [&] { return dp_push_failed(push.get()) == c.window; }));
            EXPECT_EQ(send_one(push.get(), &ledger), DP_ERR_SEND);
            EXPECT_NE(std::string(dp_ctx_last_error(push.get())), "");
            EXPECT_EQ(flush(push.get(), &ledger, 1000), DP_ERR_SEND);
            ledger.confirmed.clear();
            silent.reset();
            story = "window full after " + std::to_string(c.window) + " items, send waited " +
                    std::to_string(waited_ms) + " ms; ";
            recreate_stream(endpoint);
            break;
        }
        case Fault::kServerStopped: {
            // Items outstanding when the server stops; sends go on while it
            // is away and after it is back.
            for (int i = 0; i < 200; ++i) send_one(push.get(), &ledger);
            EXPECT_EQ(flush(push.get(), &ledger, 5000), DP_OK);
            for (int i = 0; i < 100; ++i) send_one(push.get(), &ledger);
            server_.stop();
            for (int i = 0; i < 20; ++i) send_one(push.get(), &ledger);
            ASSERT_TRUE(server_.start()) << server_.log_text();
            ASSERT_TRUE(eventually(10000, [&] { return connection_up(push.get()); }));
            break;
        }
    }

    // Sending goes on normally afterwards.
    for (int i = 0; i < 200; ++i) send_one(push.get(), &ledger);
    dp_status last_flush = flush(push.get(), &ledger, 8000);
    if (last_flush == DP_ERR_SEND) last_flush = flush(push.get(), &ledger, 8000);
    EXPECT_EQ(last_flush, DP_OK) << dp_ctx_last_error(push.get());
    const uint64_t failed = dp_push_failed(push.get());

    std::vector<std::string> defects;
    const std::vector<uint64_t> stored = drain_stream(endpoint, &defects);
    EXPECT_TRUE(defects.empty()) << defects.front();
    expect_ledger_holds(ledger, stored, failed, c.label);
    report("pipelined_push_fault",
           std::string(c.label) + ": " + story + std::to_string(ledger.accepted.size()) +
               " accepted, " + std::to_string(ledger.refused.size()) + " refused (" +
               std::to_string(ledger.send_failures_reported) + " reporting a failure, " +
               std::to_string(ledger.send_timeouts) + " window timeouts), " +
               std::to_string(stored.size()) + " stored, " + std::to_string(failed) + " failed, " +
               std::to_string(ledger.flush_failures_reported) + " flushes reported failures");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelinedPushFaults,
    ::testing::Values(FaultCase{"deleted_stream", Fault::kDeletedStream, 16},
                      FaultCase{"unreachable_stream", Fault::kUnreachableStream, 8},
                      FaultCase{"server_stopped_with_items_outstanding", Fault::kServerStopped, 64}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.label); });

// Destroy waits for unacknowledged items, but not for ever: 5000 ms, then
// it gives up on them (the handle goes, the process goes on).
TEST(PipelinedPushDestroy, WaitsForOutstandingItemsAtMostTheAcknowledgementWait) {
    dp_stream_resume();
    dp_test::NatsServer server;
    ASSERT_TRUE(server.start());
    const std::string name = unique_name("pipelined_destroy");
    const std::string endpoint = server.endpoint(name);
    dp_ctx *push = dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(push, nullptr);
    ASSERT_EQ(dp_push_set_window(push, 8), DP_OK);
    ASSERT_EQ(dp_ctx_delete_stream(push), DP_OK);
    transport_test::RawClient silent(server.url());
    ASSERT_NE(silent.subscribe("work." + name + ".>"), nullptr);
    Ledger ledger;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(send_one(push, &ledger), DP_OK);
    const auto started = faults_test::Clock::now();
    dp_push_destroy(push);
    const int64_t took_ms = faults_test::elapsed_ms_since(started);
    EXPECT_GE(took_ms, 4000) << "destroy did not wait for the outstanding items";
    EXPECT_LT(took_ms, 7500) << "destroy waited beyond the acknowledgement wait";
    report("pipelined_push_destroy", "destroy with 8 items never acknowledged took " +
                                         std::to_string(took_ms) + " ms");
}

}  // namespace

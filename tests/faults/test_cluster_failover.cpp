// Failover in a three-node NATS cluster on loopback: the publisher and the
// subscriber connect to the first node only (the endpoint names no other);
// the client learns the other members from the server's INFO. When that node
// dies, both handles carry on through the others without being recreated.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "faults_test_util.h"
#include "loopback_cluster.h"

namespace {

using faults_test::Clock;
using faults_test::connection_up;
using faults_test::elapsed_ms_since;
using faults_test::eventually;
using faults_test::Handle;
using faults_test::PacedStream;
using faults_test::report;
using faults_test::server_caught_up;
using faults_test::sleep_ms;
using faults_test::unique_name;
using dp_test::discovered_servers;

constexpr int kNodes = 3;

std::string connected_url(const dp_ctx *ctx) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(ctx->conn, url, sizeof url);
    return url;
}

// The three routed nodes every case starts afresh.
class Cluster : public dp_test::LoopbackCluster {
public:
    Cluster() : dp_test::LoopbackCluster("dp_faults", kNodes) {}
};

enum class Failure { kKill, kStop };

struct FailoverCase {
    const char *label;
    Failure failure;
};

// Test listings name the case, not its bytes.
void PrintTo(const FailoverCase &c, std::ostream *out) { *out << c.label; }

class ClusterFailover : public ::testing::TestWithParam<FailoverCase> {
protected:
    void SetUp() override {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    }
};

TEST_P(ClusterFailover, PublisherAndSubscriberCarryOnThroughTheOtherNodes) {
    const FailoverCase &c = GetParam();
    Cluster cluster;
    ASSERT_TRUE(cluster.start()) << cluster.log_text();
    ASSERT_TRUE(cluster.formed(15000)) << "routes did not form\n" << cluster.log_text();

    const std::string endpoint = cluster.node(0).endpoint(unique_name("failover"));
    Handle sub(transport_test::subscribed(dp_sub_create(endpoint.c_str())));
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    // The handles can only fail over to servers they have heard of.
    ASSERT_TRUE(eventually(5000, [&] {
        return discovered_servers(pub->conn) == kNodes - 1 && discovered_servers(sub->conn) == kNodes - 1;
    })) << "the clients did not learn the cluster's members";
    const std::string first_url = connected_url(pub.get());

    PacedStream stream(pub.get(), sub.get(), 512, 2);
    stream.start();
    ASSERT_TRUE(eventually(5000, [&] { return stream.received() >= 50; }));

    const uint64_t received_before = stream.received();
    const uint64_t first_seq_of_failover = stream.next_seq();
    const auto failed_at = Clock::now();
    if (c.failure == Failure::kKill) {
        cluster.node(0).kill_hard();
    } else {
        cluster.node(0).stop();
    }
    int64_t pub_back_ms = -1;
    int64_t sub_back_ms = -1;
    ASSERT_TRUE(eventually(10000, [&] {
        if (pub_back_ms < 0 && connection_up(pub.get()) && connected_url(pub.get()) != first_url)
            pub_back_ms = elapsed_ms_since(failed_at);
        if (sub_back_ms < 0 && connection_up(sub.get()) && connected_url(sub.get()) != first_url)
            sub_back_ms = elapsed_ms_since(failed_at);
        return pub_back_ms >= 0 && sub_back_ms >= 0;
    })) << "a handle did not fail over";
    const uint64_t last_seq_of_failover = stream.next_seq();
    // Once the subscriber's new node has its subscription and the routes have
    // passed the interest on, every block must arrive again.
    ASSERT_TRUE(server_caught_up(sub.get()));
    sleep_ms(1000);
    const uint64_t first_seq_after = stream.next_seq();
    sleep_ms(500);
    stream.finish();

    EXPECT_TRUE(stream.send_failures().empty())
        << stream.send_failures().size() << " sends failed, first with "
        << stream.send_failures().front();
    EXPECT_LT(stream.longest_send_ms(), 1000);
    EXPECT_EQ(stream.final_flush(), DP_OK);
    EXPECT_TRUE(stream.eos_received());
    EXPECT_TRUE(stream.defects().empty()) << stream.defects().front();
    EXPECT_TRUE(stream.strictly_increasing());
    EXPECT_TRUE(stream.missing_between(0, received_before).empty());
    const std::vector<uint64_t> missing_after = stream.missing_between(first_seq_after, stream.sent());
    EXPECT_TRUE(missing_after.empty()) << missing_after.size() << " blocks lost after the failover";
    ASSERT_GT(stream.sent(), first_seq_after);

    const uint64_t lost_in_failover =
        stream.missing_between(first_seq_of_failover, first_seq_after).size();
    report("failover",
           std::string("cluster failover (") + c.label + " of the first node): publisher on " +
               connected_url(pub.get()) + " after " + std::to_string(pub_back_ms) +
               " ms, subscriber on " + connected_url(sub.get()) + " after " +
               std::to_string(sub_back_ms) + " ms; sent " + std::to_string(stream.sent()) +
               " blocks, received " + std::to_string(stream.received_seqs().size()) + ", lost " +
               std::to_string(stream.lost()) + " (" + std::to_string(lost_in_failover) +
               " of the " + std::to_string(last_seq_of_failover - first_seq_of_failover) +
               " sent while failing over), all received intact");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterFailover,
                         ::testing::Values(FailoverCase{"hard_kill", Failure::kKill},
                                           FailoverCase{"graceful_stop", Failure::kStop}),
                         [](const ::testing::TestParamInfo<FailoverCase> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace

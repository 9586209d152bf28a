// Striped streams in a three-node NATS cluster on loopback (routes between
// the nodes, core subjects only): stripes spread over the servers, and a
// node killed under a running striped stream, whose lost blocks must be
// counted as gaps exactly while the stream goes on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_cluster.h"
#include "stripes_test_util.h"
#include "transport/nats/stripe_set.h"

namespace {

using transport_test::Handle;
using transport_test::unique_name;

constexpr int kNodes = 3;

bool eventually(int64_t timeout_ms, const std::function<bool()> &condition) {
    const auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (transport_test::elapsed_ms_since(start) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string connected_url(natsConnection *conn) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(conn, url, sizeof url);
    return url;
}

// The three routed nodes, and endpoints naming them in a given order.
class Cluster : public dp_test::LoopbackCluster {
public:
    Cluster() : dp_test::LoopbackCluster("dp_stripes", kNodes) {}
    // "nats://a,b,c/NAME?stripes=N" with the nodes in the order given.
    std::string endpoint(const std::vector<int> &order, const std::string &name, int stripes) {
        std::string servers;
        for (int i : order) {
            if (!servers.empty()) servers += ",";
            servers += "127.0.0.1:" + std::to_string(node(i).port());
        }
        return "nats://" + servers + "/" + name + "?stripes=" + std::to_string(stripes);
    }
};

// Interest crosses the routes a moment after a subscription is made: a
// block published on another node meanwhile finds nobody. Telemetry frames
// (handed out unordered) from every node on every stripe token tell when
// the subscriber hears them all.
bool hears_every_node(dp_ctx *sub, Cluster &cluster, const std::string &name, int tokens) {
    std::vector<std::unique_ptr<transport_test::RawClient>> clients;
    for (int node = 0; node < kNodes; ++node)
        clients.push_back(std::make_unique<transport_test::RawClient>(cluster.node(node).url()));
    std::set<uint64_t> heard;
    dp_sub_set_timeout(sub, 50);
    const auto start = std::chrono::steady_clock::now();
    while (heard.size() < static_cast<size_t>(kNodes * tokens)) {
        if (transport_test::elapsed_ms_since(start) > 10000) return false;
        for (int node = 0; node < kNodes; ++node) {
            for (int token = 0; token < tokens; ++token) {
                const uint64_t id = static_cast<uint64_t>(node * 100 + token);
                if (heard.count(id) != 0) continue;
                const auto hdr = transport_test::make_header(DP_KIND_TLM, 0, id, 1, 16);
                clients[node]->publish("iq." + name + ".~" + std::to_string(token) + ".TLM16",
                                       transport_test::whole_frame(hdr, std::vector<uint8_t>(16, 0)));
            }
        }
        for (;;) {
            dp_msg *msg = nullptr;
            dp_frame_header hdr;
            if (dp_sub_recv(sub, &msg, &hdr) != DP_OK) break;
            if (hdr.kind == DP_KIND_TLM) heard.insert(hdr.seq);
            dp_msg_free(msg);
        }
    }
    return true;
}

class StripesCluster : public ::testing::Test {
protected:
    void SetUp() override {
        dp_stream_resume();
        ASSERT_TRUE(cluster_.start()) << "the cluster did not start";
        ASSERT_TRUE(cluster_.formed(15000)) << "the routes did not form";
    }
    Cluster cluster_;
};

TEST_F(StripesCluster, StripesSpreadOverTheServersAndTheStreamStaysInOrder) {
    const std::string name = unique_name("spread");
    // The subscriber lists the nodes in another order: every stripe crosses
    // a route. The window waits long for a stripe: on a loaded machine one
    // connection's delivery can fall 200 ms behind the others, and this test
    // is about where the stripes go, not about giving up.
    Handle sub(transport_test::subscribed(
        dp_sub_create((cluster_.endpoint({1, 2, 0}, name, 3) + "&reorder_ms=10000&reorder_blocks=4096").c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    Handle pub(dp_pub_create(cluster_.endpoint({0, 1, 2}, name, 6).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_TRUE(hears_every_node(sub.get(), cluster_, name, 6)) << "interest did not spread";
    std::set<std::string> pub_servers;
    for (int stripe = 0; stripe < 6; ++stripe) {
        pub_servers.insert(connected_url(pub->stripes->conns[stripe]));
        EXPECT_EQ(connected_url(pub->stripes->conns[stripe]),
                  cluster_.node(stripe % kNodes).url())
            << "stripe " << stripe;
    }
    EXPECT_EQ(pub_servers.size(), 3u);
    for (int stripe = 0; stripe < 3; ++stripe) {
        EXPECT_EQ(connected_url(sub->stripes->conns[stripe]),
                  cluster_.node((stripe + 1) % kNodes).url());
    }

    constexpr uint64_t kBlocks = 300;
    std::thread sender([&] { stripes_test::send_blocks(pub.get(), kBlocks); });
    const stripes_test::Received got = stripes_test::receive_all(sub.get(), 10000);
    sender.join();
    ASSERT_TRUE(got.eos);
    std::string missing;
    std::set<uint64_t> seen;
    for (const auto &block : got.blocks) seen.insert(block.seq);
    for (uint64_t seq = 0; seq < kBlocks; ++seq)
        if (seen.count(seq) == 0) missing += " " + std::to_string(seq);
    dp_stripe_stats figures{};
    dp_ctx_stripe_stats(sub.get(), &figures);
    ASSERT_EQ(got.blocks.size(), kBlocks)
        << "missing" << missing << "; gaps " << figures.gaps << ", late " << figures.late << ", overflows "
        << figures.overflows << ", dropped " << dp_ctx_dropped(sub.get());
    EXPECT_TRUE(got.defects.empty()) << got.defects.front();
    for (uint64_t i = 0; i < kBlocks; ++i) ASSERT_EQ(got.blocks[i].seq, i);
}

// Blocks paced at 1 ms; the node of stripe 1 (of both sides) is killed
// mid-stream. Every block that does not arrive must be a counted gap, the
// received ones stay in order and exact, and the stream carries on through
// the other nodes.
TEST_F(StripesCluster, ANodeKilledUnderTheStreamCostsCountedGapsOnly) {
    const std::string name = unique_name("kill");
    Handle sub(transport_test::subscribed(
        dp_sub_create(cluster_.endpoint({0, 1, 2}, name, 3).c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    Handle pub(dp_pub_create(cluster_.endpoint({0, 1, 2}, name, 3).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_TRUE(hears_every_node(sub.get(), cluster_, name, 3)) << "interest did not spread";

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        std::vector<int16_t> values;
        for (uint64_t seq = 0; !stop.load(); ++seq) {
            const size_t n = stripes_test::block_samples(seq) % 4000 + 1;
            values.resize(2 * n);
            for (size_t i = 0; i < values.size(); ++i) values[i] = stripes_test::sample_value(seq, i);
            dp_pub_send_ci16(pub.get(), values.data(), n, 1e6, 1e8);
            sent.store(seq + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        dp_pub_send_eos(pub.get());
    });

    std::vector<uint64_t> received;
    std::vector<std::string> defects;
    bool eos = false;
    std::thread receiver([&] {
        dp_sub_set_timeout(sub.get(), 10000);
        for (;;) {
            dp_msg *msg = nullptr;
            dp_frame_header hdr;
            const dp_status status = dp_sub_recv(sub.get(), &msg, &hdr);
            if (status == DP_EOS) eos = true;
            if (status != DP_OK) return;
            const size_t n = stripes_test::block_samples(hdr.seq) % 4000 + 1;
            if (!stripes_test::block_exact(msg, hdr.seq, n)) defects.push_back("block " + std::to_string(hdr.seq));
            received.push_back(hdr.seq);
            dp_msg_free(msg);
        }
    });

    ASSERT_TRUE(eventually(5000, [&] { return sent.load() >= 300; }));
    cluster_.node(1).kill_hard();
    const uint64_t sent_at_kill = sent.load();
    const bool back = eventually(10000, [&] {
        return dp_ctx_connected(pub.get()) == 1 && dp_ctx_connected(sub.get()) == 1;
    });
    // After the failover every block must come again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t sent_after_failover = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stop.store(true);
    sender.join();
    receiver.join();

    ASSERT_TRUE(back) << "a stripe did not reconnect";
    EXPECT_GE(dp_ctx_reconnects(pub.get()), 1u);
    EXPECT_GE(dp_ctx_reconnects(sub.get()), 1u);
    EXPECT_TRUE(eos);
    EXPECT_TRUE(defects.empty()) << defects.front();
    for (size_t i = 1; i < received.size(); ++i) ASSERT_LT(received[i - 1], received[i]);
    dp_stripe_stats stats;
    ASSERT_EQ(dp_ctx_stripe_stats(sub.get(), &stats), DP_OK);
    const uint64_t total = sent.load();
    EXPECT_EQ(total - received.size(), stats.gaps)
        << "sent " << total << ", received " << received.size() << ", late " << stats.late;
    const std::set<uint64_t> got(received.begin(), received.end());
    uint64_t missing_after = 0;
    for (uint64_t seq = sent_after_failover; seq < total; ++seq) missing_after += got.count(seq) == 0;
    EXPECT_EQ(missing_after, 0u) << "blocks lost after the failover";
    uint64_t missing_before = 0;
    for (uint64_t seq = 0; seq + 50 < sent_at_kill; ++seq) missing_before += got.count(seq) == 0;
    EXPECT_EQ(missing_before, 0u) << "blocks lost before the kill";
    ::testing::Test::RecordProperty("gaps", std::to_string(stats.gaps));
    std::printf("node killed: sent %llu, received %zu, gaps %llu, late %llu\n",
                static_cast<unsigned long long>(total), received.size(),
                static_cast<unsigned long long>(stats.gaps),
                static_cast<unsigned long long>(stats.late));
}

}  // namespace

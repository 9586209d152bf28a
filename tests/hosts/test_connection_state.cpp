// Connection state of handles: connected turns 0 soon after the server dies
// and 1 after it returns, reconnects are counted, and under pending limits a
// slow subscriber's dropped count equals the sequence numbers it misses.
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "hosts_test_util.h"

namespace {

using hosts_test::eventually;

TEST(ConnectionState, NullAndNonReceivingHandlesAnswerHarmlessly) {
    EXPECT_EQ(dp_ctx_connected(nullptr), 0);
    EXPECT_EQ(dp_ctx_reconnects(nullptr), 0u);
    EXPECT_EQ(dp_ctx_dropped(nullptr), 0u);
    EXPECT_EQ(dp_sub_set_pending_limits(nullptr, 100, -1), DP_ERR_INVALID);
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    dp_ctx *pub = dp_pub_create(server.endpoint("state_pub").c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(dp_ctx_connected(pub), 1);
    EXPECT_EQ(dp_ctx_dropped(pub), 0u);
    EXPECT_EQ(dp_sub_set_pending_limits(pub, 100, -1), DP_ERR_INVALID);
    dp_pub_destroy(pub);
    dp_ctx *sub = dp_sub_create(server.endpoint("state_sub").c_str());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(dp_sub_set_pending_limits(sub, 0, -1), DP_ERR_INVALID);
    EXPECT_EQ(dp_sub_set_pending_limits(sub, 100, 0), DP_ERR_INVALID);
    EXPECT_EQ(dp_sub_set_pending_limits(sub, -1, -1), DP_OK);
    dp_sub_destroy(sub);
}

// Both endpoint kinds: a plain single server (no pings: the closed socket
// tells) and a list (pings every second on top).
class ServerDeath : public ::testing::TestWithParam<bool> {};

TEST_P(ServerDeath, ConnectedTurnsZeroWithinASecondAndOneAfterTheReturn) {
    const bool as_list = GetParam();
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    options.port = dp_test::free_loopback_port();
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string here = "127.0.0.1:" + std::to_string(server.port());
    const std::string endpoint =
        as_list ? "nats://" + here + "," + here + "/state_death" : server.endpoint("state_death");
    dp_ctx *sub = dp_sub_create(endpoint.c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    EXPECT_EQ(dp_ctx_connected(sub), 1);
    EXPECT_EQ(dp_ctx_reconnects(sub), 0u);
    server.kill_hard();
    EXPECT_TRUE(eventually([&] { return dp_ctx_connected(sub) == 0; }, 1000));
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(eventually([&] { return dp_ctx_connected(sub) == 1; }, 5000));
    EXPECT_EQ(dp_ctx_reconnects(sub), 1u);
    dp_sub_destroy(sub);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ServerDeath, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "list" : "single"; });

TEST(PendingLimits, SlowSubscriberDropsExactlyWhatItMisses) {
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint("state_slow");
    dp_ctx *sub = dp_sub_create(endpoint.c_str());
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(dp_sub_set_pending_limits(sub, 100, -1), DP_OK);
    constexpr int kFrames = 2000;
    const float samples[64] = {};
    // The subscriber reads nothing while the frames arrive: it is as slow as
    // a reader can be, and the client must drop all beyond its 100.
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(dp_pub_send_cf32(pub, samples, 32, 1e6, 0), DP_OK);
    ASSERT_EQ(dp_pub_flush(pub, 5000), DP_OK);
    ASSERT_EQ(dp_pub_flush(sub, 5000), DP_OK);  // every frame has reached the subscriber's client
    std::set<uint64_t> seen;
    dp_sub_set_timeout(sub, 300);
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header header;
        const dp_status status = dp_sub_recv(sub, &msg, &header);
        if (status != DP_OK) {
            EXPECT_EQ(status, DP_ERR_TIMEOUT) << dp_ctx_last_error(sub);
            break;
        }
        seen.insert(header.seq);
        dp_msg_free(msg);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_LT(seen.size(), static_cast<size_t>(kFrames));
    EXPECT_GE(seen.size(), 100u);
    EXPECT_EQ(dp_ctx_dropped(sub), static_cast<uint64_t>(kFrames) - seen.size());
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
}

// Without limits nothing is ever dropped by the client, however slow the reader.
TEST(PendingLimits, DefaultDropsNothing) {
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint("state_unlimited");
    dp_ctx *sub = dp_sub_create(endpoint.c_str());
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    const float samples[64] = {};
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(dp_pub_send_cf32(pub, samples, 32, 1e6, 0), DP_OK);
    ASSERT_EQ(dp_pub_flush(pub, 5000), DP_OK);
    ASSERT_EQ(dp_pub_flush(sub, 5000), DP_OK);
    int received = 0;
    dp_sub_set_timeout(sub, 300);
    dp_msg *msg = nullptr;
    dp_frame_header header;
    while (dp_sub_recv(sub, &msg, &header) == DP_OK) {
        ++received;
        dp_msg_free(msg);
    }
    EXPECT_EQ(received, 2000);
    EXPECT_EQ(dp_ctx_dropped(sub), 0u);
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
}

}  // namespace

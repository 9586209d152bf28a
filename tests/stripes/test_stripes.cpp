// Striped streams over one real nats-server: order and exactness for every
// pairing of striped and unstriped publishers and subscribers, the end of
// stream after every block, the reorder window's bounds on injected frames,
// connection state folded over the stripes, and the endpoints refused.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stripes_test_util.h"

namespace {

using stripes_test::block_samples;
using stripes_test::Received;
using stripes_test::receive_all;
using stripes_test::send_blocks;
using stripes_test::with_options;
using transport_test::Handle;
using transport_test::RawClient;
using transport_test::unique_name;

class Stripes : public transport_test::ServerSuite<0> {};

// ---- order and exactness -------------------------------------------------

struct PairCase {
    const char *label;
    int pub_stripes;  // 0: unstriped
    int sub_stripes;  // 0: a plain subscriber (no order promised)
};
void PrintTo(const PairCase &c, std::ostream *out) { *out << c.label; }

class StripedPairs : public Stripes, public ::testing::WithParamInterface<PairCase> {};

// A striped subscriber whose window waits long: its bounds have tests of
// their own (test_reorder_window.cpp, the ReorderWindow cases below); here a loaded
// machine (the sanitizer stages, parallel tests) must not turn a stripe that
// is slow to deliver into gaps.
std::string patient_subscriber(const std::string &endpoint, int stripes) {
    const std::string ep = with_options(endpoint, stripes);
    return stripes > 0 ? ep + "&reorder_ms=10000&reorder_blocks=4096" : ep;
}

// Blocks of three sizes, one above the server's 1 MiB so that it travels in
// fragments on its stripe.
TEST_P(StripedPairs, EveryBlockArrivesExactlyAndTheEndOfStreamLast) {
    const PairCase &c = GetParam();
    const std::string name = unique_name("pairs");
    Handle sub(transport_test::subscribed(
        dp_sub_create(patient_subscriber(endpoint(name), c.sub_stripes).c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    Handle pub(dp_pub_create(with_options(endpoint(name), c.pub_stripes).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();

    constexpr uint64_t kBlocks = 240;
    std::thread sender([&] { send_blocks(pub.get(), kBlocks); });
    const Received got = receive_all(sub.get(), 10000);
    sender.join();

    ASSERT_TRUE(got.eos) << "no end of stream; " << got.blocks.size() << " blocks";
    dp_stripe_stats stats;
    ASSERT_EQ(dp_ctx_stripe_stats(sub.get(), &stats), DP_OK);
    ASSERT_EQ(got.blocks.size(), kBlocks) << "gaps " << stats.gaps << ", late " << stats.late
                                          << ", held at most " << stats.held_max;
    EXPECT_TRUE(got.defects.empty()) << got.defects.front();
    std::set<uint64_t> seen;
    for (const auto &block : got.blocks) seen.insert(block.seq);
    EXPECT_EQ(seen.size(), kBlocks) << "duplicates";
    EXPECT_EQ(*seen.rbegin(), kBlocks - 1);
    if (c.sub_stripes > 0) {
        for (uint64_t i = 0; i < kBlocks; ++i) ASSERT_EQ(got.blocks[i].seq, i) << "out of order";
        EXPECT_EQ(stats.stripes, static_cast<uint32_t>(c.sub_stripes));
        EXPECT_EQ(stats.gaps, 0u);
        EXPECT_EQ(stats.late, 0u);
        EXPECT_EQ(stats.held, 0u);
    }
    for (const auto &block : got.blocks) EXPECT_EQ(block.stream_name, name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripedPairs,
    ::testing::Values(PairCase{"one_stripe", 1, 1}, PairCase{"two_stripes", 2, 2},
                      PairCase{"four_stripes", 4, 4}, PairCase{"eight_stripes", 8, 8},
                      PairCase{"sixteen_stripes", 16, 16},
                      PairCase{"striped_sub_unstriped_pub", 0, 4},
                      PairCase{"plain_sub_striped_pub", 4, 0},
                      PairCase{"more_pub_stripes_than_sub", 5, 3},
                      PairCase{"fewer_pub_stripes_than_sub", 2, 6}),
    [](const ::testing::TestParamInfo<PairCase> &info) { return std::string(info.param.label); });

// ---- subjects ----------------------------------------------------------------

TEST_F(Stripes, FrameKTravelsOnStripeKModNAndTheEndOfStreamUnstriped) {
    const std::string name = unique_name("subjects");
    RawClient watcher(url());
    natsSubscription *all = watcher.subscribe("iq." + name + ".>");
    ASSERT_NE(all, nullptr);
    Handle pub(dp_pub_create(with_options(endpoint(name), 3).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    send_blocks(pub.get(), 6);
    std::multiset<std::string> subjects;
    for (int i = 0; i < 7; ++i) {
        transport_test::RawMsg msg = transport_test::next_raw(all);
        ASSERT_TRUE(msg) << "message " << i << " missing";
        subjects.insert(natsMsg_GetSubject(msg.get()));
    }
    const std::string prefix = "iq." + name + ".";
    EXPECT_EQ(subjects, (std::multiset<std::string>{
                            prefix + "~0.CI16", prefix + "~0.CI16", prefix + "~1.CI16",
                            prefix + "~1.CI16", prefix + "~2.CI16", prefix + "~2.CI16",
                            prefix + "EOS"}));
}

// ---- the reorder window on frames injected out of order --------------------

struct InjectCase {
    const char *label;
    const char *options;                  // reorder options of the subscriber
    std::vector<uint64_t> sent;           // sequence numbers, in sending order
    std::vector<int> sleep_before_ms;     // pause before each send (0 when shorter)
    std::vector<uint64_t> expected;       // what the receiver hands out
    uint64_t gaps, late, overflows;
};
void PrintTo(const InjectCase &c, std::ostream *out) { *out << c.label; }

class ReorderWindow : public Stripes, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(ReorderWindow, HandsOutInOrderAndGivesUpWithinItsBounds) {
    const InjectCase &c = GetParam();
    const std::string name = unique_name("window");
    Handle sub(transport_test::subscribed(
        dp_sub_create((endpoint(name) + "?stripes=1&" + c.options).c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    // One injecting connection, one stripe token and one subscribing
    // stripe: frames reach the window in the order sent (each token's
    // subscription has a delivery thread of its own, so two tokens could
    // overtake each other).
    RawClient injector(url());
    ASSERT_TRUE(injector.connected());
    // Sent while the subscriber receives: the window's clock runs from when
    // frames reach it.
    std::thread inject([&] {
        for (size_t i = 0; i < c.sent.size(); ++i) {
            if (i < c.sleep_before_ms.size() && c.sleep_before_ms[i] > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.sleep_before_ms[i]));
            }
            const uint64_t seq = c.sent[i];
            const auto hdr = transport_test::make_header(DP_KIND_SAMPLES, DP_SAMPLE_CI8, seq, 4, 2);
            const std::string subject = "iq." + name + ".~0.CI8";
            injector.publish(subject, transport_test::whole_frame(hdr, std::vector<uint8_t>(8, 1)));
        }
    });
    dp_sub_set_timeout(sub.get(), 700);
    std::vector<uint64_t> got;
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub.get(), &msg, &hdr);
        if (status != DP_OK) {
            EXPECT_EQ(status, DP_ERR_TIMEOUT);
            break;
        }
        got.push_back(hdr.seq);
        dp_msg_free(msg);
    }
    inject.join();
    EXPECT_EQ(got, c.expected);
    dp_stripe_stats stats;
    ASSERT_EQ(dp_ctx_stripe_stats(sub.get(), &stats), DP_OK);
    EXPECT_EQ(stats.gaps, c.gaps);
    EXPECT_EQ(stats.late, c.late);
    EXPECT_EQ(stats.overflows, c.overflows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderWindow,
    ::testing::Values(
        // Every frame comes, in a scrambled order: all leave in order.
        InjectCase{"scrambled", "reorder_ms=500", {3, 1, 0, 2, 5, 4}, {}, {0, 1, 2, 3, 4, 5}, 0, 0, 0},
        // Frame 2 never comes; the block bound (4) gives it up once frame 6
        // arrives, long before the time bound.
        InjectCase{"block_bound", "reorder_blocks=4&reorder_ms=10000",
                   {0, 1, 3, 4, 5, 6, 7}, {}, {0, 1, 3, 4, 5, 6, 7}, 1, 0, 1},
        // A stripe that falls behind by more than the window: given up
        // once, counted late when it comes.
        InjectCase{"stripe_behind", "reorder_blocks=4&reorder_ms=10000",
                   {0, 2, 4, 6, 8, 1, 3, 5, 7, 9}, {}, {0, 2, 4, 5, 6, 7, 8, 9}, 2, 2, 2},
        // Frame 1 never comes; the time bound gives it up.
        InjectCase{"time_bound", "reorder_ms=40", {0, 2, 3}, {}, {0, 2, 3}, 1, 0, 0},
        // Frame 1 comes after it was given up: dropped, counted late.
        InjectCase{"late_after_gap", "reorder_ms=30", {0, 2, 1}, {0, 0, 200}, {0, 2}, 1, 1, 0},
        // A producer that starts again from 0 starts a new stream.
        InjectCase{"restart", "reorder_blocks=8&reorder_ms=30", {100, 101, 0, 1},
                   {0, 0, 150}, {100, 101, 0, 1}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<InjectCase> &info) { return std::string(info.param.label); });

// ---- state folded over the stripes ------------------------------------------

TEST_F(Stripes, ConnectionStateFoldsOverTheStripes) {
    const std::string name = unique_name("state");
    for (const char *role : {"pub", "sub"}) {
        const std::string ep = with_options(endpoint(name), 4);
        Handle handle(std::string(role) == "pub" ? dp_pub_create(ep.c_str(), DP_SAMPLE_CF32)
                                                 : dp_sub_create(ep.c_str()));
        ASSERT_NE(handle, nullptr) << dp_last_create_error();
        EXPECT_EQ(dp_ctx_connected(handle.get()), 1) << role;
        EXPECT_EQ(dp_ctx_reconnects(handle.get()), 0u) << role;
        EXPECT_EQ(dp_ctx_dropped(handle.get()), 0u) << role;
        dp_stripe_stats stats;
        ASSERT_EQ(dp_ctx_stripe_stats(handle.get(), &stats), DP_OK);
        EXPECT_EQ(stats.stripes, 4u) << role;
        EXPECT_EQ(stats.stripes_connected, 4u) << role;
    }
    Handle plain(dp_sub_create(endpoint(name).c_str()));
    dp_stripe_stats stats;
    ASSERT_EQ(dp_ctx_stripe_stats(plain.get(), &stats), DP_OK);
    EXPECT_EQ(stats.stripes, 1u);
    EXPECT_EQ(dp_ctx_stripe_stats(nullptr, &stats), DP_ERR_INVALID);
    EXPECT_EQ(dp_ctx_stripe_stats(plain.get(), nullptr), DP_ERR_INVALID);
}

// A drained striped publisher refuses sends at once, as a single
// connection does, instead of queueing them for a closed connection.
TEST_F(Stripes, SendsAfterADrainAreRefused) {
    const std::string ep = with_options(endpoint(unique_name("drained")), 3);
    Handle pub(dp_pub_create(ep.c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    const std::vector<int16_t> values(200, 1);
    ASSERT_EQ(dp_pub_send_ci16(pub.get(), values.data(), 100, 1e6, 0.0), DP_OK);
    ASSERT_EQ(dp_stream_drain(pub.get(), 5000), DP_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dp_pub_send_ci16(pub.get(), values.data(), 100, 1e6, 0.0), DP_ERR_CLOSED) << i;
    }
    EXPECT_EQ(dp_pub_failed(pub.get()), 3u);
}

size_t entries_of(const char *folder) {
    size_t count = 0;
    if (DIR *dir = opendir(folder)) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// Striped handles made and destroyed again leave no thread, socket or
// descriptor behind (senders joined, every stripe's connection closed).
TEST_F(Stripes, HandlesLeaveNoThreadOrDescriptorBehind) {
    const auto cycle = [&](int round) {
        const std::string ep = with_options(endpoint(unique_name("cycle")), 4);
        Handle sub(transport_test::subscribed(dp_sub_create(ep.c_str())));
        Handle pub(dp_pub_create(ep.c_str(), DP_SAMPLE_CI16));
        ASSERT_NE(sub, nullptr) << dp_last_create_error();
        ASSERT_NE(pub, nullptr) << dp_last_create_error();
        send_blocks(pub.get(), 5);
        EXPECT_TRUE(receive_all(sub.get(), 5000).eos) << "round " << round;
    };
    cycle(0);  // the client library's own threads start once
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t threads = entries_of("/proc/self/task");
    const size_t descriptors = entries_of("/proc/self/fd");
    for (int round = 1; round <= 5; ++round) cycle(round);
    // The client's threads end, and their sockets close, a moment after
    // their connection was closed.
    for (int wait = 0; wait < 100 && (entries_of("/proc/self/task") > threads ||
                                      entries_of("/proc/self/fd") > descriptors);
         ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(entries_of("/proc/self/task"), threads);
    EXPECT_EQ(entries_of("/proc/self/fd"), descriptors);
}

TEST_F(Stripes, PendingLimitsReachEveryStripe) {
    Handle sub(dp_sub_create(with_options(endpoint(unique_name("limits")), 3).c_str()));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    EXPECT_EQ(dp_sub_set_pending_limits(sub.get(), 100, 1 << 20), DP_OK);
}

// ---- endpoints refused ---------------------------------------------------------

struct RefusedCase {
    const char *label;
    dp_role role;
    const char *name_and_options;
    const char *reason;
};
void PrintTo(const RefusedCase &c, std::ostream *out) { *out << c.label; }

class StripesRefused : public Stripes, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StripesRefused, CreateFailsWithTheReason) {
    const RefusedCase &c = GetParam();
    const std::string ep = url() + "/" + c.name_and_options;
    dp_ctx *ctx = nats_ctx_create(c.role, ep.c_str(), DP_KIND_SAMPLES, DP_SAMPLE_CF32);
    EXPECT_EQ(ctx, nullptr);
    nats_ctx_destroy(ctx);
    free(ctx);
    EXPECT_NE(std::string(dp_last_create_error()).find(c.reason), std::string::npos)
        << dp_last_create_error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripesRefused,
    ::testing::Values(
        RefusedCase{"zero", DP_ROLE_PUB, "s?stripes=0", "from 1 to 16"},
        RefusedCase{"seventeen", DP_ROLE_SUB, "s?stripes=17", "from 1 to 16"},
        RefusedCase{"not_a_number", DP_ROLE_PUB, "s?stripes=four", "from 1 to 16"},
        RefusedCase{"no_value", DP_ROLE_PUB, "s?stripes", "stripes"},
        RefusedCase{"push", DP_ROLE_PUSH, "s?stripes=2", "publishers and subscribers only"},
        RefusedCase{"request", DP_ROLE_REQ, "s?stripes=2", "publishers and subscribers only"},
        RefusedCase{"reorder_without_stripes", DP_ROLE_SUB, "s?reorder_ms=5",
                    "for striped subscribers only"},
        RefusedCase{"reorder_on_publisher", DP_ROLE_PUB, "s?stripes=2&reorder_blocks=5",
                    "for striped subscribers only"},
        RefusedCase{"reorder_blocks_too_many", DP_ROLE_SUB, "s?stripes=2&reorder_blocks=4097",
                    "from 1 to 4096"},
        RefusedCase{"reorder_ms_zero", DP_ROLE_SUB, "s?stripes=2&reorder_ms=0", "from 1 to 10000"},
        RefusedCase{"wildcard_subscriber", DP_ROLE_SUB, "site.*?stripes=2", "without wildcards"},
        RefusedCase{"tilde_name", DP_ROLE_SUB, "s.~1?stripes=2", "reserved for stripes"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.label); });

}  // namespace

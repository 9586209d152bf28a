// A server that goes away and comes back on the same port while a publisher
// streams to a subscriber: both handles ride through the outage without being
// recreated, sends keep returning while the client buffers, the subscriber
// resumes, and every block that arrives is intact.
#include <algorithm>
#include <stdlib.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "faults_test_util.h"

namespace {

using faults_test::block_for_seq;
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

enum class Outage { kStop, kKill };

struct RestartCase {
    const char *label;
    Outage outage;
    long max_payload;       // 0: the server's default
    size_t block_elements;  // CF32 elements per block
    int64_t interval_ms;    // publisher pace
};

// Test listings name the case, not its bytes.
void PrintTo(const RestartCase &c, std::ostream *out) { *out << c.label; }

class ServerRestart : public ::testing::TestWithParam<RestartCase> {
protected:
    void SetUp() override {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    }
};

TEST_P(ServerRestart, BothHandlesRideThroughAndEveryReceivedBlockIsIntact) {
    const RestartCase &c = GetParam();
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    options.max_payload = c.max_payload;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name("restart"));

    Handle sub(transport_test::subscribed(dp_sub_create(endpoint.c_str())));
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    const int port_before = server.port();
    dp_ctx *const pub_before = pub.get();
    dp_ctx *const sub_before = sub.get();

    PacedStream stream(pub.get(), sub.get(), c.block_elements, c.interval_ms);
    stream.start();
    ASSERT_TRUE(eventually(5000, [&] { return stream.received() >= 50; }))
        << "streaming never got going: " << stream.received() << " received";

    // Blocks the subscriber already had; those still in flight when the
    // server goes are at the mercy of the outage.
    const uint64_t received_before_outage = stream.received();
    const uint64_t first_seq_of_outage = stream.next_seq();
    const auto outage_started = Clock::now();
    if (c.outage == Outage::kStop) {
        server.stop();
    } else {
        server.kill_hard();
    }
    sleep_ms(500);  // long enough for both clients to notice and start buffering
    ASSERT_TRUE(server.start()) << server.log_text();
    ASSERT_EQ(server.port(), port_before);

    // Both clients reconnect by themselves; once the subscriber's server has
    // its subscription again, every later block must arrive.
    int64_t pub_back_ms = -1;
    int64_t sub_back_ms = -1;
    ASSERT_TRUE(eventually(10000, [&] {
        if (pub_back_ms < 0 && connection_up(pub.get())) pub_back_ms = elapsed_ms_since(outage_started);
        if (sub_back_ms < 0 && connection_up(sub.get())) sub_back_ms = elapsed_ms_since(outage_started);
        return pub_back_ms >= 0 && sub_back_ms >= 0;
    })) << "a handle did not reconnect";
    const int64_t outage_ms = elapsed_ms_since(outage_started);
    const uint64_t last_seq_of_outage = stream.next_seq();
    ASSERT_TRUE(server_caught_up(sub.get()));
    const uint64_t first_seq_after = stream.next_seq();
    sleep_ms(500);
    stream.finish();

    // The handles were never replaced.
    EXPECT_EQ(pub.get(), pub_before);
    EXPECT_EQ(sub.get(), sub_before);

    EXPECT_TRUE(stream.send_failures().empty())
        << stream.send_failures().size() << " sends failed, first with "
        << stream.send_failures().front();
    // Generous: a buffered publish returns at once; only a wedged send would
    // take this long.
    EXPECT_LT(stream.longest_send_ms(), 1000);
    EXPECT_EQ(stream.final_flush(), DP_OK);
    EXPECT_EQ(stream.eos_send(), DP_OK);
    EXPECT_TRUE(stream.eos_received());

    EXPECT_TRUE(stream.defects().empty()) << stream.defects().front();
    EXPECT_TRUE(stream.strictly_increasing());
    EXPECT_TRUE(stream.missing_between(0, received_before_outage).empty())
        << "blocks lost before the outage";
    const std::vector<uint64_t> missing_after = stream.missing_between(first_seq_after, stream.sent());
    EXPECT_TRUE(missing_after.empty())
        << missing_after.size() << " blocks lost after the subscriber was back, first seq "
        << missing_after.front();
    ASSERT_GT(stream.sent(), first_seq_after);

    const uint64_t lost_in_outage =
        stream.missing_between(first_seq_of_outage, first_seq_after).size();
    report("outage",
           std::string("outage (") + c.label + "): server down and back in " +
               std::to_string(outage_ms) + " ms (publisher reconnected after " +
               std::to_string(pub_back_ms) + " ms, subscriber after " +
               std::to_string(sub_back_ms) + " ms); sent " + std::to_string(stream.sent()) +
               " blocks of " + std::to_string(c.block_elements * 8) + " bytes, received " +
               std::to_string(stream.received_seqs().size()) + ", lost " +
               std::to_string(stream.lost()) + " (" + std::to_string(lost_in_outage) +
               " of the " + std::to_string(last_seq_of_outage - first_seq_of_outage) +
               " sent while reconnecting), partial blocks discarded " +
               std::to_string(stream.discarded_blocks()) + ", longest send " +
               std::to_string(stream.longest_send_ms()) + " ms, all received intact");
}

// Fragmented blocks: 8,000-byte blocks through a 4,096-byte max payload make
// three fragments each, so an outage can cut a block in two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRestart,
    ::testing::Values(RestartCase{"graceful stop, whole blocks", Outage::kStop, 0, 512, 2},
                      RestartCase{"hard kill, whole blocks", Outage::kKill, 0, 512, 2},
                      RestartCase{"graceful stop, fragmented blocks", Outage::kStop, 4096, 1000, 3},
                      RestartCase{"hard kill, fragmented blocks", Outage::kKill, 4096, 1000, 3}),
    [](const ::testing::TestParamInfo<RestartCase> &info) {
        std::string name = info.param.label;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// An outage longer than the reconnect buffer holds: sends are refused at
// once when it is full (never blocked), and the same handle publishes again
// after the server is back.
TEST(ServerRestartBuffer, FullReconnectBufferRefusesSendsAndTheHandleRecovers) {
    dp_stream_resume();
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name("restart_buffer"));
    Handle sub(transport_test::subscribed(dp_sub_create(endpoint.c_str())));
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);

    server.stop();
    ASSERT_TRUE(eventually(5000, [&] { return !connection_up(pub.get()); }));
    constexpr size_t kElements = 8192;  // 64 KiB blocks
    uint64_t accepted = 0;
    dp_status refused = DP_OK;
    int64_t longest_send_us = 0;
    for (int attempt = 0; attempt < 1000 && refused == DP_OK; ++attempt) {
        const std::vector<float> samples = block_for_seq(pub->seq, kElements);
        const auto started = Clock::now();
        const dp_status status = dp_pub_send_cf32(pub.get(), samples.data(), kElements, 1, 2);
        longest_send_us = std::max<int64_t>(
            longest_send_us,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
        if (status == DP_OK) {
            ++accepted;
        } else {
            refused = status;
        }
    }
    EXPECT_EQ(refused, DP_ERR_SEND);
    EXPECT_NE(std::string(dp_ctx_last_error(pub.get())), "");
    // 8 MiB of 64 KiB blocks, less what the protocol lines take.
    EXPECT_GE(accepted, 120u);
    EXPECT_LE(accepted, 128u);
    EXPECT_LT(longest_send_us, 1000000);
    const std::string refusal_text = dp_ctx_last_error(pub.get());

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually(10000, [&] { return connection_up(pub.get()) && connection_up(sub.get()); }));
    ASSERT_TRUE(server_caught_up(sub.get()));
    ASSERT_EQ(dp_pub_flush(pub.get(), 5000), DP_OK);

    // What the buffer held goes out on reconnect; the subscriber sees it only
    // when it was back first.
    dp_sub_set_timeout(sub.get(), 300);
    uint64_t buffered_delivered = 0;
    for (uint64_t i = 0; i < accepted; ++i) {
        dp_msg *raw = nullptr;
        dp_frame_header hdr;
        if (dp_sub_recv(sub.get(), &raw, &hdr) != DP_OK) break;
        transport_test::Msg msg(raw);
        EXPECT_EQ(faults_test::block_defect(msg.get(), hdr, kElements), "");
        ++buffered_delivered;
    }
    const uint64_t fresh_seq = pub->seq;
    const std::vector<float> fresh = block_for_seq(fresh_seq, kElements);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), fresh.data(), kElements, 1, 2), DP_OK);
    EXPECT_STREQ(dp_ctx_last_error(pub.get()), "");
    dp_sub_set_timeout(sub.get(), 5000);
    dp_msg *raw = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &raw, &hdr), DP_OK);
    transport_test::Msg msg(raw);
    EXPECT_EQ(hdr.seq, fresh_seq);
    EXPECT_EQ(faults_test::block_defect(msg.get(), hdr, kElements), "");
    report("reconnect_buffer",
           "reconnect buffer: " + std::to_string(accepted) + " blocks of 64 KiB accepted while the "
               "server was down, the next refused with " + std::to_string(refused) + " (\"" +
               refusal_text + "\"), longest send " + std::to_string(longest_send_us) + " us; " +
               std::to_string(buffered_delivered) +
               " buffered blocks reached the subscriber after the restart; the handle publishes again");
}

// Request and reply over a restart: the replier's subscription comes back by
// itself and the requester's next request is answered.
TEST(ServerRestartRequestReply, RequestAfterRestartIsAnswered) {
    dp_stream_resume();
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name("restart_rr"));
    Handle rep(transport_test::subscribed(dp_rep_create(endpoint.c_str())));
    Handle req(transport_test::subscribed(dp_req_create(endpoint.c_str())));
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(req, nullptr);
    dp_rep_set_timeout(rep.get(), 5000);
    dp_req_set_timeout(req.get(), 5000);

    auto round_trip = [&](uint64_t seq) -> std::string {
        const std::vector<float> request = block_for_seq(seq, 64);
        if (dp_req_send_cf32(req.get(), request.data(), 64, 1, 2) != DP_OK) return "request send";
        dp_msg *in = nullptr;
        dp_frame_header hdr;
        if (dp_rep_recv_signal(rep.get(), &in, &hdr) != DP_OK) return "request receive";
        transport_test::Msg got(in);
        if (!faults_test::block_defect(got.get(), hdr, 64).empty()) return "request content";
        if (dp_rep_send_cf32(rep.get(), request.data(), 64, 1, 2) != DP_OK) return "reply send";
        dp_msg *out = nullptr;
        if (dp_req_recv_signal(req.get(), &out, &hdr) != DP_OK) return "reply receive";
        transport_test::Msg reply(out);
        return faults_test::block_defect(reply.get(), hdr, 64);
    };
    EXPECT_EQ(round_trip(0), "");

    server.stop();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually(10000, [&] { return connection_up(req.get()) && connection_up(rep.get()); }));
    ASSERT_TRUE(server_caught_up(rep.get()));
    ASSERT_TRUE(server_caught_up(req.get()));
    EXPECT_EQ(round_trip(1), "");
    EXPECT_EQ(round_trip(2), "");
}

}  // namespace

// The reconnect buffer's size, from the endpoint or the environment: while
// the server is away, that many blocks are taken and the rest refused, each
// refusal counted by dp_pub_failed; the handle publishes again afterwards.
struct BufferCase {
    const char *label;
    const char *option;    // appended to the endpoint, "" for none
    const char *variable;  // VANTREL_RECONNECT_BUFFER_BYTES, nullptr for unset
    uint64_t blocks;       // 64 KiB blocks that fit in the buffer
};

// Sizes are multiples of 65,664 bytes: a 64 KiB block, its 64-byte header
// and room for the protocol line around it. The client takes a send while
// less than the size is buffered, so the one that crosses it goes in too.
const BufferCase kBufferCases[] = {
    {"endpoint_option", "?reconnect_buffer=262656", nullptr, 4},
    {"environment", "", "131328", 2},
    {"option_over_environment", "?reconnect_buffer=196992", "131328", 3},
    {"one_byte_takes_a_single_send", "?reconnect_buffer=1", nullptr, 0},
};

class ReconnectBuffer : public ::testing::TestWithParam<BufferCase> {
protected:
    void TearDown() override { unsetenv("VANTREL_RECONNECT_BUFFER_BYTES"); }
};

TEST_P(ReconnectBuffer, HoldsItsSizeAndCountsEveryRefusedSend) {
    const BufferCase &c = GetParam();
    dp_stream_resume();
    if (c.variable != nullptr) setenv("VANTREL_RECONNECT_BUFFER_BYTES", c.variable, 1);
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name("rbuf")) + c.option;
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    EXPECT_EQ(dp_pub_failed(pub.get()), 0u);

    server.stop();
    ASSERT_TRUE(eventually(5000, [&] { return !connection_up(pub.get()); }));
    constexpr size_t kElements = 8192;
    constexpr uint64_t kAttempts = 12;
    uint64_t accepted = 0;
    uint64_t refused = 0;
    for (uint64_t attempt = 0; attempt < kAttempts; ++attempt) {
        const std::vector<float> samples = block_for_seq(pub->seq, kElements);
        const dp_status status = dp_pub_send_cf32(pub.get(), samples.data(), kElements, 1, 2);
        if (status == DP_OK) {
            ++accepted;
        } else {
            EXPECT_EQ(status, DP_ERR_SEND);
            ++refused;
        }
        EXPECT_EQ(dp_pub_failed(pub.get()), refused);
    }
    EXPECT_EQ(accepted, c.blocks + 1);
    EXPECT_EQ(accepted + refused, kAttempts);

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually(10000, [&] { return connection_up(pub.get()); }));
    ASSERT_EQ(dp_pub_flush(pub.get(), 5000), DP_OK);
    const std::vector<float> fresh = block_for_seq(pub->seq, kElements);
    EXPECT_EQ(dp_pub_send_cf32(pub.get(), fresh.data(), kElements, 1, 2), DP_OK);
    EXPECT_EQ(dp_pub_failed(pub.get()), refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectBuffer, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase> &info) {
                             return std::string(info.param.label);
                         });

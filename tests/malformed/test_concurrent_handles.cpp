// Handles used side by side from several threads, each thread with handles
// of its own: malformed and good frames interleave on every handle at once,
// and one process-wide interrupt ends the receives blocked on all of them.
// Built into the ThreadSanitizer run as well.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::elapsed_ms_since;
using transport_test::Handle;
using transport_test::make_header;
using transport_test::Msg;
using transport_test::RawClient;
using transport_test::subscribed;
using transport_test::unique_name;
using transport_test::whole_frame;

// Stresses receive handles from four threads at once in two ways. In the first test each thread
// runs run_lane on its own Lane, where every round publishes one malformed frame and one good
// frame, then expects a refusal followed by the intact samples. The second parks every thread in a
// receive and wakes them with a single interrupt. Threads report through a slot of their own,
// which the main thread reads after joining them.
constexpr int kThreads = 4;
constexpr int kRounds = 100;

class ConcurrentHandles : public transport_test::ServerSuite<0> {};

// One thread's own publisher, subscriber and raw client.
struct Lane {
    std::string name;
    Handle pub, sub;
    std::unique_ptr<RawClient> raw;
    std::string failure;  // first thing that went wrong; empty: none
};

// Gives each value of the run to one lane, round and position, so samples from another lane or
// round fail the comparison. Lane 2, round 3 starts at 200192; a lane spans 6400 values, well
// under the 100000 step, and the largest, 306399, is still exact in a float.
std::vector<float> samples_for(int lane, int round) {
    std::vector<float> samples(64);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(lane * 100000 + round * 64) + i;
    return samples;
}

// Stops at the first failure and leaves its text in the lane. Even rounds send the wrong version,
// odd rounds the garbage.
void run_lane(Lane &lane, int index) {
    const std::vector<uint8_t> garbage(90, static_cast<uint8_t>(index));
    dp_frame_header bad_version = make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 0, 1, 8);
    bad_version.version = 1;
    const std::vector<uint8_t> wrong_version = whole_frame(bad_version, std::vector<uint8_t>(8, 1));
    const std::string subject = "iq." + lane.name + ".CF32";
    for (int round = 0; round < kRounds; ++round) {
        if (!lane.raw->publish(subject, round % 2 ? garbage : wrong_version)) {
            lane.failure = "raw publish failed";
            return;
        }
        const std::vector<float> samples = samples_for(index, round);
        // The 64 floats are 32 complex samples, hence the halved count.
        if (dp_pub_send_cf32(lane.pub.get(), samples.data(), samples.size() / 2, 1e6, 0.0) != DP_OK) {
            lane.failure = "send failed";
            return;
        }
        dp_msg *out = nullptr;
        const dp_status refused = dp_sub_recv(lane.sub.get(), &out, nullptr);
        if (refused != DP_ERR_INVALID) {
            lane.failure = "malformed frame gave " + std::to_string(refused);
            return;
        }
        dp_frame_header hdr;
        if (dp_sub_recv(lane.sub.get(), &out, &hdr) != DP_OK) {
            lane.failure = "good frame not received in round " + std::to_string(round);
            return;
        }
        Msg msg(out);
        // The sequence must equal the round, so malformed frames may not use up numbers. The size
        // is compared before memcmp, which keeps the read within the 256 bytes of samples.
        if (hdr.seq != static_cast<uint64_t>(round) || dp_msg_size(out) != samples.size() * sizeof(float) ||
            std::memcmp(dp_msg_data(out), samples.data(), dp_msg_size(out)) != 0) {
            lane.failure = "good frame garbled in round " + std::to_string(round);
            return;
        }
    }
}

TEST_F(ConcurrentHandles, MalformedAndGoodFramesOnEveryThreadAtOnce) {
    std::vector<Lane> lanes(kThreads);
    for (Lane &lane : lanes) {
        lane.name = unique_name("lane");
        lane.sub.reset(subscribed(dp_sub_create(endpoint(lane.name).c_str())));
        lane.pub.reset(dp_pub_create(endpoint(lane.name).c_str(), DP_SAMPLE_CF32));
        lane.raw.reset(new RawClient(url()));
        ASSERT_NE(lane.sub, nullptr);
        ASSERT_NE(lane.pub, nullptr);
        ASSERT_TRUE(lane.raw->connected());
        dp_sub_set_timeout(lane.sub.get(), 5000);
    }
    std::vector<std::thread> threads;
    // std::ref hands over the lane itself, since std::thread copies plain arguments; the vector no
    // longer grows, so the references stay valid.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(run_lane, std::ref(lanes[i]), i);
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(lanes[i].failure, "") << "lane " << i;
}

TEST_F(ConcurrentHandles, OneInterruptEndsTheReceivesOfEveryThread) {
    std::vector<Handle> subs;
    for (int i = 0; i < kThreads; ++i) {
        subs.emplace_back(subscribed(dp_sub_create(endpoint(unique_name("idle")).c_str())));
        ASSERT_NE(subs.back(), nullptr);
        // Far longer than the test: only the interrupt should end the wait.
        dp_sub_set_timeout(subs.back().get(), 10000);
    }
    dp_stream_set_interrupt_latency_ms(20);
    // Sized up front because atomics cannot be moved.
    std::vector<std::atomic<int>> results(kThreads);
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        results[i] = DP_OK;
        // i is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] {
            dp_msg *out = nullptr;
            ++waiting;
            results[i] = dp_sub_recv(subs[i].get(), &out, nullptr);
        });
    }
    const auto start = std::chrono::steady_clock::now();
    // The counter rises just before the receive call, so reaching four shows only that the threads
    // are about to block.
    while (waiting.load() < kThreads && elapsed_ms_since(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them block in their waits
    dp_stream_interrupt();
    for (std::thread &thread : threads) thread.join();
    // Resuming waits for the joins, so that no thread can miss the interrupt and sit out its
    // timeout.
    dp_stream_resume();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i].load(), DP_ERR_INTERRUPTED) << "thread " << i;
}

}  // namespace

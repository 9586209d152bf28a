// End-to-end publisher -> subscriber throughput through the role API, side by
// side with raw nats.c moving the same bytes, against one nats-server.
//
// Each iteration publishes a batch of blocks and stops the clock only when
// the receiving thread has taken all of them, so the figures include the
// subscriber's side (for the API: parsing, and joining fragments).
//
//   whole blocks: the largest frame that fits one message (M - 64 payload
//                 bytes) vs raw messages of M bytes;
//   fragmented:   8 MiB blocks (cut into fragments by the publisher) vs raw
//                 nats.c sending the same bytes as 1 MiB messages.
//
// Loopback figures swing with the machine's load; compare medians of runs
// interleaved at random:
//   bench_transport --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                   --benchmark_report_aggregates_only=true --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "core/handle.h"
#include "bench_server.h"

namespace {

constexpr int64_t kMaxPayload = 1048576;  // the server's default
constexpr size_t kWholeBlockBytes = kMaxPayload - DP_FRAME_HEADER_SIZE;
constexpr size_t kFragmentedBlockBytes = 8 * 1048576;
// In flight per iteration; well below the server's 64 MiB slow-consumer limit.
constexpr size_t kBatchBytes = 32 * 1048576;

using dp_bench::server;
using dp_bench::unique_name;

// A thread that keeps receiving and counts what it got.
class Receiver {
public:
    template <typename ReceiveOne>
    explicit Receiver(ReceiveOne receive_one)
        : thread_([this, receive_one] {
              while (!stop_.load(std::memory_order_relaxed)) {
                  const size_t bytes = receive_one();
                  if (bytes > 0) {
                      bytes_.fetch_add(bytes, std::memory_order_relaxed);
                      count_.fetch_add(1, std::memory_order_release);
                  }
              }
          }) {}
    ~Receiver() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t count() const { return count_.load(std::memory_order_acquire); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Spin until `target` messages arrived; false after 30 s.
    bool wait_for(uint64_t target) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (count() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

natsConnection *raw_connect() {
    natsOptions *options = nullptr;
    natsConnection *conn = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return nullptr;
    natsOptions_SetURL(options, server()->url().c_str());
    natsConnection_Connect(&conn, options);
    natsOptions_Destroy(options);
    return conn;
}

void api_pub_sub(benchmark::State &state, size_t block_bytes) {
    if (server() == nullptr) {
        state.SkipWithError("nats-server did not start");
        return;
    }
    const std::string name = unique_name("api");
    const std::string endpoint = server()->endpoint(name);
    dp_ctx *sub = dp_sub_create(endpoint.c_str());
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    if (sub == nullptr || pub == nullptr || dp_pub_flush(sub, 5000) != DP_OK) {
        state.SkipWithError("handle creation failed");
        dp_sub_destroy(sub);
        dp_pub_destroy(pub);
        return;
    }
    dp_sub_set_timeout(sub, 100);
    const size_t elements = block_bytes / 8;
    const std::vector<float> samples(2 * elements, 0.25f);
    const size_t blocks_per_batch = kBatchBytes / block_bytes;
    uint64_t sent = 0;
    {
        Receiver receiver([sub]() -> size_t {
            dp_msg *msg = nullptr;
            if (dp_sub_recv(sub, &msg, nullptr) != DP_OK) return 0;
            const size_t bytes = dp_msg_size(msg);
            dp_msg_free(msg);
            return bytes;
        });
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t i = 0; i < blocks_per_batch; ++i) {
                if (dp_pub_send_cf32(pub, samples.data(), elements, 1e6, 1e8) != DP_OK) {
                    state.SkipWithError("send failed");
                    break;
                }
                ++sent;
            }
            if (!receiver.wait_for(sent)) {
                state.SkipWithError("receiver fell behind");
                break;
            }
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetBytesProcessed(static_cast<int64_t>(receiver.bytes()));
    }
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
}

// Raw nats.c: the same payload bytes as messages of message_bytes each.
void raw_pub_sub(benchmark::State &state, size_t block_bytes, size_t message_bytes) {
    if (server() == nullptr) {
        state.SkipWithError("nats-server did not start");
        return;
    }
    const std::string subject = unique_name("raw");
    natsConnection *pub = raw_connect();
    natsConnection *sub_conn = raw_connect();
    natsSubscription *sub = nullptr;
    if (pub == nullptr || sub_conn == nullptr ||
        natsConnection_SubscribeSync(&sub, sub_conn, subject.c_str()) != NATS_OK) {
        state.SkipWithError("raw connection failed");
        natsConnection_Destroy(pub);
        natsConnection_Destroy(sub_conn);
        return;
    }
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_Flush(sub_conn);
    const std::vector<uint8_t> message(message_bytes, 0x3e);
    const size_t messages_per_block = (block_bytes + message_bytes - 1) / message_bytes;
    const size_t blocks_per_batch = kBatchBytes / block_bytes;
    uint64_t sent = 0;
    {
        Receiver receiver([sub]() -> size_t {
            natsMsg *msg = nullptr;
            if (natsSubscription_NextMsg(&msg, sub, 100) != NATS_OK) return 0;
            const size_t bytes = static_cast<size_t>(natsMsg_GetDataLength(msg));
            natsMsg_Destroy(msg);
            return bytes;
        });
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t i = 0; i < blocks_per_batch * messages_per_block; ++i) {
                if (natsConnection_Publish(pub, subject.c_str(), message.data(),
                                           static_cast<int>(message.size())) != NATS_OK) {
                    state.SkipWithError("publish failed");
                    break;
                }
                ++sent;
            }
            if (!receiver.wait_for(sent)) {
                state.SkipWithError("receiver fell behind");
                break;
            }
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // Count the block bytes the raw messages stand for, so that both
        // sides report the same useful payload.
        state.SetBytesProcessed(static_cast<int64_t>(receiver.count() / messages_per_block *
                                                     block_bytes));
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(sub_conn);
    natsConnection_Destroy(pub);
}

void BM_Api_WholeBlock(benchmark::State &state) { api_pub_sub(state, kWholeBlockBytes); }
void BM_Raw_WholeBlock(benchmark::State &state) {
    raw_pub_sub(state, kWholeBlockBytes, kMaxPayload);
}
void BM_Api_Fragmented8MiB(benchmark::State &state) { api_pub_sub(state, kFragmentedBlockBytes); }
void BM_Raw_Fragmented8MiB(benchmark::State &state) {
    raw_pub_sub(state, kFragmentedBlockBytes, kMaxPayload);
}

// Interleaved so that both sides see the same machine state.
BENCHMARK(BM_Raw_WholeBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Api_WholeBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Raw_Fragmented8MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Api_Fragmented8MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The client library's own threads must be gone before static destructors
// (the server fixture among them) run at exit.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nats_CloseAndWait(2000);
    return 0;
}

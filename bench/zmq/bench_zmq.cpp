// ZeroMQ PUSH/PULL over TCP loopback: the brokerless transport a radio user
// might pick instead of NATS. Same block sizes as the transport benchmark, so
// the report can put the two side by side. Over ipc it is the same-host peer
// of the shared-memory transport (throughput and 64 KiB latency).
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBlocksPerIteration = 64;

// bind_to: "tcp://127.0.0.1:*" or an ipc:// path (the shared-memory
// transport's same-host peer).
void push_pull_on(benchmark::State &state, const std::string &bind_to) {
    const size_t block_bytes = static_cast<size_t>(state.range(0));
    void *context = zmq_ctx_new();
    void *pull = zmq_socket(context, ZMQ_PULL);
    void *push = zmq_socket(context, ZMQ_PUSH);
    int hwm = 1000;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof hwm);
    if (zmq_bind(pull, bind_to.c_str()) != 0) {
        state.SkipWithError("zmq_bind failed");
        return;
    }
    char endpoint[128];
    size_t endpoint_len = sizeof endpoint;
    zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &endpoint_len);
    zmq_connect(push, endpoint);

    std::vector<char> block(block_bytes, 0x5a);
    std::vector<char> received(block_bytes);
    for (auto _ : state) {
        // The receiver counts whole blocks; the clock stops when the last one
        // is in, as for the NATS measurements.
        std::thread receiver([&] {
            for (int i = 0; i < kBlocksPerIteration; i++)
                zmq_recv(pull, received.data(), received.size(), 0);
        });
        for (int i = 0; i < kBlocksPerIteration; i++) zmq_send(push, block.data(), block.size(), 0);
        receiver.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocksPerIteration *
                            static_cast<int64_t>(block_bytes));
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
}

void push_pull(benchmark::State &state) { push_pull_on(state, "tcp://127.0.0.1:*"); }

std::string ipc_endpoint(const char *stem) {
    return std::string("ipc:///tmp/vantrel_bench_") + stem + "_" + std::to_string(getpid());
}

void push_pull_ipc(benchmark::State &state) { push_pull_on(state, ipc_endpoint("throughput")); }

int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// 64 KiB messages one at a time over ipc: the receiver takes the
// send-to-receive time from the stamp in the payload and answers, so no
// message queues behind another (as the shm latency benchmark does).
void ipc_latency(benchmark::State &state) {
    constexpr size_t kBlock = 64 * 1024;
    constexpr int kSamples = 2000;
    void *context = zmq_ctx_new();
    void *pull = zmq_socket(context, ZMQ_PULL);
    void *push = zmq_socket(context, ZMQ_PUSH);
    void *ack_pull = zmq_socket(context, ZMQ_PULL);
    void *ack_push = zmq_socket(context, ZMQ_PUSH);
    const std::string data_ep = ipc_endpoint("latency"), ack_ep = ipc_endpoint("latency_ack");
    zmq_bind(pull, data_ep.c_str());
    zmq_connect(push, data_ep.c_str());
    zmq_bind(ack_pull, ack_ep.c_str());
    zmq_connect(ack_push, ack_ep.c_str());
    std::vector<double> us;
    std::vector<char> block(kBlock, 1);
    for (auto _ : state) {
        std::thread receiver([&] {
            std::vector<char> in(kBlock);
            for (int i = 0; i < kSamples; i++) {
                zmq_recv(pull, in.data(), in.size(), 0);
                int64_t sent = 0;
                memcpy(&sent, in.data(), sizeof sent);
                us.push_back(static_cast<double>(monotonic_ns() - sent) / 1e3);
                zmq_send(ack_push, "a", 1, 0);
            }
        });
        char ack;
        for (int i = 0; i < kSamples; i++) {
            const int64_t now = monotonic_ns();
            memcpy(block.data(), &now, sizeof now);
            zmq_send(push, block.data(), block.size(), 0);
            zmq_recv(ack_pull, &ack, 1, 0);
        }
        receiver.join();
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
    for (void *socket : {push, pull, ack_push, ack_pull}) zmq_close(socket);
    zmq_ctx_term(context);
}

}  // namespace

BENCHMARK(push_pull)->Name("zmq_push_pull/block_bytes")->Arg(1 << 20)->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(push_pull_ipc)->Name("zmq_push_pull_ipc/block_bytes")->Arg(1 << 20)->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ipc_latency)->Name("zmq_ipc_latency/KiB:64")->Iterations(1);

BENCHMARK_MAIN();

// ZeroMQ PUSH/PULL over TCP loopback: the brokerless transport a radio user
// might pick instead of NATS. Same block sizes as the transport benchmark, so
// the report can put the two side by side.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBlocksPerIteration = 64;

void push_pull(benchmark::State &state) {
    const size_t block_bytes = static_cast<size_t>(state.range(0));
    void *context = zmq_ctx_new();
    void *pull = zmq_socket(context, ZMQ_PULL);
    void *push = zmq_socket(context, ZMQ_PUSH);
    int hwm = 1000;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof hwm);
    if (zmq_bind(pull, "tcp://127.0.0.1:*") != 0) {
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

}  // namespace

BENCHMARK(push_pull)->Name("zmq_push_pull/block_bytes")->Arg(1 << 20)->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

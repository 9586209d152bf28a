// What a publisher and a subscriber cost, side by side with raw nats.c.
//
// Publisher CPU time per byte: process CPU time (this process: the sending
// thread and the client's own threads; the server is another process) spent
// publishing blocks to a subject nobody listens on, for
//   api           dp_pub_send_cf32 (whole frames, or fragments above 1 MiB)
//   raw           natsConnection_Publish of ready-made messages of the same size
//   raw_memcpy    the same plus one memcpy of each payload into a buffer first,
//                 the most a send that must join header and payload may cost.
// The benchmark's "time" is CPU seconds, so bytes_per_second reads as bytes
// per CPU second.
//
// Paired: the same block sent through the role API and through raw nats.c
// plus one memcpy by turns, each send flushed before the next, so that both
// meet the same moments of a shared machine; the CPU time of each side is
// added up on its own. The iteration time is the API's; the counter
// peer_bytes_per_second is the raw side's bytes per CPU second.
//
// Subscriber resident memory: a fresh process subscribes and receives 8 MiB
// blocks, which a publisher here sends one at a time (each after the last
// arrived); the counter peak_rss_growth_mib is the child's peak resident set
// above its level once subscribed, for
//   api   dp_sub_recv joining the fragments, then dp_msg_free
//   raw   nats.c messages joined into one malloc'd buffer per block by hand.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "core/handle.h"
#include "bench_server.h"

extern char **environ;

namespace {

constexpr size_t kMiB = 1048576;
constexpr size_t kSentPerIteration = 64 * kMiB;
constexpr size_t kFragmentedBlock = 8 * kMiB;
constexpr int kSubscriberBlocks = 24;

using dp_bench::server;
using dp_bench::unique_name;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---- publisher CPU time ---------------------------------------------------

void BM_PublisherCpu_Api(benchmark::State &state) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const size_t block = static_cast<size_t>(state.range(0));
    const std::string endpoint = server()->endpoint(unique_name("cpu_api"));
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    if (pub == nullptr) return state.SkipWithError("handle creation failed");
    const std::vector<float> samples(block / 4, 0.25f);
    const size_t per_iteration = kSentPerIteration / block;
    for (auto _ : state) {
        const double started = process_cpu_seconds();
        for (size_t i = 0; i < per_iteration; ++i) {
            if (dp_pub_send_cf32(pub, samples.data(), block / 8, 1e6, 1e8) != DP_OK) {
                state.SkipWithError("send failed");
                break;
            }
        }
        dp_pub_flush(pub, 10000);
        state.SetIterationTime(process_cpu_seconds() - started);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration * block));
    dp_pub_destroy(pub);
}

void raw_publisher_cpu(benchmark::State &state, bool copy_payload) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const size_t block = static_cast<size_t>(state.range(0));
    natsConnection *conn = nullptr;
    if (natsConnection_ConnectTo(&conn, server()->url().c_str()) != NATS_OK) {
        return state.SkipWithError("raw connection failed");
    }
    const std::string subject = "iq." + unique_name("cpu_raw") + ".CF32";
    // Messages as large as the handle's: whole frames up to the max payload,
    // max-payload messages for the fragmented block.
    const size_t message_bytes = block + DP_FRAME_HEADER_SIZE <= kMiB ? block + DP_FRAME_HEADER_SIZE : kMiB;
    const size_t payload_per_message = message_bytes == kMiB ? kMiB - 88 : block;
    const size_t header_bytes = message_bytes - payload_per_message;
    const size_t messages_per_block = (block + payload_per_message - 1) / payload_per_message;
    const std::vector<uint8_t> payload(block, 0x3e);
    std::vector<uint8_t> message(message_bytes, 0x3e);
    const size_t per_iteration = kSentPerIteration / block;
    for (auto _ : state) {
        const double started = process_cpu_seconds();
        for (size_t i = 0; i < per_iteration; ++i) {
            for (size_t m = 0; m < messages_per_block; ++m) {
                const size_t offset = m * payload_per_message;
                const size_t n = std::min(payload_per_message, block - offset);
                if (copy_payload) {
                    std::memcpy(message.data() + header_bytes, payload.data() + offset, n);
                    benchmark::DoNotOptimize(message.data());
                }
                natsConnection_Publish(conn, subject.c_str(), message.data(),
                                       static_cast<int>(header_bytes + n));
            }
        }
        natsConnection_FlushTimeout(conn, 10000);
        state.SetIterationTime(process_cpu_seconds() - started);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration * block));
    natsConnection_Destroy(conn);
}

// One block as raw_publisher_cpu sends it with copy_payload: max-payload
// messages of header room and a copied slice of the payload.
struct RawCopySender {
    natsConnection *conn = nullptr;
    std::string subject;
    std::vector<uint8_t> message = std::vector<uint8_t>(kMiB, 0x3e);

    void send(const uint8_t *payload, size_t block) {
        const size_t header_bytes = block + DP_FRAME_HEADER_SIZE <= kMiB ? DP_FRAME_HEADER_SIZE : 88;
        const size_t payload_per_message = kMiB - header_bytes;
        for (size_t offset = 0; offset < block; offset += payload_per_message) {
            const size_t n = std::min(payload_per_message, block - offset);
            std::memcpy(message.data() + header_bytes, payload + offset, n);
            benchmark::DoNotOptimize(message.data());
            natsConnection_Publish(conn, subject.c_str(), message.data(), static_cast<int>(header_bytes + n));
        }
        natsConnection_FlushTimeout(conn, 10000);
    }
};

void BM_PublisherCpu_Paired(benchmark::State &state) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const size_t block = static_cast<size_t>(state.range(0));
    dp_ctx *pub = dp_pub_create(server()->endpoint(unique_name("cpu_pair")).c_str(), DP_SAMPLE_CF32);
    RawCopySender raw;
    raw.subject = "iq." + unique_name("cpu_pair_raw") + ".CF32";
    if (pub == nullptr || natsConnection_ConnectTo(&raw.conn, server()->url().c_str()) != NATS_OK) {
        dp_pub_destroy(pub);
        natsConnection_Destroy(raw.conn);
        return state.SkipWithError("handle or raw connection failed");
    }
    const std::vector<float> samples(block / 4, 0.25f);
    const auto *payload = reinterpret_cast<const uint8_t *>(samples.data());
    const size_t per_iteration = kSentPerIteration / block;
    double raw_s = 0;
    for (auto _ : state) {
        double iteration_api_s = 0;
        for (size_t i = 0; i < per_iteration; ++i) {
            const double started = process_cpu_seconds();
            const bool sent = dp_pub_send_cf32(pub, samples.data(), block / 8, 1e6, 1e8) == DP_OK;
            dp_pub_flush(pub, 10000);
            const double api_done = process_cpu_seconds();
            raw.send(payload, block);
            const double raw_done = process_cpu_seconds();
            if (!sent) {
                state.SkipWithError("send failed");
                break;
            }
            iteration_api_s += api_done - started;
            raw_s += raw_done - api_done;
        }
        state.SetIterationTime(iteration_api_s);
    }
    const double bytes = static_cast<double>(state.iterations() * per_iteration * block);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (raw_s > 0) state.counters["peer_bytes_per_second"] = bytes / raw_s;
    dp_pub_destroy(pub);
    natsConnection_Destroy(raw.conn);
}

void BM_PublisherCpu_Raw(benchmark::State &state) { raw_publisher_cpu(state, false); }
void BM_PublisherCpu_RawMemcpy(benchmark::State &state) { raw_publisher_cpu(state, true); }

// ---- subscriber resident memory -----------------------------------------

long status_kib(const char *field) {
    FILE *file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t field_len = std::strlen(field);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, field, field_len) == 0) value = std::strtol(line + field_len, nullptr, 10);
    }
    std::fclose(file);
    return value;
}

// The child: subscribe, say so, receive the blocks (one line each), report.
int subscriber_child(const std::string &mode, const std::string &endpoint, const std::string &url,
                     const std::string &name) {
    const std::string subject = "iq." + name + ".>";
    dp_ctx *sub = nullptr;
    natsConnection *conn = nullptr;
    natsSubscription *raw_sub = nullptr;
    if (mode == "api") {
        sub = dp_sub_create(endpoint.c_str());
        if (sub == nullptr) return 1;
        dp_pub_flush(sub, 5000);
        dp_sub_set_timeout(sub, 20000);
    } else {
        if (natsConnection_ConnectTo(&conn, url.c_str()) != NATS_OK ||
            natsConnection_SubscribeSync(&raw_sub, conn, subject.c_str()) != NATS_OK) {
            return 1;
        }
        natsSubscription_SetPendingLimits(raw_sub, -1, -1);
        natsConnection_Flush(conn);
    }
    std::printf("ready %ld\n", status_kib("VmRSS:"));
    std::fflush(stdout);
    for (int received = 0; received < kSubscriberBlocks;) {
        if (sub != nullptr) {
            dp_msg *msg = nullptr;
            if (dp_sub_recv(sub, &msg, nullptr) != DP_OK) return 2;
            benchmark::DoNotOptimize(dp_msg_data(msg));
            dp_msg_free(msg);
        } else {
            // Join one block's fragments by their extension.
            unsigned char *joined = nullptr;
            uint32_t got = 0, count = 1;
            while (got < count) {
                natsMsg *msg = nullptr;
                if (natsSubscription_NextMsg(&msg, raw_sub, 20000) != NATS_OK) return 2;
                const char *data = natsMsg_GetData(msg);
                dp_frag_info info;
                std::memcpy(&info, data + DP_FRAME_HEADER_SIZE, sizeof info);
                if (joined == nullptr) {
                    joined = static_cast<unsigned char *>(std::malloc(info.total_len));
                    count = info.frag_count;
                }
                std::memcpy(joined + info.frag_offset, data + 88,
                            static_cast<size_t>(natsMsg_GetDataLength(msg)) - 88);
                ++got;
                natsMsg_Destroy(msg);
            }
            benchmark::DoNotOptimize(joined);
            std::free(joined);
        }
        ++received;
        std::printf("got\n");
        std::fflush(stdout);
    }
    std::printf("peak %ld\n", status_kib("VmHWM:"));
    std::fflush(stdout);
    dp_sub_destroy(sub);
    natsSubscription_Destroy(raw_sub);
    natsConnection_Destroy(conn);
    return 0;
}

void subscriber_memory(benchmark::State &state, const char *mode) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const std::string name = unique_name("rss");
    const std::string endpoint = server()->endpoint(name);
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    if (pub == nullptr) return state.SkipWithError("publisher creation failed");
    const std::vector<float> samples(kFragmentedBlock / 4, 0.25f);
    double growth_mib = 0;
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) return state.SkipWithError("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string url = server()->url();
        std::vector<std::string> args = {"bench_publisher_cost", "--subscriber-child", mode,
                                         endpoint, url, name};
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE *lines = fdopen(out[0], "r");
        char line[128];
        long ready_kib = -1, peak_kib = -1;
        if (spawned == 0 && std::fgets(line, sizeof line, lines) != nullptr &&
            std::sscanf(line, "ready %ld", &ready_kib) == 1) {
            for (int i = 0; i < kSubscriberBlocks; ++i) {
                if (dp_pub_send_cf32(pub, samples.data(), kFragmentedBlock / 8, 1e6, 1e8) != DP_OK ||
                    std::fgets(line, sizeof line, lines) == nullptr) {
                    break;
                }
            }
            if (std::fgets(line, sizeof line, lines) != nullptr) std::sscanf(line, "peak %ld", &peak_kib);
        }
        std::fclose(lines);
        int child_status = 0;
        if (child > 0) waitpid(child, &child_status, 0);
        if (ready_kib < 0 || peak_kib < 0) {
            state.SkipWithError("subscriber child failed");
            break;
        }
        growth_mib = static_cast<double>(peak_kib - ready_kib) / 1024.0;
    }
    state.counters["peak_rss_growth_mib"] = growth_mib;
    dp_pub_destroy(pub);
}

void BM_SubscriberRss_Api(benchmark::State &state) { subscriber_memory(state, "api"); }
void BM_SubscriberRss_Raw(benchmark::State &state) { subscriber_memory(state, "raw"); }

// The report runs these repeated and interleaved at random with their peers
// (a shared machine drifts); min and max give the range beside the median.
void with_range(benchmark::internal::Benchmark *b) {
    b->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

void publisher_cases(benchmark::internal::Benchmark *b) {
    b->ArgName("block")->Arg(65536)->Arg(kMiB - 64)->Arg(kFragmentedBlock);
    b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    with_range(b);
}

BENCHMARK(BM_PublisherCpu_RawMemcpy)->Apply(publisher_cases);
BENCHMARK(BM_PublisherCpu_Raw)->Apply(publisher_cases);
BENCHMARK(BM_PublisherCpu_Api)->Apply(publisher_cases);
// Blocks large enough that a flush after each costs little beside the copy.
BENCHMARK(BM_PublisherCpu_Paired)->ArgName("block")->Arg(kMiB - 64)->Arg(kFragmentedBlock)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Apply(with_range);
BENCHMARK(BM_SubscriberRss_Raw)->Iterations(1)->Unit(benchmark::kMillisecond)->Apply(with_range);
BENCHMARK(BM_SubscriberRss_Api)->Iterations(1)->Unit(benchmark::kMillisecond)->Apply(with_range);

}  // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[1], "--subscriber-child") == 0) {
        const int status = subscriber_child(argv[2], argv[3], argv[4], argv[5]);
        nats_CloseAndWait(2000);
        return status;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nats_CloseAndWait(2000);
    return 0;
}

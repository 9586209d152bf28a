// shm:// throughput (readers that keep up, a writer flat out past default
// readers, lossless readers and what reading their zero-copy views costs),
// fan-out, latency (spin on and off) and writer
// cost, with readers in processes of their own, beside a bare memcpy ring: the same kind of
// mapping (a reserved /dev/shm object of the same size) with one copy in and
// one copy out and nothing else (no headers, no checks, a writer that waits).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "transport/shm/shm_ring.h"
#include "transport/shm/shm_stats.h"
#include "transport/transport.h"

namespace {

constexpr uint64_t kRingBytes = 256ull << 20;

int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double thread_cpu_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string bench_name(const char *stem) {
    static int counter = 0;
    return std::string("bench_") + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

bool read_all(int fd, void *data, size_t bytes) {
    unsigned char *p = static_cast<unsigned char *>(data);
    while (bytes > 0) {
        const ssize_t n = read(fd, p, bytes);
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void *data, size_t bytes) {
    return write(fd, data, bytes) == static_cast<ssize_t>(bytes);
}

// What a reader process reports at each end of stream.
struct RoundReport {
    uint64_t bytes = 0;   // payload received intact
    uint64_t blocks = 0;  // blocks received intact
    uint64_t wasted = 0;  // copies thrown away after the copy (dp_shm_wasted_copies)
    uint64_t lost = 0;    // dp_ctx_dropped
};

// A reader process on an shm:// endpoint. Each end of stream closes one
// round: the reader reports what it received (RoundReport), counted from
// the round's start.
// What a reader does with each block's bytes: nothing (the figure is the
// transport's alone), read one element, or copy the block out.
enum class ReadMode { kNone, kOneElement, kCopyOut };

void use_block(const dp_msg *msg, ReadMode mode, std::vector<unsigned char> *out) {
    const auto *data = static_cast<const volatile unsigned char *>(dp_msg_data(msg));
    if (mode == ReadMode::kOneElement) {
        (void)data[0];
    } else if (mode == ReadMode::kCopyOut) {
        out->resize(dp_msg_size(msg));
        memcpy(out->data(), dp_msg_data(msg), out->size());
        benchmark::DoNotOptimize(out->data());
    }
}

// A reader killed with SIGKILL cannot remove its lossless slots: only a
// later reader of the same stream would take them over, and every run's
// stream names are new. Its slots go with it here.
void remove_lossless_slots(const std::string &ep) {
    const std::string name = ep.substr(dp_shm::kSchemeLength, ep.find('?') - dp_shm::kSchemeLength);
    for (int kind : {DP_KIND_SAMPLES, DP_KIND_TLM}) {
        char ring[dp_shm::kPathSize], slot[dp_shm::kPathSize];
        dp_shm::object_path(name.c_str(), kind, ring, sizeof ring);
        for (int i = 0; i < dp_shm::kLosslessSlots; ++i) {
            dp_shm::slot_path(ring, i, slot, sizeof slot);
            unlink(slot);
        }
    }
}

struct ShmReaderProcess {
    pid_t pid = -1;
    int report_fd = -1;
    std::string endpoint;

    bool start(const std::string &ep, ReadMode mode = ReadMode::kNone) {
        endpoint = ep;
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dp_ctx *sub = dp_sub_create(ep.c_str());
            uint64_t ready = sub != nullptr ? 1 : 0;
            write_all(fds[1], &ready, sizeof ready);
            if (sub == nullptr) _exit(1);
            RoundReport round;
            uint64_t wasted_before = 0, lost_before = 0;
            std::vector<unsigned char> copied;
            for (;;) {
                dp_msg *msg = nullptr;
                const dp_status st = dp_sub_recv(sub, &msg, nullptr);
                if (st == DP_OK) {
                    use_block(msg, mode, &copied);
                    round.bytes += dp_msg_size(msg);
                    ++round.blocks;
                    dp_msg_free(msg);
                } else if (st == DP_EOS) {
                    round.wasted = dp_shm_wasted_copies(sub) - wasted_before;
                    round.lost = dp_ctx_dropped(sub) - lost_before;
                    wasted_before += round.wasted;
                    lost_before += round.lost;
                    if (!write_all(fds[1], &round, sizeof round)) _exit(0);
                    round = RoundReport();
                } else if (st != DP_ERR_TIMEOUT && st != DP_ERR_RECV) {
                    _exit(2);
                }
            }
        }
        close(fds[1]);
        report_fd = fds[0];
        uint64_t ready = 0;
        return read_all(report_fd, &ready, sizeof ready) && ready == 1;
    }
    RoundReport wait_round() {
        RoundReport round;
        if (!read_all(report_fd, &round, sizeof round)) round = RoundReport();
        return round;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            if (endpoint.find("?lossless") != std::string::npos) remove_lossless_slots(endpoint);
        }
        if (report_fd >= 0) close(report_fd);
        pid = -1;
        report_fd = -1;
    }
};

int blocks_per_round(size_t block_bytes) {
    // Half the ring per round: a reader that keeps up is never lapped.
    return static_cast<int>(std::max<uint64_t>(4, (kRingBytes / 2) / block_bytes));
}

// One writer, `readers` reader processes; the figure is what the readers
// received intact, summed, per second.
void shm_fanout(benchmark::State &state, size_t block_bytes, int readers) {
    setenv("VANTREL_SHM_BYTES", std::to_string(kRingBytes).c_str(), 1);
    const std::string ep = "shm://" + bench_name("fanout");
    dp_ctx *pub = dp_pub_create(ep.c_str(), DP_SAMPLE_CI8);
    if (pub == nullptr) {
        state.SkipWithError(dp_last_create_error());
        return;
    }
    std::vector<ShmReaderProcess> procs(readers);
    for (ShmReaderProcess &p : procs) {
        if (!p.start(ep)) {
            state.SkipWithError("reader process did not start");
            return;
        }
    }
    std::vector<int8_t> block(block_bytes, 0x5a);
    const int rounds = blocks_per_round(block_bytes);
    uint64_t delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) dp_pub_send_ci8(pub, block.data(), block_bytes / 2, 1, 1);
        dp_pub_send_eos(pub);
        for (ShmReaderProcess &p : procs) delivered += p.wait_round().bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
    state.counters["readers"] = readers;
    for (ShmReaderProcess &p : procs) p.stop();
    dp_pub_destroy(pub);
}

// ---- the bare memcpy ring -----------------------------------------------

struct BareRing {
    alignas(64) std::atomic<uint64_t> head;  // bytes written; writer stores
    alignas(64) std::atomic<uint64_t> tail;  // bytes read; reader stores
};

void bare_ring(benchmark::State &state, size_t block_bytes) {
    const std::string path = "/dev/shm/" + bench_name("bare");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const size_t object = 4096 + kRingBytes;
    if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(object)) != 0) {
        state.SkipWithError("cannot make the reference object");
        return;
    }
    unlink(path.c_str());
    unsigned char *map = static_cast<unsigned char *>(
        mmap(nullptr, object, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0));
    close(fd);
    BareRing *ring = new (map) BareRing();
    unsigned char *data = map + 4096;
    const int rounds = blocks_per_round(block_bytes);
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        std::vector<unsigned char> out(block_bytes);
        uint64_t tail = 0;
        for (;;) {
            for (int i = 0; i < rounds; ++i) {
                while (ring->head.load(std::memory_order_acquire) < tail + block_bytes) {
                }
                memcpy(out.data(), data + tail % kRingBytes, block_bytes);
                tail += block_bytes;
                ring->tail.store(tail, std::memory_order_release);
            }
            const uint64_t bytes = static_cast<uint64_t>(rounds) * block_bytes;
            if (!write_all(fds[1], &bytes, sizeof bytes)) _exit(0);
        }
    }
    close(fds[1]);
    std::vector<unsigned char> block(block_bytes, 0x5a);
    uint64_t head = 0, delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            while (head + block_bytes - ring->tail.load(std::memory_order_acquire) > kRingBytes) {
            }
            memcpy(data + head % kRingBytes, block.data(), block_bytes);
            head += block_bytes;
            ring->head.store(head, std::memory_order_release);
        }
        uint64_t bytes = 0;
        read_all(fds[0], &bytes, sizeof bytes);
        delivered += bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    munmap(map, object);
}

// ---- latency --------------------------------------------------------------

// 64 KiB blocks, one at a time: the reader (another process) takes the
// send-to-receive time from the stamp in the payload and acknowledges, so
// no block ever queues behind another.
void shm_latency(benchmark::State &state, const char *spin_us) {
    if (spin_us != nullptr) setenv("VANTREL_SHM_SPIN_US", spin_us, 1);
    constexpr size_t kBlock = 64 * 1024;
    constexpr int kSamples = 2000;
    setenv("VANTREL_SHM_BYTES", std::to_string(kRingBytes).c_str(), 1);
    const std::string ep = "shm://" + bench_name("latency");
    dp_ctx *pub = dp_pub_create(ep.c_str(), DP_SAMPLE_CI8);
    int ack[2], result[2];
    if (pub == nullptr || pipe(ack) != 0 || pipe(result) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        dp_ctx *sub = dp_sub_create(ep.c_str());
        unsetenv("VANTREL_SHM_SPIN_US");
        char byte = 'r';
        write_all(ack[1], &byte, 1);
        std::vector<double> us;
        for (;;) {
            dp_msg *msg = nullptr;
            const dp_status st = dp_sub_recv(sub, &msg, nullptr);
            if (st == DP_EOS) break;
            if (st != DP_OK) continue;
            int64_t sent = 0;
            memcpy(&sent, dp_msg_data(msg), sizeof sent);
            us.push_back(static_cast<double>(monotonic_ns() - sent) / 1e3);
            dp_msg_free(msg);
            write_all(ack[1], &byte, 1);
        }
        std::sort(us.begin(), us.end());
        double out[2] = {us.empty() ? 0 : us[us.size() / 2], us.empty() ? 0 : us[us.size() * 99 / 100]};
        write_all(result[1], out, sizeof out);
        _exit(0);
    }
    char byte;
    read_all(ack[0], &byte, 1);
    std::vector<int8_t> block(kBlock, 1);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            const int64_t now = monotonic_ns();
            memcpy(block.data(), &now, sizeof now);
            dp_pub_send_ci8(pub, block.data(), kBlock / 2, 1, 1);
            read_all(ack[0], &byte, 1);
        }
    }
    dp_pub_send_eos(pub);
    double out[2] = {0, 0};
    read_all(result[0], out, sizeof out);
    waitpid(child, nullptr, 0);
    unsetenv("VANTREL_SHM_SPIN_US");
    state.counters["p50_us"] = out[0];
    state.counters["p99_us"] = out[1];
    dp_pub_destroy(pub);
}

// ---- writer cost ------------------------------------------------------------

// The writer's own CPU time per byte published, with `readers` reader
// processes receiving at their own pace (they may lose blocks; the writer
// never waits for them).
void shm_writer_cost(benchmark::State &state, int readers, bool lossless = false) {
    constexpr size_t kBlock = 1 << 20;
    setenv("VANTREL_SHM_BYTES", std::to_string(kRingBytes).c_str(), 1);
    const std::string ep = "shm://" + bench_name("cost");
    dp_ctx *pub = dp_pub_create(ep.c_str(), DP_SAMPLE_CI8);
    if (pub == nullptr) {
        state.SkipWithError(dp_last_create_error());
        return;
    }
    std::vector<ShmReaderProcess> procs(readers);
    for (ShmReaderProcess &p : procs) p.start(lossless ? ep + "?lossless" : ep);
    std::vector<int8_t> block(kBlock, 0x5a);
    const int rounds = blocks_per_round(kBlock);
    for (auto _ : state) {
        const double started = thread_cpu_seconds();
        for (int i = 0; i < rounds; ++i) dp_pub_send_ci8(pub, block.data(), kBlock / 2, 1, 1);
        state.SetIterationTime(thread_cpu_seconds() - started);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rounds * kBlock);
    for (ShmReaderProcess &p : procs) p.stop();
    dp_pub_destroy(pub);
}

// ---- flat out and lossless ---------------------------------------------------

// The writer sends as fast as it can, `laps` rings' worth per round, then
// the end of stream; the figure is what the readers received intact,
// summed, per second. Default readers are lapped (counters: the fraction of
// blocks lost and of copies thrown away after the copy); lossless readers
// (?lossless) hold the writer back instead and lose nothing.
void shm_flat_out(benchmark::State &state, size_t block_bytes, int readers, bool lossless,
                  ReadMode mode = ReadMode::kNone) {
    setenv("VANTREL_SHM_BYTES", std::to_string(kRingBytes).c_str(), 1);
    const std::string ep = "shm://" + bench_name(lossless ? "lossless" : "flat");
    dp_ctx *pub = dp_pub_create(ep.c_str(), DP_SAMPLE_CI8);
    if (pub == nullptr) {
        state.SkipWithError(dp_last_create_error());
        return;
    }
    std::vector<ShmReaderProcess> procs(readers);
    for (ShmReaderProcess &p : procs) {
        if (!p.start(lossless ? ep + "?lossless" : ep, mode)) {
            state.SkipWithError("reader process did not start");
            return;
        }
    }
    std::vector<int8_t> block(block_bytes, 0x5a);
    const int rounds = 4 * blocks_per_round(block_bytes);  // two laps
    uint64_t delivered = 0, blocks = 0, wasted = 0, lost = 0;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) dp_pub_send_ci8(pub, block.data(), block_bytes / 2, 1, 1);
        dp_pub_send_eos(pub);
        for (ShmReaderProcess &p : procs) {
            const RoundReport round = p.wait_round();
            delivered += round.bytes;
            blocks += round.blocks;
            wasted += round.wasted;
            lost += round.lost;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
    const double copies = static_cast<double>(blocks + wasted);
    state.counters["wasted_copy_fraction"] = copies > 0 ? static_cast<double>(wasted) / copies : 0;
    state.counters["lost_fraction"] =
        blocks + lost > 0 ? static_cast<double>(lost) / static_cast<double>(blocks + lost) : 0;
    state.counters["writer_cuts"] = static_cast<double>(dp_shm_writer_cuts(pub));
    for (ShmReaderProcess &p : procs) p.stop();
    dp_pub_destroy(pub);
}

// Range figures beside the median: the report shows both.
template <typename B>
B *with_range(B *b) {
    b->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    for (size_t mib : {1, 8}) {
        const size_t bytes = mib << 20;
        with_range(benchmark::RegisterBenchmark(("shm_one_reader/MiB:" + std::to_string(mib)).c_str(),
                                                [bytes](benchmark::State &s) { shm_fanout(s, bytes, 1); }))
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
        with_range(benchmark::RegisterBenchmark(("bare_memcpy_ring/MiB:" + std::to_string(mib)).c_str(),
                                                [bytes](benchmark::State &s) { bare_ring(s, bytes); }))
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    }
    with_range(benchmark::RegisterBenchmark("shm_four_readers/MiB:1",
                                            [](benchmark::State &s) { shm_fanout(s, 1 << 20, 4); }))
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    with_range(benchmark::RegisterBenchmark("shm_latency/KiB:64",
                                            [](benchmark::State &s) { shm_latency(s, nullptr); }))
        ->Iterations(1);
    with_range(benchmark::RegisterBenchmark("shm_latency_spin_off/KiB:64",
                                            [](benchmark::State &s) { shm_latency(s, "0"); }))
        ->Iterations(1);
    for (size_t mib : {1, 8}) {
        const size_t bytes = mib << 20;
        const std::string size = "/MiB:" + std::to_string(mib);
        with_range(benchmark::RegisterBenchmark(("shm_flat_out" + size).c_str(),
                                                [bytes](benchmark::State &s) { shm_flat_out(s, bytes, 1, false); }))
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
        for (int readers : {1, 4}) {
            with_range(benchmark::RegisterBenchmark(
                           ("shm_lossless" + size + "/readers:" + std::to_string(readers)).c_str(),
                           [bytes, readers](benchmark::State &s) { shm_flat_out(s, bytes, readers, true); }))
                ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
            // Lossless readers' blocks are views into the ring: what reading
            // them costs, one element or the whole block copied out.
            for (const auto &[label, mode] : {std::pair{"one_element", ReadMode::kOneElement},
                                              std::pair{"copy_out", ReadMode::kCopyOut}}) {
                with_range(benchmark::RegisterBenchmark(
                               ("shm_lossless_view" + size + "/readers:" + std::to_string(readers) +
                                "/read:" + label).c_str(),
                               [bytes, readers, mode = mode](benchmark::State &s) {
                                   shm_flat_out(s, bytes, readers, true, mode);
                               }))
                    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
            }
        }
    }
    with_range(benchmark::RegisterBenchmark("shm_writer_cost/readers:0",
                                            [](benchmark::State &s) { shm_writer_cost(s, 0); }))
        ->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
    with_range(benchmark::RegisterBenchmark("shm_writer_cost/readers:4",
                                            [](benchmark::State &s) { shm_writer_cost(s, 4); }))
        ->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
    with_range(benchmark::RegisterBenchmark("shm_writer_cost/lossless_readers:4",
                                            [](benchmark::State &s) { shm_writer_cost(s, 4, true); }))
        ->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Telemetry ring against boost::lockfree::spsc_queue, same record, same
// capacities, same work:
//  - one emission (push) while a consumer thread polls in 512-record batches;
//  - one emission (push) with nobody reading (the ring is emptied between
//    blocks with the clock stopped);
//  - 512-record batched reads (pops) from a filled ring, in bytes per second.
//
// The cost of a push under a polling consumer is mostly cache-line transfers
// between the two cores, and that depends on which two cores they are (on a
// virtual machine by far more than on the code). The producer and consumer
// are therefore pinned to the first two CPUs the process may use, the same
// pair for both queues; pick the pair with taskset -c A,B.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "dataplane.h"

namespace {

using BoostQueue = boost::lockfree::spsc_queue<dp_tlm_record>;

constexpr size_t kConcurrentCapacity = 4096;
constexpr size_t kIdleBlock = 4096;
constexpr size_t kReadCapacity = 8192;
constexpr size_t kBatch = DP_TLM_SINK_BATCH;

dp_tlm *ring_with_probe(size_t capacity) {
    dp_tlm *tlm = dp_tlm_create(capacity);
    if (tlm) dp_tlm_probe(tlm, "bench", 1);
    return tlm;
}

// The n-th CPU (0 or 1) of the mask the process started with, or -1. Taken
// once, before any thread is pinned.
int allowed_cpu(int n) {
    static const std::array<int, 2> first_two = [] {
        std::array<int, 2> cpus{-1, -1};
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
        size_t found = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && found < cpus.size(); ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
        return cpus;
    }();
    return first_two[n];
}

void pin_this_thread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Pins the calling (producer) thread to the first allowed CPU for its
// lifetime, and puts the mask back afterwards.
class ProducerPin {
public:
    ProducerPin() {
        CPU_ZERO(&saved_);
        saved_ok_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
        pin_this_thread(allowed_cpu(0));
    }
    ~ProducerPin() {
        if (saved_ok_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }

private:
    cpu_set_t saved_;
    bool saved_ok_ = false;
};

// Runs poll() on its own thread, pinned to the second allowed CPU, until the
// benchmark loop is over.
class Poller {
public:
    template <typename Poll>
    explicit Poller(Poll poll)
        : thread_([this, poll, cpu = allowed_cpu(1)]() mutable {
              pin_this_thread(cpu);
              while (!stop_.load(std::memory_order_relaxed)) poll();
          }) {}
    ~Poller() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

private:
    // Read on every poll: in a pair of lines of its own (cores fetch lines
    // in aligned pairs), apart from the producer's stack, where the loop
    // spills its locals on every call.
    alignas(128) std::atomic<bool> stop_{false};
    char own_lines_[128 - sizeof(std::atomic<bool>)];
    std::thread thread_;
};

// A refused push is cheaper than a written one, so a side whose consumer
// falls behind looks faster per call: report the refusals, and the time per
// record actually written.
void report_refusals(benchmark::State &state, uint64_t refused) {
    const double calls = static_cast<double>(state.iterations());
    state.counters["refused_pct"] = 100.0 * static_cast<double>(refused) / calls;
    state.counters["per_written"] = benchmark::Counter(
        calls - static_cast<double>(refused), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The consumer's side of a run: how many polls found records and how many
// each took. A consumer that polls more often takes smaller batches and
// pulls the producer's cache lines away more often, so the producer's
// figure depends on it; the counters show whether the two queues' consumers
// behaved alike. Updated by the consumer thread only, read after it ends;
// in a pair of lines of its own, apart from the producer's stack.
struct alignas(128) Takes {
    uint64_t polls_with_records = 0;
    uint64_t records = 0;
    void add(size_t n) {
        if (n == 0) return;
        ++polls_with_records;
        records += n;
    }
    void report(benchmark::State &state) const {
        state.counters["per_take"] =
            polls_with_records ? static_cast<double>(records) / static_cast<double>(polls_with_records) : 0.0;
    }
};

/* --------------------------------------------- emission, busy consumer -- */

void BM_TlmEmit_ConcurrentReader(benchmark::State &state) {
    dp_tlm *tlm = ring_with_probe(kConcurrentCapacity);
    if (!tlm) return state.SkipWithError("dp_tlm_create failed");
    Takes taken;
    {
        ProducerPin pin;
        Poller reader([tlm, &taken, batch = std::vector<dp_tlm_record>(kBatch)]() mutable {
            taken.add(dp_tlm_read(tlm, kBatch, batch.data(), batch.size()));
        });
        double value = 0;
        for (auto _ : state) {
            dp_tlm_emit_checked(tlm, 0, value);
            value += 1.0;
        }
    }
    report_refusals(state, dp_tlm_dropped(tlm));
    taken.report(state);
    dp_tlm_destroy(tlm);
}

void BM_BoostPush_ConcurrentReader(benchmark::State &state) {
    BoostQueue queue(kConcurrentCapacity);
    uint64_t refused = 0;
    Takes taken;
    {
        ProducerPin pin;
        Poller reader([&queue, &taken, batch = std::vector<dp_tlm_record>(kBatch)]() mutable {
            taken.add(queue.pop(batch.data(), batch.size()));
        });
        dp_tlm_record record{0, 0.0f, 0, 0};
        for (auto _ : state) {
            refused += !queue.push(record);
            record.value += 1.0f;
        }
    }
    report_refusals(state, refused);
    taken.report(state);
}

/* --------------------------------------------- emission, idle consumer -- */

void BM_TlmEmit_IdleConsumer(benchmark::State &state) {
    dp_tlm *tlm = ring_with_probe(kIdleBlock);
    if (!tlm) return state.SkipWithError("dp_tlm_create failed");
    std::vector<dp_tlm_record> sink(kIdleBlock);
    size_t in_block = 0;
    double value = 0;
    for (auto _ : state) {
        dp_tlm_emit_checked(tlm, 0, value);
        value += 1.0;
        if (++in_block == kIdleBlock) {
            state.PauseTiming();
            dp_tlm_read(tlm, 0, sink.data(), sink.size());
            in_block = 0;
            state.ResumeTiming();
        }
    }
    report_refusals(state, dp_tlm_dropped(tlm));
    dp_tlm_destroy(tlm);
}

void BM_BoostPush_IdleConsumer(benchmark::State &state) {
    BoostQueue queue(kIdleBlock);
    std::vector<dp_tlm_record> sink(kIdleBlock);
    size_t in_block = 0;
    uint64_t refused = 0;
    dp_tlm_record record{0, 0.0f, 0, 0};
    for (auto _ : state) {
        refused += !queue.push(record);
        record.value += 1.0f;
        if (++in_block == kIdleBlock) {
            state.PauseTiming();
            queue.pop(sink.data(), sink.size());
            in_block = 0;
            state.ResumeTiming();
        }
    }
    report_refusals(state, refused);
}

/* ------------------------------------------------------ batched reads -- */

// Each iteration fills the ring (clock stopped) and times reading it all in
// 512-record batches.
template <typename Fill, typename ReadBatch>
void time_batched_reads(benchmark::State &state, Fill fill, ReadBatch read_batch) {
    size_t read_total = 0;
    for (auto _ : state) {
        fill();
        const auto start = std::chrono::steady_clock::now();
        size_t got = 0;
        for (size_t b = 0; b < kReadCapacity / kBatch; ++b) got += read_batch();
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        read_total += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(read_total * sizeof(dp_tlm_record)));
    if (read_total != state.iterations() * kReadCapacity) state.SkipWithError("short read");
}

void BM_TlmRead_Batch512(benchmark::State &state) {
    dp_tlm *tlm = ring_with_probe(kReadCapacity);
    if (!tlm) return state.SkipWithError("dp_tlm_create failed");
    std::vector<dp_tlm_record> batch(kBatch);
    time_batched_reads(
        state,
        [tlm] {
            for (size_t i = 0; i < kReadCapacity; ++i) dp_tlm_emit_checked(tlm, 0, double(i));
        },
        [tlm, &batch] {
            const size_t got = dp_tlm_read(tlm, kBatch, batch.data(), batch.size());
            benchmark::DoNotOptimize(batch.data());
            benchmark::ClobberMemory();
            return got;
        });
    dp_tlm_destroy(tlm);
}

void BM_BoostPop_Batch512(benchmark::State &state) {
    BoostQueue queue(kReadCapacity);
    std::vector<dp_tlm_record> batch(kBatch);
    time_batched_reads(
        state,
        [&queue] {
            dp_tlm_record record{0, 0.0f, 0, 0};
            for (size_t i = 0; i < kReadCapacity; ++i) {
                record.value = float(i);
                queue.push(record);
            }
        },
        [&queue, &batch] {
            const size_t got = queue.pop(batch.data(), batch.size());
            benchmark::DoNotOptimize(batch.data());
            benchmark::ClobberMemory();
            return got;
        });
}

}  // namespace

BENCHMARK(BM_TlmEmit_ConcurrentReader);
BENCHMARK(BM_BoostPush_ConcurrentReader);
BENCHMARK(BM_TlmEmit_IdleConsumer);
BENCHMARK(BM_BoostPush_IdleConsumer);
BENCHMARK(BM_TlmRead_Batch512)->UseManualTime();
BENCHMARK(BM_BoostPop_Batch512)->UseManualTime();

BENCHMARK_MAIN();

// Telemetry ring against boost::lockfree::spsc_queue, same record, same
// capacities, same work:
//  - one emission (push) while a consumer thread polls in 512-record batches;
//  - one emission (push) with nobody reading (the ring is emptied between
//    blocks with the clock stopped);
//  - 512-record batched reads (pops) from a filled ring, in bytes per second.
#include <benchmark/benchmark.h>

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

// Runs poll() on its own thread until the benchmark loop is over.
class Poller {
public:
    template <typename Poll>
    explicit Poller(Poll poll)
        : thread_([this, poll]() mutable {
              while (!stop_.load(std::memory_order_relaxed)) poll();
          }) {}
    ~Poller() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void report_refusals(benchmark::State &state, uint64_t refused) {
    state.counters["refused_pct"] =
        100.0 * static_cast<double>(refused) / static_cast<double>(state.iterations());
}

/* --------------------------------------------- emission, busy consumer -- */

void BM_TlmEmit_ConcurrentReader(benchmark::State &state) {
    dp_tlm *tlm = ring_with_probe(kConcurrentCapacity);
    if (!tlm) return state.SkipWithError("dp_tlm_create failed");
    {
        Poller reader([tlm, batch = std::vector<dp_tlm_record>(kBatch)]() mutable {
            benchmark::DoNotOptimize(dp_tlm_read(tlm, kBatch, batch.data(), batch.size()));
        });
        double value = 0;
        for (auto _ : state) {
            dp_tlm_emit_checked(tlm, 0, value);
            value += 1.0;
        }
    }
    report_refusals(state, dp_tlm_dropped(tlm));
    dp_tlm_destroy(tlm);
}

void BM_BoostPush_ConcurrentReader(benchmark::State &state) {
    BoostQueue queue(kConcurrentCapacity);
    uint64_t refused = 0;
    {
        Poller reader([&queue, batch = std::vector<dp_tlm_record>(kBatch)]() mutable {
            benchmark::DoNotOptimize(queue.pop(batch.data(), batch.size()));
        });
        dp_tlm_record record{0, 0.0f, 0, 0};
        for (auto _ : state) {
            refused += !queue.push(record);
            record.value += 1.0f;
        }
    }
    report_refusals(state, refused);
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

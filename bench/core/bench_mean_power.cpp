// dp_mean_power (the kernels this CPU is given) over 1 MiB (cache-resident)
// and 64 MiB (memory-bound) blocks of every complex type, each beside memcpy
// of the same bytes: scripts/bench_report.py sets each against the memory
// roofline, reading the block once at the bandwidth memcpy reached (which
// reads and writes it), so the roofline time is half memcpy's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "dataplane.h"
#include "kernels/mean_power_internal.h"

namespace {

constexpr size_t kOneMiB = size_t{1} << 20;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Page-aligned, filled with noise of the type's full range so that no value
// pattern flatters either side.
Buffer make_block(dp_sample_type type, size_t bytes) {
    Buffer block(static_cast<unsigned char *>(std::aligned_alloc(4096, bytes)));
    if (!block) return block;
    std::mt19937_64 rng(1234);
    if (type == DP_SAMPLE_CI8) {
        auto *p = reinterpret_cast<int8_t *>(block.get());
        for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<int8_t>(rng());
    } else if (type == DP_SAMPLE_CI16) {
        auto *p = reinterpret_cast<int16_t *>(block.get());
        for (size_t i = 0; i < bytes / 2; ++i) p[i] = static_cast<int16_t>(rng());
    } else if (type == DP_SAMPLE_CI32) {
        auto *p = reinterpret_cast<int32_t *>(block.get());
        for (size_t i = 0; i < bytes / 4; ++i) p[i] = static_cast<int32_t>(rng());
    } else if (type == DP_SAMPLE_CF32) {
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        auto *p = reinterpret_cast<float *>(block.get());
        for (size_t i = 0; i < bytes / 4; ++i) p[i] = dist(rng);
    } else {
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        auto *p = reinterpret_cast<double *>(block.get());
        for (size_t i = 0; i < bytes / 8; ++i) p[i] = dist(rng);
    }
    return block;
}

void BM_MeanPower(benchmark::State &state, dp_sample_type type) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * kOneMiB;
    const Buffer block = make_block(type, bytes);
    if (!block) {
        state.SkipWithError("allocation failed");
        return;
    }
    const size_t n = bytes / dp_sample_size(type);
    for (auto _ : state) {
        double power = dp_mean_power(type, block.get(), n);
        benchmark::DoNotOptimize(power);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.SetLabel(dp_mean_power_kernels::kernels_best()->name);
}

void BM_Memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * kOneMiB;
    const Buffer source = make_block(DP_SAMPLE_CF64, bytes);
    const Buffer target(static_cast<unsigned char *>(std::aligned_alloc(4096, bytes)));
    if (!source || !target) {
        state.SkipWithError("allocation failed");
        return;
    }
    std::memset(target.get(), 0, bytes);  // fault the pages in before timing
    for (auto _ : state) {
        std::memcpy(target.get(), source.get(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

// Arguments are block sizes in MiB.
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_MeanPower, ci8, DP_SAMPLE_CI8)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_MeanPower, ci16, DP_SAMPLE_CI16)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_MeanPower, ci32, DP_SAMPLE_CI32)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_MeanPower, cf32, DP_SAMPLE_CF32)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_MeanPower, cf64, DP_SAMPLE_CF64)->Arg(1)->Arg(64);

BENCHMARK_MAIN();

// Conversion throughput of the waveform sink's loops, beside memcpy of the
// same input bytes. Bytes per second count the cf32 input. The "best" cases
// run the loops this CPU is given (their label names them); these are the
// ones scripts/bench_report.py sets against the memory roofline.
//
//   bench_wfm_convert --benchmark_filter='ci16'
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernels/wire_convert.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A signal around full scale, so that some components clip.
const std::vector<float> &input(size_t bytes) {
    // Shared by all benchmarks and only ever grown. Growing may move the data, so a pointer from
    // an earlier call must not be kept; each benchmark fetches its own.
    static std::vector<float> data;
    if (data.size() * sizeof(float) < bytes) {
        // The fixed seed refills the buffer from the start, so the first 1 MiB holds the same
        // values whether 1 or 64 MiB were asked for.
        std::mt19937 rng(1);
        // Full scale of 1.0 lies 2.5 standard deviations out, so roughly 1.2 % of the components
        // exceed it.
        std::normal_distribution<float> dist(0.0f, 0.4f);
        data.resize(bytes / sizeof(float));
        for (float &x : data) x = dist(rng);
    }
    return data;
}

// The loops of one instruction set, or with best the ones the sink uses.
const wfm_kernels *loops(dp_cpu::Isa isa, bool best) { return best ? wfm_kernels_best() : wfm_kernels_for(isa); }

// The unnamed last parameter only lets the compiler deduce Out; its value is not used.
template <typename Out>
void convert_with(benchmark::State &state, const wfm_kernels *k, Out) {
    // Reached when there are no loops for the requested instruction set: the case is reported as
    // skipped and the rest of the run goes on.
    if (k == nullptr) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const size_t bytes = static_cast<size_t>(state.range(0)) * kMiB;
    const int track = static_cast<int>(state.range(1));
    // Eight bytes per cf32 element: 1 MiB gives 131072 elements and 262144 output components.
    const size_t n = bytes / 8;
    const float *iq = input(bytes).data();
    std::vector<Out> out(2 * n);
    wfm_meter meter = {0.0f, 0};
    for (auto _ : state) {
        // The size of Out picks the loop. With if constexpr the other two calls are dropped at
        // compile time; they would not compile, as out.data() has the wrong pointer type for them.
        if constexpr (sizeof(Out) == 4) k->to_ci32(iq, n, 1.0f, track, out.data(), &meter);
        if constexpr (sizeof(Out) == 2) k->to_ci16(iq, n, 1.0f, track, out.data(), &meter);
        if constexpr (sizeof(Out) == 1) k->to_ci8(iq, n, 1.0f, track, out.data(), &meter);
        // Together with the clobber below this makes the compiler treat the output as used, so the
        // conversion is not optimised away.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(k->name);
}

template <typename Out>
void convert(benchmark::State &state, dp_cpu::Isa isa, Out out) {
    convert_with(state, loops(isa, false), out);
}
// The instruction set passed on is a mere placeholder, because loops() ignores it when best is
// true.
template <typename Out>
void convert_best(benchmark::State &state, Out out) {
    convert_with(state, loops(dp_cpu::Isa::kPortable, true), out);
}

void scale(benchmark::State &state, dp_cpu::Isa isa, bool widen) {
    const wfm_kernels *k = wfm_kernels_for(isa);
    if (k == nullptr) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const size_t bytes = static_cast<size_t>(state.range(0)) * kMiB;
    const size_t n = bytes / 8;
    const float *iq = input(bytes).data();
    // Sized for the wider result, 16 bytes per element. The cf32 case uses the same buffer as
    // floats and needs only half of it.
    std::vector<double> out(2 * n);
    for (auto _ : state) {
        if (widen) {
            k->scale_cf64(iq, n, 0.5f, out.data());
        } else {
            k->scale_cf32(iq, n, 0.5f, reinterpret_cast<float *>(out.data()));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Input bytes in both cases, although widening writes twice as many as it reads.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(k->name);
}

void memcpy_same_bytes(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * kMiB;
    const float *iq = input(bytes).data();
    // The vector is zero-filled here, so its pages are already touched before timing starts.
    std::vector<float> out(bytes / sizeof(float));
    for (auto _ : state) {
        std::memcpy(out.data(), iq, bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Args: {block MiB, clip tracking}
void block_sizes(benchmark::internal::Benchmark *b) {
    // Gives four cases: {1, 0}, {1, 1}, {64, 0} and {64, 1}.
    for (int mib : {1, 64}) {
        for (int track : {0, 1}) b->Args({mib, track});
    }
}
// For the benchmarks that read only range(0).
void block_sizes_only(benchmark::internal::Benchmark *b) {
    for (int mib : {1, 64}) b->Args({mib});
}

BENCHMARK(memcpy_same_bytes)->Apply(block_sizes_only)->ArgNames({"MiB"});
// The second macro argument becomes part of the reported name, which filters match. The typed zero
// selects the output format.
BENCHMARK_CAPTURE(convert_best, ci16_best, int16_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert_best, ci8_best, int8_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert_best, ci32_best, int32_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
// From here on the instruction set is fixed, so these cases can be skipped on a CPU where the best
// ones run.
BENCHMARK_CAPTURE(convert, ci16_avx2, dp_cpu::Isa::kAvx2Fma, int16_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert, ci8_avx2, dp_cpu::Isa::kAvx2Fma, int8_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert, ci32_avx2, dp_cpu::Isa::kAvx2Fma, int32_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert, ci16_sse2, dp_cpu::Isa::kSse2, int16_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert, ci8_sse2, dp_cpu::Isa::kSse2, int8_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert, ci32_sse2, dp_cpu::Isa::kSse2, int32_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
BENCHMARK_CAPTURE(convert, ci16_scalar, dp_cpu::Isa::kPortable, int16_t{})->Apply(block_sizes)->ArgNames({"MiB", "track"});
// The last argument is widen: false keeps cf32, true produces cf64.
BENCHMARK_CAPTURE(scale, cf32_avx2, dp_cpu::Isa::kAvx2Fma, false)->Apply(block_sizes_only)->ArgNames({"MiB"});
BENCHMARK_CAPTURE(scale, cf64_avx2, dp_cpu::Isa::kAvx2Fma, true)->Apply(block_sizes_only)->ArgNames({"MiB"});

}  // namespace

BENCHMARK_MAIN();

// The conversion to complex float32 (dp_convert_to_cf32) of every complex
// wire type, for every instruction-set variant the CPU runs, beside memcpy of
// the bytes the conversion writes. Sources of 1 MiB (cache-resident) and
// 64 MiB (memory-bound), starting one byte past an aligned address as a
// received payload may; bytes per second count the source.
//
//   bench_wire_to_cf32 --benchmark_filter='ci16'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "dataplane.h"
#include "kernels/wire_to_cf32.h"

namespace {

constexpr size_t kOneMiB = size_t{1} << 20;
constexpr size_t kSourceOffset = 1;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

Buffer noise(size_t bytes) {
    Buffer block(static_cast<unsigned char *>(std::aligned_alloc(4096, bytes)));
    if (!block) return block;
    std::mt19937_64 rng(99);
    for (size_t i = 0; i < bytes; ++i) block.get()[i] = static_cast<unsigned char>(rng());
    return block;
}

// Page-aligned buffers of this size, rounded up as aligned_alloc wants.
size_t padded(size_t bytes) { return (bytes + kSourceOffset + 4095) / 4096 * 4096; }

void BM_ToCf32(benchmark::State &state, dp_cpu::Isa isa, dp_sample_type type) {
    const dp_cf32_kernels::Kernels *k = dp_cf32_kernels::kernels_for(isa);
    if (k == nullptr) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const size_t bytes = static_cast<size_t>(state.range(0)) * kOneMiB;
    const size_t n = bytes / dp_sample_size(type);
    const Buffer src = noise(padded(bytes));
    Buffer dst(static_cast<unsigned char *>(std::aligned_alloc(4096, padded(8 * n))));
    if (!src || !dst) {
        state.SkipWithError("allocation failed");
        return;
    }
    float *out = reinterpret_cast<float *>(dst.get());
    for (auto _ : state) {
        const dp_status status =
            dp_cf32_kernels::convert_to_cf32(k, type, src.get() + kSourceOffset, n, out);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(k->name);
}

// The bytes the conversion of a source of this size writes, copied.
void BM_MemcpyOutput(benchmark::State &state, dp_sample_type type) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * kOneMiB;
    const size_t out_bytes = bytes / dp_sample_size(type) * 8;
    const Buffer src = noise(padded(out_bytes));
    const Buffer dst = noise(padded(out_bytes));
    if (!src || !dst) {
        state.SkipWithError("allocation failed");
        return;
    }
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get() + kSourceOffset, out_bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

struct TypeName {
    dp_sample_type type;
    const char *name;
};
const TypeName kTypes[] = {{DP_SAMPLE_CI8, "ci8"},
                           {DP_SAMPLE_CI16, "ci16"},
                           {DP_SAMPLE_CI32, "ci32"},
                           {DP_SAMPLE_CF32, "cf32"},
                           {DP_SAMPLE_CF64, "cf64"}};

int register_all() {
    for (const TypeName &t : kTypes) {
        for (dp_cpu::Isa isa : dp_cpu::kAllIsas) {
            benchmark::RegisterBenchmark(
                (std::string("BM_ToCf32/") + t.name + "/" + dp_cpu::isa_name(isa)).c_str(),
                BM_ToCf32, isa, t.type)
                ->Arg(1)
                ->Arg(64)
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark((std::string("BM_MemcpyOutput/") + t.name).c_str(),
                                     BM_MemcpyOutput, t.type)
            ->Arg(1)
            ->Arg(64)
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}
const int kRegistered = register_all();

}  // namespace

BENCHMARK_MAIN();

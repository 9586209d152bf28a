// The one CPU-feature dispatch of the shared object. The library is built
// for the x86-64 baseline; wider kernels are compiled function by function
// for their instruction set and only ever called when this module says the
// CPU (and the OS, for the wider register state) runs them. Every kernel
// family keeps the same convention: one table of function pointers per
// instruction set, indexed by dp_cpu::Isa, looked up through kernels_for
// (null where the build or the CPU lacks it) and best_kernels.
//
// Internal to the shared object; tests and benchmarks include it to run
// every variant, not only the one this machine would pick.
#ifndef VANTREL_CPU_FEATURES_H
#define VANTREL_CPU_FEATURES_H

#include <cstddef>

namespace dp_cpu {

// Instruction sets that kernels exist for, from the narrowest. The values
// index the kernel tables.
enum class Isa : int {
    kPortable = 0,  // plain C++: every build, every CPU
    kSse2 = 1,      // the x86-64 baseline
    kAvx2Fma = 2,   // AVX2 together with FMA
};
constexpr Isa kAllIsas[] = {Isa::kPortable, Isa::kSse2, Isa::kAvx2Fma};
constexpr size_t kIsaCount = sizeof kAllIsas / sizeof kAllIsas[0];

// What the CPU and the OS offer, detected once on first use. The AVX-512
// subsets are reported for the benchmarks and for choosing future kernels;
// no kernel uses them yet.
struct Features {
    bool x86_64;
    bool sse2;
    bool avx2;
    bool fma;
    bool avx512f;
    bool avx512bw;
    bool avx512vl;
    // Size of the largest cache level as the kernel reports it for CPU 0
    // (sysfs), else as the C library reports it; 0 when neither knows.
    size_t last_level_cache_bytes;
};
const Features &features();

const char *isa_name(Isa isa);

// True when this build has kernels for isa and the CPU runs them.
bool isa_available(Isa isa);

// The widest available instruction set.
Isa isa_best();

// The table of a kernel family for isa, or null when the build has none
// (a null entry) or the CPU lacks it.
template <typename Table>
const Table *kernels_for(const Table *const (&tables)[kIsaCount], Isa isa) {
    const size_t index = static_cast<size_t>(isa);
    if (index >= kIsaCount || !isa_available(isa)) return nullptr;
    return tables[index];
}

// The table of the widest instruction set that has one and runs here.
template <typename Table>
const Table *best_kernels(const Table *const (&tables)[kIsaCount]) {
    for (size_t i = kIsaCount; i-- > 0;) {
        if (const Table *table = kernels_for(tables, kAllIsas[i])) return table;
    }
    return nullptr;
}

}  // namespace dp_cpu

#endif  // VANTREL_CPU_FEATURES_H

// The CPU-feature dispatch against what the kernel says about the CPU: each
// detected extension matches the flags line of /proc/cpuinfo (which also
// lists only what the OS enabled), and the chosen instruction set is the
// widest one those flags allow.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kernels/cpu_features.h"

namespace {

// The flags of the first CPU; empty when the file or the line is missing.
std::set<std::string> proc_cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        return flags;
    }
    return {};
}

struct FlagCase {
    const char *flag;
    bool dp_cpu::Features::*detected;
};

const FlagCase kFlagCases[] = {
    {"sse2", &dp_cpu::Features::sse2},         {"avx2", &dp_cpu::Features::avx2},
    {"fma", &dp_cpu::Features::fma},           {"avx512f", &dp_cpu::Features::avx512f},
    {"avx512bw", &dp_cpu::Features::avx512bw}, {"avx512vl", &dp_cpu::Features::avx512vl},
};

class CpuFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(CpuFlag, DetectedAsTheKernelReportsIt) {
    if (!dp_cpu::features().x86_64) GTEST_SKIP() << "not an x86-64 build";
    const std::set<std::string> flags = proc_cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    const FlagCase &c = GetParam();
    EXPECT_EQ(dp_cpu::features().*c.detected, flags.count(c.flag) == 1) << c.flag;
}

INSTANTIATE_TEST_SUITE_P(Flags, CpuFlag, ::testing::ValuesIn(kFlagCases),
                         [](const ::testing::TestParamInfo<FlagCase> &info) {
                             return std::string(info.param.flag);
                         });

TEST(CpuDispatch, BestIsTheWidestTheFlagsAllow) {
    EXPECT_TRUE(dp_cpu::isa_available(dp_cpu::Isa::kPortable));
    if (!dp_cpu::features().x86_64) {
        EXPECT_EQ(dp_cpu::isa_best(), dp_cpu::Isa::kPortable);
        return;
    }
    const std::set<std::string> flags = proc_cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    const bool avx2_fma = flags.count("avx2") == 1 && flags.count("fma") == 1;
    EXPECT_EQ(dp_cpu::isa_best(), avx2_fma ? dp_cpu::Isa::kAvx2Fma : dp_cpu::Isa::kSse2);
}

}  // namespace

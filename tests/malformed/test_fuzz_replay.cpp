// The fuzz targets' seeds and every saved crash input (fuzz/regressions),
// run through the same checks as the fuzzers, in the normal test run.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_checks.h"

namespace {

using Check = std::string (*)(const uint8_t *, size_t);

// Replays stored inputs through the fuzz checks, once per Target. Each check takes raw bytes and
// returns an empty string when its invariants hold, otherwise text that the failed expectation
// prints. Inputs come from the target's seed function and from the files in its regression
// directory, listed here in sorted order because readdir promises none. A directory that cannot be
// opened yields an empty list, so a target without saved inputs passes.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> paths;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return paths;
    while (dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // Skips "." and ".." along with hidden files.
        if (name.empty() || name[0] == '.') continue;
        paths.push_back(dir + "/" + name);
    }
    closedir(listing);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// An unreadable file comes back as an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name serves as both regression subdirectory and test name suffix, so it must be unique and
// limited to letters, digits and underscores.
struct Target {
    const char *name;
    Check check;
    std::vector<std::vector<uint8_t>> (*seeds)();
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsHoldEveryInvariant) {
    const Target &target = GetParam();
    const auto seeds = target.seeds();
    // Without this, a target with no seeds would pass having checked nothing.
    ASSERT_FALSE(seeds.empty());
    for (size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_EQ(target.check(seeds[i].data(), seeds[i].size()), "") << "seed " << i;
    }
}

TEST_P(FuzzReplay, SavedCrashInputsHoldEveryInvariant) {
    const Target &target = GetParam();
    for (const std::string &path : files_in(std::string(DP_FUZZ_REGRESSIONS_DIR) + "/" + target.name)) {
        const std::vector<uint8_t> bytes = read_bytes(path);
        EXPECT_EQ(target.check(bytes.data(), bytes.size()), "") << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"fuzz_frame_parse", dp_fuzz::check_frame_parse,
                                                  dp_fuzz::frame_parse_seeds},
                                           Target{"fuzz_reassembly", dp_fuzz::check_reassembly,
                                                  dp_fuzz::reassembly_seeds},
                                           Target{"fuzz_shm_ring", dp_fuzz::check_shm_ring,
                                                  dp_fuzz::shm_ring_seeds}),
                         [](const ::testing::TestParamInfo<Target> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

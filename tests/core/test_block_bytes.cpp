// Joined blocks' buffers: every way a buffer grows keeps its bytes, and a
// large one goes back to the system when freed, also after the process
// freed other large heap blocks (which raises glibc's mmap threshold, so
// that malloc alone would keep such buffers in the heap).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/block_bytes.h"
#include "memory_in_use.h"

namespace {

constexpr uint64_t kMapped = DP_BLOCK_BYTES_MAPPED_MIN;

// Whether any page of [bytes, bytes + len) is still mapped in the process.
bool any_page_mapped(const unsigned char *bytes, uint64_t len) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(bytes) / page * page;
    std::vector<unsigned char> residency(1);
    for (uintptr_t at = start; at < reinterpret_cast<uintptr_t>(bytes) + len; at += page) {
        // mincore fails with ENOMEM for an unmapped page.
        if (mincore(reinterpret_cast<void *>(at), page, residency.data()) == 0) return true;
        EXPECT_EQ(errno, ENOMEM);
    }
    return false;
}

void fill(unsigned char *bytes, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
}

bool holds_pattern(const unsigned char *bytes, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) {
        if (bytes[i] != static_cast<unsigned char>(i * 131 + 7)) return false;
    }
    return true;
}

struct GrowCase {
    const char *name;
    std::vector<uint64_t> lengths;  // the buffer grows through these, from nothing
};

void PrintTo(const GrowCase &c, std::ostream *os) { *os << c.name; }

class BlockBytesGrow : public ::testing::TestWithParam<GrowCase> {};

TEST_P(BlockBytesGrow, KeepsEveryByteAndFreesByLength) {
    unsigned char *bytes = nullptr;
    uint64_t len = 0;
    for (uint64_t next : GetParam().lengths) {
        unsigned char *grown = dp_block_bytes_grow(bytes, len, next);
        ASSERT_NE(grown, nullptr) << "growing " << len << " to " << next;
        bytes = grown;
        ASSERT_TRUE(holds_pattern(bytes, len)) << "bytes lost growing " << len << " to " << next;
        fill(bytes, len, next);
        len = next;
    }
    ASSERT_TRUE(holds_pattern(bytes, len));
    dp_block_bytes_free(bytes, len);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BlockBytesGrow,
    ::testing::Values(GrowCase{"heap_only", {1, 4096, 65536}},
                      GrowCase{"heap_into_mapping", {65536, kMapped}},
                      GrowCase{"mapping_within_its_last_page", {kMapped + 1, kMapped + 100}},
                      GrowCase{"mapping_moved_pages", {kMapped, 2 * kMapped, 8 << 20}},
                      GrowCase{"fragments_of_an_8_MiB_block",
                               {65536, 2 << 20, 4 << 20, 6 << 20, 8 << 20}}),
    [](const ::testing::TestParamInfo<GrowCase> &info) { return std::string(info.param.name); });

TEST(BlockBytes, LargeBufferIsUnmappedWhenFreed) {
    dp_test::free_a_large_heap_block();

    for (uint64_t len : {kMapped, uint64_t{8} << 20}) {
        unsigned char *bytes = dp_block_bytes_grow(nullptr, 0, len);
        ASSERT_NE(bytes, nullptr);
        fill(bytes, 0, len);
        dp_block_bytes_free(bytes, len);
        EXPECT_FALSE(any_page_mapped(bytes, len)) << len << " bytes stayed in the process";
    }
}

TEST(BlockBytes, RefusesWhatItCannotGive) {
    unsigned char *bytes = dp_block_bytes_grow(nullptr, 0, kMapped);
    ASSERT_NE(bytes, nullptr);
    fill(bytes, 0, kMapped);
    // Shrinking is no growth; an impossible size fails and leaves the buffer.
    EXPECT_EQ(dp_block_bytes_grow(bytes, kMapped, kMapped - 1), nullptr);
    EXPECT_EQ(dp_block_bytes_grow(bytes, kMapped, uint64_t{1} << 62), nullptr);
    EXPECT_TRUE(holds_pattern(bytes, kMapped));
    dp_block_bytes_free(bytes, kMapped);
    EXPECT_EQ(dp_block_bytes_grow(nullptr, 0, 0), nullptr);
    dp_block_bytes_free(nullptr, kMapped);  // ignored
}

}  // namespace

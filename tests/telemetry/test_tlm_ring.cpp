// The telemetry ring: slot counts, the double mapping, reads, resize and the
// counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dataplane.h"
#include "telemetry/dp_tlm_ring.h"

namespace {

// Checks the telemetry ring from a single thread, through the dp_tlm_* calls and, for slot counts
// and mapping, through the ring's own mask and base. The tests share one pattern: emit numbered
// records, compare the counters, then drain the ring and compare the numbers. Draining consumes
// the records, so counts of unread records have to be checked before it. Expected slot counts
// depend on the page size, because a page of 16-byte slots is the smallest buffer: 256 slots with
// 4 KiB pages.
uint64_t page_slots() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 16; }

// The mask is the slot count less one. This differs from the capacity: with 4 KiB pages, capacity
// 100 gives mask 255 and so 256 slots.
uint64_t slot_count(const dp_tlm *tlm) { return tlm->ring->mask + 1; }

// A handle with one probe "seq" (id 0, no decimation).
struct Ring {
    // A failed create leaves tlm null and probe at -1. A constructor cannot use ASSERT, so each
    // test checks ring.tlm before going on.
    explicit Ring(size_t capacity) : tlm(dp_tlm_create(capacity)) {
        if (tlm) probe = dp_tlm_probe(tlm, "seq", 1);
    }
    ~Ring() { dp_tlm_destroy(tlm); }
    // A copy would destroy the same handle twice.
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    // Emits count records whose stamp and value carry first, first + 1, ...
    void emit_sequence(uint64_t first, uint64_t count) {
        // The stamp is state of the handle and goes into the next record, so it must be set before
        // each emit.
        for (uint64_t i = first; i < first + count; ++i) {
            dp_tlm_set_stamp(tlm, i);
            // A full ring still returns DP_OK here, and the refused record shows only in dropped.
            // That lets tests overfill the ring on purpose. A failing ASSERT leaves this helper,
            // not the calling test.
            ASSERT_EQ(dp_tlm_emit_checked(tlm, static_cast<uint32_t>(probe), static_cast<double>(i)),
                      DP_OK);
        }
    }

    // Drains the ring. The buffer has one place more than the capacity, so a ring that held too
    // many records would show it in the size.
    std::vector<dp_tlm_record> read_all() {
        std::vector<dp_tlm_record> out(dp_tlm_capacity(tlm) + 1);
        out.resize(dp_tlm_read(tlm, 0, out.data(), out.size()));
        return out;
    }

    dp_tlm *tlm;
    int probe = -1;
};

// Checks only the records present, so an empty vector passes; callers need a separate check of the
// count. The values stay small enough to be exact as float.
void expect_sequence(const std::vector<dp_tlm_record> &records, uint64_t first) {
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].stamp, first + i) << "record " << i;
        EXPECT_EQ(records[i].value, static_cast<float>(first + i)) << "record " << i;
    }
}

/* ------------------------------------------------------------- creation -- */

struct SlotCase {
    size_t capacity;
    uint64_t slots_at_least_pow2;  // the power of two the capacity needs
};

class RingSlots : public ::testing::TestWithParam<SlotCase> {};

// The buffer is the capacity's power of two, never below one page; the ring
// still holds exactly the capacity asked for.
TEST_P(RingSlots, SlotsArePowerOfTwoOfAtLeastOnePageAndCapacityIsExact) {
    const SlotCase c = GetParam();
    Ring ring(c.capacity);
    ASSERT_NE(ring.tlm, nullptr);
    // With 4 KiB pages, capacity 100 needs 128 slots but gets the page's 256, while 257 gets 512.
    const uint64_t expected_slots = std::max(c.slots_at_least_pow2, page_slots());
    EXPECT_EQ(slot_count(ring.tlm), expected_slots);
    EXPECT_EQ(dp_tlm_capacity(ring.tlm), c.capacity);

    // Three records too many. With capacity 100, stamps 0 to 99 stay and 100 to 102 are refused,
    // even if the buffer has spare slots: the new records are lost, not the oldest.
    ring.emit_sequence(0, c.capacity + 3);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), c.capacity);
    EXPECT_EQ(dp_tlm_read_max_out(ring.tlm), c.capacity);
    EXPECT_EQ(dp_tlm_dropped(ring.tlm), 3u);
    EXPECT_EQ(dp_tlm_emitted(ring.tlm, ring.probe), c.capacity);
    expect_sequence(ring.read_all(), 0);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingSlots,
                         ::testing::Values(SlotCase{1, 1}, SlotCase{100, 128}, SlotCase{256, 256},
                                           SlotCase{257, 512}, SlotCase{4096, 4096},
                                           SlotCase{5000, 8192}));

class RingRefused : public ::testing::TestWithParam<size_t> {};

// No ring for 0, for capacities with no power of two in 64 bits, and for
// buffers that cannot be mapped twice.
TEST_P(RingRefused, CreateReturnsNullAndResizeKeepsTheOldRing) {
    EXPECT_EQ(dp_tlm_create(GetParam()), nullptr);

    Ring ring(100);
    ASSERT_NE(ring.tlm, nullptr);
    ring.emit_sequence(0, 30);
    // Zero is left out because resizing to a capacity not above the current one succeeds and
    // changes nothing.
    if (GetParam() != 0) {
        EXPECT_EQ(dp_tlm_resize(ring.tlm, GetParam()), DP_ERR_INVALID);
    }
    EXPECT_EQ(dp_tlm_capacity(ring.tlm), 100u);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), 30u);
    expect_sequence(ring.read_all(), 0);
}

// At 16 bytes a slot, 2^58 slots take 2^62 bytes and two views 2^63; with 2^59 slots the two views
// need 2^64, which no longer fits in 64 bits. Above 2^63 the rounding up itself has no result.
INSTANTIATE_TEST_SUITE_P(Capacities, RingRefused,
                         ::testing::Values(size_t{0}, size_t{1} << 58, size_t{1} << 59,
                                           (size_t{1} << 63) - 1, size_t{1} << 63,
                                           (size_t{1} << 63) + 1, SIZE_MAX));

TEST(RingMapping, SecondViewAliasesTheFirst) {
    Ring ring(1);
    ASSERT_NE(ring.tlm, nullptr);
    unsigned char *base = ring.tlm->ring->base;
    const size_t buffer_bytes = slot_count(ring.tlm) * 16;
    EXPECT_EQ(buffer_bytes % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);

    // The first record's first and last byte, the middle and the very last byte. Each is written
    // through both views with different patterns, so a value left from the earlier write cannot
    // pass.
    const size_t offsets[] = {0, 15, buffer_bytes / 2, buffer_bytes - 1};
    for (size_t offset : offsets) {
        base[offset] = 0xA5;
        EXPECT_EQ(base[buffer_bytes + offset], 0xA5) << "lower write at " << offset;
        base[buffer_bytes + offset] = 0x5A;
        EXPECT_EQ(base[offset], 0x5A) << "upper write at " << offset;
    }
}

/* ---------------------------------------------------------------- reads -- */

// 256 slots: 200 records written and read, then 100 more go to slots 200-255
// and 0-43. One read returns them in order, and the first view shows the
// wrapped records at the start of the buffer.
TEST(RingWrap, WrappedRunIsReadInOnePieceAndInOrder) {
    Ring ring(256);
    ASSERT_NE(ring.tlm, nullptr);
    ASSERT_EQ(slot_count(ring.tlm), std::max<uint64_t>(256, page_slots()));
    // With larger pages the buffer has more slots, 300 records do not wrap, and the slot numbers
    // below would not hold.
    if (slot_count(ring.tlm) != 256) GTEST_SKIP() << "pages larger than 4 KiB";

    ring.emit_sequence(0, 200);
    // This read makes room: without it 300 unread records would exceed the capacity of 256.
    // Reading does not move the write position back, so the next record goes to slot 200.
    ASSERT_EQ(ring.read_all().size(), 200u);
    ring.emit_sequence(200, 100);

    const dp_tlm_record *slots = reinterpret_cast<const dp_tlm_record *>(ring.tlm->ring->base);
    // The slot is the record number modulo 256: 255 stays at 255, 256 goes to 0 and 299 to 43.
    EXPECT_EQ(slots[255].stamp, 255u);
    EXPECT_EQ(slots[0].stamp, 256u);
    EXPECT_EQ(slots[43].stamp, 299u);
    EXPECT_EQ(slots[256].stamp, 256u) << "second view continues the first";

    std::vector<dp_tlm_record> out(300);
    EXPECT_EQ(dp_tlm_read(ring.tlm, 0, out.data(), out.size()), 100u);
    out.resize(100);
    expect_sequence(out, 200);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), 0u);
}

struct ReadCase {
    const char *label;
    size_t max;
    size_t dst_cap;
    size_t expected;
};

class RingReadLimits : public ::testing::TestWithParam<ReadCase> {};

// With 50 records unread, a read takes the smallest of what is there, max
// (0: no limit) and dst_cap, and leaves the rest in order.
TEST_P(RingReadLimits, ReadTakesTheSmallestLimit) {
    const ReadCase c = GetParam();
    Ring ring(64);
    ASSERT_NE(ring.tlm, nullptr);
    ring.emit_sequence(0, 50);

    // The extra element keeps data() non-null for dst_cap 0, so that case tests the limit and not
    // the null destination.
    std::vector<dp_tlm_record> out(c.dst_cap + 1);
    const size_t got = dp_tlm_read(ring.tlm, c.max, out.data(), c.dst_cap);
    EXPECT_EQ(got, c.expected);
    out.resize(got);
    expect_sequence(out, 0);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), 50 - c.expected);
    // For max_10 the first read takes 0 to 9, and this one must start at 10.
    expect_sequence(ring.read_all(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RingReadLimits,
    ::testing::Values(ReadCase{"no_limit", 0, 1000, 50}, ReadCase{"max_10", 10, 1000, 10},
                      ReadCase{"cap_5", 0, 5, 5}, ReadCase{"cap_below_max", 10, 5, 5},
                      ReadCase{"max_below_cap", 7, 9, 7}, ReadCase{"limits_above_avail", 100, 100, 50},
                      ReadCase{"cap_0", 0, 0, 0}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.label); });

TEST(RingRead, NullDestinationOrHandleReadsNothing) {
    Ring ring(64);
    ASSERT_NE(ring.tlm, nullptr);
    ring.emit_sequence(0, 5);
    EXPECT_EQ(dp_tlm_read(ring.tlm, 0, nullptr, 100), 0u);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), 5u) << "a null destination consumes nothing";
    dp_tlm_record out[4];
    EXPECT_EQ(dp_tlm_read(nullptr, 0, out, 4), 0u);
}

// Capacity 1: one unread record at most, though the buffer is a page.
TEST(RingRead, CapacityOneRefusesASecondUnreadRecord) {
    Ring ring(1);
    ASSERT_NE(ring.tlm, nullptr);
    ring.emit_sequence(0, 2);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), 1u);
    EXPECT_EQ(dp_tlm_dropped(ring.tlm), 1u);
    EXPECT_EQ(dp_tlm_emitted(ring.tlm, ring.probe), 1u);
    expect_sequence(ring.read_all(), 0);
    // Stamp 1 was refused, so the sequence goes on at 2; the read before has freed the only place.
    ring.emit_sequence(2, 1);
    expect_sequence(ring.read_all(), 2);
    EXPECT_EQ(dp_tlm_dropped(ring.tlm), 1u);
}

/* --------------------------------------------------------------- resize -- */

struct ResizeCase {
    size_t capacity;
    bool grows;
};

class RingResize : public ::testing::TestWithParam<ResizeCase> {};

// Not above the current capacity: nothing changes. Above: a new empty ring
// with dropped 0, while probes, their counters and the stamp stay.
TEST_P(RingResize, GrowsOnlyAndKeepsTheProbeTable) {
    const ResizeCase c = GetParam();
    Ring ring(100);
    ASSERT_NE(ring.tlm, nullptr);
    ring.emit_sequence(0, 103);  // 100 unread, 3 dropped
    // Set before the resize and not again, so the record emitted after it shows whether the stamp
    // survived.
    dp_tlm_set_stamp(ring.tlm, 777);

    EXPECT_EQ(dp_tlm_resize(ring.tlm, c.capacity), DP_OK);
    if (!c.grows) {
        EXPECT_EQ(dp_tlm_capacity(ring.tlm), 100u);
        EXPECT_EQ(dp_tlm_avail(ring.tlm), 100u);
        EXPECT_EQ(dp_tlm_dropped(ring.tlm), 3u);
        expect_sequence(ring.read_all(), 0);
        return;
    }
    // Growing discards unread records even from 100 to 101, where both capacities need 128 slots.
    EXPECT_EQ(dp_tlm_capacity(ring.tlm), c.capacity);
    EXPECT_EQ(dp_tlm_avail(ring.tlm), 0u);
    EXPECT_EQ(dp_tlm_dropped(ring.tlm), 0u);
    EXPECT_EQ(dp_tlm_probe_count(ring.tlm), 1u);
    EXPECT_EQ(dp_tlm_emitted(ring.tlm, ring.probe), 100u);

    ASSERT_EQ(dp_tlm_emit_checked(ring.tlm, 0, 1.5), DP_OK);
    std::vector<dp_tlm_record> out = ring.read_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].stamp, 777u);
    EXPECT_EQ(out[0].value, 1.5f);
    EXPECT_EQ(dp_tlm_emitted(ring.tlm, ring.probe), 101u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingResize,
                         ::testing::Values(ResizeCase{0, false}, ResizeCase{50, false},
                                           ResizeCase{100, false}, ResizeCase{101, true},
                                           ResizeCase{10000, true}));

TEST(RingResize, NullHandleIsRefused) { EXPECT_EQ(dp_tlm_resize(nullptr, 10), DP_ERR_INVALID); }

/* ------------------------------------------------------------- counters -- */

TEST(RingStats, NullHandleGivesZerosEverywhere) {
    const dp_tlm_stats_t stats = dp_tlm_stats(nullptr);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.emitted, 0u);
    EXPECT_EQ(stats.capacity, 0u);
    EXPECT_EQ(stats.nprobes, 0u);
    EXPECT_EQ(dp_tlm_capacity(nullptr), 0u);
    EXPECT_EQ(dp_tlm_avail(nullptr), 0u);
    EXPECT_EQ(dp_tlm_read_max_out(nullptr), 0u);
    EXPECT_EQ(dp_tlm_dropped(nullptr), 0u);
    EXPECT_EQ(dp_tlm_emitted(nullptr, 0), 0u);
    // These two return nothing; the test is that they come back.
    dp_tlm_set_stamp(nullptr, 1);
    dp_tlm_destroy(nullptr);
}

TEST(RingStats, FreshHandleAndCountsOverProbes) {
    // Made directly, because Ring registers a probe and nprobes would not start at 0.
    dp_tlm *tlm = dp_tlm_create(10);
    ASSERT_NE(tlm, nullptr);
    dp_tlm_stats_t stats = dp_tlm_stats(tlm);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.emitted, 0u);
    EXPECT_EQ(stats.capacity, 10u);
    EXPECT_EQ(stats.nprobes, 0u);

    const int a = dp_tlm_probe(tlm, "a", 1);
    // Decimation 2 keeps half of b's emissions. The skipped ones return DP_OK and count neither as
    // emitted nor as dropped: 16 calls give 10 + 2.
    const int b = dp_tlm_probe(tlm, "b", 2);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dp_tlm_emit_checked(tlm, a, i), DP_OK);
        EXPECT_EQ(dp_tlm_emit_checked(tlm, b, i), DP_OK);
    }
    // 8 from a, 4 from b: 12 records for 10 places.
    stats = dp_tlm_stats(tlm);
    EXPECT_EQ(stats.emitted, 10u);
    EXPECT_EQ(stats.dropped, 2u);
    EXPECT_EQ(stats.capacity, 10u);
    EXPECT_EQ(stats.nprobes, 2u);
    // Only the sum is checked, not how the 10 places are shared between the probes.
    EXPECT_EQ(dp_tlm_emitted(tlm, a) + dp_tlm_emitted(tlm, b), 10u);
    dp_tlm_destroy(tlm);
}

TEST(RingStats, EmittedOfAnIdOutOfRangeIsZero) {
    Ring ring(10);
    ASSERT_NE(ring.tlm, nullptr);
    ring.emit_sequence(0, 3);
    EXPECT_EQ(dp_tlm_emitted(ring.tlm, 0), 3u);
    // Only id 0 is registered, so 1 is the first id past the table; negative ids must give zero
    // too.
    for (int id : {-1, 1, 64, INT32_MIN}) EXPECT_EQ(dp_tlm_emitted(ring.tlm, id), 0u) << id;
}

}  // namespace

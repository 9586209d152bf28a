// One producer emitting millions of records while one consumer reads them
// and a third thread watches the counters. Every record carries its emission
// number in its stamp (and, modulo 2^24, in its value), so the consumer sees
// any loss, duplicate or reordering; the records it never sees must be
// exactly the ones counted as dropped. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"

namespace {

constexpr uint32_t kProbes = 3;
constexpr uint64_t kValueModulus = uint64_t{1} << 24;  // integers exact in binary32
// The instrumented build runs about twenty times slower: fewer emissions
// there keep the run short while still wrapping the rings many times.
#ifdef DP_TLM_STRESS_DIVISOR
constexpr uint64_t kEmissionDivisor = DP_TLM_STRESS_DIVISOR;
#else
constexpr uint64_t kEmissionDivisor = 1;
#endif

struct StressCase {
    const char *label;
    size_t capacity;
    uint64_t emissions;
};

struct ConsumerReport {
    uint64_t received = 0;
    uint64_t gaps = 0;  // emission numbers never seen
    uint64_t faults = 0;
    std::string first_fault;
    std::array<uint64_t, kProbes> per_probe{};
};

void note_fault(ConsumerReport *report, const std::string &what) {
    if (report->faults++ == 0) report->first_fault = what;
}

class RingStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingStress, NothingLostDuplicatedOrReorderedAndDropsAccountForTheRest) {
    StressCase c = GetParam();
    c.emissions /= kEmissionDivisor;
    dp_tlm *tlm = dp_tlm_create(c.capacity);
    ASSERT_NE(tlm, nullptr);
    for (uint32_t p = 0; p < kProbes; ++p)
        ASSERT_EQ(dp_tlm_probe(tlm, ("p" + std::to_string(p)).c_str(), 1), static_cast<int>(p));

    std::atomic<bool> producer_done{false};

    std::thread producer([&] {
        for (uint64_t i = 0; i < c.emissions; ++i) {
            dp_tlm_set_stamp(tlm, i);
            dp_tlm_emit_checked(tlm, static_cast<uint32_t>(i % kProbes),
                                static_cast<double>(i % kValueModulus));
        }
        producer_done.store(true, std::memory_order_release);
    });

    ConsumerReport report;
    std::thread consumer([&] {
        static constexpr size_t kLimits[] = {1, 3, 512, 0};
        std::vector<dp_tlm_record> batch(512);
        uint64_t next_expected = 0;
        size_t turn = 0;
        for (;;) {
            // Read the flag before reading: once it is set, an empty read means
            // the producer's last record has been taken too.
            const bool done = producer_done.load(std::memory_order_acquire);
            const size_t got = dp_tlm_read(tlm, kLimits[turn++ % 4], batch.data(), batch.size());
            for (size_t k = 0; k < got; ++k) {
                const dp_tlm_record &r = batch[k];
                if (r.stamp < next_expected) {
                    note_fault(&report, "stamp " + std::to_string(r.stamp) + " after " +
                                            std::to_string(next_expected - 1));
                    continue;
                }
                if (r.probe != r.stamp % kProbes || r.reserved != 0 ||
                    r.value != static_cast<float>(r.stamp % kValueModulus))
                    note_fault(&report, "garbled record with stamp " + std::to_string(r.stamp));
                report.gaps += r.stamp - next_expected;
                next_expected = r.stamp + 1;
                ++report.received;
                if (r.probe < kProbes) ++report.per_probe[r.probe];
            }
            if (got == 0 && done) break;
        }
        report.gaps += c.emissions - next_expected;
    });

    // Seen from a third thread the counters are snapshots, yet never beyond
    // what the ring or the producer can have done.
    std::atomic<uint64_t> avail_above_capacity{0};
    std::atomic<uint64_t> counters_ahead{0};
    std::thread observer([&] {
        while (!producer_done.load(std::memory_order_acquire)) {
            if (dp_tlm_avail(tlm) > c.capacity) avail_above_capacity.fetch_add(1);
            const dp_tlm_stats_t stats = dp_tlm_stats(tlm);
            if (stats.emitted + stats.dropped > c.emissions || stats.nprobes != kProbes)
                counters_ahead.fetch_add(1);
            std::this_thread::yield();
        }
    });

    producer.join();
    consumer.join();
    observer.join();

    EXPECT_EQ(report.faults, 0u) << report.first_fault;
    EXPECT_EQ(avail_above_capacity.load(), 0u);
    EXPECT_EQ(counters_ahead.load(), 0u);
    const uint64_t dropped = dp_tlm_dropped(tlm);
    EXPECT_EQ(report.received + dropped, c.emissions);
    EXPECT_EQ(report.gaps, dropped) << "the unseen records are exactly the dropped ones";
    EXPECT_EQ(dp_tlm_stats(tlm).emitted, report.received);
    for (uint32_t p = 0; p < kProbes; ++p)
        EXPECT_EQ(dp_tlm_emitted(tlm, static_cast<int>(p)), report.per_probe[p]) << "probe " << p;
    EXPECT_EQ(dp_tlm_avail(tlm), 0u);
    dp_tlm_destroy(tlm);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, RingStress,
    ::testing::Values(StressCase{"capacity_1", 1, 200000},
                      StressCase{"capacity_1000_wraps_often", 1000, 3000000},
                      StressCase{"capacity_65536", 65536, 3000000}),
    [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.label); });

}  // namespace

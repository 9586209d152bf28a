// Sorting record batches by probe: counts and per-probe output arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dataplane.h"

namespace {

// Markers that batch_of() cannot produce: its values are never negative and its stamps are small
// positions, so an entry still holding a marker was not written.
constexpr float kUnwrittenValue = -99.0f;
constexpr uint64_t kUnwrittenStamp = 0xDEADu;

dp_tlm_record record(uint16_t probe, uint64_t stamp, float value) {
    return dp_tlm_record{stamp, value, probe, 0};
}

// A batch whose stamp is its position and whose value is 10 x its position.
std::vector<dp_tlm_record> batch_of(const std::vector<uint16_t> &ids) {
    std::vector<dp_tlm_record> batch;
    for (size_t i = 0; i < ids.size(); ++i)
        batch.push_back(record(ids[i], i, static_cast<float>(10 * i)));
    return batch;
}

// Output arrays for nprobes probes, cap entries each, filled with markers.
struct Outputs {
    // Each array gets one entry more than its cap. That extra entry must keep its marker, so a
    // write just past the cap shows up as a failed comparison instead of landing outside the
    // array.
    Outputs(size_t nprobes, size_t cap)
        : value_store(nprobes, std::vector<float>(cap + 1, kUnwrittenValue)),
          stamp_store(nprobes, std::vector<uint64_t>(cap + 1, kUnwrittenStamp)),
          caps(nprobes, cap) {
        for (size_t p = 0; p < nprobes; ++p) {
            // These pointers lead into the inner vectors, so the stores must not be resized
            // afterwards, and a copied Outputs would still point at the original's arrays.
            values.push_back(value_store[p].data());
            stamps.push_back(stamp_store[p].data());
        }
    }
    std::vector<std::vector<float>> value_store;
    std::vector<std::vector<uint64_t>> stamp_store;
    std::vector<float *> values;
    std::vector<uint64_t *> stamps;
    // Starts equal for all probes; a test may lower an entry, as the storage behind it stays large
    // enough.
    std::vector<size_t> caps;
};

/* --------------------------------------------------------------- counts -- */

struct CountCase {
    // Becomes part of the test's name, so it is limited to letters, digits and underscores.
    const char *label;
    std::vector<uint16_t> ids;
    size_t ncounts;
    std::vector<uint64_t> counts;
};

class DemuxCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(DemuxCounts, CountsIdsBelowNcountsAndIgnoresOthers) {
    const CountCase c = GetParam();
    const std::vector<dp_tlm_record> batch = batch_of(c.ids);
    // Filled with a value no case expects, so the comparison fails if the call adds to the old
    // contents or leaves an entry alone instead of starting from zero.
    std::vector<uint64_t> counts(c.ncounts, 12345);
    dp_tlm_demux_counts(batch.data(), batch.size(), counts.data(), counts.size());
    EXPECT_EQ(counts, c.counts);
}

// In the first case ids 0, 2, 2 and 70 with three counters give {1, 0, 2}: id 1 never occurs and
// 70 lies beyond the array.
INSTANTIATE_TEST_SUITE_P(
    Batches, DemuxCounts,
    ::testing::Values(CountCase{"ids_0_2_2_70", {0, 2, 2, 70}, 3, {1, 0, 2}},
                      CountCase{"empty_batch_zeroes", {}, 2, {0, 0}},
                      CountCase{"no_cap_at_64", {70, 99, 70}, 100,
                                [] {
                                    // Counting is bounded by ncounts alone, so ids 70 and 99 are
                                    // counted here, whereas dp_tlm_demux() ignores ids from 64 on.
                                    std::vector<uint64_t> v(100, 0);
                                    v[70] = 2;
                                    v[99] = 1;
                                    return v;
                                }()},
                      CountCase{"largest_id", {65535, 0}, 1, {1}}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.label); });

TEST(DemuxCounts, MissingInputs) {
    const std::vector<dp_tlm_record> batch = batch_of({0, 1});
    // The three calls share this array and their order matters: the 7s must outlive the call with
    // ncounts 0 before the null-records call turns them into zeros.
    uint64_t counts[2] = {7, 7};
    dp_tlm_demux_counts(batch.data(), batch.size(), counts, 0);
    EXPECT_EQ(counts[0], 7u) << "ncounts 0 writes nothing";
    dp_tlm_demux_counts(batch.data(), batch.size(), nullptr, 2);
    dp_tlm_demux_counts(nullptr, 5, counts, 2);
    EXPECT_EQ(counts[0], 0u) << "null records still zero the counts";
    EXPECT_EQ(counts[1], 0u);
}

/* -------------------------------------------------------------- splitting -- */

// A received telemetry frame's payload sits wherever the client put it; the
// undefined-behaviour sanitizer run catches a misaligned field read.
class DemuxAtAnyAddress : public ::testing::TestWithParam<size_t> {};

TEST_P(DemuxAtAnyAddress, ReadsRecordsThatAreNotAligned) {
    const std::vector<dp_tlm_record> batch = batch_of({1, 0, 1, 2, 0, 1});
    // The 16 spare bytes leave room for the largest offset, 9, so the shifted records still end
    // inside the buffer.
    std::vector<unsigned char> bytes(batch.size() * sizeof(dp_tlm_record) + 16);
    unsigned char *at = bytes.data() + GetParam();
    std::memcpy(at, batch.data(), batch.size() * sizeof(dp_tlm_record));
    // The pointer may be misaligned, so the test only passes it on and never reads a record
    // through it.
    const auto *records = reinterpret_cast<const dp_tlm_record *>(at);

    uint64_t counts[3] = {};
    dp_tlm_demux_counts(records, batch.size(), counts, 3);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 3u);
    EXPECT_EQ(counts[2], 1u);
    Outputs out(3, 4);
    dp_tlm_demux(records, batch.size(), out.values.data(), out.stamps.data(), out.caps.data(), 3);
    // Probe 1 sits at positions 0, 2 and 5, which fills three of its four entries; the fourth and
    // the guard entry keep their markers.
    EXPECT_EQ(out.stamp_store[1], (std::vector<uint64_t>{0, 2, 5, kUnwrittenStamp, kUnwrittenStamp}));
    EXPECT_EQ(out.value_store[2][0], 30.0f);
}

// Offset 0 is the aligned case. Offset 4 suits the 4-byte value but not the 8-byte stamp, and the
// odd offsets suit neither.
INSTANTIATE_TEST_SUITE_P(Offsets, DemuxAtAnyAddress, ::testing::Values(0, 1, 3, 4, 7, 9));

TEST(Demux, SplitsInBatchOrderPerProbe) {
    const std::vector<dp_tlm_record> batch = batch_of({1, 0, 1, 2, 0, 1});
    Outputs out(3, 4);
    dp_tlm_demux(batch.data(), batch.size(), out.values.data(), out.stamps.data(), out.caps.data(), 3);
    // Probe 0 occurs at positions 1 and 4. Stamps equal positions, so this list shows both which
    // records were taken and that their order was kept.
    EXPECT_EQ(out.stamp_store[0], (std::vector<uint64_t>{1, 4, kUnwrittenStamp, kUnwrittenStamp,
                                                          kUnwrittenStamp}));
    EXPECT_EQ(out.stamp_store[1], (std::vector<uint64_t>{0, 2, 5, kUnwrittenStamp, kUnwrittenStamp}));
    EXPECT_EQ(out.value_store[1], (std::vector<float>{0, 20, 50, kUnwrittenValue, kUnwrittenValue}));
    EXPECT_EQ(out.value_store[2][0], 30.0f);
    EXPECT_EQ(out.value_store[2][1], kUnwrittenValue);
}

TEST(Demux, CapLimitsWhatAProbeReceives) {
    const std::vector<dp_tlm_record> batch = batch_of({0, 0, 1, 0, 0, 0});
    Outputs out(2, 2);
    // Only the cap drops to 0. Probe 1 still has real storage, so a record wrongly written for it
    // would be seen by the last check.
    out.caps[1] = 0;
    dp_tlm_demux(batch.data(), batch.size(), out.values.data(), out.stamps.data(), out.caps.data(), 2);
    // Probe 0 has five records, at positions 0, 1, 3, 4 and 5. The first two are kept, the later
    // ones are discarded, and the third entry is the guard.
    EXPECT_EQ(out.value_store[0], (std::vector<float>{0, 10, kUnwrittenValue}));
    EXPECT_EQ(out.stamp_store[0], (std::vector<uint64_t>{0, 1, kUnwrittenStamp}));
    EXPECT_EQ(out.stamp_store[1][0], kUnwrittenStamp) << "cap 0 takes nothing";
}

TEST(Demux, ProbesFrom64OnAreIgnoredWhateverNprobes) {
    // Id 63 is the last one accepted and 64 the first ignored. Probe 63 therefore receives stamps
    // 0 and 3, although nprobes is 100 and arrays exist for all of them.
    const std::vector<dp_tlm_record> batch = batch_of({63, 64, 99, 63});
    Outputs out(100, 4);
    dp_tlm_demux(batch.data(), batch.size(), out.values.data(), out.stamps.data(), out.caps.data(),
                 100);
    EXPECT_EQ(out.stamp_store[63][0], 0u);
    EXPECT_EQ(out.stamp_store[63][1], 3u);
    for (size_t p = 64; p < 100; ++p) {
        EXPECT_EQ(out.stamp_store[p][0], kUnwrittenStamp) << p;
        EXPECT_EQ(out.value_store[p][0], kUnwrittenValue) << p;
    }
}

TEST(Demux, IdsAtOrAboveNprobesAreIgnored) {
    const std::vector<dp_tlm_record> batch = batch_of({0, 2, 1, 0});
    Outputs out(3, 4);
    // Arrays exist for three probes but nprobes is 2, so id 2, the first one out of range, has a
    // place where a wrong write would be noticed.
    dp_tlm_demux(batch.data(), batch.size(), out.values.data(), out.stamps.data(), out.caps.data(), 2);
    EXPECT_EQ(out.stamp_store[0][1], 3u);
    EXPECT_EQ(out.stamp_store[1][0], 2u);
    EXPECT_EQ(out.stamp_store[2][0], kUnwrittenStamp);
}

struct NullCase {
    const char *label;
    // False passes a null pointer for the whole array, while the two entry fields below null a
    // single probe's pointer inside it.
    bool values, stamps;
    int null_value_entry;  // -1: none
    int null_stamp_entry;
};

class DemuxNullOutputs : public ::testing::TestWithParam<NullCase> {};

// A missing array skips that output; a missing entry skips it for that probe
// only, and the probe's position still advances.
TEST_P(DemuxNullOutputs, MissingOutputsAreSkipped) {
    const NullCase c = GetParam();
    const std::vector<dp_tlm_record> batch = batch_of({0, 1, 0, 1});
    Outputs out(2, 4);
    // Only the pointer handed to the call is cleared; the store behind it remains and can be
    // checked for its marker.
    if (c.null_value_entry >= 0) out.values[c.null_value_entry] = nullptr;
    if (c.null_stamp_entry >= 0) out.stamps[c.null_stamp_entry] = nullptr;
    dp_tlm_demux(batch.data(), batch.size(), c.values ? out.values.data() : nullptr,
                 c.stamps ? out.stamps.data() : nullptr, out.caps.data(), 2);

    // The second entry is checked because it is filled only if the position moved on after the
    // first record. In "no_values_for_probe_1", value_store[1][1] keeps its marker while
    // stamp_store[1][1] must be 3.
    for (int p = 0; p < 2; ++p) {
        const bool values_written = c.values && c.null_value_entry != p;
        const bool stamps_written = c.stamps && c.null_stamp_entry != p;
        // Probe p's second record is batch position p + 2.
        EXPECT_EQ(out.value_store[p][1], values_written ? 10.0f * (p + 2) : kUnwrittenValue) << p;
        EXPECT_EQ(out.stamp_store[p][1], stamps_written ? uint64_t(p + 2) : kUnwrittenStamp) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DemuxNullOutputs,
    ::testing::Values(NullCase{"both", true, true, -1, -1}, NullCase{"values_only", true, false, -1, -1},
                      NullCase{"stamps_only", false, true, -1, -1},
                      NullCase{"neither", false, false, -1, -1},
                      NullCase{"no_values_for_probe_1", true, true, 1, -1},
                      NullCase{"no_stamps_for_probe_0", true, true, -1, 0}),
    [](const ::testing::TestParamInfo<NullCase> &info) { return std::string(info.param.label); });

TEST(Demux, MissingBatchCapsOrProbesWriteNothing) {
    const std::vector<dp_tlm_record> batch = batch_of({0, 0});
    Outputs out(1, 2);
    // Each of the four calls lacks one thing: the records, the caps, any probes, any records to
    // read. They share one Outputs, so the checks at the end cover them all.
    dp_tlm_demux(nullptr, 2, out.values.data(), out.stamps.data(), out.caps.data(), 1);
    dp_tlm_demux(batch.data(), 2, out.values.data(), out.stamps.data(), nullptr, 1);
    dp_tlm_demux(batch.data(), 2, out.values.data(), out.stamps.data(), out.caps.data(), 0);
    dp_tlm_demux(batch.data(), 0, out.values.data(), out.stamps.data(), out.caps.data(), 1);
    EXPECT_EQ(out.stamp_store[0][0], kUnwrittenStamp);
    EXPECT_EQ(out.value_store[0][0], kUnwrittenValue);
}

}  // namespace

// Probe registration, lookups, decimation and emission.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dataplane.h"

namespace {

// Owns one telemetry handle for the length of a test. Copying is disabled because two owners would
// destroy the same handle twice.
struct Handle {
    explicit Handle(size_t capacity = 1024) : tlm(dp_tlm_create(capacity)) {}
    ~Handle() { dp_tlm_destroy(tlm); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    // Drains the ring: the buffer is sized to the full capacity and then cut to the number of
    // records read. Records returned once do not come back, so each call yields only what was
    // written since the last.
    std::vector<dp_tlm_record> read_all() {
        std::vector<dp_tlm_record> out(dp_tlm_capacity(tlm));
        out.resize(dp_tlm_read(tlm, 0, out.data(), out.size()));
        return out;
    }
    dp_tlm *tlm;
};

// Emits calls values 1, 2, ... for the probe and returns the values written.
std::vector<int> emit_numbered(Handle &h, int id, int first, int calls) {
    // Values run from first to first + calls - 1, so first 10 with 5 calls emits 10 to 14. A
    // decimated call also returns DP_OK; only the records read back tell which calls were written.
    // Anything still in the ring from before would appear in the result too, so callers start with
    // it drained.
    for (int i = first; i < first + calls; ++i)
        EXPECT_EQ(dp_tlm_emit_checked(h.tlm, static_cast<uint32_t>(id), i), DP_OK);
    std::vector<int> written;
    for (const dp_tlm_record &r : h.read_all()) written.push_back(static_cast<int>(r.value));
    return written;
}

/* --------------------------------------------------------- registration -- */

struct RegisterCase {
    const char *label;
    std::string name;
    // A std::string cannot stand for a null pointer, so this flag asks for one and name is then
    // unused.
    bool null_name;
    int decim;
    bool accepted;
};

class ProbeRegister : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(ProbeRegister, AcceptsOrRefusesWithNothingChanged) {
    const RegisterCase c = GetParam();
    Handle h;
    ASSERT_NE(h.tlm, nullptr);
    // Takes id 0 first, so an accepted registration must get id 1 and raise the count to 2, while
    // a refused one must leave the count at 1.
    ASSERT_EQ(dp_tlm_probe(h.tlm, "existing", 1), 0);

    const int id = dp_tlm_probe(h.tlm, c.null_name ? nullptr : c.name.c_str(), c.decim);
    if (c.accepted) {
        EXPECT_EQ(id, 1);
        EXPECT_EQ(dp_tlm_probe_count(h.tlm), 2u);
        EXPECT_STREQ(dp_tlm_probe_name(h.tlm, 1), c.name.c_str());
        EXPECT_EQ(dp_tlm_probe_id(h.tlm, c.name.c_str()), 1);
    } else {
        EXPECT_EQ(id, DP_ERR_INVALID);
        EXPECT_EQ(dp_tlm_probe_count(h.tlm), 1u);
    }
}

// The name limit is tested on both sides: 31 characters are accepted and 32 refused, not
// shortened. An empty name is valid, a null one is not.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ProbeRegister,
    ::testing::Values(RegisterCase{"empty_name", "", false, 1, true},
                      RegisterCase{"name_31", std::string(31, 'n'), false, 1, true},
                      RegisterCase{"name_32", std::string(32, 'n'), false, 1, false},
                      RegisterCase{"name_200", std::string(200, 'n'), false, 1, false},
                      RegisterCase{"null_name", "", true, 1, false},
                      RegisterCase{"decim_0", "p", false, 0, false},
                      // A negative factor would become about four billion as unsigned.
                      RegisterCase{"decim_minus_1", "p", false, -1, false},
                      RegisterCase{"decim_int_min", "p", false, INT_MIN, false},
                      RegisterCase{"decim_int_max", "p", false, INT_MAX, true}),
    [](const ::testing::TestParamInfo<RegisterCase> &info) { return std::string(info.param.label); });

TEST(ProbeRegister, NullHandleIsRefused) { EXPECT_EQ(dp_tlm_probe(nullptr, "a", 1), DP_ERR_INVALID); }

TEST(ProbeRegister, ReRegisteringKeepsIdAndEmittedAndRestartsThePhase) {
    Handle h;
    ASSERT_EQ(dp_tlm_probe(h.tlm, "a", 1), 0);
    ASSERT_EQ(dp_tlm_probe(h.tlm, "b", 1), 1);
    EXPECT_EQ(emit_numbered(h, 0, 1, 2), (std::vector<int>{1, 2}));

    EXPECT_EQ(dp_tlm_probe(h.tlm, "a", 3), 0);
    EXPECT_EQ(dp_tlm_probe_count(h.tlm), 2u);
    EXPECT_EQ(dp_tlm_emitted(h.tlm, 0), 2u);
    // With factor 3, calls 1, 4 and 7 of the seven are written. Those three add to the two from
    // before, which is why the emitted count below is 5 and not 3.
    EXPECT_EQ(emit_numbered(h, 0, 1, 7), (std::vector<int>{1, 4, 7}));
    EXPECT_EQ(dp_tlm_emitted(h.tlm, 0), 5u);
}

TEST(ProbeRegister, SixtyFourProbesFitAndTheSixtyFifthIsRefused) {
    Handle h;
    // Ids are handed out in order of registration from 0, so the name "p63" ends up with id 63,
    // the last one.
    for (int i = 0; i < DP_TLM_MAX_PROBES; ++i)
        ASSERT_EQ(dp_tlm_probe(h.tlm, ("p" + std::to_string(i)).c_str(), 1), i);
    EXPECT_EQ(dp_tlm_probe(h.tlm, "one_more", 1), DP_ERR_INVALID);
    EXPECT_EQ(dp_tlm_probe_count(h.tlm), 64u);
    // Registering a known name needs no new slot, so it must succeed even while the table is full.
    EXPECT_EQ(dp_tlm_probe(h.tlm, "p63", 2), 63) << "an existing name still re-registers";
    EXPECT_STREQ(dp_tlm_probe_name(h.tlm, 63), "p63");
}

/* -------------------------------------------------------------- lookups -- */

TEST(ProbeLookup, NamesAreComparedExactly) {
    Handle h;
    // The longer name comes first on purpose of the check: a lookup that matched prefixes would
    // return 0 for "rx" instead of 1, and would also find "r" and "rx_".
    ASSERT_EQ(dp_tlm_probe(h.tlm, "rx_gain", 1), 0);
    ASSERT_EQ(dp_tlm_probe(h.tlm, "rx", 1), 1);
    const struct {
        const char *name;
        int id;
    } cases[] = {{"rx_gain", 0}, {"rx", 1}, {"RX", DP_ERR_INVALID}, {"rx_", DP_ERR_INVALID},
                 {"r", DP_ERR_INVALID}, {"", DP_ERR_INVALID}, {nullptr, DP_ERR_INVALID}};
    for (const auto &c : cases)
        EXPECT_EQ(dp_tlm_probe_id(h.tlm, c.name), c.id) << (c.name ? c.name : "(null)");
    EXPECT_EQ(dp_tlm_probe_id(nullptr, "rx"), DP_ERR_INVALID);
}

TEST(ProbeLookup, PositionsAndNamesOutOfRange) {
    Handle h;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(dp_tlm_probe(h.tlm, std::string(1, 'a' + i).c_str(), 1), i);
    EXPECT_EQ(dp_tlm_probe_id_at(h.tlm, 2), 2);
    EXPECT_EQ(dp_tlm_probe_id_at(h.tlm, 4), 4);
    EXPECT_EQ(dp_tlm_probe_id_at(h.tlm, 5), DP_ERR_INVALID);
    // Cut down to an int this position would become -1, so it checks that the range test is made
    // on the full size_t.
    EXPECT_EQ(dp_tlm_probe_id_at(h.tlm, SIZE_MAX), DP_ERR_INVALID);
    EXPECT_EQ(dp_tlm_probe_id_at(nullptr, 0), DP_ERR_INVALID);

    EXPECT_STREQ(dp_tlm_probe_name(h.tlm, 4), "e");
    // Ids are signed here, so both ends of the range are tested: -1 below it and 5 just past the
    // last of the five probes.
    EXPECT_EQ(dp_tlm_probe_name(h.tlm, -1), nullptr);
    EXPECT_EQ(dp_tlm_probe_name(h.tlm, 5), nullptr);
    EXPECT_EQ(dp_tlm_probe_name(nullptr, 0), nullptr);
    EXPECT_EQ(dp_tlm_probe_count(nullptr), 0u);
}

struct BoundCase {
    int probes;
    // Multiplied by the number of probes; a product that does not fit in size_t must come back as
    // SIZE_MAX.
    size_t n;
    size_t bound;
};

class ProbeBlockBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ProbeBlockBound, IsProductOrAllBitsOnOverflow) {
    const BoundCase c = GetParam();
    Handle h;
    for (int i = 0; i < c.probes; ++i) ASSERT_EQ(dp_tlm_probe(h.tlm, std::to_string(i).c_str(), 1), i);
    EXPECT_EQ(dp_tlm_block_bound(h.tlm, c.n), c.bound);
}

// Two probes times 2^63 is 2^64, one more than a 64-bit size_t holds, so SIZE_MAX is expected.
// With 64 probes, SIZE_MAX / 64 is the largest n whose product still fits, and one more overflows.
// One probe with n SIZE_MAX reaches the same result without overflowing.
INSTANTIATE_TEST_SUITE_P(Table, ProbeBlockBound,
                         ::testing::Values(BoundCase{3, 1000, 3000}, BoundCase{0, 1000, 0},
                                           BoundCase{3, 0, 0}, BoundCase{2, size_t{1} << 63, SIZE_MAX},
                                           BoundCase{64, SIZE_MAX / 64, SIZE_MAX / 64 * 64},
                                           BoundCase{64, SIZE_MAX / 64 + 1, SIZE_MAX},
                                           BoundCase{1, SIZE_MAX, SIZE_MAX}));

TEST(ProbeBlockBound, NullHandleIsZero) { EXPECT_EQ(dp_tlm_block_bound(nullptr, 10), 0u); }

/* ----------------------------------------------------------- decimation -- */

struct DecimCase {
    int decim;
    int calls;
    std::vector<int> written;  // call numbers, from 1, that produce a record
};

class ProbeDecimation : public ::testing::TestWithParam<DecimCase> {};

TEST_P(ProbeDecimation, FirstCallThenEveryDecimthIsWritten) {
    const DecimCase c = GetParam();
    Handle h;
    const int id = dp_tlm_probe(h.tlm, "d", c.decim);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(emit_numbered(h, id, 1, c.calls), c.written);
    // The emitted count covers records written, not calls made: factor 3 with 10 calls gives 4.
    EXPECT_EQ(dp_tlm_emitted(h.tlm, id), c.written.size());
}

// Call k is written when k - 1 is a multiple of the factor, so factor 4 with 9 calls writes 1, 5
// and 9. Factor 20 with 5 calls shows that the first call passes without waiting for a full
// period.
INSTANTIATE_TEST_SUITE_P(Factors, ProbeDecimation,
                         ::testing::Values(DecimCase{1, 4, {1, 2, 3, 4}}, DecimCase{3, 10, {1, 4, 7, 10}},
                                           DecimCase{4, 9, {1, 5, 9}}, DecimCase{20, 5, {1}}));

TEST(ProbeDecimation, SetDecimMakesTheVeryNextEmissionPass) {
    Handle h;
    ASSERT_EQ(dp_tlm_probe(h.tlm, "d", 5), 0);
    EXPECT_EQ(emit_numbered(h, 0, 1, 3), (std::vector<int>{1}));  // mid-phase now
    EXPECT_EQ(dp_tlm_set_decim(h.tlm, "d", 2), DP_OK);
    // After three calls at factor 5, calls 4 and 5 would still have been skipped. The new factor
    // starts a fresh phase, so 10 passes at once, followed by 12 and 14.
    EXPECT_EQ(emit_numbered(h, 0, 10, 5), (std::vector<int>{10, 12, 14}));
}

TEST(ProbeDecimation, RefusedSetDecimChangesNothing) {
    Handle h;
    ASSERT_EQ(dp_tlm_probe(h.tlm, "d", 3), 0);
    EXPECT_EQ(emit_numbered(h, 0, 1, 2), (std::vector<int>{1}));
    // Each row has exactly one bad argument: an unknown name, a factor of zero, a negative factor,
    // a null name or a null handle.
    const struct {
        dp_tlm *tlm;
        const char *name;
        int decim;
    } refused[] = {{h.tlm, "missing", 2}, {h.tlm, "d", 0}, {h.tlm, "d", -3},
                   {h.tlm, nullptr, 2}, {nullptr, "d", 2}};
    for (const auto &c : refused) EXPECT_EQ(dp_tlm_set_decim(c.tlm, c.name, c.decim), DP_ERR_INVALID);
    // The phase of decim 3 carries on: call 3 is skipped, call 4 passes.
    EXPECT_EQ(emit_numbered(h, 0, 3, 5), (std::vector<int>{4, 7}));
}

// A refused record still uses up its turn: the next record of the probe
// comes decim calls after it.
TEST(ProbeDecimation, DroppedEmissionConsumesItsTurn) {
    // A ring of one record is full after the first write, which lets the third call fall due with
    // no room left.
    Handle h(1);
    ASSERT_EQ(dp_tlm_probe(h.tlm, "d", 2), 0);
    EXPECT_EQ(dp_tlm_emit_checked(h.tlm, 0, 1), DP_OK);  // written
    EXPECT_EQ(dp_tlm_emit_checked(h.tlm, 0, 2), DP_OK);  // decimated
    EXPECT_EQ(dp_tlm_emit_checked(h.tlm, 0, 3), DP_OK);  // its turn, but the ring is full
    EXPECT_EQ(dp_tlm_dropped(h.tlm), 1u);
    EXPECT_EQ(dp_tlm_emitted(h.tlm, 0), 1u);
    // Reading the one record also makes room again, so what happens to calls 4 and 5 depends on
    // the phase alone.
    EXPECT_EQ(h.read_all().size(), 1u);
    // Call 3 was dropped but counted as the passing one, so 4 is skipped and 5 written. Had the
    // drop left the phase alone, 4 would have been written instead.
    EXPECT_EQ(emit_numbered(h, 0, 4, 2), (std::vector<int>{5}));
}

/* ------------------------------------------------------------- emission -- */

TEST(ProbeEmit, IdsOutOfRangeAreRefused) {
    Handle h;
    ASSERT_EQ(dp_tlm_probe(h.tlm, "a", 1), 0);
    ASSERT_EQ(dp_tlm_probe(h.tlm, "b", 1), 1);
    // Two probes exist, so 2 is the first bad id, and 63 is below the probe limit but
    // unregistered. 65536 would turn into the valid id 0 if it were cut to 16 bits before the
    // check.
    for (uint32_t id : {2u, 63u, 64u, 65535u, 65536u, UINT32_MAX})
        EXPECT_EQ(dp_tlm_emit_checked(h.tlm, id, 1.0), DP_ERR_INVALID) << id;
    EXPECT_EQ(dp_tlm_emit_checked(nullptr, 0, 1.0), DP_ERR_INVALID);
    EXPECT_EQ(dp_tlm_avail(h.tlm), 0u);
}

TEST(ProbeEmit, FullRingStillReturnsOkAndCountsDropped) {
    Handle h(2);
    ASSERT_EQ(dp_tlm_probe(h.tlm, "a", 1), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(dp_tlm_emit_checked(h.tlm, 0, i), DP_OK);
    // DP_OK says that the handle and id were accepted, not that a record was stored. The loss
    // shows only in the dropped count, and the emitted count stays at 2.
    EXPECT_EQ(dp_tlm_emit_checked(h.tlm, 0, 9.0), DP_OK);
    EXPECT_EQ(dp_tlm_dropped(h.tlm), 1u);
    EXPECT_EQ(dp_tlm_emitted(h.tlm, 0), 2u);
    EXPECT_EQ(dp_tlm_avail(h.tlm), 2u);
}

struct ValueCase {
    const char *label;
    double value;
    float expected;
};

class ProbeEmitValue : public ::testing::TestWithParam<ValueCase> {};

// The record's bytes: stamp, the value's nearest binary32, the id in bytes
// 12-13 and zero in 14-15; as two little-endian words the second is the
// value's bits | id << 32.
TEST_P(ProbeEmitValue, RecordBytesCarryStampValueAndId) {
    const ValueCase c = GetParam();
    Handle h;
    // Seven probes are registered so that the last has id 6, a non-zero id that can be recognised
    // in the record's bytes.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(dp_tlm_probe(h.tlm, std::to_string(i).c_str(), 1), i);
    dp_tlm_set_stamp(h.tlm, 0x0123456789ABCDEFull);
    ASSERT_EQ(dp_tlm_emit_checked(h.tlm, 6, c.value), DP_OK);
    std::vector<dp_tlm_record> out = h.read_all();
    ASSERT_EQ(out.size(), 1u);

    unsigned char bytes[16];
    std::memcpy(bytes, &out[0], sizeof bytes);
    uint64_t words[2];
    std::memcpy(words, bytes, sizeof words);
    // Comparing bits rather than floats tells -0.0f from 0.0f, which compare equal as numbers. For
    // 0.1f the bits are 0x3DCCCCCD, so with id 6 the second word must be 0x000000063DCCCCCD.
    uint32_t expected_bits;
    std::memcpy(&expected_bits, &c.expected, 4);
    EXPECT_EQ(words[0], 0x0123456789ABCDEFull);
    EXPECT_EQ(words[1], uint64_t{expected_bits} | (uint64_t{6} << 32));
    EXPECT_EQ(bytes[12], 6);
    EXPECT_EQ(bytes[13], 0);
    EXPECT_EQ(bytes[14], 0);
    EXPECT_EQ(bytes[15], 0);
}

// 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and rounds to the one
// with the even significand. 1e300 is beyond the float range and becomes infinity, while the
// smallest subnormal must not be flushed to zero.
INSTANTIATE_TEST_SUITE_P(
    Values, ProbeEmitValue,
    ::testing::Values(ValueCase{"tenth", 0.1, 0.1f}, ValueCase{"negative_zero", -0.0, -0.0f},
                      ValueCase{"ties_to_even", 16777217.0, 16777216.0f},
                      ValueCase{"above_float_range", 1e300, std::numeric_limits<float>::infinity()},
                      ValueCase{"negative_infinity", -HUGE_VAL, -std::numeric_limits<float>::infinity()},
                      ValueCase{"smallest_subnormal", 1.401298464324817e-45,
                                std::numeric_limits<float>::denorm_min()}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.label); });

TEST(ProbeEmit, StampIsTheHandlesAtEmission) {
    Handle h;
    ASSERT_EQ(dp_tlm_probe(h.tlm, "a", 1), 0);
    EXPECT_EQ(dp_tlm_emit_checked(h.tlm, 0, 0.0), DP_OK);
    // Set between two emissions and read back only after both, so the test also shows that a new
    // stamp leaves records already in the ring unchanged.
    dp_tlm_set_stamp(h.tlm, 42);
    EXPECT_EQ(dp_tlm_emit_checked(h.tlm, 0, 0.0), DP_OK);
    std::vector<dp_tlm_record> out = h.read_all();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].stamp, 0u) << "a new handle stamps 0";
    EXPECT_EQ(out[1].stamp, 42u);
}

}  // namespace

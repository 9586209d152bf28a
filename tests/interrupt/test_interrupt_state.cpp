// Interrupt state and latency.
#include "interrupt_test_support.h"

#include <stddef.h>

using dptest::InterruptTest;
using dptest::own_state;

namespace {

// The record's layout is an interface between separately built modules.
static_assert(sizeof(dp_interrupt_state) == 8, "two 32-bit words, nothing else");
// Modules share this record through a bare pointer. If a field moved in one of them, its write to
// the flag would land in the other's latency.
static_assert(offsetof(dp_interrupt_state, interrupted) == 0, "interrupted is word 0");
static_assert(offsetof(dp_interrupt_state, latency_ms) == 4, "latency_ms is word 1");
static_assert(alignof(dp_interrupt_state) == 4, "32-bit alignment");

// Reads a word past the library's getters, which reduce the flag to 0 or 1. The atomic load
// matches the way the words are written elsewhere.
uint32_t load_word(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

// Provider states live for the rest of the process, as adoption requires.
dp_interrupt_state g_provider_a;
// A second record, so that tests which replace one adoption by another can tell which one is in
// use.
dp_interrupt_state g_provider_b;

// These are two separate stores, not one atomic update of the pair. The tests call it before
// adopting the record, so the library does not see one new word beside one old one.
void set_provider(dp_interrupt_state *p, uint32_t interrupted, uint32_t latency) {
    __atomic_store_n(&p->interrupted, interrupted, __ATOMIC_RELAXED);
    __atomic_store_n(&p->latency_ms, latency, __ATOMIC_RELAXED);
}

class InterruptStateTest : public InterruptTest {};

TEST_F(InterruptStateTest, FreshModuleIsPrivateNotInterruptedLatency100) {
    const dptest::FreshModule &fresh = dptest::fresh_module();
    ASSERT_NE(fresh.state_ptr, nullptr);
    EXPECT_EQ(fresh.interrupted, 0);
    EXPECT_EQ(fresh.latency_ms, 100u);
    // Checked against the literal above as well as the constant, so changing the default means
    // changing this test too.
    EXPECT_EQ(fresh.latency_ms, DP_INTERRUPT_DEFAULT_LATENCY_MS);
    // The fixture keeps the private state current between tests.
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), fresh.state_ptr);
    EXPECT_EQ(dp_interrupted(), 0);
    EXPECT_EQ(dp_interrupt_latency_ms(), 100u);
    EXPECT_EQ(load_word(&own_state()->interrupted), 0u);
    EXPECT_EQ(load_word(&own_state()->latency_ms), 100u);
}

TEST_F(InterruptStateTest, InterruptIsStickyUntilResume) {
    EXPECT_EQ(dp_interrupted(), 0);
    dp_interrupt();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dp_interrupted(), 1) << "read " << i;
    dp_interrupt();  // a second interrupt changes nothing
    EXPECT_EQ(dp_interrupted(), 1);
    // Two interrupts still leave 1, because the flag is stored and not counted. One resume
    // therefore clears both.
    EXPECT_EQ(load_word(&own_state()->interrupted), 1u);
    dp_resume();
    EXPECT_EQ(dp_interrupted(), 0);
    EXPECT_EQ(load_word(&own_state()->interrupted), 0u);
    // Resuming with nothing pending is allowed and leaves the flag at 0.
    dp_resume();
    EXPECT_EQ(dp_interrupted(), 0);
}

TEST_F(InterruptStateTest, InterruptAndResumeToggleAnyNumberOfTimes) {
    for (int i = 0; i < 100; ++i) {
        dp_interrupt();
        ASSERT_EQ(dp_interrupted(), 1);
        dp_resume();
        ASSERT_EQ(dp_interrupted(), 0);
    }
}

struct LatencyCase {
    uint32_t before;
    uint32_t set;
    uint32_t expected;
};

class LatencyTest : public InterruptTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyTest, SetStoresValueOrDefaultForZero) {
    const LatencyCase c = GetParam();
    // The starting value is set first so that a 0 passed next can be told from a call that keeps
    // the old value: 7 followed by 0 must give 100, not 7.
    dp_set_interrupt_latency_ms(c.before);
    dp_set_interrupt_latency_ms(c.set);
    EXPECT_EQ(dp_interrupt_latency_ms(), c.expected);
    // The word itself holds 100 after setting 0, so the default is filled in when writing, not
    // when reading.
    EXPECT_EQ(load_word(&own_state()->latency_ms), c.expected);
    EXPECT_EQ(dp_interrupted(), 0) << "the latency must not touch the flag";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LatencyTest,
    ::testing::Values(LatencyCase{100u, 0u, 100u},           // 0 means the default
                      LatencyCase{7u, 0u, 100u},             // whatever it was before
                      LatencyCase{4294967295u, 0u, 100u},    //
                      LatencyCase{100u, 1u, 1u},             // no lower bound
                      LatencyCase{100u, 250u, 250u},         //
                      LatencyCase{1u, 100u, 100u},           //
                      LatencyCase{100u, 4294967295u, 4294967295u}));  // no upper bound

TEST_F(InterruptStateTest, AdoptingNullChangesNothing) {
    // Values other than the defaults, so that a null adoption which reset the state would be seen.
    dp_set_interrupt_latency_ms(321u);
    dp_interrupt();
    dp_interrupt_state *before = dp_interrupt_guard_state_ptr();
    dp_interrupt_guard_state_adopt(nullptr);
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), before);
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), own_state());
    EXPECT_EQ(dp_interrupted(), 1);
    EXPECT_EQ(dp_interrupt_latency_ms(), 321u);
}

TEST_F(InterruptStateTest, AdoptedStateReceivesInterruptPrivateStateUntouched) {
    set_provider(&g_provider_a, 0u, 100u);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), &g_provider_a);
    EXPECT_EQ(dp_interrupted(), 0);
    dp_interrupt();
    EXPECT_EQ(load_word(&g_provider_a.interrupted), 1u);
    EXPECT_EQ(load_word(&own_state()->interrupted), 0u);
    EXPECT_EQ(dp_interrupted(), 1);
    dp_set_interrupt_latency_ms(40u);
    EXPECT_EQ(load_word(&g_provider_a.latency_ms), 40u);
    // The private record keeps its 100 while the adopted one takes 40: after adoption, writes go
    // to one record and are not mirrored.
    EXPECT_EQ(load_word(&own_state()->latency_ms), 100u);
    dp_resume();
    EXPECT_EQ(load_word(&g_provider_a.interrupted), 0u);
    EXPECT_EQ(dp_interrupted(), 0);
}

struct ProviderCase {
    uint32_t flag_word;
    uint32_t latency_word;
    // 0 or 1, whatever bits the flag word holds.
    int expected_interrupted;
    uint32_t expected_latency;
};

class ProviderTest : public InterruptTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(ProviderTest, ProviderWordsAreReadAsStored) {
    const ProviderCase c = GetParam();
    set_provider(&g_provider_a, c.flag_word, c.latency_word);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupted(), c.expected_interrupted);
    EXPECT_EQ(dp_interrupt_latency_ms(), c.expected_latency);
    // Reading changes nothing.
    EXPECT_EQ(load_word(&g_provider_a.interrupted), c.flag_word);
    // A flag word of 7 must still be 7 here, since reading it as 1 does not rewrite it. The same
    // goes for a latency of 0.
    EXPECT_EQ(load_word(&g_provider_a.latency_ms), c.latency_word);
}

// 0x80000000 has just its top bit set and 0xFFFFFFFF is -1 as a signed int, so a check for a
// positive signed value would miss both.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderTest,
    ::testing::Values(ProviderCase{0u, 100u, 0, 100u},
                      ProviderCase{1u, 100u, 1, 100u},
                      ProviderCase{7u, 100u, 1, 100u},  // any non-zero word is pending
                      ProviderCase{0x80000000u, 5u, 1, 5u},
                      ProviderCase{0xFFFFFFFFu, 4294967295u, 1, 4294967295u},
                      ProviderCase{0u, 0u, 0, 0u}));  // a provider's 0 reads as 0

TEST_F(InterruptStateTest, ProviderZeroLatencyReadsZeroUntilSet) {
    set_provider(&g_provider_a, 0u, 0u);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupt_latency_ms(), 0u);
    // The second read shows that the first did not quietly store the default.
    EXPECT_EQ(dp_interrupt_latency_ms(), 0u);
    dp_set_interrupt_latency_ms(0u);
    EXPECT_EQ(dp_interrupt_latency_ms(), 100u);
    EXPECT_EQ(load_word(&g_provider_a.latency_ms), 100u);
}

TEST_F(InterruptStateTest, ProviderFlagSevenReadsAsInterruptedAndResumeWritesZero) {
    set_provider(&g_provider_a, 7u, 100u);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupted(), 1);
    // Interrupting an already pending flag still writes the word, so 7 becomes 1 and the resume
    // below makes it 0.
    dp_interrupt();
    EXPECT_EQ(load_word(&g_provider_a.interrupted), 1u) << "this library writes only 0 and 1";
    dp_resume();
    EXPECT_EQ(load_word(&g_provider_a.interrupted), 0u);
}

TEST_F(InterruptStateTest, LatencySetBeforeAdoptionIsNotSeenAfter) {
    // This goes to the private record, which keeps 250. Once the provider is current its own 80 is
    // read, so a setting meant for the adopted state has to be made after adoption.
    dp_set_interrupt_latency_ms(250u);
    EXPECT_EQ(dp_interrupt_latency_ms(), 250u);
    set_provider(&g_provider_a, 0u, 80u);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupt_latency_ms(), 80u);
    EXPECT_EQ(load_word(&own_state()->latency_ms), 250u) << "adoption copies nothing";
}

TEST_F(InterruptStateTest, PendingInterruptIsNotCarriedOverByAdoption) {
    // Sets the private flag only. After the switch dp_interrupted reads the provider's 0, so an
    // interrupt pending at that moment is no longer reported even though the private word still
    // holds 1.
    dp_interrupt();
    set_provider(&g_provider_a, 0u, 100u);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupted(), 0);
    EXPECT_EQ(load_word(&g_provider_a.interrupted), 0u);
    EXPECT_EQ(load_word(&own_state()->interrupted), 1u);
}

TEST_F(InterruptStateTest, SecondAdoptionReplacesFirst) {
    set_provider(&g_provider_a, 0u, 11u);
    // The two records differ in both words, so either getter shows which one is current.
    set_provider(&g_provider_b, 1u, 22u);
    dp_interrupt_guard_state_adopt(&g_provider_a);
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), &g_provider_a);
    EXPECT_EQ(dp_interrupt_latency_ms(), 11u);
    dp_interrupt_guard_state_adopt(&g_provider_b);
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), &g_provider_b);
    EXPECT_EQ(dp_interrupted(), 1);
    EXPECT_EQ(dp_interrupt_latency_ms(), 22u);
    dp_resume();
    EXPECT_EQ(load_word(&g_provider_b.interrupted), 0u);
    EXPECT_EQ(load_word(&g_provider_a.interrupted), 0u);
    // Null does not mean a return to the private state: the last adopted record stays current.
    dp_interrupt_guard_state_adopt(nullptr);
    EXPECT_EQ(dp_interrupt_guard_state_ptr(), &g_provider_b);
}

TEST_F(InterruptStateTest, OperationsReadThePointerAfreshEachCall) {
    set_provider(&g_provider_a, 1u, 10u);
    set_provider(&g_provider_b, 0u, 20u);
    for (int i = 0; i < 4; ++i) {
        // The order is a, b, a, b. An operation that kept the pointer from an earlier call would
        // return the wrong pair from the second pass on.
        dp_interrupt_state *p = (i % 2 == 0) ? &g_provider_a : &g_provider_b;
        dp_interrupt_guard_state_adopt(p);
        EXPECT_EQ(dp_interrupted(), i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(dp_interrupt_latency_ms(), i % 2 == 0 ? 10u : 20u);
    }
}

}  // namespace

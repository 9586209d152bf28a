// Interrupt guard.
#include "interrupt_test_support.h"

using namespace dptest;

namespace {

// Static storage, because adoption keeps using the record through its pointer after the adopting
// test has returned. Two tests share it, so both store the two words they rely on before adopting
// it.
dp_interrupt_state g_provider;

// An empty subclass gives the plain tests a suite name of their own. The table tests need separate
// classes, since TEST_P requires a fixture that also carries a parameter interface.
class GuardTest : public InterruptTest {};

// ---- argument checks: null, nothing changed --------------------------------

struct BadArgsCase {
    // Used as the last part of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char *name;
    bool null_list;
    // The count handed to create, not the length of the array. The count1000 case claims far more
    // than the nine entries that exist, so create has to refuse on the count before it reads the
    // list.
    size_t count;
};

class GuardBadArgsTest : public InterruptTest, public ::testing::WithParamInterface<BadArgsCase> {};

TEST_P(GuardBadArgsTest, ReturnsNullAndChangesNothing) {
    const BadArgsCase c = GetParam();
    // Nine entries, so that count 9, one above the limit of eight, is still backed by real
    // storage. The signals are distinct and catchable, which leaves the count or the null pointer
    // as the sole reason for refusal.
    int list[9] = {SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG, SIGRTMIN + 1};
    install_plain_handler(SIGUSR1);
    // Latency 250 and a pending flag both differ from the defaults of 100 and 0. A create that
    // applied its override of 20 or cleared the flag before checking its arguments would therefore
    // show up below.
    dp_set_interrupt_latency_ms(250u);
    dp_interrupt();
    EXPECT_EQ(dp_interrupt_guard_create(c.null_list ? nullptr : list, c.count, 20u), nullptr);
    EXPECT_EQ(dp_interrupted(), 1) << "a refused create does not clear the flag";
    EXPECT_EQ(dp_interrupt_latency_ms(), 250u);
    EXPECT_TRUE(handler_is(SIGUSR1, record_plain));
    // Restoring serves as a probe here: it returns DP_ERR_INVALID when the signal holds no slot.
    // It would undo a forwarding that did exist, so the handler is checked before it.
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_ERR_INVALID) << "nothing was forwarded";
}

// Counts 1 and 8 are legal by themselves, so in those rows the null list alone causes the refusal.
// Count 9 with a null list breaks both rules at once.
INSTANTIATE_TEST_SUITE_P(Table, GuardBadArgsTest,
                         ::testing::Values(BadArgsCase{"count9", false, 9},
                                           BadArgsCase{"count1000", false, 1000},
                                           BadArgsCase{"null_count1", true, 1},
                                           BadArgsCase{"null_count8", true, 8},
                                           BadArgsCase{"null_count9", true, 9}),
                         [](const ::testing::TestParamInfo<BadArgsCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- successful creates ----------------------------------------------------

TEST_F(GuardTest, CountZeroWithNullListClearsPendingInterrupt) {
    dp_set_interrupt_latency_ms(250u);
    dp_interrupt();
    // A null list is accepted when the count is 0, because there is nothing to read. Even such an
    // empty guard clears the pending flag at creation, and the override of 0 leaves the latency at
    // 250.
    dp_interrupt_guard *g = dp_interrupt_guard_create(nullptr, 0, 0u);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(dp_interrupted(), 0);
    EXPECT_EQ(dp_interrupt_latency_ms(), 250u);
    dp_interrupt_guard_destroy(g);
    EXPECT_EQ(dp_interrupted(), 0);
    EXPECT_EQ(dp_interrupt_latency_ms(), 250u);
}

TEST_F(GuardTest, CountEightDistinctSignalsForwardsAllAndDestroyRestoresAll) {
    // The first eight signals fill the table exactly, and the ninth is kept back to show that no
    // slot is left.
    const std::vector<int> nine = nine_signals();
    int list[8];
    for (int i = 0; i < 8; ++i) {
        list[i] = nine[i];
        install_plain_handler(list[i]);
    }
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 8, 0u);
    ASSERT_NE(g, nullptr);
    for (int s : list) EXPECT_TRUE(looks_forwarded(s)) << signal_label(s);
    EXPECT_EQ(dp_interrupt_on_signal(nine[8]), DP_ERR_INVALID) << "the table is full";
    // A guarded signal sets the flag and still reaches the earlier handler.
    ASSERT_TRUE(raise_and_wait(SIGUSR2, [] { return record(SIGUSR2).plain_calls == 1; }));
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 1);
    dp_interrupt_guard_destroy(g);
    for (int s : list) EXPECT_TRUE(handler_is(s, record_plain)) << signal_label(s);
    // A separate loop after the handler checks: a restore that succeeded here would itself put
    // record_plain back and so hide a destroy that had done nothing.
    for (int s : list) EXPECT_EQ(dp_restore_signal(s), DP_ERR_INVALID) << signal_label(s);
    EXPECT_EQ(dp_interrupted(), 1) << "destroy leaves the flag";
}

TEST_F(GuardTest, CountEightFailsWhenTheTableHasNoRoom) {
    // With one of the eight slots gone, seven list entries fit and the eighth fails. Create must
    // then undo the seven it has already installed.
    ASSERT_EQ(dp_interrupt_on_signal(SIGRTMIN + 4), DP_OK);  // one slot taken directly
    const std::vector<int> nine = nine_signals();
    int list[8];
    for (int i = 0; i < 8; ++i) {
        list[i] = nine[i];
        install_plain_handler(list[i]);
    }
    EXPECT_EQ(dp_interrupt_guard_create(list, 8, 0u), nullptr);
    for (int s : list) EXPECT_TRUE(handler_is(s, record_plain)) << signal_label(s);
    EXPECT_TRUE(looks_forwarded(SIGRTMIN + 4)) << "not the guard's: left alone";
    // DP_OK shows that the directly taken slot was still in use after the rollback, and it frees
    // that slot again.
    EXPECT_EQ(dp_restore_signal(SIGRTMIN + 4), DP_OK);
}

// ---- rollback --------------------------------------------------------------

struct RollbackCase {
    const char *name;
    int bad;          // the invalid third signal
    uint32_t latency;  // override at create
};

class GuardRollbackTest : public InterruptTest, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(GuardRollbackTest, ThirdSignalInvalidRollsEverythingBack) {
    const RollbackCase c = GetParam();
    install_plain_handler(SIGUSR1);
    // SIGUSR2 gets the three-argument handler while SIGUSR1 has the plain one, so a rollback that
    // mixed up the saved actions would be noticed.
    install_siginfo_handler(SIGUSR2);
    install_plain_handler(SIGHUP);
    dp_set_interrupt_latency_ms(333u);
    dp_interrupt();
    // The bad signal stands third, so two installs have to be undone and one entry behind it must
    // stay untouched.
    const int list[4] = {SIGUSR1, SIGUSR2, c.bad, SIGHUP};
    EXPECT_EQ(dp_interrupt_guard_create(list, 4, c.latency), nullptr);
    // The first two have their earlier actions again.
    EXPECT_TRUE(handler_is(SIGUSR1, record_plain));
    EXPECT_TRUE(siginfo_handler_is(SIGUSR2, record_siginfo));
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_ERR_INVALID);
    EXPECT_EQ(dp_restore_signal(SIGUSR2), DP_ERR_INVALID);
    // Signals after the failing one are not tried.
    EXPECT_TRUE(handler_is(SIGHUP, record_plain));
    EXPECT_EQ(dp_restore_signal(SIGHUP), DP_ERR_INVALID);
    // The latency is unchanged; the flag was cleared and stays cleared.
    EXPECT_EQ(dp_interrupt_latency_ms(), 333u);
    // The flag was set before the call, yet it ends at 0. A create that fails on a signal does not
    // bring the flag back, whereas one refused for its arguments leaves it set.
    EXPECT_EQ(dp_interrupted(), 0);
}

// Linux signals run from 1 to 64, so 0, -1 and 65 are no signals at all, while SIGKILL and SIGSTOP
// exist but cannot be caught. Rows with an override of 1 or 20 check that the 333 survives a
// failed create, and rows with 0 cover the path without an override.
INSTANTIATE_TEST_SUITE_P(Table, GuardRollbackTest,
                         ::testing::Values(RollbackCase{"zero_no_latency", 0, 0u},
                                           RollbackCase{"zero_latency20", 0, 20u},
                                           RollbackCase{"SIGKILL_latency20", SIGKILL, 20u},
                                           RollbackCase{"SIGSTOP_latency1", SIGSTOP, 1u},
                                           RollbackCase{"minus1_latency20", -1, 20u},
                                           RollbackCase{"n65_no_latency", 65, 0u}),
                         [](const ::testing::TestParamInfo<RollbackCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(GuardTest, TableFullMidwayRollsBackOnlyWhatTheGuardRecorded) {
    // Six slots taken directly, one of them by a signal the guard lists again.
    const std::vector<int> direct = {SIGUSR1, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG};
    for (int s : direct) ASSERT_EQ(dp_interrupt_on_signal(s), DP_OK);
    install_plain_handler(SIGUSR2);
    install_plain_handler(SIGHUP);
    // A known handler on the signal that finds no room shows that the refused install left its
    // action alone.
    install_plain_handler(SIGRTMIN + 1);
    dp_set_interrupt_latency_ms(70u);
    // SIGUSR1 (already forwarded: recorded), SIGUSR2, SIGHUP fill slots 7 and
    // 8, SIGRTMIN+1 finds no room.
    const int list[4] = {SIGUSR1, SIGUSR2, SIGHUP, SIGRTMIN + 1};
    EXPECT_EQ(dp_interrupt_guard_create(list, 4, 15u), nullptr);
    EXPECT_TRUE(handler_is(SIGUSR2, record_plain));
    EXPECT_TRUE(handler_is(SIGHUP, record_plain));
    EXPECT_TRUE(handler_is(SIGRTMIN + 1, record_plain));
    // No reference count: the recorded SIGUSR1 was restored too.
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_ERR_INVALID);
    // Starts at 1 because direct[0] is SIGUSR1, which the guard listed as well and so gave up in
    // the rollback. The other five belong to the direct calls and must stay forwarded.
    for (size_t i = 1; i < direct.size(); ++i) {
        EXPECT_TRUE(looks_forwarded(direct[i])) << signal_label(direct[i]);
    }
    EXPECT_EQ(dp_interrupt_latency_ms(), 70u);
}

// ---- latency ---------------------------------------------------------------

struct LatencyCase {
    uint32_t before;
    // Milliseconds passed to create. 0 means no override, so during and after then equal before.
    uint32_t override_ms;
    uint32_t during;
    uint32_t after;
};

// test_interrupt_state.cpp has a LatencyCase of its own with other fields. The unnamed namespace
// keeps the two types apart if both files are linked into one program.
class GuardLatencyTest : public InterruptTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(GuardLatencyTest, OverrideWhileAliveAndRestoredAfter) {
    const LatencyCase c = GetParam();
    dp_set_interrupt_latency_ms(c.before);
    const int list[1] = {SIGUSR1};
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 1, c.override_ms);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(dp_interrupt_latency_ms(), c.during);
    // Both getters must agree, since the guard's one reads the same process-wide word and not a
    // copy kept in the guard.
    EXPECT_EQ(dp_interrupt_guard_latency_ms(), c.during);
    dp_interrupt_guard_destroy(g);
    EXPECT_EQ(dp_interrupt_latency_ms(), c.after);
}

// In the first row create saves 100 and stores 20, and destroy writes the 100 back. 4294967295 is
// the largest uint32_t and shows that an override is not clamped.
INSTANTIATE_TEST_SUITE_P(Table, GuardLatencyTest,
                         ::testing::Values(LatencyCase{100u, 20u, 20u, 100u},
                                           LatencyCase{250u, 20u, 20u, 250u},
                                           LatencyCase{1u, 4294967295u, 4294967295u, 1u},
                                           LatencyCase{250u, 0u, 250u, 250u},  // no override
                                           LatencyCase{100u, 0u, 100u, 100u}));

TEST_F(GuardTest, LatencyZeroLeavesLatencyAloneAtCreateAndDestroy) {
    dp_set_interrupt_latency_ms(333u);
    dp_interrupt_guard *g = dp_interrupt_guard_create(nullptr, 0, 0u);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(dp_interrupt_latency_ms(), 333u);
    // A guard without an override has nothing to put back. If destroy wrote the 333 seen at
    // creation, this later setting of 444 would be lost.
    dp_set_interrupt_latency_ms(444u);  // changed by somebody else meanwhile
    dp_interrupt_guard_destroy(g);
    EXPECT_EQ(dp_interrupt_latency_ms(), 444u);
}

TEST_F(GuardTest, SavedZeroLatencyComesBackAsDefault) {
    // The words are stored directly because dp_set_interrupt_latency_ms(0) would store 100. A
    // current latency of 0 can be reached here just through an adopted record.
    __atomic_store_n(&g_provider.interrupted, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_provider.latency_ms, 0u, __ATOMIC_RELAXED);
    dp_interrupt_guard_state_adopt(&g_provider);
    ASSERT_EQ(dp_interrupt_latency_ms(), 0u);
    dp_interrupt_guard *g = dp_interrupt_guard_create(nullptr, 0, 20u);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(__atomic_load_n(&g_provider.latency_ms, __ATOMIC_RELAXED), 20u);
    dp_interrupt_guard_destroy(g);
    // The latency goes from 0 to 20 while the guard lives and then to 100. Putting back a saved 0
    // has the same result as calling the setter with 0, which selects the default.
    EXPECT_EQ(dp_interrupt_latency_ms(), 100u);
}

TEST_F(GuardTest, OverlappingGuardsEndAtTheValueSavedByTheLastDestroyed) {
    dp_set_interrupt_latency_ms(100u);
    // A guard saves the latency that is current when it is created: g1 saves 100 and sets 20, then
    // g2 saves 20 and sets 30.
    dp_interrupt_guard *g1 = dp_interrupt_guard_create(nullptr, 0, 20u);
    dp_interrupt_guard *g2 = dp_interrupt_guard_create(nullptr, 0, 30u);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(dp_interrupt_latency_ms(), 30u);
    dp_interrupt_guard_destroy(g1);  // out of order: puts back its 100
    EXPECT_EQ(dp_interrupt_latency_ms(), 100u);
    dp_interrupt_guard_destroy(g2);  // puts back its 20
    EXPECT_EQ(dp_interrupt_latency_ms(), 20u);

    // The first half ended at 20, so the starting value has to be set again.
    dp_set_interrupt_latency_ms(100u);
    g1 = dp_interrupt_guard_create(nullptr, 0, 20u);
    g2 = dp_interrupt_guard_create(nullptr, 0, 30u);
    // Undoing in reverse order steps back from 30 to 20 to 100. Destroying g1 first, as above,
    // ends at 20, so callers who nest guards must unwind them in this order to get the first value
    // back.
    dp_interrupt_guard_destroy(g2);  // reverse order of creation
    EXPECT_EQ(dp_interrupt_latency_ms(), 20u);
    dp_interrupt_guard_destroy(g1);
    EXPECT_EQ(dp_interrupt_latency_ms(), 100u);
}

// ---- flag ------------------------------------------------------------------

struct FlagCase {
    bool interrupt_while_alive;
    int expected_after_destroy;
};

class GuardFlagTest : public InterruptTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(GuardFlagTest, DestroyLeavesTheFlagAsItWas) {
    const FlagCase c = GetParam();
    const int list[2] = {SIGUSR1, SIGHUP};
    // Create leaves the flag at 0, which is the starting point for both rows. Two signals and an
    // override of 50 give destroy real work to undo, and none of that work may change the flag.
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 2, 50u);
    ASSERT_NE(g, nullptr);
    if (c.interrupt_while_alive) dp_interrupt_guard_interrupt();
    dp_interrupt_guard_destroy(g);
    EXPECT_EQ(dp_interrupted(), c.expected_after_destroy);
}

INSTANTIATE_TEST_SUITE_P(Table, GuardFlagTest,
                         ::testing::Values(FlagCase{false, 0}, FlagCase{true, 1}));

TEST_F(GuardTest, SignalArrivingWhileGuardLivesStaysPendingAfterDestroy) {
    // The default action of SIGTERM ends the process, so a test handler goes in first to protect
    // the run should forwarding not take effect.
    install_plain_handler(SIGTERM);
    const int list[1] = {SIGTERM};
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 1, 0u);
    ASSERT_NE(g, nullptr);
    // The wait is for the earlier handler, which runs after the flag has been set. Once it has
    // been counted, the flag can be read without a further wait.
    ASSERT_TRUE(raise_and_wait(SIGTERM, [] { return record(SIGTERM).plain_calls == 1; }));
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 1);
    dp_interrupt_guard_destroy(g);
    EXPECT_EQ(dp_interrupted(), 1);
    EXPECT_TRUE(handler_is(SIGTERM, record_plain));
}

TEST_F(GuardTest, DestroyingNullDoesNothing) {
    dp_set_interrupt_latency_ms(123u);
    dp_interrupt();
    dp_interrupt_guard_destroy(nullptr);
    EXPECT_EQ(dp_interrupted(), 1);
    EXPECT_EQ(dp_interrupt_latency_ms(), 123u);
}

// ---- recording and lifetimes -----------------------------------------------

TEST_F(GuardTest, SignalListedTwiceIsRecordedTwiceAndRestoredOnce) {
    install_plain_handler(SIGUSR1);
    const int list[2] = {SIGUSR1, SIGUSR1};
    // The second entry finds SIGUSR1 already forwarded and saves nothing, so the saved action is
    // still record_plain and not the forwarder. At destroy the first restore succeeds and the
    // second finds no slot, which is ignored.
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 2, 0u);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(looks_forwarded(SIGUSR1));
    dp_interrupt_guard_destroy(g);
    EXPECT_TRUE(handler_is(SIGUSR1, record_plain));
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_ERR_INVALID);
}

TEST_F(GuardTest, DestroyStopsForwardingAlsoOfASignalForwardedBefore) {
    install_plain_handler(SIGHUP);
    // This call saves record_plain. The guard then merely records SIGHUP as one of its signals,
    // and its destroy ends the forwarding that was set up here, so a caller who still wants it has
    // to ask again.
    ASSERT_EQ(dp_interrupt_on_signal(SIGHUP), DP_OK);  // direct call first
    const int list[1] = {SIGHUP};
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 1, 0u);
    ASSERT_NE(g, nullptr);
    dp_interrupt_guard_destroy(g);
    EXPECT_TRUE(handler_is(SIGHUP, record_plain)) << "no reference count";
    EXPECT_EQ(dp_restore_signal(SIGHUP), DP_ERR_INVALID);
}

TEST_F(GuardTest, GuardsDestroyedInAnyOrderUndoOnlyWhatTheyRecorded) {
    install_plain_handler(SIGUSR1);
    install_plain_handler(SIGUSR2);
    const int l1[1] = {SIGUSR1};
    const int l2[1] = {SIGUSR2};
    dp_interrupt_guard *g1 = dp_interrupt_guard_create(l1, 1, 0u);
    dp_interrupt_guard *g2 = dp_interrupt_guard_create(l2, 1, 0u);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    dp_interrupt_guard_destroy(g1);
    EXPECT_TRUE(handler_is(SIGUSR1, record_plain));
    // Destroying the older guard must leave the younger one's signal forwarded, as the two lists
    // have nothing in common.
    EXPECT_TRUE(looks_forwarded(SIGUSR2));
    dp_interrupt_guard_destroy(g2);
    EXPECT_TRUE(handler_is(SIGUSR2, record_plain));
}

TEST_F(GuardTest, RepeatedSignalAmongOthersGivesEachItsOwnActionBack) {
    // {A, B, A}: destroy restores A (the last entry), then B, then finds A
    // no longer forwarded and ignores that.
    install_plain_handler(SIGUSR1);
    // Different handler kinds for A and B make it visible if destroy gave one signal the other's
    // action.
    install_siginfo_handler(SIGUSR2);
    const int list[3] = {SIGUSR1, SIGUSR2, SIGUSR1};
    dp_interrupt_guard *g = dp_interrupt_guard_create(list, 3, 0u);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(looks_forwarded(SIGUSR1));
    EXPECT_TRUE(looks_forwarded(SIGUSR2));
    dp_interrupt_guard_destroy(g);
    EXPECT_TRUE(handler_is(SIGUSR1, record_plain));
    EXPECT_TRUE(siginfo_handler_is(SIGUSR2, record_siginfo));
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_ERR_INVALID);
    EXPECT_EQ(dp_restore_signal(SIGUSR2), DP_ERR_INVALID);
}

// ---- pass-throughs ---------------------------------------------------------

TEST_F(GuardTest, PassThroughsActOnTheProcessWideState) {
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 0);
    dp_interrupt_guard_interrupt();
    EXPECT_EQ(dp_interrupted(), 1);
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 1);
    dp_interrupt_guard_resume();
    EXPECT_EQ(dp_interrupted(), 0);
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 0);
    // Now the other direction: the plain function sets the flag and the guard's getter reads it.
    dp_interrupt();
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 1);
    dp_resume();
    dp_set_interrupt_latency_ms(77u);
    EXPECT_EQ(dp_interrupt_guard_latency_ms(), 77u);

    // They follow the adopted state too.
    __atomic_store_n(&g_provider.interrupted, 7u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_provider.latency_ms, 0u, __ATOMIC_RELAXED);
    dp_interrupt_guard_state_adopt(&g_provider);
    EXPECT_EQ(dp_interrupt_guard_interrupted(), 1);
    EXPECT_EQ(dp_interrupt_guard_latency_ms(), 0u);
    // The raw word is read after these calls because dp_interrupted reports any non-zero value as
    // 1. It must go from 7 to 0 on resume and then to exactly 1 on interrupt.
    dp_interrupt_guard_resume();
    EXPECT_EQ(__atomic_load_n(&g_provider.interrupted, __ATOMIC_RELAXED), 0u);
    dp_interrupt_guard_interrupt();
    EXPECT_EQ(__atomic_load_n(&g_provider.interrupted, __ATOMIC_RELAXED), 1u);
}

}  // namespace

// Signal forwarding.
#include "interrupt_test_support.h"

#include <string.h>
#include <sys/wait.h>

using namespace dptest;

namespace {

// glibc adds SA_RESTORER (0x04000000 on Linux, not exposed by <signal.h>)
// to every action it installs, and the kernel reports it back; it is not ours.
#ifdef SA_RESTORER
constexpr int kRestorer = SA_RESTORER;
#else
constexpr int kRestorer = 0x04000000;
#endif

// Lives beyond the one test that adopts it, because the signal forwarder reaches the state through
// the adopted pointer.
dp_interrupt_state g_provider;

class SignalForwardTest : public InterruptTest {};

// ---- installation ----------------------------------------------------------

class InstallTest : public InterruptTest, public ::testing::WithParamInterface<int> {};

TEST_P(InstallTest, InstallsSiginfoRestartHandlerWithEmptyMask) {
    const int signo = GetParam();
    // A recognisable earlier action, so that the check after the restore can tell it from the
    // default.
    install_plain_handler(signo);
    ASSERT_EQ(dp_interrupt_on_signal(signo), DP_OK);
    const struct sigaction sa = current_action(signo);
    // An exact comparison once the restorer bit is masked out, so an added flag fails as well as a
    // lost one. SA_SIGINFO gives the forwarder the three arguments it may have to pass on, and
    // SA_RESTART lets restartable system calls carry on after the signal.
    EXPECT_EQ(sa.sa_flags & ~kRestorer, SA_SIGINFO | SA_RESTART);
    EXPECT_TRUE(looks_forwarded(signo));
    EXPECT_EQ(sigisemptyset(&sa.sa_mask), 1) << "no signal blocked while the handler runs";
    ASSERT_EQ(dp_restore_signal(signo), DP_OK);
    EXPECT_TRUE(handler_is(signo, record_plain));
}

INSTANTIATE_TEST_SUITE_P(Table, InstallTest,
                         ::testing::Values(SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH, SIGALRM, SIGTERM,
                                           SIGPIPE, SIGURG, SIGRTMIN + 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string s = signal_label(info.param);
                             // GoogleTest does not accept a plus sign in a test name, and the
                             // labels of real-time signals can contain one.
                             for (char &ch : s) if (ch == '+') ch = '_';
                             return s;
                         });

TEST_F(SignalForwardTest, ForwardingTwiceUsesOneSlotAndOneRestoreUndoesIt) {
    install_plain_handler(SIGUSR1);
    // The first call saves the plain handler. The second finds the signal in the table and returns
    // DP_OK without saving the current action, which by now is the forwarder itself.
    EXPECT_EQ(dp_interrupt_on_signal(SIGUSR1), DP_OK);
    EXPECT_EQ(dp_interrupt_on_signal(SIGUSR1), DP_OK);
    // Only one slot is taken: 7 further distinct signals still fit, an 8th not.
    const std::vector<int> others = {SIGUSR2, SIGHUP, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG};
    for (int s : others) EXPECT_EQ(dp_interrupt_on_signal(s), DP_OK) << signal_label(s);
    EXPECT_EQ(dp_interrupt_on_signal(SIGRTMIN + 1), DP_ERR_INVALID);
    // The second install saved nothing new: restoring gives the plain handler
    // back, not the forwarder.
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_OK);
    EXPECT_TRUE(handler_is(SIGUSR1, record_plain));
    EXPECT_EQ(dp_restore_signal(SIGUSR1), DP_ERR_INVALID);
    for (int s : others) EXPECT_EQ(dp_restore_signal(s), DP_OK) << signal_label(s);
}

// Checks that a signal is looked up in the whole table before a free slot is taken. A search that
// stopped at the free slot 0 would enter SIGUSR2 a second time.
TEST_F(SignalForwardTest, DuplicateCheckCoversSlotsAfterTheFirstFreeOne) {
    ASSERT_EQ(dp_interrupt_on_signal(SIGUSR1), DP_OK);  // slot 0
    ASSERT_EQ(dp_interrupt_on_signal(SIGUSR2), DP_OK);  // slot 1
    ASSERT_EQ(dp_restore_signal(SIGUSR1), DP_OK);       // slot 0 free again
    EXPECT_EQ(dp_interrupt_on_signal(SIGUSR2), DP_OK);  // found in slot 1: no new slot
    // Slots 0 and 2..7 are free: exactly 7 more distinct signals fit.
    const std::vector<int> more = {SIGHUP, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG, SIGRTMIN + 1};
    for (int s : more) EXPECT_EQ(dp_interrupt_on_signal(s), DP_OK) << signal_label(s);
    EXPECT_EQ(dp_interrupt_on_signal(SIGRTMIN + 2), DP_ERR_INVALID);
    EXPECT_EQ(dp_restore_signal(SIGUSR2), DP_OK);
    // A second entry for SIGUSR2 would make this restore succeed, so the refusal shows that there
    // was just one.
    EXPECT_EQ(dp_restore_signal(SIGUSR2), DP_ERR_INVALID);
}

TEST_F(SignalForwardTest, NinthSignalRefusedUntilOneIsRestored) {
    const std::vector<int> nine = nine_signals();
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(dp_interrupt_on_signal(nine[i]), DP_OK) << signal_label(nine[i]);
    }
    // Gives the ninth signal a known action to compare with after the refusal.
    install_plain_handler(nine[8]);
    EXPECT_EQ(dp_interrupt_on_signal(nine[8]), DP_ERR_INVALID);
    EXPECT_TRUE(handler_is(nine[8], record_plain)) << "a refused install changes no action";
    EXPECT_EQ(dp_restore_signal(nine[8]), DP_ERR_INVALID);

    // Index 3 lies in the middle of the table, so the freed slot is neither the first nor the last
    // one.
    EXPECT_EQ(dp_restore_signal(nine[3]), DP_OK);
    EXPECT_EQ(dp_interrupt_on_signal(nine[8]), DP_OK);
    EXPECT_TRUE(looks_forwarded(nine[8]));
    // The ninth took the freed slot: the table is full again.
    EXPECT_EQ(dp_interrupt_on_signal(nine[3]), DP_ERR_INVALID);
    EXPECT_EQ(dp_interrupt_on_signal(SIGRTMIN + 2), DP_ERR_INVALID);
}

TEST_F(SignalForwardTest, SlotsAreReusedAfterRestore) {
    // 20 rounds of nine signals make 180 installs through eight slots. If a restore failed to free
    // its slot, the table would be full after eight of them.
    for (int round = 0; round < 20; ++round) {
        for (int s : nine_signals()) {
            ASSERT_EQ(dp_interrupt_on_signal(s), DP_OK) << "round " << round << " " << signal_label(s);
            ASSERT_EQ(dp_restore_signal(s), DP_OK) << "round " << round << " " << signal_label(s);
        }
    }
}

class RefusedSignalTest : public InterruptTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedSignalTest, PlatformRefusalIsInvalidAndUsesNoSlot) {
    const int signo = GetParam();
    EXPECT_EQ(dp_interrupt_on_signal(signo), DP_ERR_INVALID);
    // The repeat matters: if the first refusal had left an entry behind, this call would take the
    // signal for an already forwarded one and return DP_OK.
    EXPECT_EQ(dp_interrupt_on_signal(signo), DP_ERR_INVALID);
    EXPECT_EQ(dp_restore_signal(signo), DP_ERR_INVALID);
    // All 8 slots are still free.
    const std::vector<int> nine = nine_signals();
    // Eight installs succeed only if the refused signal took no slot. A single lost slot would
    // make the last of them fail.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(dp_interrupt_on_signal(nine[i]), DP_OK);
    EXPECT_EQ(dp_interrupt_on_signal(nine[8]), DP_ERR_INVALID);
}

// SIGKILL and SIGSTOP are real signals that cannot be caught, while 0, -1, 65 and 1000 are not
// valid signal numbers on Linux.
INSTANTIATE_TEST_SUITE_P(Table, RefusedSignalTest,
                         ::testing::Values(0, SIGKILL, SIGSTOP, -1, 65, 1000),
                         [](const ::testing::TestParamInfo<int> &info) {
                             switch (info.param) {
                                 case 0: return std::string("zero");
                                 case SIGKILL: return std::string("SIGKILL");
                                 case SIGSTOP: return std::string("SIGSTOP");
                                 // Spelled out because a minus sign is not allowed in a test name.
                                 // Positive numbers get a letter in front, as in n65.
                                 case -1: return std::string("minus_one");
                                 default: return "n" + std::to_string(info.param);
                             }
                         });

class NeverForwardedTest : public InterruptTest, public ::testing::WithParamInterface<int> {};

TEST_P(NeverForwardedTest, RestoringIsInvalidAndChangesNothing) {
    const int signo = GetParam();
    // sigaction accepts a handler for the numbers 1 to SIGRTMAX except these two. For the other
    // values there is no action to set up or compare, so the test is limited to the return code.
    const bool catchable = signo > 0 && signo <= SIGRTMAX && signo != SIGKILL && signo != SIGSTOP;
    if (catchable) install_plain_handler(signo);
    EXPECT_EQ(dp_restore_signal(signo), DP_ERR_INVALID);
    if (catchable) {
        EXPECT_TRUE(handler_is(signo, record_plain));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NeverForwardedTest,
                         ::testing::Values(SIGUSR1, SIGHUP, SIGRTMIN + 3, 0, SIGKILL, -5, 65));

TEST_F(SignalForwardTest, RestoringTwiceIsInvalidTheSecondTime) {
    ASSERT_EQ(dp_interrupt_on_signal(SIGHUP), DP_OK);
    EXPECT_EQ(dp_restore_signal(SIGHUP), DP_OK);
    EXPECT_EQ(dp_restore_signal(SIGHUP), DP_ERR_INVALID);
}

// ---- delivery --------------------------------------------------------------

enum class Earlier { Siginfo, Plain, Ignore };

struct DeliveryCase {
    int signo;
    // What handled the signal before forwarding, and so what the forwarder has to do after setting
    // the flag.
    Earlier earlier;
};

class DeliveryTest : public InterruptTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, RaisingSetsFlagThenRunsEarlierActionOnce) {
    const DeliveryCase c = GetParam();
    switch (c.earlier) {
        case Earlier::Siginfo: install_siginfo_handler(c.signo); break;
        case Earlier::Plain: install_plain_handler(c.signo); break;
        case Earlier::Ignore: install_disposition(c.signo, SIG_IGN); break;
    }
    // A fatal assertion inside a helper ends that helper and not the test, so the test has to stop
    // here by itself if the setup failed.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(dp_interrupt_on_signal(c.signo), DP_OK);
    ASSERT_EQ(dp_interrupted(), 0);
    Record &r = record(c.signo);
    ASSERT_TRUE(raise_and_wait(c.signo, [&] {
        // An ignored signal has no handler whose calls could be counted, so there the flag alone
        // ends the wait. In the other cases the wait also covers the handler, which runs after the
        // flag is set.
        return dp_interrupted() == 1 && (c.earlier == Earlier::Ignore ||
                                         r.siginfo_calls + r.plain_calls > 0);
    }));
    EXPECT_EQ(dp_interrupted(), 1);
    switch (c.earlier) {
        case Earlier::Siginfo:
            EXPECT_EQ(r.siginfo_calls, 1);
            // The earlier action must be called in its own form. Using the one-argument form for a
            // three-argument handler would leave it without its siginfo and context.
            EXPECT_EQ(r.plain_calls, 0);
            EXPECT_EQ(r.last_signo, c.signo);
            EXPECT_EQ(r.last_si_signo, c.signo);
            EXPECT_EQ(r.last_ctx_nonnull, 1);
            EXPECT_EQ(r.flag_seen_in_handler, 1) << "the flag is set before passing on";
            break;
        case Earlier::Plain:
            EXPECT_EQ(r.plain_calls, 1);
            EXPECT_EQ(r.siginfo_calls, 0);
            EXPECT_EQ(r.last_signo, c.signo);
            EXPECT_EQ(r.flag_seen_in_handler, 1) << "the flag is set before passing on";
            break;
        // SIG_IGN is a marker and not a function, so the forwarder must recognise it and call
        // nothing.
        case Earlier::Ignore:
            EXPECT_EQ(r.plain_calls, 0);
            EXPECT_EQ(r.siginfo_calls, 0);
            break;
    }
    // The flag stays set; a second delivery calls the earlier handler again.
    dp_resume();
    // The counters are not reset between deliveries. The second one is measured against this
    // value, so a handler that had run once must now stand at 2.
    const int before = r.siginfo_calls + r.plain_calls;
    ASSERT_TRUE(raise_and_wait(c.signo, [&] {
        return dp_interrupted() == 1 &&
               (c.earlier == Earlier::Ignore || r.siginfo_calls + r.plain_calls > before);
    }));
    EXPECT_EQ(r.siginfo_calls + r.plain_calls, c.earlier == Earlier::Ignore ? 0 : before + 1);
    ASSERT_EQ(dp_restore_signal(c.signo), DP_OK);
}

std::vector<DeliveryCase> delivery_cases() {
    std::vector<DeliveryCase> cases;
    for (int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG,
                  SIGRTMIN + 1}) {
        // Nine signals with three earlier actions give 27 cases.
        for (Earlier e : {Earlier::Siginfo, Earlier::Plain, Earlier::Ignore}) cases.push_back({s, e});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DeliveryTest, ::testing::ValuesIn(delivery_cases()),
                         [](const ::testing::TestParamInfo<DeliveryCase> &info) {
                             std::string s = signal_label(info.param.signo);
                             for (char &ch : s) if (ch == '+') ch = '_';
                             const char *e = info.param.earlier == Earlier::Siginfo ? "_siginfo"
                                             : info.param.earlier == Earlier::Plain ? "_plain"
                                                                                     : "_ignored";
                             return s + e;
                         });

TEST_F(SignalForwardTest, SiginfoHandlerGetsTheSiginfoOfEachDelivery) {
    install_siginfo_handler(SIGUSR2);
    ASSERT_EQ(dp_interrupt_on_signal(SIGUSR2), DP_OK);
    Record &r = record(SIGUSR2);
    // Distinct values, so that siginfo left over from an earlier delivery would not pass for the
    // current one.
    const int values[] = {11, 22, 33};
    for (int i = 0; i < 3; ++i) {
        dp_resume();
        // Waiting for call i + 1 before queueing the next value keeps the deliveries apart, so the
        // record read below belongs to this pass.
        ASSERT_TRUE(queue_and_wait(SIGUSR2, values[i], [&] { return r.siginfo_calls == i + 1; }))
            << "delivery " << i;
        EXPECT_EQ(r.last_si_value, values[i]);
        EXPECT_EQ(r.last_si_signo, SIGUSR2);
        // SI_QUEUE is the code the system sets for a signal sent with sigqueue, so seeing it here
        // shows that the original siginfo was passed through and not rebuilt.
        EXPECT_EQ(r.last_si_code, SI_QUEUE);
        EXPECT_EQ(r.last_ctx_nonnull, 1);
        EXPECT_EQ(dp_interrupted(), 1);
    }
    // Once per delivery, never more.
    ASSERT_FALSE(wait_until([&] { return r.siginfo_calls > 3; }, 50));
    EXPECT_EQ(r.siginfo_calls, 3);
}

TEST_F(SignalForwardTest, SavedActionsOwnFlagsDoNotChangeTheCall) {
    // An earlier SA_SIGINFO action with extra flags is still called once in
    // its three-argument form.
    install_siginfo_handler(SIGRTMIN + 2, SA_NODEFER | SA_RESTART);
    // The forwarder runs with its own flags while SIGRTMIN+2 is forwarded. Of the saved flags,
    // SA_SIGINFO decides the form of the call, and SA_NODEFER and SA_RESTART must not alter it.
    ASSERT_EQ(dp_interrupt_on_signal(SIGRTMIN + 2), DP_OK);
    Record &r = record(SIGRTMIN + 2);
    ASSERT_TRUE(queue_and_wait(SIGRTMIN + 2, 5, [&] { return r.siginfo_calls == 1; }));
    EXPECT_EQ(r.last_si_value, 5);
    EXPECT_EQ(dp_interrupted(), 1);
}

TEST_F(SignalForwardTest, HandlerFindsTheAdoptedStateAtDelivery) {
    install_plain_handler(SIGUSR1);
    ASSERT_EQ(dp_interrupt_on_signal(SIGUSR1), DP_OK);  // installed before adoption
    __atomic_store_n(&g_provider.interrupted, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_provider.latency_ms, 100u, __ATOMIC_RELAXED);
    // The forwarder looks up the current record when a signal arrives, not when it is installed.
    // Adopting a provider therefore needs no second call to dp_interrupt_on_signal.
    dp_interrupt_guard_state_adopt(&g_provider);
    Record &r = record(SIGUSR1);
    ASSERT_TRUE(raise_and_wait(SIGUSR1, [&] { return r.plain_calls == 1; }));
    EXPECT_EQ(__atomic_load_n(&g_provider.interrupted, __ATOMIC_RELAXED), 1u);
    EXPECT_EQ(__atomic_load_n(&own_state()->interrupted, __ATOMIC_RELAXED), 0u);
    EXPECT_EQ(dp_interrupted(), 1);
}

// ---- restore ---------------------------------------------------------------

TEST_F(SignalForwardTest, AfterRestoreEarlierHandlerRunsAndFlagIsUntouched) {
    install_plain_handler(SIGHUP);
    install_siginfo_handler(SIGUSR2);
    ASSERT_EQ(dp_interrupt_on_signal(SIGHUP), DP_OK);
    ASSERT_EQ(dp_interrupt_on_signal(SIGUSR2), DP_OK);
    ASSERT_EQ(dp_restore_signal(SIGHUP), DP_OK);
    ASSERT_EQ(dp_restore_signal(SIGUSR2), DP_OK);
    EXPECT_TRUE(handler_is(SIGHUP, record_plain));
    EXPECT_TRUE(siginfo_handler_is(SIGUSR2, record_siginfo));
    ASSERT_TRUE(raise_and_wait(SIGHUP, [] { return record(SIGHUP).plain_calls == 1; }));
    ASSERT_TRUE(raise_and_wait(SIGUSR2, [] { return record(SIGUSR2).siginfo_calls == 1; }));
    // The handler noted the flag as it ran and saw 0, so the forwarder was no longer in front of
    // it. The check after it covers the time since.
    EXPECT_EQ(record(SIGHUP).flag_seen_in_handler, 0);
    EXPECT_EQ(dp_interrupted(), 0);
}

TEST_F(SignalForwardTest, RestorePutsTheSavedActionBackVerbatim) {
    struct sigaction before;
    memset(&before, 0, sizeof before);
    before.sa_sigaction = record_siginfo;
    before.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&before.sa_mask);
    // Two signals go into the mask and a third is checked for absence at the end, so both a lost
    // mask and one with extra entries would be found.
    sigaddset(&before.sa_mask, SIGUSR1);
    sigaddset(&before.sa_mask, SIGRTMIN + 4);
    ASSERT_EQ(sigaction(SIGRTMIN + 3, &before, nullptr), 0);
    // The comparison uses the action as the system reports it, not the struct passed in, because
    // the reported flags can include the restorer bit.
    const struct sigaction expected = current_action(SIGRTMIN + 3);
    ASSERT_EQ(dp_interrupt_on_signal(SIGRTMIN + 3), DP_OK);
    ASSERT_EQ(dp_restore_signal(SIGRTMIN + 3), DP_OK);
    const struct sigaction after = current_action(SIGRTMIN + 3);
    EXPECT_EQ(after.sa_sigaction, expected.sa_sigaction);
    EXPECT_EQ(after.sa_flags, expected.sa_flags);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGRTMIN + 4), 1);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR2), 0);
}

TEST_F(SignalForwardTest, RestoreOverwritesAnActionSetWhileForwarded) {
    install_plain_handler(SIGALRM);
    ASSERT_EQ(dp_interrupt_on_signal(SIGALRM), DP_OK);
    // This replaces the forwarder without the table knowing. The slot still holds the plain
    // handler saved at the start, and the restore puts that one back, so an action set in between
    // is lost.
    install_siginfo_handler(SIGALRM);  // somebody else, while forwarded
    ASSERT_EQ(dp_restore_signal(SIGALRM), DP_OK);
    EXPECT_TRUE(handler_is(SIGALRM, record_plain));
}

// ---- in a child: default actions -------------------------------------------

enum class Default { Plain, SiginfoNull };

struct ChildCase {
    int signo;
    // Which of the two spellings of the default action is in place before forwarding.
    Default earlier;
};

// Shared by the two suites that run the same cases, so that a case has the same name in both.
std::string child_case_name(const ::testing::TestParamInfo<ChildCase> &info) {
    std::string s = signal_label(info.param.signo);
    for (char &ch : s) if (ch == '+') ch = '_';
    return s + (info.param.earlier == Default::Plain ? "_SIG_DFL" : "_SA_SIGINFO_null");
}

// Put the default action in place, in one of its two spellings.
bool set_default(int signo, Default how) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (how == Default::Plain) {
        sa.sa_handler = SIG_DFL;
    } else {
        // On Linux SIG_DFL is itself the null pointer, so this also means the default action. A
        // forwarder that looked at SA_SIGINFO and not at the pointer would call through null.
        sa.sa_sigaction = nullptr;  // SA_SIGINFO with a null three-argument handler
        sa.sa_flags = SA_SIGINFO;
    }
    return sigaction(signo, &sa, nullptr) == 0;
}

class DefaultTerminateTest : public InterruptTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(DefaultTerminateTest, ForwardedSignalOnlySetsTheFlagAndTheProcessKeepsRunning) {
    const ChildCase c = GetParam();
    // Runs in a child because a wrongly applied default action would end the whole test program.
    // The lambda's return value becomes the exit status, and the numbers 10 to 15 tell which step
    // failed.
    const int status = run_in_child([c]() -> int {
        if (!set_default(c.signo, c.earlier)) return 10;
        // A child inherits the signal mask of its parent. If the signal were blocked, raise would
        // just leave it pending and the waits below would run out.
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, c.signo);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        if (dp_interrupt_on_signal(c.signo) != DP_OK) return 11;
        if (dp_interrupted() != 0) return 12;
        // Three rounds show that the forwarder stays installed after a delivery. The resume in
        // each round makes the wait depend on a new signal and not on the flag left by the last
        // one.
        for (int i = 0; i < 3; ++i) {
            dp_resume();
            if (raise(c.signo) != 0) return 13;
            if (!wait_until([] { return dp_interrupted() == 1; })) return 14;
        }
        if (dp_restore_signal(c.signo) != DP_OK) return 15;
        return 0;
    });
    // -1 is not a wait status, so it has to be ruled out before the W macros are applied.
    ASSERT_NE(status, -1) << "child timed out";
    ASSERT_TRUE(WIFEXITED(status)) << "child died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class RestoredDefaultTest : public InterruptTest, public ::testing::WithParamInterface<ChildCase> {};

// gcc says __SANITIZE_THREAD__, clang __has_feature(thread_sanitizer).
#if defined(__SANITIZE_THREAD__)
#define DP_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DP_TEST_UNDER_TSAN 1
#endif
#endif

TEST_P(RestoredDefaultTest, AfterRestoreTheDefaultActionKillsTheChild) {
    const ChildCase c = GetParam();
#if defined(DP_TEST_UNDER_TSAN)
    // ThreadSanitizer's own sigaction wrapper treats SA_SIGINFO with a null
    // handler as a user handler and then ignores the signal, so that spelling
    // of the default action cannot kill the child under TSan at all (with or
    // without this library).
    if (c.earlier == Default::SiginfoNull) GTEST_SKIP() << "TSan does not honour this spelling of SIG_DFL";
#endif
    const int status = run_in_child([c]() -> int {
        if (!set_default(c.signo, c.earlier)) return 10;
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, c.signo);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        if (dp_interrupt_on_signal(c.signo) != DP_OK) return 11;
        // The signal is raised after this, with the default action back in place, so the child is
        // expected to die.
        if (dp_restore_signal(c.signo) != DP_OK) return 12;
        raise(c.signo);
        // Under ThreadSanitizer delivery may wait for the next intercepted call.
        wait_until([] { return false; }, 2000);
        // Reached when the child survived. 20 means that the signal had no visible effect, and 21
        // that the flag was set, so the forwarder was still at work.
        return dp_interrupted() == 0 ? 20 : 21;  // still alive: wrong
    });
    ASSERT_NE(status, -1) << "child timed out";
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // Also rules out a death from some other signal, such as a crash in the child.
    EXPECT_EQ(WTERMSIG(status), c.signo);
}

// Signals whose default action ends the process, in both spellings, which makes 14 cases. SIGWINCH
// and SIGURG are left out because their default is to be ignored.
std::vector<ChildCase> terminating_cases() {
    std::vector<ChildCase> cases;
    for (int s : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGRTMIN + 1}) {
        for (Default d : {Default::Plain, Default::SiginfoNull}) cases.push_back({s, d});
    }
    return cases;
}

// The same cases run through both suites, so a signal that the child survives while forwarded is
// also shown to kill it once restored.
INSTANTIATE_TEST_SUITE_P(Table, DefaultTerminateTest, ::testing::ValuesIn(terminating_cases()),
                         child_case_name);
INSTANTIATE_TEST_SUITE_P(Table, RestoredDefaultTest, ::testing::ValuesIn(terminating_cases()),
                         child_case_name);

TEST_F(SignalForwardTest, DefaultIgnoreSignalsStayHarmlessWhenForwarded) {
    // SIGWINCH and SIGURG are ignored by default: forwarding only adds the flag.
    for (int s : {SIGWINCH, SIGURG}) {
        // Sets the default explicitly, so the result does not depend on what the signal's action
        // was before.
        install_disposition(s, SIG_DFL);
        ASSERT_EQ(dp_interrupt_on_signal(s), DP_OK);
        dp_resume();
        ASSERT_TRUE(raise_and_wait(s, [] { return dp_interrupted() == 1; })) << signal_label(s);
        ASSERT_EQ(dp_restore_signal(s), DP_OK);
        // The forwarded delivery left the flag at 1. Without clearing it, the check below would
        // take that for a new interrupt.
        dp_resume();
        raise(s);
        // That nothing happens can be shown just by waiting a little. The forwarder is gone and
        // the default action ignores the signal, so the flag must stay 0.
        EXPECT_FALSE(wait_until([] { return dp_interrupted() == 1; }, 20)) << signal_label(s);
    }
}

}  // namespace

/*
 * Lets a test install a signal action, deliver the signal and check what the handler saw. Delivery
 * runs from raise_and_wait or queue_and_wait through the installed action to record_siginfo or
 * record_plain, which fill the signal's slot in g_records for the caller's predicate to poll.
 * Those slots and the signal actions are process-wide, so the fixture clears the slots around each
 * test and puts the saved actions back.
 */
#include "interrupt_test_support.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>

namespace dptest {

namespace {

// Captured during static initialisation, before main: the module's state is
// constant-initialised, so this sees it exactly as loaded.
const FreshModule g_fresh = {dp_interrupt_guard_state_ptr(), dp_interrupted(),
                             dp_interrupt_latency_ms()};

constexpr int kMaxSig = 65;
Record g_records[kMaxSig];

// nanosleep writes the unslept time back into ts, so a signal does not shorten the pause. For 1500
// ms, ts starts as 1 s and 500000000 ns.
void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

const FreshModule &fresh_module() { return g_fresh; }

dp_interrupt_state *own_state() { return g_fresh.state_ptr; }

// The order must stay fixed within a run, because the fixture matches saved_ to this list by
// position.
const std::vector<int> &test_signals() {
    static const std::vector<int> signals = {
        SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG,
        SIGRTMIN + 1, SIGRTMIN + 2, SIGRTMIN + 3, SIGRTMIN + 4};
    return signals;
}

std::vector<int> nine_signals() {
    return {SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH, SIGALRM, SIGTERM, SIGPIPE, SIGURG, SIGRTMIN + 1};
}

std::string signal_label(int signo) {
    static const std::map<int, std::string> names = {
        {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGHUP, "SIGHUP"},   {SIGWINCH, "SIGWINCH"},
        {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGPIPE, "SIGPIPE"}, {SIGURG, "SIGURG"},
        {SIGKILL, "SIGKILL"}, {SIGSTOP, "SIGSTOP"}};
    auto it = names.find(signo);
    if (it != names.end()) return it->second;
    if (signo >= SIGRTMIN && signo <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signo - SIGRTMIN);
    return "signal " + std::to_string(signo);
}

// A number outside 1 to 64 shares slot 0, so a handler cannot index past the array.
Record &record(int signo) { return g_records[(signo > 0 && signo < kMaxSig) ? signo : 0]; }

void reset_records() {
    for (Record &r : g_records) {
        r.siginfo_calls = 0;
        r.plain_calls = 0;
        r.last_signo = 0;
        r.last_si_signo = 0;
        r.last_si_code = 0;
        r.last_si_value = 0;
        r.last_ctx_nonnull = 0;
        r.flag_seen_in_handler = -1;
    }
}

// The counter is raised last. A waiter that sees it change therefore also sees the other fields of
// that delivery.
void record_siginfo(int signo, siginfo_t *info, void *ctx) {
    Record &r = record(signo);
    r.last_signo = signo;
    r.last_si_signo = info != nullptr ? info->si_signo : -1;
    r.last_si_code = info != nullptr ? info->si_code : -1;
    r.last_si_value = info != nullptr ? info->si_value.sival_int : -1;
    r.last_ctx_nonnull = ctx != nullptr ? 1 : 0;
    r.flag_seen_in_handler = dp_interrupted();
    r.siginfo_calls.fetch_add(1);
}

void record_plain(int signo) {
    Record &r = record(signo);
    r.last_signo = signo;
    r.flag_seen_in_handler = dp_interrupted();
    r.plain_calls.fetch_add(1);
}

// ASSERT_EQ returns from this helper only; the calling test carries on unless it checks for a
// fatal failure.
void install_siginfo_handler(int signo, int extra_flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = record_siginfo;
    sa.sa_flags = SA_SIGINFO | extra_flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(signo, &sa, nullptr), 0) << signal_label(signo);
}

void install_plain_handler(int signo) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = record_plain;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(signo, &sa, nullptr), 0) << signal_label(signo);
}

void install_disposition(int signo, void (*disposition)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = disposition;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(signo, &sa, nullptr), 0) << signal_label(signo);
}

struct sigaction current_action(int signo) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    EXPECT_EQ(sigaction(signo, nullptr, &sa), 0) << signal_label(signo);
    return sa;
}

// On Linux sa_handler and sa_sigaction share storage, so SA_SIGINFO is what tells which form is
// installed, and the last line tests the same pointer as the one before it.
bool looks_forwarded(int signo) {
    const struct sigaction sa = current_action(signo);
    if ((sa.sa_flags & SA_SIGINFO) == 0) return false;
    if (sa.sa_sigaction == nullptr || sa.sa_sigaction == record_siginfo) return false;
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool handler_is(int signo, void (*plain)(int)) {
    const struct sigaction sa = current_action(signo);
    return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == plain;
}

bool siginfo_handler_is(int signo, void (*action)(int, siginfo_t *, void *)) {
    const struct sigaction sa = current_action(signo);
    return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == action;
}

// Time is counted in 0.1 ms sleeps, so 2000 ms allows 20000 of them; the real wait varies with
// scheduling and signals. pred runs before the limit is checked, so even a timeout of 0 tests it
// once.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    for (int waited = 0; !pred(); ++waited) {
        if (waited >= timeout_ms * 10) return false;
        struct timespec ts = {0, 100000L};  // 0.1 ms
        nanosleep(&ts, nullptr);
    }
    return true;
}

bool raise_and_wait(int signo, const std::function<bool()> &done) {
    if (raise(signo) != 0) return false;
    return wait_until(done);
}

bool queue_and_wait(int signo, int value, const std::function<bool()> &done) {
    union sigval sv;
    sv.sival_int = value;
    if (pthread_sigqueue(pthread_self(), signo, sv) != 0) return false;
    return wait_until(done);
}

// The status needs WIFEXITED and WEXITSTATUS to read, and only the low 8 bits of fn's result
// survive. -2 means fork failed and -3 that waitpid did. Expectations that fail in the child are
// not recorded in the parent, so fn must report through its result.
int run_in_child(const std::function<int()> &fn, int timeout_ms) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        _exit(fn());  // never returns into the test runner
    }
    int status = 0;
    for (int waited = 0;; waited += 5) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -3;
        if (waited >= timeout_ms) {
            // SIGKILL cannot be caught or blocked, so the waitpid that follows can block until the
            // child is reaped and leaves no zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        sleep_ms(5);
    }
}

void InterruptTest::SetUp() {
    reset_records();
    saved_.clear();
    for (int signo : test_signals()) saved_.push_back(current_action(signo));
}

void InterruptTest::TearDown() {
    // Stop forwarding every test signal through the module's table (a signal
    // occupies at most one slot, the loop is only belt and braces).
    for (int signo : test_signals()) {
        for (int i = 0; i < 8 && dp_restore_signal(signo) == DP_OK; ++i) {
        }
    }
    // This follows the loop above so that the saved actions have the last word over whatever
    // dp_restore_signal put back.
    for (size_t i = 0; i < saved_.size(); ++i) {
        EXPECT_EQ(sigaction(test_signals()[i], &saved_[i], nullptr), 0);
    }
    // Adopting the module's own state comes first, so the resume and latency reset apply to it and
    // not to a state a test had adopted.
    dp_interrupt_guard_state_adopt(own_state());
    dp_resume();
    dp_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    reset_records();
}

}  // namespace dptest

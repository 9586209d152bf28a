// Shared helpers of the interrupt-control tests: a fixture that leaves no
// state behind, recording signal handlers, and a forked-child runner.
#ifndef VANTREL_TESTS_INTERRUPT_SUPPORT_H
#define VANTREL_TESTS_INTERRUPT_SUPPORT_H

#include "dataplane.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace dptest {

// What the module looked like when the test program was loaded, captured by
// a static initialiser before main and before any test ran.
struct FreshModule {
    dp_interrupt_state *state_ptr;
    int interrupted;
    uint32_t latency_ms;
};
const FreshModule &fresh_module();

// The module's private state (the pointer the module reported at load).
dp_interrupt_state *own_state();

// Every signal any test touches. The fixture stops forwarding each of them
// and puts back the action it had before the test.
const std::vector<int> &test_signals();

// Nine distinct signals that can all be forwarded (one more than the table).
std::vector<int> nine_signals();

std::string signal_label(int signo);

// ---- recording handlers (async-signal-safe: lock-free atomics only) ----
struct Record {
    std::atomic<int> siginfo_calls{0};
    std::atomic<int> plain_calls{0};
    std::atomic<int> last_signo{0};
    std::atomic<int> last_si_signo{0};
    std::atomic<int> last_si_code{0};
    std::atomic<int> last_si_value{0};
    std::atomic<int> last_ctx_nonnull{0};
    std::atomic<int> flag_seen_in_handler{-1};  // dp_interrupted() inside the handler
};
Record &record(int signo);
void reset_records();

void record_siginfo(int signo, siginfo_t *info, void *ctx);
void record_plain(int signo);

// Install an earlier action for signo (before forwarding it).
void install_siginfo_handler(int signo, int extra_flags = 0);
void install_plain_handler(int signo);
void install_disposition(int signo, void (*disposition)(int));  // SIG_DFL / SIG_IGN

struct sigaction current_action(int signo);
// True when signo's action looks like the forwarder (SA_SIGINFO, a handler
// that is none of the test's own and not SIG_DFL/SIG_IGN).
bool looks_forwarded(int signo);
bool handler_is(int signo, void (*plain)(int));
bool siginfo_handler_is(int signo, void (*action)(int, siginfo_t *, void *));

// Wait (bounded, polling with short sleeps) until pred holds.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 2000);

// Deliver signo to the calling thread and wait until `done` holds (under
// ThreadSanitizer delivery may be deferred until the next intercepted call).
bool raise_and_wait(int signo, const std::function<bool()> &done);
// Same with a queued value, so the handler's siginfo can be checked.
bool queue_and_wait(int signo, int value, const std::function<bool()> &done);

// Run fn in a forked child and return its raw wait status; fn's result is the
// child's exit code. A child that runs longer than timeout_ms is killed and
// -1 is returned.
int run_in_child(const std::function<int()> &fn, int timeout_ms = 10000);

// The fixture every interrupt test uses. SetUp saves the action of every
// test signal; TearDown stops forwarding all of them through the module,
// puts the saved actions back, re-adopts the module's private state, clears
// the flag and resets the latency to 100.
class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::vector<struct sigaction> saved_;
};

}  // namespace dptest

#endif

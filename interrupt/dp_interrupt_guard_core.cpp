// dp_interrupt_guard_core -- the scoped interrupt guard.
//
// A guard clears a pending interrupt, optionally overrides the poll latency,
// and forwards a list of signals; destroying it restores those
// signals in reverse order and puts the latency back. The flag and latency
// are the process-wide ones; the guard keeps no state of its own
// beyond what it has to undo. No locking: like signal forwarding, guards are created
// and destroyed from one thread at a time.

#include "dataplane.h"

#include <stdlib.h>

// Opaque to callers; allocated zero-filled.
struct dp_interrupt_guard {
    int signals[DP_GUARD_MAX_SIGNALS];  // forwarded by this guard, in installation order
    size_t count;                       // valid entries in signals
    uint32_t latency_ms;                // override given at creation; 0: none
    uint32_t saved_latency_ms;          // latency before the override (when latency_ms != 0)
};

// Restore the recorded signals, last recorded first, ignoring the results.
static void dp_guard_restore_signals(const dp_interrupt_guard *guard) {
    for (size_t i = guard->count; i > 0; --i) {
        (void)dp_restore_signal(guard->signals[i - 1]);
    }
}

extern "C" {

dp_interrupt_guard *dp_interrupt_guard_create(const int *signals, size_t count,
                                              uint32_t latency_ms) {
    // Bad arguments change nothing.
    if (count > DP_GUARD_MAX_SIGNALS) {
        return nullptr;
    }
    if (count != 0 && signals == nullptr) {
        return nullptr;
    }
    // Nor does a failed allocation.
    dp_interrupt_guard *guard =
        static_cast<dp_interrupt_guard *>(calloc(1, sizeof(dp_interrupt_guard)));
    if (guard == nullptr) {
        return nullptr;
    }
    // A pending interrupt is cleared; that is not undone if a later part
    // fails.
    dp_resume();
    // The latency override, with the value it replaces kept for the end.
    if (latency_ms != 0u) {
        guard->latency_ms = latency_ms;
        guard->saved_latency_ms = dp_interrupt_latency_ms();
        dp_set_interrupt_latency_ms(latency_ms);
    }
    // Each signal is forwarded in order, and every DP_OK recorded (also for a
    // signal that was already forwarded, and for a duplicate in the list).
    for (size_t i = 0; i < count; ++i) {
        if (dp_interrupt_on_signal(signals[i]) != DP_OK) {
            // A refusal rolls everything back, recorded signals last first,
            // then the latency; signals after the refused one are not tried.
            dp_guard_restore_signals(guard);
            if (guard->latency_ms != 0u) {
                dp_set_interrupt_latency_ms(guard->saved_latency_ms);
            }
            free(guard);
            return nullptr;
        }
        guard->signals[guard->count] = signals[i];
        guard->count += 1;
    }
    return guard;
}

void dp_interrupt_guard_destroy(dp_interrupt_guard *guard) {
    if (guard == nullptr) {
        return;
    }
    dp_guard_restore_signals(guard);
    if (guard->latency_ms != 0u) {
        // Through the setter, so a saved 0 comes back as the default (100).
        dp_set_interrupt_latency_ms(guard->saved_latency_ms);
    }
    // The interrupted flag is left as it is.
    free(guard);
}

// Pass-throughs to the process-wide state; they take no handle, since they
// act on no particular guard.
void dp_interrupt_guard_interrupt(void) { dp_interrupt(); }

int dp_interrupt_guard_interrupted(void) { return dp_interrupted(); }

void dp_interrupt_guard_resume(void) { dp_resume(); }

uint32_t dp_interrupt_guard_latency_ms(void) { return dp_interrupt_latency_ms(); }

}  // extern "C"

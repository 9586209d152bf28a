// dp_interrupt -- the process-wide interrupt state and poll latency
// and the forwarding of signals into the interrupt flag.
//
// Memory ordering of the interrupt state
// --------------------------------------
// Every access to the two words of dp_interrupt_state, and to the pointer
// dp_interrupt_shared, is one aligned, lock-free, relaxed atomic load or
// store (GCC __atomic builtins on the plain fields: the struct is plain C, so
// it cannot hold std::atomic members, and C++17 has no std::atomic_ref).
// There is no lock, no read-modify-write and no fence. Relaxed ordering is
// enough because the state is only a flag (and a latency) that blocking
// receives poll after every wait slice: no other data is published through
// it, so no reader needs to see any other write "before" the flag. All that
// is required is that each access is indivisible (never torn) and that a
// stored value eventually becomes visible, which relaxed atomics guarantee.
// Writers that race simply leave the last stored value.
//
// Because they are single lock-free loads and stores, all of these accesses
// (and so dp_interrupt, dp_resume, dp_interrupted and the handler
// dp_sig_forward) are async-signal-safe.

#include "dataplane.h"

#include <signal.h>
#include <stddef.h>
#include <string.h>

// dp_interrupt_state is an interface between separately built modules: the
// package's interrupt module provides one and this library adopts it.
static_assert(sizeof(dp_interrupt_state) == 8, "dp_interrupt_state must be exactly 8 bytes");
static_assert(offsetof(dp_interrupt_state, interrupted) == 0, "interrupted must be word 0");
static_assert(offsetof(dp_interrupt_state, latency_ms) == 4, "latency_ms must be word 1");
static_assert(alignof(dp_interrupt_state) == 4, "dp_interrupt_state must be 4-byte aligned");
static_assert(__atomic_always_lock_free(sizeof(uint32_t), 0), "32-bit atomics must be lock-free");
static_assert(__atomic_always_lock_free(sizeof(dp_interrupt_state *), 0),
              "pointer-sized atomics must be lock-free");

// ---------------------------------------------------------------------------
// Interrupt state and latency
// ---------------------------------------------------------------------------

// The module's private state; in force until a provider's state is adopted.
// Both variables are constant-initialised (no dynamic initialisation), so
// they hold their values before any code of the process runs.
static dp_interrupt_state dp_interrupt_own_state = {0u, DP_INTERRUPT_DEFAULT_LATENCY_MS};

// The current state; never null. Read afresh by every operation and by every
// signal delivery, never cached.
static dp_interrupt_state *dp_interrupt_shared = &dp_interrupt_own_state;

static inline dp_interrupt_state *dp_state_current(void) {
    return __atomic_load_n(&dp_interrupt_shared, __ATOMIC_RELAXED);
}

static inline void dp_state_store_interrupted(uint32_t value) {
    __atomic_store_n(&dp_state_current()->interrupted, value, __ATOMIC_RELAXED);
}

extern "C" {

void dp_interrupt(void) { dp_state_store_interrupted(1u); }

void dp_resume(void) { dp_state_store_interrupted(0u); }

int dp_interrupted(void) {
    return __atomic_load_n(&dp_state_current()->interrupted, __ATOMIC_RELAXED) != 0u ? 1 : 0;
}

void dp_set_interrupt_latency_ms(uint32_t latency_ms) {
    const uint32_t value = latency_ms != 0u ? latency_ms : DP_INTERRUPT_DEFAULT_LATENCY_MS;
    __atomic_store_n(&dp_state_current()->latency_ms, value, __ATOMIC_RELAXED);
}

uint32_t dp_interrupt_latency_ms(void) {
    return __atomic_load_n(&dp_state_current()->latency_ms, __ATOMIC_RELAXED);
}

dp_interrupt_state *dp_interrupt_guard_state_ptr(void) { return dp_state_current(); }

void dp_interrupt_guard_state_adopt(dp_interrupt_state *state) {
    // Switch the pointer and nothing else: nothing of the previous state is
    // carried over. The provider keeps ownership; the state must stay valid
    // for the rest of the process.
    if (state != nullptr) {
        __atomic_store_n(&dp_interrupt_shared, state, __ATOMIC_RELAXED);
    }
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Signal forwarding
// ---------------------------------------------------------------------------

#define DP_SIG_SLOTS 8

// One forwarded signal. A slot is in use exactly while active is 1; signo is
// left as it was when the slot is freed.
struct dp_sig_slot {
    int signo;
    struct sigaction prev;  // the action in force before installation, verbatim
    int active;
};

// The module's table (not the process's): zero-initialised at load.
static dp_sig_slot dp_sig_slots[DP_SIG_SLOTS];

// Ordering of the slot table against the handler. The handler may run on the
// installing thread (between two of its instructions) or on another thread.
// Installation writes prev (inside sigaction), then signo, then active; the
// store of active is a release store and the handler's load of it an acquire
// load, so a handler that sees active == 1 also sees that slot's signo and
// prev. These are single lock-free loads and stores (plain moves on x86-64),
// not fences and not read-modify-writes, and are async-signal-safe.
static inline int dp_slot_active(const dp_sig_slot *slot) {
    return __atomic_load_n(&slot->active, __ATOMIC_ACQUIRE);
}

static inline int dp_slot_signo(const dp_sig_slot *slot) {
    return __atomic_load_n(&slot->signo, __ATOMIC_RELAXED);
}

// Lowest-numbered in-use slot forwarding signo, or null.
static dp_sig_slot *dp_slot_find(int signo) {
    for (int i = 0; i < DP_SIG_SLOTS; ++i) {
        dp_sig_slot *slot = &dp_sig_slots[i];
        if (dp_slot_active(slot) != 0 && dp_slot_signo(slot) == signo) {
            return slot;
        }
    }
    return nullptr;
}

// The handler, run on each delivery of a forwarded signal. Async-signal-safe:
// no lock, no allocation; it reads the state pointer and the slot table,
// makes one 32-bit store, and at most calls the saved handler.
static void dp_sig_forward(int signo, siginfo_t *info, void *context) {
    // The flag is set first, on every delivery, whether a slot forwards the
    // signal or not.
    dp_state_store_interrupted(1u);

    // Without a slot for this signal there is nothing to pass on.
    const dp_sig_slot *slot = dp_slot_find(signo);
    if (slot == nullptr) {
        return;
    }

    // The signal goes on to the earlier action, in that action's own form;
    // its mask and flags are not applied. SIG_DFL and SIG_IGN are never called:
    // for them the delivery only sets the flag.
    const struct sigaction *prev = &slot->prev;
    if ((prev->sa_flags & SA_SIGINFO) != 0) {
        void (*const action)(int, siginfo_t *, void *) = prev->sa_sigaction;
        if (action != nullptr) {
            action(signo, info, context);
        }
        return;
    }
    void (*const handler)(int) = prev->sa_handler;
    if (handler == SIG_DFL || handler == SIG_IGN) {
        return;
    }
    handler(signo);
}

extern "C" {

dp_status dp_interrupt_on_signal(int signo) {
    // A signal already forwarded is not forwarded twice; meanwhile the
    // lowest free slot is remembered.
    dp_sig_slot *free_slot = nullptr;
    for (int i = 0; i < DP_SIG_SLOTS; ++i) {
        dp_sig_slot *slot = &dp_sig_slots[i];
        if (dp_slot_active(slot) != 0) {
            if (dp_slot_signo(slot) == signo) {
                return DP_OK;
            }
        } else if (free_slot == nullptr) {
            free_slot = slot;
        }
    }
    // Every slot is in use.
    if (free_slot == nullptr) {
        return DP_ERR_INVALID;
    }
    // The new action is the three-argument handler with SA_SIGINFO |
    // SA_RESTART only, an empty mask and everything else zero.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = dp_sig_forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Installing it saves the old action straight into the slot's prev; on
    // failure the slot stays free (active is still 0).
    if (sigaction(signo, &action, &free_slot->prev) != 0) {
        return DP_ERR_INVALID;
    }
    // Only now is the slot marked: signo, then active (release, see above),
    // so that the handler never sees a half-filled slot.
    __atomic_store_n(&free_slot->signo, signo, __ATOMIC_RELAXED);
    __atomic_store_n(&free_slot->active, 1, __ATOMIC_RELEASE);
    return DP_OK;
}

dp_status dp_restore_signal(int signo) {
    // The lowest-numbered slot in use for signo is the one to undo.
    dp_sig_slot *slot = dp_slot_find(signo);
    if (slot == nullptr) {
        return DP_ERR_INVALID;
    }
    // The saved action goes back verbatim, and the slot is freed whatever
    // sigaction returned: a slot left in use could never be restored.
    const int rc = sigaction(signo, &slot->prev, nullptr);
    __atomic_store_n(&slot->active, 0, __ATOMIC_RELEASE);
    return rc != 0 ? DP_ERR_INVALID : DP_OK;
}

}  // extern "C"

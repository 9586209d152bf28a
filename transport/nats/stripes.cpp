// Striped handles: the endpoint options, the stripes' connections, their
// release, and the connection state and figures folded over them. The
// senders are in stripe_send.cpp, the subscriptions and the ordered
// receive in stripe_recv.cpp.
#include "transport/nats/stripes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/clock.h"
#include "transport/nats/connect_options.h"
#include "transport/nats/stripe_set.h"

namespace dp_nats {

namespace {

// A decimal whole number from low to high; -1 for anything else.
long parse_bounded(const char *text, long low, long high) {
    // At most six characters are read, so value stays at or below 999999 and cannot overflow even
    // a 32-bit long. Leading zeros count towards the six. Since -1 means failure and check_range
    // accepts any result from 0 up, low must not be negative.
    if (text == nullptr || text[0] == '\0' || strlen(text) > 6) return -1;
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        // "16" gives 0 * 10 + 1 = 1, then 1 * 10 + 6 = 16.
        value = value * 10 + (*c - '0');
    }
    return value >= low && value <= high ? value : -1;
}

// reason is written only on failure, cut to reason_size by snprintf; on success the caller's
// buffer is left as it was.
bool check_range(const char *value, long low, long high, const char *unit, char *reason,
                 size_t reason_size) {
    if (parse_bounded(value, low, high) >= 0) return true;
    snprintf(reason, reason_size, "must be a whole number %s from %ld to %ld", unit, low, high);
    return false;
}

// Connect one more stripe with the endpoint's options, starting at the
// stripe-th server of the list. plan is not wiped here. *what is set to
// NULL when the create error is written already.
natsStatus connect_stripe(dp_ctx *ctx, EndpointPlan &plan, const char *endpoint, int stripe,
                          const char **what) {
    dp_stripe_set *set = ctx->stripes;
    // With three servers, stripes 1, 2, 3 and 4 start at servers 1, 2, 0 and 1. The empty check
    // keeps the modulo from dividing by zero.
    plan.first_server = plan.servers.empty() ? 0 : static_cast<size_t>(stripe) % plan.servers.size();
    natsOptions *options = build_connect_options(plan, endpoint);
    if (options == nullptr) {
        *what = nullptr;
        return NATS_ERR;
    }
    set->states[stripe] = conn_state_create();
    natsStatus status = set->states[stripe] != nullptr
                            ? conn_state_attach(options, set->states[stripe])
                            : NATS_NO_MEMORY;
    // The connection goes straight into the set, so stripes_release finds it even when a later
    // stripe fails.
    if (status == NATS_OK) status = natsConnection_Connect(&set->conns[stripe], options);
    // Reached on success and failure alike; the client works on its own copy of the options once
    // connected.
    natsOptions_Destroy(options);
    // A failed connect calls no callback: the client's reference goes here.
    if (set->conns[stripe] == nullptr) conn_state_release(set->states[stripe]);
    return status;
}

}  // namespace

bool check_stripes(const char *value, char *reason, size_t reason_size) {
    return check_range(value, 1, kStripesMax, "of stripes", reason, reason_size);
}

bool check_reorder_blocks(const char *value, char *reason, size_t reason_size) {
    return check_range(value, DP_REORDER_BLOCKS_MIN, DP_REORDER_BLOCKS_MAX, "of blocks", reason,
                       reason_size);
}

bool check_reorder_ms(const char *value, char *reason, size_t reason_size) {
    return check_range(value, 1, kReorderMsMax, "of milliseconds", reason, reason_size);
}

// Builds in dependency order: the set, the further connections, the payload limit, then the role's
// own part. A failure undoes nothing here: what was built stays reachable through ctx->stripes,
// and stripes_release skips connections and senders that are still NULL.
natsStatus stripes_create(dp_ctx *ctx, const EndpointPlan &plan, const char *endpoint,
                          const char **what) {
    // Zeroed memory matters: the release and the folded figures take NULL entries and zero counts
    // to mean "not made".
    dp_stripe_set *set = static_cast<dp_stripe_set *>(calloc(1, sizeof(dp_stripe_set)));
    *what = "cannot set up the stripes";
    if (set == nullptr) return NATS_NO_MEMORY;
    // Set before the first connect_stripe, which reaches the set through ctx.
    ctx->stripes = set;
    set->count = plan.stripes;
    set->conns[0] = ctx->conn;
    set->states[0] = ctx->conn_state;
    // The plan is the caller's and wiped by it; the copy is wiped here.
    EndpointPlan stripe_plan = plan;
    natsStatus status = NATS_OK;
    *what = "cannot connect a stripe";
    for (int stripe = 1; stripe < set->count && status == NATS_OK; ++stripe) {
        status = connect_stripe(ctx, stripe_plan, endpoint, stripe, what);
    }
    // Wiped before the status check, so that a failed connect does not leave the copy behind.
    stripe_plan.wipe();
    if (status != NATS_OK) return status;
    *what = "cannot set up the stripes";
    // Fragments must fit every stripe's server.
    for (int stripe = 1; stripe < set->count; ++stripe) {
        const int64_t max_payload = natsConnection_GetMaxPayload(set->conns[stripe]);
        // The smallest limit wins: 1048576 on the handle and 65536 on one stripe give 65536. A
        // value of 0 or less is ignored.
        if (max_payload > 0 && max_payload < ctx->max_payload) ctx->max_payload = max_payload;
    }
    // A publisher leaves here, so its window stays NULL, which stripes_stats relies on.
    if (ctx->role == DP_ROLE_PUB) return senders_start(ctx);
    const uint32_t blocks = plan.reorder_blocks > 0 ? plan.reorder_blocks : kReorderBlocksDefault;
    const int hold_ms = plan.reorder_ms > 0 ? plan.reorder_ms : kReorderMsDefault;
    // The window takes nanoseconds: the default 200 ms becomes 200000000.
    set->window = dp_reorder_window_create(blocks, int64_t{hold_ms} * kNanosPerMilli);
    if (set->window == nullptr) return NATS_NO_MEMORY;
    *what = "cannot subscribe";
    return subscriptions_start(ctx);
}

void stripes_release(dp_ctx *ctx) {
    dp_stripe_set *set = ctx->stripes;
    if (set == nullptr) return;
    // First, because the sender threads publish on the connections closed below. A subscriber has
    // no senders, so this passes over every stripe.
    senders_stop(ctx);
    // Closed before the subscriptions go, as for a single connection: the
    // read loops have ended first. The first is the handle's own.
    for (int stripe = 1; stripe < set->count; ++stripe) {
        if (set->conns[stripe] != nullptr) natsConnection_Close(set->conns[stripe]);
    }
    // Closed but not destroyed: the loop below starts at 1, as the handle still owns this one.
    if (set->conns[0] != nullptr) natsConnection_Close(set->conns[0]);
    subscriptions_stop(ctx);
    for (int stripe = 1; stripe < set->count; ++stripe) {
        if (set->conns[stripe] == nullptr) continue;
        natsConnection_Destroy(set->conns[stripe]);
        conn_state_release(set->states[stripe]);
    }
    free(set);
    // Makes a second call return at the NULL check above.
    ctx->stripes = nullptr;
}

// One stripe down is enough for 0: with three of four up this returns 0, while stripes_stats still
// counts 3. The flags are read one after another, so the answer is not a snapshot of one instant.
int stripes_connected(const dp_ctx *ctx) {
    const dp_stripe_set *set = ctx->stripes;
    for (int stripe = 0; stripe < set->count; ++stripe) {
        if (set->states[stripe] == nullptr ||
            set->states[stripe]->connected.load(std::memory_order_relaxed) == 0) {
            return 0;
        }
    }
    return 1;
}

uint64_t stripes_reconnects(const dp_ctx *ctx) {
    const dp_stripe_set *set = ctx->stripes;
    uint64_t sum = 0;
    for (int stripe = 0; stripe < set->count; ++stripe) {
        if (set->states[stripe] != nullptr) {
            sum += set->states[stripe]->reconnects.load(std::memory_order_relaxed);
        }
    }
    return sum;
}

// Adds two separate losses: messages the client dropped from a subscription, and messages
// destroyed because the inbox ring could not grow. A publisher has neither source and gets 0.
uint64_t stripes_dropped(const dp_ctx *ctx) {
    const dp_stripe_set *set = ctx->stripes;
    uint64_t sum = 0;
    for (int i = 0; i < set->sub_count; ++i) {
        int64_t dropped = 0;
        // A subscription whose count cannot be read adds nothing, and the sum goes on.
        if (natsSubscription_GetDropped(set->subs[i], &dropped) == NATS_OK && dropped > 0) {
            sum += static_cast<uint64_t>(dropped);
        }
    }
    if (set->inbox != nullptr) {
        // The client's delivery threads share the inbox, so its counter is read under the lock.
        pthread_mutex_lock(&set->inbox->lock);
        sum += set->inbox->lost_no_memory;
        pthread_mutex_unlock(&set->inbox->lock);
    }
    return sum;
}

// The limits hold for each subscription, not for the handle as a whole: two subscriptions with
// max_msgs 1000 may hold 2000 between them. A handle without subscriptions, such as a publisher,
// is refused.
dp_status stripes_set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes) {
    dp_stripe_set *set = ctx->stripes;
    if (set->sub_count == 0) return DP_ERR_INVALID;
    for (int i = 0; i < set->sub_count; ++i) {
        if (natsSubscription_SetPendingLimits(set->subs[i], max_msgs, max_bytes) != NATS_OK) {
            // Subscriptions before the failing one keep the new limits.
            return DP_ERR_INVALID;
        }
    }
    return DP_OK;
}

// Call it on the handle's thread, since the window it reads has no lock.
void stripes_stats(const dp_ctx *ctx, dp_stripe_stats *out) {
    const dp_stripe_set *set = ctx->stripes;
    memset(out, 0, sizeof *out);
    out->stripes = static_cast<uint32_t>(set->count);
    for (int stripe = 0; stripe < set->count; ++stripe) {
        if (set->states[stripe] != nullptr &&
            set->states[stripe]->connected.load(std::memory_order_relaxed) != 0) {
            ++out->stripes_connected;
        }
    }
    // Without a window the reorder figures stay at the zeros set above.
    if (set->window == nullptr) return;
    const dp_reorder_counts counts = dp_reorder_window_counts(set->window);
    out->reordered = counts.reordered;
    out->gaps = counts.gaps;
    out->late = counts.late;
    out->overflows = counts.overflows;
    out->held = dp_reorder_window_held(set->window);
    out->held_max = counts.held_max;
}

}  // namespace dp_nats

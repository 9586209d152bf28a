// Connection state of a handle, read from its own client objects, and the
// client's pending limits.
#include "transport/nats/connection_state.h"

#include <string.h>

#include <new>

#include "core/handle.h"
#include "transport/nats/nats_internal.h"
#include "transport/nats/stripes.h"

namespace dp_nats {

namespace {

void on_disconnected(natsConnection *, void *closure) {
    // The reference stays: the client may still reconnect and call back with this same state, so
    // only the closed callback gives it up.
    static_cast<dp_conn_state *>(closure)->connected.store(0, std::memory_order_relaxed);
}

void on_reconnected(natsConnection *, void *closure) {
    dp_conn_state *state = static_cast<dp_conn_state *>(closure);
    state->reconnects.fetch_add(1, std::memory_order_relaxed);
    state->connected.store(1, std::memory_order_relaxed);
}

// The client's last call: it drops the client's reference.
void on_closed(natsConnection *, void *closure) {
    dp_conn_state *state = static_cast<dp_conn_state *>(closure);
    state->connected.store(0, std::memory_order_relaxed);
    // Must come last: if the handle has already released its reference, this frees the state.
    conn_state_release(state);
}

}  // namespace

dp_conn_state *conn_state_create() {
    dp_conn_state *state = new (std::nothrow) dp_conn_state;
    if (state == nullptr) return nullptr;
    // Starts at 1 because the reconnected callback reports only later reconnects, not the first
    // connect.
    state->connected.store(1, std::memory_order_relaxed);
    state->reconnects.store(0, std::memory_order_relaxed);
    // Both references exist before any callback is attached, so conn_state_attach adds none.
    state->refs.store(2, std::memory_order_relaxed);
    return state;
}

// Stops at the first failure and releases nothing, so both references are still held when it
// returns an error.
natsStatus conn_state_attach(natsOptions *options, dp_conn_state *state) {
    natsStatus status = natsOptions_SetDisconnectedCB(options, on_disconnected, state);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_reconnected, state);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, state);
    return status;
}

void conn_state_release(dp_conn_state *state) {
    // fetch_sub returns the count before the subtraction: the first release sees 2 and keeps the
    // state, the second sees 1 and deletes it.
    if (state != nullptr && state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

// The table's connection-state operations and pending limits.

int connection_up(const dp_ctx *ctx) {
    if (ctx->stripes != nullptr) return stripes_connected(ctx);
    if (ctx->conn_state == nullptr) return 0;
    return ctx->conn_state->connected.load(std::memory_order_relaxed);
}

uint64_t reconnect_count(const dp_ctx *ctx) {
    if (ctx->stripes != nullptr) return stripes_reconnects(ctx);
    if (ctx->conn_state == nullptr) return 0;
    return ctx->conn_state->reconnects.load(std::memory_order_relaxed);
}

uint64_t dropped_count(const dp_ctx *ctx) {
    if (ctx->stripes != nullptr) return stripes_dropped(ctx);
    if (ctx->sub == nullptr) return 0;
    int64_t dropped = 0;
    // A failed query also reads as 0, so 0 does not prove that nothing was dropped. A negative
    // count is caught here because the cast below would turn -1 into 2^64 - 1.
    if (natsSubscription_GetDropped(ctx->sub, &dropped) != NATS_OK || dropped < 0) return 0;
    return static_cast<uint64_t>(dropped);
}

dp_status set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes) {
    if (ctx->stripes != nullptr) return stripes_set_pending_limits(ctx, max_msgs, max_bytes);
    if (ctx->sub == nullptr) return DP_ERR_INVALID;
    const natsStatus status = natsSubscription_SetPendingLimits(ctx->sub, max_msgs, max_bytes);
    // The client's own status is not passed on; each failure becomes DP_ERR_INVALID, the same as
    // having no subscription.
    return status == NATS_OK ? DP_OK : DP_ERR_INVALID;
}

void stripe_stats(const dp_ctx *ctx, dp_stripe_stats *out) {
    if (ctx->stripes != nullptr) {
        stripes_stats(ctx, out);
        return;
    }
    // Cleared first, so that fields not set below read 0 for a handle without stripes, which
    // counts as one stripe with 0 or 1 connected.
    memset(out, 0, sizeof *out);
    out->stripes = 1;
    out->stripes_connected = static_cast<uint32_t>(connection_up(ctx));
}

}  // namespace dp_nats

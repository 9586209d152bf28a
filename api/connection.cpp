// Connection state and the tunings only some transports have: argument
// checks, then the handle's table. A tuning the table leaves NULL refuses
// the handle as one that cannot do it.
#include "api/role_call.h"
#include "core/handle.h"
#include "core/partial_blocks.h"
#include "transport/transport.h"

extern "C" {

// Answers questions about a handle's connection and passes tunings to its transport. Queries
// accept a null handle and give 0 or an empty string, and they skip the owner test, so a forked
// child may still read them. The setters that go through the transport table check the handle, the
// owning process and, for push and pull, the role before they look at the table entry. Their
// result is whatever status the transport returns.
int dp_ctx_connected(const dp_ctx *ctx) {
    return ctx != nullptr ? ctx->transport->connected(ctx) : 0;
}

uint64_t dp_ctx_reconnects(const dp_ctx *ctx) {
    return ctx != nullptr ? ctx->transport->reconnects(ctx) : 0;
}

uint64_t dp_ctx_dropped(const dp_ctx *ctx) {
    return ctx != nullptr ? ctx->transport->dropped(ctx) : 0;
}

uint64_t dp_ctx_refused(const dp_ctx *ctx) { return ctx != nullptr ? dp_ctx_refused_count(ctx) : 0; }

const char *dp_ctx_last_refusal(const dp_ctx *ctx) { return ctx != nullptr ? ctx->last_refusal : ""; }

dp_status dp_sub_set_partial_limit_bytes(dp_ctx *ctx, uint64_t bytes) {
    if (ctx == nullptr || bytes == 0) return DP_ERR_INVALID;
    // The roles whose receives join fragments.
    if (ctx->role != DP_ROLE_SUB && ctx->role != DP_ROLE_REQ && ctx->role != DP_ROLE_REP) {
        return DP_ERR_INVALID;
    }
    // The limit is kept in the handle and not passed to the transport here, so it needs no table
    // entry and no owner test: after a fork it changes only the caller's own copy.
    ctx->partial_limit_bytes = bytes;
    return DP_OK;
}

dp_status dp_sub_set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes) {
    // Only zero is refused here. Negative values go on to the transport, which decides what they
    // mean.
    if (ctx == nullptr || !dp_owned_here(ctx) || max_msgs == 0 || max_bytes == 0) return DP_ERR_INVALID;
    if (ctx->transport->set_pending_limits == nullptr) return DP_ERR_INVALID;
    return ctx->transport->set_pending_limits(ctx, max_msgs, max_bytes);
}

dp_status dp_push_set_window(dp_ctx *ctx, uint32_t max_pending) {
    if (ctx == nullptr || !dp_owned_here(ctx) || ctx->role != DP_ROLE_PUSH) return DP_ERR_INVALID;
    if (ctx->transport->push_set_window == nullptr) return DP_ERR_INVALID;
    return ctx->transport->push_set_window(ctx, max_pending);
}

dp_status dp_push_flush(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr || !dp_owned_here(ctx) || ctx->role != DP_ROLE_PUSH) return DP_ERR_INVALID;
    if (ctx->transport->push_flush == nullptr) return DP_ERR_INVALID;
    return ctx->transport->push_flush(ctx, timeout_ms);
}

uint64_t dp_push_failed(const dp_ctx *ctx) {
    if (ctx == nullptr || ctx->role != DP_ROLE_PUSH) return 0;
    // A 0 can mean no failures, a null handle, another role or a transport that keeps no such
    // count.
    if (ctx->transport->push_failed == nullptr) return 0;
    return ctx->transport->push_failed(ctx);
}

uint64_t dp_pub_failed(const dp_ctx *ctx) { return ctx != nullptr ? ctx->send_failed : 0; }

int dp_req_no_responders(const dp_ctx *ctx) {
    return ctx != nullptr && ctx->role == DP_ROLE_REQ && ctx->no_responders != 0;
}

dp_status dp_ctx_stripe_stats(const dp_ctx *ctx, dp_stripe_stats *out) {
    if (ctx == nullptr || out == nullptr || ctx->transport->stripe_stats == nullptr) {
        return DP_ERR_INVALID;
    }
    ctx->transport->stripe_stats(ctx, out);
    return DP_OK;
}

// A null handle answers 0, the same as a handle this process made.
int dp_ctx_other_process(const dp_ctx *ctx) { return ctx != nullptr && !dp_owned_here(ctx); }

dp_status dp_pull_set_batch(dp_ctx *ctx, uint32_t n) {
    if (ctx == nullptr || !dp_owned_here(ctx) || ctx->role != DP_ROLE_PULL) return DP_ERR_INVALID;
    if (ctx->transport->pull_set_batch == nullptr) return DP_ERR_INVALID;
    return ctx->transport->pull_set_batch(ctx, n);
}

}  // extern "C"

// Connection state of a handle, read from its own client objects. Each query
// looks only at the handle it is given, so that a handle of another
// transport can answer from its own state in the same functions.
#include "dp_internal.h"
#include "transport.h"

extern "C" {

int dp_ctx_connected(const dp_ctx *ctx) {
    if (ctx != nullptr && dp_transport_of(ctx)->connected != nullptr) {
        return dp_transport_of(ctx)->connected(ctx);
    }
    if (ctx == nullptr || ctx->conn == nullptr) return 0;
    const natsConnStatus status = natsConnection_Status(ctx->conn);
    return status == NATS_CONN_STATUS_CONNECTED || status == NATS_CONN_STATUS_DRAINING_SUBS ||
                   status == NATS_CONN_STATUS_DRAINING_PUBS
               ? 1
               : 0;
}

uint64_t dp_ctx_reconnects(const dp_ctx *ctx) {
    if (ctx != nullptr && dp_transport_of(ctx)->reconnects != nullptr) {
        return dp_transport_of(ctx)->reconnects(ctx);
    }
    if (ctx == nullptr || ctx->conn == nullptr) return 0;
    natsStatistics *stats = nullptr;
    if (natsStatistics_Create(&stats) != NATS_OK) return 0;
    uint64_t reconnects = 0;
    // The client takes a non-const connection for a read-only query.
    if (natsConnection_GetStats(const_cast<natsConnection *>(ctx->conn), stats) == NATS_OK) {
        natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &reconnects);
    }
    natsStatistics_Destroy(stats);
    return reconnects;
}

uint64_t dp_ctx_dropped(const dp_ctx *ctx) {
    if (ctx != nullptr && dp_transport_of(ctx)->dropped != nullptr) {
        return dp_transport_of(ctx)->dropped(ctx);
    }
    if (ctx == nullptr || ctx->sub == nullptr) return 0;
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(ctx->sub, &dropped) != NATS_OK || dropped < 0) return 0;
    return static_cast<uint64_t>(dropped);
}

dp_status dp_sub_set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes) {
    if (ctx == nullptr || ctx->sub == nullptr || max_msgs == 0 || max_bytes == 0) {
        return DP_ERR_INVALID;
    }
    const natsStatus status = natsSubscription_SetPendingLimits(ctx->sub, max_msgs, max_bytes);
    return status == NATS_OK ? DP_OK : DP_ERR_INVALID;
}

}  // extern "C"

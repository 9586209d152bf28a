// The one seam between the role API and a transport: what a handle's
// transport does once the role API has checked the arguments and built the
// frame header. The role API picks a table by the endpoint's scheme at
// create; afterwards every call goes through the handle's table.
// Internal: not installed.
#ifndef VANTREL_TRANSPORT_H
#define VANTREL_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "core/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dp_transport_ops {
    const char *scheme;  // "nats://", "shm://"
    // A frame whose 64-byte header is complete, payload of len bytes.
    dp_status (*send_frame)(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                            size_t len);
    dp_status (*send_raw)(dp_ctx *ctx, const void *data, int32_t len);
    dp_status (*recv_frame)(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);
    dp_status (*recv_raw)(dp_ctx *ctx, dp_msg **out, size_t *len);
    dp_status (*flush)(dp_ctx *ctx, int timeout_ms);
    dp_status (*drain)(dp_ctx *ctx, int timeout_ms);
    dp_status (*delete_stream)(dp_ctx *ctx);
    // Release what the handle owns, not the record itself.
    void (*destroy)(dp_ctx *ctx);
    // Connection state; NULL where the transport answers through its own
    // functions.
    int (*connected)(const dp_ctx *ctx);
    uint64_t (*reconnects)(const dp_ctx *ctx);
    uint64_t (*dropped)(const dp_ctx *ctx);
} dp_transport_ops;

extern const dp_transport_ops dp_nats_transport;
extern const dp_transport_ops dp_shm_transport;

// The handle's table: NATS for a handle that records none, because
// nats_ctx_create (exported, callable directly) fills no table.
static inline const dp_transport_ops *dp_transport_of(const dp_ctx *ctx) {
    return ctx->transport != NULL ? ctx->transport : &dp_nats_transport;
}

// The shared-memory create: publishers (samples, telemetry) and subscribers;
// any other role gives NULL. Writes the reason of a failure with
// dp_create_error_set.
dp_ctx *dp_shm_ctx_create(dp_role role, const char *endpoint, int32_t kind,
                          dp_sample_type sample_type);

// Answers of a shared-memory handle for the connection-state calls.
int dp_shm_connected(const dp_ctx *ctx);
uint64_t dp_shm_reconnects(const dp_ctx *ctx);
uint64_t dp_shm_dropped(const dp_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_TRANSPORT_H

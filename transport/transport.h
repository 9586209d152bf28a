// The one seam between the role API and a transport: what a handle's
// transport does once the role API has checked the arguments and built the
// frame header. dp_transport_for_endpoint picks a table by the endpoint's
// scheme at create; afterwards every call goes through the handle's own
// table (ctx->transport). Internal: not installed.
//
// What every table must honour (each rule can be checked by a test):
//
// Tables and handles
//  - Every operation is set, except the five tunings and the stripe
//    figures at the end, which a transport that cannot do them leaves NULL.
//  - create makes the record with dp_ctx_new, giving its own table, so no
//    handle is ever without one.
//  - create returns NULL for any role or endpoint it cannot serve, with the
//    reason written by dp_create_error_set and nothing left allocated.
//  - create clears the thread's create error first (dp_create_error_clear),
//    so a successful create leaves "".
//  - A handle is used by one thread at a time: no operation locks it, and
//    operations on different handles may run at once.
//  - An operation is called only with a non-NULL handle of its own table and
//    with the pointers the role API checked (out, len, hdr where required)
//    non-NULL; it may still refuse a handle whose role cannot do it, with
//    DP_ERR_INVALID. (The exported nats_* functions, NATS's operations that
//    callers also reach directly, check their arguments themselves.)
//
// Sends
//  - send_frame gets a complete header (payload_len == len, no fragment
//    flag) and returns DP_OK, DP_ERR_INVALID (the role cannot send frames, or
//    the frame is of a kind the handle does not carry), DP_ERR_TOO_LARGE,
//    DP_ERR_SEND, DP_ERR_CLOSED, DP_ERR_TIMEOUT (a full push window) or
//    DP_ERR_NOMEM.
//  - send_raw returns DP_OK, DP_ERR_INVALID (the role sends no raw bytes),
//    DP_ERR_SEND, DP_ERR_CLOSED or DP_ERR_NOMEM.
//  - A send that gets past its checks empties the handle's last-error text
//    before it publishes, and a failed publish may write it.
//  - A send never keeps a pointer to the caller's header or payload after it
//    returns.
//
// Receives
//  - recv_frame, recv_frame_slice and recv_raw return DP_OK with a new
//    message in *out that the caller owns until dp_msg_free; nothing else
//    writes *out, except DP_EOS and an ended slice, which write NULL.
//  - A frame receive writes *hdr (when hdr is not NULL) only together with a
//    message or the end of stream.
//  - recv_frame returns DP_OK, DP_EOS, DP_ERR_TIMEOUT, DP_ERR_INTERRUPTED,
//    DP_ERR_RECV, DP_ERR_NOMEM or DP_ERR_INVALID (a malformed frame, or a
//    role that does not receive).
//  - recv_raw returns DP_OK (with the byte count in *len), DP_ERR_TIMEOUT,
//    DP_ERR_INTERRUPTED, DP_ERR_RECV, DP_ERR_NOMEM or DP_ERR_INVALID (a role
//    without raw messages).
//  - recv_frame_slice returns what recv_frame returns for the same messages,
//    and DP_OK with *out NULL when wait_ms (below 1 counts as 1) passed
//    without a whole frame.
//  - recv_frame waits until a frame comes, the receive timeout is used up,
//    or the interrupt flag is raised; recv_frame_slice also ends its wait
//    after wait_ms.
//  - The receive timeout (recv_timeout_ms: negative without limit, 0 as 1 ms)
//    counts the time waited without a message: recv_frame and recv_raw start
//    that count at 0 on each call, consecutive slice receives add to it, and
//    a message, any result other than an ended slice, and set_recv_timeout
//    put it back to 0 (ctx->recv_charged_ns holds it).
//  - A receive returns DP_ERR_TIMEOUT once that count reaches the timeout,
//    and never before it.
//  - A receive that finds the interrupt flag raised, before it waits or after
//    a wait that brought nothing, returns DP_ERR_INTERRUPTED; each wait lasts
//    at most the interrupt latency (dp_interrupt_latency_ms), so the flag is
//    seen within one latency.
//  - Receives never write the handle's last-error text: what they refuse of
//    a peer's input is counted in ctx->refused with its reason in
//    ctx->last_refusal (core/partial_blocks.h).
//  - Every message a receive makes is made by dp_msg_new and carries its
//    stream name as its own copy, never a pointer to the handle's.
//  - A message whose bytes the transport owns carries that transport's
//    dp_msg_backing (transport_bytes), so that the dp_msg_ accessors name no
//    transport.
//
// The rest
//  - set_recv_timeout stores the timeout and puts the charged time back to 0.
//  - flush returns DP_OK, DP_ERR_TIMEOUT, DP_ERR_SEND or DP_ERR_INVALID;
//    timeout_ms of 0 or less is the transport's default.
//  - drain returns DP_OK, DP_ERR_TIMEOUT (it goes on in the background),
//    DP_ERR_SEND or DP_ERR_INVALID; sends after it give DP_ERR_CLOSED.
//  - delete_stream returns DP_OK or DP_ERR_INVALID (no stream, or refused,
//    with the reason in the last-error text).
//  - destroy releases everything the handle owns (the name, a kept frame or
//    partly joined block, the transport's objects) but not the record, which
//    the caller frees; it waits at most a bounded time and never fails.
//  - connected, reconnects and dropped answer at once from the handle's own
//    state, never waiting for a server or a peer.
//  - A NULL tuning makes its API function refuse the handle with the status
//    it documents for a handle that cannot do it (DP_ERR_INVALID, or 0 for
//    push_failed).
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
    dp_ctx *(*create)(dp_role role, const char *endpoint, int32_t kind,
                      dp_sample_type sample_type);
    // A frame whose 64-byte header is complete, payload of len bytes.
    dp_status (*send_frame)(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                            size_t len);
    dp_status (*send_raw)(dp_ctx *ctx, const void *data, int32_t len);
    dp_status (*recv_frame)(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);
    dp_status (*recv_frame_slice)(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms);
    dp_status (*recv_raw)(dp_ctx *ctx, dp_msg **out, size_t *len);
    void (*set_recv_timeout)(dp_ctx *ctx, int timeout_ms);
    dp_status (*flush)(dp_ctx *ctx, int timeout_ms);
    dp_status (*drain)(dp_ctx *ctx, int timeout_ms);
    dp_status (*delete_stream)(dp_ctx *ctx);
    // Release what the handle owns, not the record itself.
    void (*destroy)(dp_ctx *ctx);
    int (*connected)(const dp_ctx *ctx);
    uint64_t (*reconnects)(const dp_ctx *ctx);
    uint64_t (*dropped)(const dp_ctx *ctx);
    // Tunings of one transport; NULL where the transport has none. The role
    // API has checked the handle's role (push, pull) before calling them.
    dp_status (*set_pending_limits)(dp_ctx *ctx, int max_msgs, int max_bytes);
    dp_status (*push_set_window)(dp_ctx *ctx, uint32_t max_pending);
    dp_status (*push_flush)(dp_ctx *ctx, int timeout_ms);
    uint64_t (*push_failed)(const dp_ctx *ctx);
    dp_status (*pull_set_batch)(dp_ctx *ctx, uint32_t n);
    // Stripes and reorder figures (dp_ctx_stripe_stats); NULL where the
    // transport has no stripes.
    void (*stripe_stats)(const dp_ctx *ctx, dp_stripe_stats *out);
} dp_transport_ops;

extern const dp_transport_ops dp_nats_transport;
extern const dp_transport_ops dp_shm_transport;

// The table for a new handle on endpoint: the one whose scheme begins it
// (matched case-sensitively), else NATS, whose create also takes tls:// and
// reports what is wrong with anything else (NULL included).
const dp_transport_ops *dp_transport_for_endpoint(const char *endpoint);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_TRANSPORT_H

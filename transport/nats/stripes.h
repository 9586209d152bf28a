// Striped NATS handles: one stream over several connections
// ("nats://s1,s2,s3/NAME?stripes=4"), for publishers and subscribers.
//
// The publisher opens N connections, each starting at another server of
// the endpoint's list, and sends frame k (its sequence number) with every
// fragment on stripe k mod N, subject "iq.NAME.~K.TYPE". Each stripe has
// its own sender thread, so the socket copies of the stripes run side by
// side. The end of stream goes on "iq.NAME.EOS" after every stripe has been
// flushed.
//
// The subscriber opens N connections and hears every stripe token a
// publisher may use (~0 to ~15, token K on connection K mod N) plus the
// unstriped subjects "iq.NAME.*" on the first, so that it takes striped and
// unstriped publishers of any stripe count alike. Every connection's
// messages go to one inbox; the receive joins fragments as ever and hands
// frames out in sequence order through the reorder window
// (core/reorder_window.h). Telemetry frames are not ordered.
//
// Internal: not installed.
#ifndef VANTREL_STREAM_NATS_STRIPES_H
#define VANTREL_STREAM_NATS_STRIPES_H

#include <stdint.h>

#include <nats/nats.h>

#include "core/handle.h"
#include "transport/nats/endpoint.h"

namespace dp_nats {

constexpr int kStripesMax = 16;
// Every stripe token a publisher may use: a subscriber hears all of them.
constexpr int kStripeTokens = kStripesMax;

// Frames, not bytes: the window holds what the connections' buffers let
// one stripe run ahead of another.
constexpr uint32_t kReorderBlocksDefault = 256;
// Long enough for a loaded machine's scheduling stalls, short enough that
// a lost block costs the stream a brief pause only.
constexpr int kReorderMsDefault = 200;
constexpr int kReorderMsMax = 10000;

// The endpoint options of striping, as the options table checks them.
constexpr char kStripesOption[] = "stripes";
constexpr char kReorderBlocksOption[] = "reorder_blocks";
constexpr char kReorderMsOption[] = "reorder_ms";
bool check_stripes(const char *value, char *reason, size_t reason_size);
bool check_reorder_blocks(const char *value, char *reason, size_t reason_size);
bool check_reorder_ms(const char *value, char *reason, size_t reason_size);

// Make the stripes of a handle whose first connection (ctx->conn, from the
// endpoint's servers in order) is up: the other connections, the sender
// threads or the subscriptions and the reorder window. NATS_OK, or the
// failing status with what failed in *what (NULL when the create error is
// written already).
natsStatus stripes_create(dp_ctx *ctx, const EndpointPlan &plan, const char *endpoint,
                          const char **what);
// Stop the sender threads (each sends what it holds first, bounded), close
// the connections of stripes after the first, free everything. The first
// connection stays the handle's (release_handle closes it).
void stripes_release(dp_ctx *ctx);

// Sends. stripes_select picks the stripe of the frame about to go out
// (whole: it goes as one message); stripes_publish queues one message of it
// (the whole frame or a fragment) for that stripe's sender: a whole frame
// in the handle's send buffer by handing the buffer over, anything else by
// copying the bytes at data. A publish that failed on a
// sender thread is reported by the next send or flush (DP_ERR_SEND, with
// the client's reason in the last-error text), once per failure.
void stripes_select(dp_ctx *ctx, const dp_frame_header *hdr, bool whole);
dp_status stripes_publish(dp_ctx *ctx, const char *suffix, const void *data, int32_t len);
// Wait until every sender has handed its messages to the client, then flush
// every connection, within budget_ms in all.
dp_status stripes_flush(dp_ctx *ctx, int budget_ms);
dp_status stripes_drain(dp_ctx *ctx, int budget_ms);

// The receive of a striped subscriber: the next frame in sequence order, or
// at deadline_ns (INT64_MAX: none) DP_OK with *out NULL.
dp_status stripes_recv(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int64_t deadline_ns);
// One wait on the inbox, for the handle's wait loop: NATS_OK with a
// message, or NATS_TIMEOUT after wait_ms.
natsStatus stripes_inbox_wait(dp_ctx *ctx, int64_t wait_ms, natsMsg **msg);

// Connection state folded over the stripes: all up, reconnects and drops
// summed.
int stripes_connected(const dp_ctx *ctx);
uint64_t stripes_reconnects(const dp_ctx *ctx);
uint64_t stripes_dropped(const dp_ctx *ctx);
dp_status stripes_set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes);
void stripes_stats(const dp_ctx *ctx, dp_stripe_stats *out);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_NATS_STRIPES_H

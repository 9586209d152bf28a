// Pieces shared by the NATS transport's sources.
// Nothing here is exported: the shared object hides every symbol that is not
// marked DP_API, and these never are.
#ifndef VANTREL_STREAM_NATS_INTERNAL_H
#define VANTREL_STREAM_NATS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <nats/nats.h>

#include "core/clock.h"
#include "core/frame.h"
#include "core/handle.h"
#include "core/message.h"

namespace dp_nats {

// Used when the server reports no max_payload.
constexpr int64_t kDefaultMaxPayload = 1048576;

// Fixed sizes of the texts built from a handle's name, terminator included.
constexpr size_t kUrlSize = 512;
constexpr size_t kSubSubjectSize = 600;
constexpr size_t kJetStreamNameSize = 256;
constexpr size_t kWorkSubjectSize = 256;
constexpr size_t kPublishSubjectSize = 640;

// What a client call was doing: each operation maps the client's statuses
// onto its own small set of results.
enum class ClientOp {
    kPublish,       // publish (and the flush of request/reply): closed vs. other failure
    kFlush,         // explicit flush: timeout vs. other failure
    kReceive,       // next message or fetch: timeout vs. other failure
    kControl,       // drain start, acknowledgement: any failure is a send error
    kDeleteStream,  // stream deletion: any failure is refused as invalid
};

// The one place where natsStatus becomes dp_status.
dp_status map_client_status(natsStatus status, ClientOp op);

// Write the handle's last-error text from a failed client status: the
// client's status text, then " -- " and the thread's last error detail when
// there is one recorded with that same status (an older one may belong to an
// unrelated failure), cut to fit.
void record_client_error(dp_ctx *ctx, natsStatus status);

// The client's reason for a failed call, for a create error: its detail
// when one was recorded with this status, without the client's source
// locations ("(conn.c:2088): ") and never when it may quote the endpoint's
// userinfo (endpoint NULL: not checked); else the status text. Said once.
void client_reason(natsStatus status, const char *endpoint, char *out, size_t out_size);

// The JetStream names of a handle: "DP_WORK_<name>" / "DP_PULL_<name>" with
// ' ', '*', '.' and '>' replaced by '_' (JetStream refuses them in names).
void format_stream_name(char *out, size_t out_size, const char *name);
void format_durable_name(char *out, size_t out_size, const char *name);

// Where the receive path gets its messages. In production this waits on the
// handle's subscription; a test or fuzz driver can hand in messages made with
// natsMsg_Create instead, so that parsing and reassembly run without a server
// (the client library must be open, nats_Open(-1), for messages to be
// released). next() returns DP_OK with a message the caller then owns,
// kSliceEnded when the wait slice ended without one, or a failure, which the
// receive passes up unchanged.
struct MessageSource {
    dp_status (*next)(void *state, natsMsg **msg);
    void *state;
};

// Internal result of a source: the slice ended with no message, and a partly
// joined block stays in the handle for the next receive. Never returned by
// an exported function (the slice receive turns it into DP_OK with *out NULL).
constexpr dp_status kSliceEnded = 1;

// The frame receive (validation, end of stream, reassembly) over any source.
// Of the handle only role, reply_to, carried_msg, the partial blocks (and
// their limit) and the refusal record are used, so a zero-filled dp_ctx with a role
// will do. A frame that ended an
// incomplete block is left in carried_msg and is the first message of the
// next call. Returns DP_OK with *out NULL when the source reported
// kSliceEnded; any other failure of the source discards a partly joined block.
dp_status recv_frame_from(dp_ctx *ctx, const MessageSource &source, dp_msg **out,
                          dp_frame_header *hdr);

// Free the handle's partly joined blocks, if any, each counted as refused
// (the receive that ended without them lost them).
void discard_partial_block(dp_ctx *ctx);

// recv_frame_from with the handle's own waits, ending at deadline_ns
// (INT64_MAX: none) with DP_OK and *out NULL.
dp_status recv_frame_until(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int64_t deadline_ns);

// The slice receive of the handle's subscription (the table's
// recv_frame_slice): recv_frame_from with a source that waits at most wait_ms.
dp_status recv_frame_slice(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms);

// ---- messages of the client (nats_message.cpp) ---------------------------

// A stream name inside some longer text: not terminated.
struct NameSpan {
    const char *text;
    size_t length;
};

// The subject a client message came on ("" for none).
NameSpan subject_of(const natsMsg *msg);

// The stream a subject names: NAME of "iq.NAME.TYPE" for a subscriber, of
// "work.NAME.TYPE" for a pull handle (the type token and anything after it
// left out); the handle's name for a request or reply handle and for a
// subject of another form. Points into the subject or the handle's name.
NameSpan stream_name_of(const dp_ctx *ctx, NameSpan subject);

// A message handing out the client's message msg (owned from now on) from
// data_offset on, named after the stream of its subject (subject_of(msg)).
// NULL when out of memory; msg is then still the caller's.
dp_msg *new_client_message(const dp_ctx *ctx, natsMsg *msg, NameSpan subject, int32_t kind,
                           int32_t sample_type, uint64_t num_samples, uint64_t data_offset);

// Pipelined push (nats_push_window.cpp). A window exists only after
// dp_push_set_window with more than 1; push_window_active says whether sends
// go through it.
bool push_window_active(const dp_ctx *ctx);
// Hand one message to the client without awaiting its acknowledgement, after
// room in the window (at most 2000 ms) and after reporting an earlier failure.
dp_status push_window_publish(dp_ctx *ctx, const char *subject, const void *data, int32_t len);
// Wait up to budget_ms until no acknowledgement is outstanding; the
// milliseconds waited.
int64_t push_window_settle(dp_ctx *ctx, int64_t budget_ms);
// Before the JetStream context goes: wait (bounded) for outstanding
// acknowledgements and make sure the client calls the window no more.
void push_window_detach(dp_ctx *ctx);
// After the connection is gone: free the window.
void push_window_free(dp_ctx *ctx);

// Batched pull (nats_pull_batch.cpp). True when it produced the
// slice's result in *status (a held or newly fetched message, or a client
// failure); false when the caller should wait for a fetch of one.
bool pull_batch_take(dp_ctx *ctx, int64_t slice_ms, natsMsg **msg, natsStatus *status);
// Release every held item with a Nak and free the batch state.
void pull_batch_release(dp_ctx *ctx);

// ---- operations of the NATS table (nats_transport.cpp) that are not the
// exported nats_* functions. The role API has checked the handle (and, for
// the push and pull tunings, its role) before any of them runs.

// Release what a NATS handle owns (the table's destroy; nats_ctx_destroy
// for a NATS handle).
void release_handle(dp_ctx *ctx);
int connection_up(const dp_ctx *ctx);
uint64_t reconnect_count(const dp_ctx *ctx);
uint64_t dropped_count(const dp_ctx *ctx);
dp_status set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes);
dp_status push_set_window(dp_ctx *ctx, uint32_t max_pending);
dp_status push_flush(dp_ctx *ctx, int timeout_ms);
uint64_t push_failed(const dp_ctx *ctx);
dp_status pull_set_batch(dp_ctx *ctx, uint32_t n);
void stripe_stats(const dp_ctx *ctx, dp_stripe_stats *out);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_NATS_INTERNAL_H

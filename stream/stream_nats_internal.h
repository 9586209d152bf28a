// Pieces shared by the three transport sources (context, send, receive).
// Nothing here is exported: the shared object hides every symbol that is not
// marked DP_API, and these never are.
#ifndef VANTREL_STREAM_NATS_INTERNAL_H
#define VANTREL_STREAM_NATS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "dp_internal.h"

namespace dp_nats {

// NATS_SECONDS_TO_NANOS is not public in nats.c 3.4.
constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kNanosPerMilli = 1000000LL;

// Used when the server reports no max_payload.
constexpr int64_t kDefaultMaxPayload = 1048576;

// Fixed sizes of the texts built from a handle's name, terminator included.
constexpr size_t kUrlSize = 512;
constexpr size_t kSubSubjectSize = 600;
constexpr size_t kJetStreamNameSize = 256;
constexpr size_t kWorkSubjectSize = 256;
constexpr size_t kPublishSubjectSize = 640;

constexpr size_t kFragmentHeaderSize = DP_FRAME_HEADER_SIZE + DP_FRAG_INFO_SIZE;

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

// The JetStream names of a handle: "DP_WORK_<name>" / "DP_PULL_<name>" with
// ' ', '*', '.' and '>' replaced by '_' (JetStream refuses them in names).
void format_stream_name(char *out, size_t out_size, const char *name);
void format_durable_name(char *out, size_t out_size, const char *name);

// Where the receive path gets its messages. In production this waits on the
// handle's subscription; a test or fuzz driver can hand in messages made with
// natsMsg_Create instead, so that parsing and reassembly run without a server
// (the client library must be open, nats_Open(-1), for messages to be
// released). next() returns DP_OK with a message the caller then owns, or a
// failure, which the receive passes up unchanged.
struct MessageSource {
    dp_status (*next)(void *state, natsMsg **msg);
    void *state;
};

// The frame receive (validation, end of stream, reassembly) over any source.
// Of the handle only role, reply_to and carried_msg are used, so a
// zero-filled dp_ctx with a role will do. A frame that ended an incomplete
// block is left in carried_msg and is the first message of the next call.
dp_status recv_frame_from(dp_ctx *ctx, const MessageSource &source, dp_msg **out,
                          dp_frame_header *hdr);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_NATS_INTERNAL_H

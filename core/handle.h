// The private records behind the opaque handles: one role handle (dp_ctx)
// and one received message (dp_msg). Every layer above the core sees them;
// callers of the library never do. Not installed.
//
// The client library's types are only named here, never used: the core
// compiles without <nats/nats.h>, and only the NATS transport looks inside.
#ifndef VANTREL_CORE_HANDLE_H
#define VANTREL_CORE_HANDLE_H

#include "dataplane.h"

// The NATS client's handle types, declared exactly as <nats/nats.h> does.
typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;
typedef struct __jsCtx jsCtx;
typedef char natsInbox;

#ifdef __cplusplus
extern "C" {
#endif

#define DP_LAST_ERROR_SIZE 192

// Blocks being joined at once, each of another stream key (subject).
#define DP_PARTIAL_BLOCKS_MAX 8

struct dp_partial_block;  // core/reassembly.h
struct dp_conn_state;
struct dp_stripe_set;

// One role handle. Zero-filled at creation; fields in the documented order.
struct dp_ctx {
    int32_t kind;             // DP_KIND_SAMPLES or DP_KIND_TLM, fixed at creation
    // The type given at creation, recorded and never read: every send's frame
    // carries the type of that send (dp_pub_send_ci16 sends CI16 whatever
    // the handle was made with), so nothing depends on this field.
    int32_t sample_type;
    uint64_t seq;             // sequence number of the next frame built
    uint64_t ts_override_ns;  // one-shot timestamp for the next frame
    int32_t ts_override_set;  // non-zero while ts_override_ns is armed
    char last_error[DP_LAST_ERROR_SIZE];
    natsConnection *conn;
    natsSubscription *sub;    // sub, pull, req, rep
    jsCtx *js;                // push, pull
    dp_role role;
    char *name;               // the endpoint's name
    natsInbox *inbox;         // req only
    char *reply_to;           // rep only: reply subject of the last request
    int32_t recv_timeout_ms;  // -1: no limit
    int64_t max_payload;      // server's max_payload read after connecting
    // Fields below are additions after the documented ones, one group per
    // capability; the documented fields above keep their order.
    // -- receives: a frame that ended an incomplete block, kept to start
    //    the next receive (owned; released at destroy)
    natsMsg *carried_msg;
    // -- slice receives: partly joined blocks kept across receives, one per
    //    stream key (core/partial_blocks.h); receiving thread only
    struct dp_partial_block *partial_blocks[DP_PARTIAL_BLOCKS_MAX];  // owned; NULL slots are free
    uint64_t partial_used[DP_PARTIAL_BLOCKS_MAX];  // when each slot last took a fragment (partial_clock)
    uint64_t partial_clock;
    // Bytes all partial blocks may hold together (0: DP_PARTIAL_LIMIT_DEFAULT_BYTES);
    // set by dp_sub_set_partial_limit_bytes, read by the receiving thread.
    uint64_t partial_limit_bytes;
    int64_t recv_charged_ns;  // time charged to the receive timeout since the last message
    // -- connection state and options of deployments across hosts
    int32_t js_replicas;      // replicas of a work stream this handle creates; 0 means 1
    struct dp_conn_state *conn_state;  // connected/reconnects, shared with the client's callbacks
    // -- pipelined push and batched pull
    unsigned char *send_buf;             // reusable message buffer of the sends, grown when needed
    size_t send_buf_size;                // bytes allocated at send_buf
    int32_t push_started;                // non-zero once a push send reached the publish step
    struct dp_push_window *push_window;  // push only, after dp_push_set_window above 1
    struct dp_pull_batch *pull_batch;    // pull only, after dp_pull_set_batch above 1
    // -- transports
    // The handle's transport table (transport/transport.h), set by
    // dp_ctx_new and never NULL on a handle a create made. conn, sub and js
    // stay NULL on a shared-memory handle.
    const struct dp_transport_ops *transport;
    struct dp_shm_state *shm;  // shm:// handles only: rings and counters
    // -- refusals of what peers sent (core/partial_blocks.h). Written only by
    //    the receiving thread: refused with a relaxed atomic add, so that any
    //    thread may read it; last_refusal as plain text, to be read on the
    //    receiving thread or between receives.
    uint64_t refused;
    char last_refusal[DP_LAST_ERROR_SIZE];
    // -- producers that outlive outages: sends past their argument checks
    //    whose transport operation failed (dp_pub_failed)
    uint64_t send_failed;
    // -- fork: the process that made the handle; calls from any other
    //    process are refused, and its destroy leaves the connection alone
    int32_t owner_pid;
    // -- requests: non-zero when the last receive failed because the server
    //    found nobody subscribed to the request's name (dp_req_no_responders)
    int32_t no_responders;
    // -- striped streams (?stripes=N): the other connections, the senders or
    //    the inbox and reorder window (transport/nats/stripe_set.h); NULL
    //    on an unstriped handle. Set at create, released at destroy.
    struct dp_stripe_set *stripes;
};

#define DP_MSG_NATS 1
#define DP_MSG_HEAP 2
#define DP_MSG_SHM 3  // a block copied out of a shared-memory ring (frame header included)

struct dp_msg_backing;  // core/message.h

// One received message: a reference to the client's message, a joined block,
// or a block copied out of a shared-memory ring. Made by dp_msg_new
// (core/message.h), which stores the stream name behind the record.
struct dp_msg {
    int32_t backing;       // DP_MSG_NATS, DP_MSG_HEAP or DP_MSG_SHM
    int32_t kind;          // frame kind; 0 for a raw message
    int32_t sample_type;   // from the header; DP_SAMPLE_CF64 for a raw message
    uint64_t num_samples;  // element count; 0 for a raw message
    uint64_t data_offset;  // 64 whole frame (NATS, SHM), 88 pull fragment, 0 raw or heap
    void *ref;             // natsMsg* (NATS) or block buffer (HEAP, SHM), owned
    uint64_t buf_len;      // HEAP, SHM: buffer length
    // Additions after the documented fields:
    uint32_t fragments;    // fragments joined into a HEAP block; 0 otherwise
    // How to read, acknowledge and release bytes a transport owns (NATS,
    // SHM), set by the transport that made the message; NULL for a joined
    // block, whose ref the record owns (a core/block_bytes.h buffer of
    // buf_len bytes).
    const struct dp_msg_backing *transport_bytes;
    // The stream the message came on, NUL-terminated, stored behind the
    // record (freed with it); NULL reads as "".
    const char *stream_name;
};

// The one start of every handle, for the transports' creates: a zero-filled
// record with kind, sample type and role as given, no receive timeout (-1),
// its own copy of name and the transport's table. NULL with "out of memory"
// written by dp_create_error_set, nothing left allocated. The transport's
// destroy frees the name; the record goes with free().
dp_ctx *dp_ctx_new(dp_role role, int32_t kind, dp_sample_type sample_type, const char *name,
                   const struct dp_transport_ops *transport);

// The calling process's id without a system call per use: kept up to date
// across fork by an atfork handler, so the owner test of every role call
// costs one load.
int32_t dp_current_pid(void);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CORE_HANDLE_H

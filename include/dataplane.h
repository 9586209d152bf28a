/*
 * dataplane.h -- the public C interface of the vantrel IQ data plane.
 *
 * One shared object carries this whole interface (and is also the Python
 * extension module wfm_sink). Producers and consumers in separate processes
 * exchange self-describing sample frames through a NATS server.
 *
 * Contract: the numeric values of status codes, sample-type codes, frame
 * kinds, roles and wfm_stype names are part of the wire and of the ABI. They
 * are never renumbered; new values are only ever added.
 *
 * Ownership:
 *  - Every *_create / *_open has a matching *_destroy / *_close that accepts
 *    NULL. Handles (dp_ctx, dp_msg, dp_tlm, dp_tlm_sink, wfm_stream_sink,
 *    dp_interrupt_guard) are opaque.
 *  - Returned texts (dp_strerror, dp_sample_type_str, dp_host_rep,
 *    dp_ctx_last_error, dp_tlm_probe_name) are static or owned by their
 *    handle; never free them.
 *  - A dp_msg belongs to the caller of the receive that produced it until
 *    dp_msg_free. Free messages before destroying the handle they came from.
 *
 * Threading:
 *  - The library starts no threads of its own (the NATS client runs its own
 *    socket and reconnect threads) and takes no locks, except the one a
 *    windowed push handle shares with the client's acknowledgement thread
 *    (see Pipelined work queue).
 *  - A handle is used by one thread at a time; different handles may be used
 *    from different threads at once.
 *  - The interrupt functions may be called from any thread and dp_interrupt
 *    from a signal handler.
 *  - A telemetry handle has exactly one producer thread and one consumer
 *    thread.
 *
 * Failure reporting: functions returning dp_status check their arguments
 * first and return DP_ERR_INVALID before doing any work; creators return
 * NULL and leave nothing allocated. Nothing is logged or printed.
 */
#ifndef VANTREL_DATAPLANE_H
#define VANTREL_DATAPLANE_H

#include <stddef.h>
#include <stdint.h>

#include "dataplane_version.h"

#if defined(DP_STATIC_DEFINE)
#define DP_API
#elif defined(DP_BUILDING_LIBRARY)
#define DP_API __attribute__((visibility("default")))
#else
#define DP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================== */
/* Status codes, sample types, frame kinds                                   */
/* ======================================================================== */

/** Result of the dp_ and nats_ operations: 0 success, negative error. */
typedef int dp_status;

#define DP_OK 0
#define DP_ERR_INIT (-1)
#define DP_ERR_SEND (-2)
#define DP_ERR_RECV (-3)
#define DP_ERR_INVALID (-4)
#define DP_ERR_TIMEOUT (-5)
#define DP_ERR_NOMEM (-6)
#define DP_ERR_TOO_LARGE (-7)
#define DP_ERR_INTERRUPTED (-8)
#define DP_ERR_CLOSED (-9)
#define DP_EOS (-10)

/**
 * Sample type: two ASCII letters, value = first + 256 * second, so the
 * little-endian code reads as the letters. Taken as 32 bits; any bit above
 * bit 15 makes the value no sample type.
 */
typedef uint32_t dp_sample_type;

#define DP_SAMPLE_CI8 0x4243u  /* 'C','B': complex int8,    2 bytes */
#define DP_SAMPLE_CI16 0x4943u /* 'C','I': complex int16,   4 bytes */
#define DP_SAMPLE_CI32 0x4C43u /* 'C','L': complex int32,   8 bytes */
#define DP_SAMPLE_CF32 0x4643u /* 'C','F': complex float32, 8 bytes */
#define DP_SAMPLE_CF64 0x4443u /* 'C','D': complex float64, 16 bytes */
#define DP_SAMPLE_SI8 0x4253u  /* 'S','B': int8,    1 byte */
#define DP_SAMPLE_SI16 0x4953u /* 'S','I': int16,   2 bytes */
#define DP_SAMPLE_SI32 0x4C53u /* 'S','L': int32,   4 bytes */
#define DP_SAMPLE_SF32 0x4653u /* 'S','F': float32, 4 bytes */
#define DP_SAMPLE_SF64 0x4453u /* 'S','D': float64, 8 bytes */

/* Frame kinds (the kind field of every frame). */
#define DP_KIND_SAMPLES 0
#define DP_KIND_TLM 1
#define DP_KIND_EOS 2

/** Size of one telemetry record, the element of DP_KIND_TLM frames. */
#define DP_TLM_ELEMENT_SIZE 16

/**
 * Static text of a status code, byte for byte fixed.
 * @param status any int
 * @return the code's text, "Unknown error" for any other value; never NULL.
 * Thread-safe.
 */
DP_API const char *dp_strerror(int status);

/** 1 for the ten sample-type codes, 0 for anything else. Thread-safe. */
DP_API int dp_sample_type_is_valid(dp_sample_type type);

/** Bytes of one element of the type; 0 for an invalid code. Thread-safe. */
DP_API size_t dp_sample_size(dp_sample_type type);

/**
 * Bytes of one element of a frame of this kind and type: the sample size for
 * DP_KIND_SAMPLES, 16 for DP_KIND_TLM whatever the type, 0 otherwise.
 * 0 means "no element size": callers treat the pair as invalid.
 * Thread-safe.
 */
DP_API size_t dp_element_size(int kind, dp_sample_type type);

/**
 * Static name of a complex type ("CI8", "CI16", "CI32", "CF32", "CF64");
 * "UNKNOWN" for the scalar types and any other value. Never NULL.
 * Thread-safe.
 */
DP_API const char *dp_sample_type_str(dp_sample_type type);

/** The host data-representation tag, the static string "EEEI". */
DP_API const char *dp_host_rep(void);

/** Wall clock in nanoseconds since the Unix epoch. Thread-safe. */
DP_API uint64_t dp_get_timestamp_ns(void);

/* ======================================================================== */
/* Stream frame                                                              */
/* ======================================================================== */

#define DP_FRAME_HEADER_SIZE 64
#define DP_FRAG_INFO_SIZE 24
#define DP_FRAME_VERSION 2
/** flags bit 0: a fragment extension follows the header. */
#define DP_FLAG_FRAGMENT 1

/**
 * The 64-byte frame header, identical in memory (little-endian host) and on
 * the wire. Fields follow each other with no padding.
 */
typedef struct dp_frame_header {
    char magic[8];          /*  0: "DPSTREAM" */
    char host_rep[4];       /*  8: "EEEI" */
    uint16_t sample_type;   /* 12: dp_sample_type; 0 for telemetry and EOS */
    uint16_t kind;          /* 14: DP_KIND_* */
    uint16_t version;       /* 16: DP_FRAME_VERSION */
    uint16_t flags;         /* 18: 0 or DP_FLAG_FRAGMENT */
    uint32_t payload_len;   /* 20: payload bytes in this message */
    uint64_t seq;           /* 24: block sequence number */
    uint64_t timestamp_ns;  /* 32: ns since the Unix epoch */
    double sample_rate;     /* 40: Hz */
    double center_freq;     /* 48: Hz */
    uint64_t num_samples;   /* 56: elements in this message's payload */
} dp_frame_header;

/** The 24-byte fragment extension at bytes 64..87 of a fragment. */
typedef struct dp_frag_info {
    uint32_t frag_index;  /* 64: this fragment, from 0 */
    uint32_t frag_count;  /* 68: fragments of the block */
    uint64_t total_len;   /* 72: payload bytes of the whole block */
    uint64_t frag_offset; /* 80: offset of this payload within the block */
} dp_frag_info;

/**
 * Validate one received message as a frame and locate its payload.
 * @param buf          message bytes
 * @param len          number of bytes in buf
 * @param hdr          [out] header; written (raw) before any check but length
 * @param frag         [out] fragment extension; written only for fragments
 * @param has_frag     [out] 1 when the fragment flag is set, else 0
 * @param payload      [out] first payload byte inside buf (not copied)
 * @param payload_len  [out] payload bytes
 * @return DP_OK, or DP_ERR_INVALID for a null argument, a short, garbled or
 *         inconsistent message. payload outs are written only on success.
 * Thread-safe; allocates nothing.
 */
DP_API dp_status dp_frame_parse(const void *buf, size_t len, dp_frame_header *hdr,
                                dp_frag_info *frag, int *has_frag, const void **payload,
                                size_t *payload_len);

/* ======================================================================== */
/* Telemetry record (needed by the telemetry send below)                     */
/* ======================================================================== */

/** One 16-byte telemetry record, little-endian, on the wire as in memory. */
typedef struct dp_tlm_record {
    uint64_t stamp;    /* the telemetry handle's stamp at emission */
    float value;       /* probe value, nearest binary32 */
    uint16_t probe;    /* probe id */
    uint16_t reserved; /* always 0 */
} dp_tlm_record;

/* ======================================================================== */
/* Role handles: publish/subscribe, work queue, request/reply                */
/* ======================================================================== */

/** One role handle: a NATS connection and what its role needs. Opaque. */
typedef struct dp_ctx dp_ctx;
/** One received block or raw message. Opaque. */
typedef struct dp_msg dp_msg;

typedef enum dp_role {
    DP_ROLE_PUB = 0,  /* core subject "iq.<name>.<suffix>" */
    DP_ROLE_SUB = 1,  /* subscribes to "iq.<name>.>" */
    DP_ROLE_PUSH = 2, /* JetStream work queue "work.<name>.<suffix>" */
    DP_ROLE_PULL = 3, /* durable pull consumer "DP_PULL_<name>" */
    DP_ROLE_REQ = 4,  /* requests to "<name>", replies on its inbox */
    DP_ROLE_REP = 5   /* serves "<name>" */
} dp_role;

/*
 * Endpoints have the form "nats://" server ["/" name ["?" options]]; the
 * name defaults to "default". Creates connect synchronously and return NULL
 * on any failure (bad endpoint, bad sample type, no server, JetStream
 * refused).
 * Each handle is used by one thread at a time.
 * A create refuses, before connecting, a name that holds a byte <= 0x20 or
 * 0x7F or a '?', has an empty token ("a..b", a '.' at either end), or is
 * longer than 200 bytes, or has a token starting with '~' (the stripe tokens
 * of striped streams; "a~b" is fine); every role but the subscriber also
 * refuses a token that is exactly '*' or '>' (a subscriber to the name "*"
 * receives every stream).
 *
 * Options, on every transport (nats://, tls://, shm://):
 * "name?key[=value]&key[=value]...". They start at the first '?' after the
 * '/' that ends the server part (right after "shm://" on shared memory), so
 * a '?' in the server part, in a password say, stays part of it. Keys are 1
 * to 32 letters, digits, '_' or '-', matched case-sensitively; values are up
 * to 128 bytes, taken as written; at most 16 options. A create refuses,
 * before connecting and with the reason in dp_last_create_error(), a key the
 * endpoint's transport does not know ("unknown endpoint option 'foo' for
 * shm:// endpoints"), a key given twice, an empty option ("&&", '&' at
 * either end) or key ("?=1"), a missing or an unexpected value, a space or
 * control byte, a second '?', and a '?' with nothing after it. nats:// and
 * tls:// know one key, reconnect_buffer=BYTES (see dp_pub_failed); shm://
 * knows one, lossless (subscribers only, below). A transport that knows keys
 * lists them in the unknown-key reason ("... for shm:// endpoints (known:
 * lossless)").
 */

/** Publisher of sample frames; type must be one of the ten codes. */
DP_API dp_ctx *dp_pub_create(const char *endpoint, dp_sample_type type);
/** Publisher of telemetry frames (subject suffix "TLM16"). */
DP_API dp_ctx *dp_pub_create_tlm(const char *endpoint);
/** Subscriber to every frame published under the endpoint's name. */
DP_API dp_ctx *dp_sub_create(const char *endpoint);
/** Work-queue producer; makes the stream "DP_WORK_<name>" if missing. */
DP_API dp_ctx *dp_push_create(const char *endpoint, dp_sample_type type);
/** Work-queue consumer on the durable "DP_PULL_<name>". */
DP_API dp_ctx *dp_pull_create(const char *endpoint);
/** Requester: sends to "<name>", receives replies on its own inbox. */
DP_API dp_ctx *dp_req_create(const char *endpoint);
/** Replier: receives requests on "<name>", answers the last requester. */
DP_API dp_ctx *dp_rep_create(const char *endpoint);

/*
 * Typed sample sends: n interleaved complex samples with sample rate fs and
 * centre frequency fc (Hz) in the header. The four families (pub, push, req,
 * rep) are one operation; the handle's role decides where the frame goes.
 * @return DP_OK; DP_ERR_INVALID for a null handle or samples, n == 0, a role
 *         that cannot send (sub, pull; the sequence number is then used), or
 *         a telemetry handle; DP_ERR_TOO_LARGE when the payload exceeds
 *         4,294,967,295 bytes or a non-publisher frame exceeds the server's
 *         max payload; DP_ERR_SEND, DP_ERR_CLOSED, DP_ERR_NOMEM.
 * A publisher fragments frames larger than the server's max payload.
 */
DP_API dp_status dp_pub_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_pub_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_pub_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_pub_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc);
DP_API dp_status dp_pub_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc);
DP_API dp_status dp_push_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_push_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_push_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_push_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc);
DP_API dp_status dp_push_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc);
DP_API dp_status dp_req_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_req_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_req_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_req_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc);
DP_API dp_status dp_req_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc);
DP_API dp_status dp_rep_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_rep_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_rep_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc);
DP_API dp_status dp_rep_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc);
DP_API dp_status dp_rep_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc);

/**
 * Send n telemetry records as one telemetry frame. Only on a handle made by
 * dp_pub_create_tlm (or a sink's publisher); a samples handle gives
 * DP_ERR_INVALID without using a sequence number. Otherwise as the typed
 * sends.
 */
DP_API dp_status dp_pub_send_tlm16(dp_ctx *ctx, const dp_tlm_record *records, size_t n, double fs,
                                   double fc);

/**
 * Send the end-of-stream frame (kind DP_KIND_EOS, no payload) on a handle of
 * any role. @return as the typed sends; DP_ERR_INVALID only for NULL;
 * DP_ERR_SEND on a reply handle that has received no request yet.
 */
DP_API dp_status dp_pub_send_eos(dp_ctx *ctx);

/**
 * Raw sends (no frame header) for request and reply handles. A requester
 * publishes to "<name>" with its inbox as reply subject, a replier to the
 * reply subject of the last request it received; both flush afterwards.
 * @param len  bytes; at most 2,147,483,647 (larger: DP_ERR_TOO_LARGE)
 * @return DP_OK; DP_ERR_INVALID for NULL data or handle, len 0, or a pub or
 *         push handle; DP_ERR_SEND (also: replier with no request yet);
 *         DP_ERR_CLOSED; DP_ERR_TOO_LARGE.
 */
DP_API dp_status dp_req_send(dp_ctx *ctx, const void *data, size_t len);
DP_API dp_status dp_rep_send(dp_ctx *ctx, const void *data, size_t len);

/**
 * Raw receives: the next message on the handle's subscription, unparsed.
 * @param out  [out] new message, freed by the caller with dp_msg_free
 * @param len  [out] the message's byte count
 * @return DP_OK, DP_ERR_TIMEOUT, DP_ERR_INTERRUPTED, DP_ERR_RECV,
 *         DP_ERR_NOMEM, DP_ERR_INVALID (null argument, no subscription).
 * A replier takes the message's reply subject as target of its next send.
 */
DP_API dp_status dp_req_recv(dp_ctx *ctx, dp_msg **out, size_t *len);
DP_API dp_status dp_rep_recv(dp_ctx *ctx, dp_msg **out, size_t *len);

/**
 * Frame receives (one operation under four names): wait for the next frame,
 * validate it, join fragments, and hand it out.
 * @param out  [out] new message on DP_OK, NULL on DP_EOS; untouched otherwise
 * @param hdr  [out, optional] the frame's header (for a joined block the
 *             whole block's header)
 * @return DP_OK; DP_EOS (end-of-stream frame); DP_ERR_TIMEOUT;
 *         DP_ERR_INTERRUPTED; DP_ERR_RECV; DP_ERR_NOMEM; DP_ERR_INVALID
 *         (malformed frame, null argument, or a pub/push handle).
 * A pull handle's message stays unacknowledged until dp_msg_ack.
 * A frame that ends an incomplete block (a whole frame, the end of stream,
 * or a fragment of another block) makes that receive return DP_ERR_INVALID
 * and is itself handed out by the next receive; only the incomplete block
 * is lost.
 */
DP_API dp_status dp_sub_recv(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);
DP_API dp_status dp_pull_recv(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);
DP_API dp_status dp_req_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);
DP_API dp_status dp_rep_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);

/**
 * Receive timeout of the handle: negative waits without limit (the value at
 * creation), 0 counts as 1 ms. A NULL handle is ignored.
 */
DP_API void dp_sub_set_timeout(dp_ctx *ctx, int32_t timeout_ms);
DP_API void dp_pull_set_timeout(dp_ctx *ctx, int32_t timeout_ms);
DP_API void dp_req_set_timeout(dp_ctx *ctx, int32_t timeout_ms);
DP_API void dp_rep_set_timeout(dp_ctx *ctx, int32_t timeout_ms);

/**
 * Wait until the server has acknowledged everything published so far.
 * @param timeout_ms  budget; 0 or less means 2000 ms
 * @return DP_OK, DP_ERR_TIMEOUT, DP_ERR_SEND, DP_ERR_INVALID (NULL).
 */
DP_API dp_status dp_pub_flush(dp_ctx *ctx, int timeout_ms);

/**
 * Drain the connection (deliver what is pending, then close it for good) and
 * wait, polling every 20 ms, until it is closed. Send the end-of-stream frame
 * first: a draining connection refuses sends with DP_ERR_CLOSED.
 * @param timeout_ms  budget; 0 or less means 5000 ms
 * @return DP_OK once closed, DP_ERR_TIMEOUT (the drain goes on in the
 *         background), DP_ERR_SEND (cannot start), DP_ERR_INVALID (NULL).
 */
DP_API dp_status dp_stream_drain(dp_ctx *ctx, int timeout_ms);

/** Release a handle of any role (the six are interchangeable); NULL is ignored. Does not drain. */
DP_API void dp_pub_destroy(dp_ctx *ctx);
DP_API void dp_sub_destroy(dp_ctx *ctx);
DP_API void dp_push_destroy(dp_ctx *ctx);
DP_API void dp_pull_destroy(dp_ctx *ctx);
DP_API void dp_req_destroy(dp_ctx *ctx);
DP_API void dp_rep_destroy(dp_ctx *ctx);

/**
 * The client's text of the handle's last failed publish or stream deletion;
 * "" for NULL or none. Owned by the handle; replaced by the next publish.
 */
DP_API const char *dp_ctx_last_error(const dp_ctx *ctx);

/**
 * Delete the work-queue stream of a push or pull handle.
 * @return DP_OK; DP_ERR_INVALID for NULL, a handle without JetStream, or a
 *         refusal by the server (reason in dp_ctx_last_error).
 */
DP_API dp_status dp_ctx_delete_stream(dp_ctx *ctx);

/** Arm a one-shot timestamp (ns since the epoch) for the next frame built. NULL is ignored. */
DP_API void dp_ctx_set_timestamp_ns(dp_ctx *ctx, uint64_t timestamp_ns);

/* Process-wide interrupt controls, forwarded unchanged (see Interrupt control). */
DP_API void dp_stream_interrupt(void);
DP_API void dp_stream_resume(void);
DP_API int dp_stream_interrupted(void);
DP_API void dp_stream_set_interrupt_latency_ms(uint32_t latency_ms);
DP_API uint32_t dp_stream_interrupt_latency_ms(void);
DP_API dp_status dp_stream_interrupt_on_signal(int signo);
DP_API dp_status dp_stream_restore_signal(int signo);

/* ======================================================================== */
/* Received messages                                                         */
/* ======================================================================== */

/** Payload of a message (inside the client's message or the joined block); NULL for NULL. */
DP_API const void *dp_msg_data(const dp_msg *msg);
/** Payload bytes; 0 for NULL. */
DP_API size_t dp_msg_size(const dp_msg *msg);
/** Element count of the payload; 0 for NULL and raw messages. */
DP_API uint64_t dp_msg_num_samples(const dp_msg *msg);
/** Sample type from the header; DP_SAMPLE_CF64 for NULL and raw messages. */
DP_API dp_sample_type dp_msg_sample_type(const dp_msg *msg);
/** Frame kind; 0 for NULL and raw messages. */
DP_API int dp_msg_kind(const dp_msg *msg);
/**
 * Acknowledge a work item received by a pull handle.
 * @return DP_OK (also for a joined block, and again for an acknowledged
 *         message), DP_ERR_SEND if the client refuses (e.g. no reply
 *         subject), DP_ERR_INVALID for NULL.
 */
DP_API dp_status dp_msg_ack(dp_msg *msg);
/* A pull handle's work item must be acknowledged within 5 s of its
 * delivery, or the server hands it out again (to this or another consumer):
 * a job that takes longer calls dp_msg_in_progress (additions) every few
 * seconds while it works. */
/** Release a message; NULL is ignored. Neither acknowledges nor rejects. */
DP_API void dp_msg_free(dp_msg *msg);

/* ======================================================================== */
/* Mean power                                                                */
/* ======================================================================== */

/**
 * Mean power of n complex samples in full-scale units (integers scaled so
 * that full scale is 1.0). Scalar or unknown types, NULL data and n == 0
 * give 0.0. Thread-safe; allocates nothing.
 */
DP_API double dp_mean_power(dp_sample_type type, const void *data, size_t n);
/** dp_mean_power of a received samples message; 0.0 for NULL, telemetry and EOS. */
DP_API double dp_msg_mean_power(const dp_msg *msg);

/* ======================================================================== */
/* Transport operations (the layer under the role API)                       */
/* ======================================================================== */

/**
 * Make a handle: parse the endpoint, connect, set up the role's objects.
 * @return the handle, or NULL on any failure. Release it with
 *         nats_ctx_destroy and then free(); the dp_*_destroy functions do
 *         both.
 */
DP_API dp_ctx *nats_ctx_create(dp_role role, const char *endpoint, int32_t kind,
                               dp_sample_type sample_type);
/** Release what the handle owns (not the record itself). ctx must not be NULL. */
DP_API void nats_ctx_destroy(dp_ctx *ctx);
/** As dp_ctx_delete_stream. */
DP_API dp_status nats_delete_stream(dp_ctx *ctx);

/**
 * Publish a frame whose 64-byte header is complete: whole, or (publisher
 * only) as fragments of whole elements when larger than the max payload.
 */
DP_API dp_status nats_send_signal(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                                  size_t len);
/** Publish bytes unchanged (request and reply handles). */
DP_API dp_status nats_send_raw(dp_ctx *ctx, const void *data, int32_t len);
/** As dp_pub_flush. */
DP_API dp_status nats_flush(dp_ctx *ctx, int timeout_ms);
/** As dp_stream_drain. */
DP_API dp_status nats_drain(dp_ctx *ctx, int timeout_ms);

/** As the frame receives. */
DP_API dp_status nats_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr);
/** As the raw receives. */
DP_API dp_status nats_recv_raw(dp_ctx *ctx, dp_msg **out, size_t *len);
/** Store the receive timeout unchanged; NULL is ignored. */
DP_API void nats_set_recv_timeout(dp_ctx *ctx, int timeout_ms);

/* The client-message branches of dp_msg_data/size/free/ack; other messages are passed to those. */
DP_API const void *nats_msg_data(const dp_msg *msg);
DP_API size_t nats_msg_size(const dp_msg *msg);
DP_API void nats_msg_free(dp_msg *msg);
DP_API dp_status nats_msg_ack(dp_msg *msg);

/* ======================================================================== */
/* Interrupt control                                                         */
/* ======================================================================== */

#define DP_INTERRUPT_DEFAULT_LATENCY_MS 100u

/**
 * The process-wide interrupt state: exactly two 32-bit words, shared between
 * separately built modules through a pointer, so its layout is fixed.
 * Every access is one relaxed 32-bit load or store.
 */
typedef struct dp_interrupt_state {
    uint32_t interrupted; /* non-zero: an interrupt is pending */
    uint32_t latency_ms;  /* longest wait before a receive re-checks the flag */
} dp_interrupt_state;

/** Set the interrupted flag; blocking receives return DP_ERR_INTERRUPTED. Async-signal-safe. */
DP_API void dp_interrupt(void);
/** Clear the interrupted flag. */
DP_API void dp_resume(void);
/** 1 while the flag is set (sticky until dp_resume), else 0. */
DP_API int dp_interrupted(void);
/** Set the poll latency; 0 means DP_INTERRUPT_DEFAULT_LATENCY_MS. */
DP_API void dp_set_interrupt_latency_ms(uint32_t latency_ms);
/** The poll latency exactly as stored. */
DP_API uint32_t dp_interrupt_latency_ms(void);
/** The current state: the module's own until one is adopted. */
DP_API dp_interrupt_state *dp_interrupt_guard_state_ptr(void);
/**
 * Make a state provided by someone else current (NULL is ignored). The state
 * must live for the rest of the process; nothing is carried over.
 */
DP_API void dp_interrupt_guard_state_adopt(dp_interrupt_state *state);

/**
 * Forward a signal into the interrupt flag, then to the action that was in
 * force before. @return DP_OK (also when already forwarded), DP_ERR_INVALID
 * when all 8 slots are used or the platform refuses. Call from one thread.
 */
DP_API dp_status dp_interrupt_on_signal(int signo);
/** Put the saved action back. @return DP_OK, or DP_ERR_INVALID if not forwarded or refused. */
DP_API dp_status dp_restore_signal(int signo);

#define DP_GUARD_MAX_SIGNALS 8

/** A scope that forwards a set of signals and optionally overrides the latency. Opaque. */
typedef struct dp_interrupt_guard dp_interrupt_guard;

/**
 * Clear a pending interrupt, set the latency when latency_ms is not 0, and
 * forward each of the signals. On any failure everything is rolled back and
 * NULL returned (the flag stays cleared).
 * @param signals     signal numbers (may be NULL when count is 0)
 * @param count       at most DP_GUARD_MAX_SIGNALS
 * @param latency_ms  0 for no change
 */
DP_API dp_interrupt_guard *dp_interrupt_guard_create(const int *signals, size_t count,
                                                     uint32_t latency_ms);
/** Stop forwarding the guard's signals (last first) and put the latency back; NULL is ignored. */
DP_API void dp_interrupt_guard_destroy(dp_interrupt_guard *guard);
/* Pass-throughs to the process-wide state. */
DP_API void dp_interrupt_guard_interrupt(void);
DP_API int dp_interrupt_guard_interrupted(void);
DP_API void dp_interrupt_guard_resume(void);
DP_API uint32_t dp_interrupt_guard_latency_ms(void);

/* ======================================================================== */
/* Telemetry                                                                 */
/* ======================================================================== */

#define DP_TLM_MAX_PROBES 64
#define DP_TLM_NAME_SIZE 32
#define DP_TLM_SINK_BATCH 512

/** A telemetry handle: a lock-free SPSC ring of records and a probe table. Opaque. */
typedef struct dp_tlm dp_tlm;

typedef struct dp_tlm_stats_t {
    uint64_t dropped;  /* emissions refused by a full ring */
    uint64_t emitted;  /* records written, over all probes */
    size_t capacity;   /* capacity asked for */
    uint32_t nprobes;  /* registered probes */
} dp_tlm_stats_t;

/**
 * Make a handle whose ring holds at most capacity unread records (the buffer
 * is a power of two of slots, at least one page, mapped twice back to back).
 * @return NULL for capacity 0 or any failure.
 */
DP_API dp_tlm *dp_tlm_create(size_t capacity);
/** Unmap and free; NULL is ignored. Not while producer or consumer is inside a call. */
DP_API void dp_tlm_destroy(dp_tlm *tlm);
/**
 * Grow the ring (a new, empty ring; unread records and dropped are reset);
 * a capacity not above the current one changes nothing.
 * @return DP_OK, or DP_ERR_INVALID (NULL, or the new ring cannot be made).
 */
DP_API dp_status dp_tlm_resize(dp_tlm *tlm, size_t capacity);
/** Set the stamp copied into every record emitted from now on. Producer thread. */
DP_API void dp_tlm_set_stamp(dp_tlm *tlm, uint64_t stamp);
/** The capacity asked for; 0 for NULL. Any thread. */
DP_API size_t dp_tlm_capacity(const dp_tlm *tlm);
/** Unread records; 0 for NULL. Any thread. */
DP_API uint64_t dp_tlm_avail(const dp_tlm *tlm);
/** Same as dp_tlm_avail. */
DP_API uint64_t dp_tlm_read_max_out(const dp_tlm *tlm);
/**
 * Copy and consume up to max (0: no limit) and dst_cap records in one piece.
 * @param dst [out] records
 * @return records copied; 0 for NULL handle or dst. Consumer thread only.
 */
DP_API size_t dp_tlm_read(dp_tlm *tlm, size_t max, dp_tlm_record *dst, size_t dst_cap);
/** Emissions refused by a full ring; 0 for NULL. Any thread. */
DP_API uint64_t dp_tlm_dropped(const dp_tlm *tlm);
/** Records written for a probe; 0 for NULL or an id out of range. Any thread. */
DP_API uint64_t dp_tlm_emitted(const dp_tlm *tlm, int probe_id);
/** All counters at once; all zero for NULL. Any thread. */
DP_API dp_tlm_stats_t dp_tlm_stats(const dp_tlm *tlm);

/**
 * Register a probe (or change an existing one's decimation, restarting its
 * phase). @param name at most 31 characters @param decim one emission in
 * decim is written, at least 1. @return the id, or DP_ERR_INVALID.
 * Producer thread (or before it starts).
 */
DP_API int dp_tlm_probe(dp_tlm *tlm, const char *name, int decim);
/** Id of a probe by exact name, or DP_ERR_INVALID. */
DP_API int dp_tlm_probe_id(const dp_tlm *tlm, const char *name);
/** Change a registered probe's decimation; its next emission is written. */
DP_API dp_status dp_tlm_set_decim(dp_tlm *tlm, const char *name, int decim);
/** The probe's name inside the handle, or NULL for NULL or an id out of range. */
DP_API const char *dp_tlm_probe_name(const dp_tlm *tlm, int probe_id);
/** Registered probes; 0 for NULL. */
DP_API uint32_t dp_tlm_probe_count(const dp_tlm *tlm);
/** The id at a position (the position itself) or DP_ERR_INVALID. */
DP_API int dp_tlm_probe_id_at(const dp_tlm *tlm, size_t position);
/** n times the probe count: the most records n emissions per probe can write; SIZE_MAX on overflow. */
DP_API size_t dp_tlm_block_bound(const dp_tlm *tlm, size_t n);
/**
 * Emit a value for a probe by id (decimated; a full ring counts it as
 * dropped and still returns DP_OK). @return DP_OK or DP_ERR_INVALID.
 * Producer thread only; no lock, no allocation, no system call.
 */
DP_API dp_status dp_tlm_emit_checked(dp_tlm *tlm, uint32_t probe_id, double value);

/**
 * Count records per probe id below ncounts into counts[0..ncounts-1].
 * Both demultiplexers read records at any address, such as a received
 * message's payload, which need not be aligned.
 */
DP_API void dp_tlm_demux_counts(const dp_tlm_record *records, size_t n, uint64_t *counts,
                                size_t ncounts);
/**
 * Split a batch per probe: the first caps[p] records of probe p (p < 64 and
 * below nprobes) go to values[p][k] and stamps[p][k], in batch order. NULL
 * arrays or entries skip that output.
 */
DP_API void dp_tlm_demux(const dp_tlm_record *records, size_t n, float *const *values,
                         uint64_t *const *stamps, const size_t *caps, size_t nprobes);

/** A telemetry sink: the consumer that publishes a ring as telemetry frames. Opaque. */
typedef struct dp_tlm_sink dp_tlm_sink;

/** Open a sink with its own telemetry publisher on the endpoint; NULL on failure. */
DP_API dp_tlm_sink *dp_tlm_sink_open(const char *endpoint);
/**
 * Publish everything the ring holds, DP_TLM_SINK_BATCH records per frame,
 * until a read finds it empty. Consumer thread of the ring.
 * @return records sent by this call, or the negative status of a failed send
 *         (that batch is lost); DP_ERR_INVALID for a NULL sink.
 */
DP_API int dp_tlm_sink_pump(dp_tlm_sink *sink, dp_tlm *tlm);
/** Records sent since open; 0 for a NULL sink. */
DP_API uint64_t dp_tlm_sink_sent(const dp_tlm_sink *sink);
/** Destroy the publisher and free the sink; NULL is ignored. */
DP_API void dp_tlm_sink_close(dp_tlm_sink *sink);

/* ======================================================================== */
/* Waveform stream sink                                                      */
/* ======================================================================== */

/** Sample-format names shared with Python; the sink opens 0..4. */
typedef enum wfm_stype {
    WFM_STYPE_CF32 = 0,
    WFM_STYPE_CF64 = 1,
    WFM_STYPE_CI32 = 2,
    WFM_STYPE_CI16 = 3,
    WFM_STYPE_CI8 = 4,
    WFM_STYPE_F32 = 5,
    WFM_STYPE_F64 = 6,
    WFM_STYPE_I32 = 7,
    WFM_STYPE_I16 = 8,
    WFM_STYPE_I8 = 9
} wfm_stype;

/** Converts cf32 blocks with a gain to the wire type, meters peak and clipping, publishes. Opaque. */
typedef struct wfm_stream_sink wfm_stream_sink;

/** Always 1: the waveform sink is present. */
DP_API int wfm_stream_sink_available(void);
/** Open a sink publishing type (0..4) on the endpoint; NULL otherwise or on failure. */
DP_API wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, wfm_stype type);
/**
 * Convert and publish n complex samples (2n floats, I then Q).
 * @return 0; -1 for NULL sink, NULL iq with n != 0, or a failed buffer
 *         growth; else the publisher's status (-4 for n == 0).
 */
DP_API int wfm_stream_sink_send(wfm_stream_sink *sink, const float *iq, size_t n, double fs,
                                double fc);
/** Send the end-of-stream frame; 0 for NULL. */
DP_API int wfm_stream_sink_send_eos(wfm_stream_sink *sink);
/** Drain the publisher (timeout_ms <= 0: 5000 ms); 0 for NULL. */
DP_API int wfm_stream_sink_drain(wfm_stream_sink *sink, int timeout_ms);
/** Destroy the publisher and free the sink; NULL is ignored. Does not drain. */
DP_API void wfm_stream_sink_close(wfm_stream_sink *sink);
/** Count clipped components from the next send on (off at open). */
DP_API void wfm_stream_sink_track_clipping(wfm_stream_sink *sink, int on);
/** Linear amplitude gain applied before conversion (float32; 1.0 at open). */
DP_API void wfm_stream_sink_set_gain(wfm_stream_sink *sink, double gain);
/** Largest absolute component after gain seen by an integer conversion; 0.0 for NULL. */
DP_API double wfm_stream_sink_peak(const wfm_stream_sink *sink);
/** Clipped / converted integer components; 0.0 when none or NULL. */
DP_API double wfm_stream_sink_clip_fraction(const wfm_stream_sink *sink);

/* ======================================================================== */
/* Create errors, slice receives, received-block details                    */
/* ======================================================================== */

/**
 * The calling thread's reason for its last failed create: every dp_*_create,
 * dp_tlm_sink_open and wfm_stream_sink_open empty it first and a failure
 * writes it.
 * @return the text; "" after a successful create or before any; never NULL.
 * The text is at most 255 bytes and never holds a user name or password of
 * the endpoint (userinfo is shown as "***@"). Owned by the library; valid
 * until the thread's next create. Thread-safe.
 */
DP_API const char *dp_last_create_error(void);

/**
 * Frame receive that waits at most one slice, for callers that must look at
 * something else (a signal, a stop request) between waits.
 * @param out      [out] new message on DP_OK, NULL on DP_EOS and when the
 *                 slice ended without a frame; untouched on failure
 * @param hdr      [out, optional] as for dp_sub_recv; written only with a
 *                 message or end of stream
 * @param wait_ms  longest wait of this call; below 1 counts as 1 ms
 * @return as dp_sub_recv, and DP_OK with *out NULL when the slice ended
 *         before a whole frame arrived.
 * Works on the handles dp_sub_recv, dp_pull_recv, dp_req_recv_signal and
 * dp_rep_recv_signal work on, with the same results for the same messages.
 * A block whose fragments arrive across slices is kept in the handle and
 * completed by the next slice receive (or frame receive) on it.
 * The handle's receive timeout counts the time waited without a message
 * across consecutive slices: DP_ERR_TIMEOUT comes once that sum reaches it.
 * A message, any result other than an ended slice, and setting the timeout
 * start that sum again at 0.
 * Every failure (DP_ERR_TIMEOUT and DP_ERR_INTERRUPTED too) discards a partly
 * joined block, as the ordinary receives do; destroying the handle frees one.
 * The ordinary frame receives are this receive repeated without a slice
 * limit, each call starting its timeout at 0.
 */
DP_API dp_status dp_recv_frame_slice(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms);

/**
 * Number of fragments joined into a received block; 0 for a message that
 * came whole (also a fragment handed out by a pull handle, a raw message, and
 * NULL). Thread-safe for a message no other thread frees.
 */
DP_API uint32_t dp_msg_fragment_count(const dp_msg *msg);

/**
 * The stream a received message came on: the NAME of the subject
 * "iq.NAME.TYPE" (subscribers, also those on wildcards) or "work.NAME.TYPE"
 * (pull handles), without the type token and any token after it; the
 * handle's name for a shm:// message and for any message of a request or
 * reply handle. A joined block is named after its fragments' subject.
 * @return the name; "" for NULL; never NULL. Owned by the message and valid
 *         until dp_msg_free. Thread-safe for a message no other thread frees.
 */
DP_API const char *dp_msg_stream_name(const dp_msg *msg);

/* ======================================================================== */
/* Version                                                                  */
/* ======================================================================== */

/*
 * VANTREL_VERSION_MAJOR, VANTREL_VERSION_MINOR, VANTREL_VERSION_PATCH and
 * VANTREL_VERSION_STRING come from dataplane_version.h, included above.
 */

/**
 * The library's version as "MAJOR.MINOR.PATCH", equal to
 * VANTREL_VERSION_STRING of the header it was built with: a program compiled
 * against one header and run with another object can compare the two.
 * @return static text; never NULL. Thread-safe.
 */
DP_API const char *dp_version(void);

/* ======================================================================== */
/* Connection state                                                         */
/* ======================================================================== */

/*
 * Endpoints beyond a single server: "tls://host:port[/name]" connects with
 * TLS, and "nats://h1:p1,h2:p2[/name]" (or tls://) names a server list tried
 * in the order given, every member also used for reconnects. An empty list
 * member fails the create. User info of such endpoints is percent-decoded.
 * Such handles ping their server every second and count it lost after two
 * unanswered pings. Variables read at create: VANTREL_TLS_CA,
 * VANTREL_TLS_CERT/VANTREL_TLS_KEY (tls:// only), one of VANTREL_NATS_CREDS,
 * VANTREL_NATS_NKEY or VANTREL_NATS_TOKEN (credentials in the endpoint win),
 * VANTREL_JS_REPLICAS (1 to 5, push and pull handles). See README.md.
 */

/**
 * 1 while the handle's connection is up (connected or draining); 0 while it
 * is reconnecting or closed, and for NULL. Answers at once, also while the
 * client is trying a server that does not answer.
 */
DP_API int dp_ctx_connected(const dp_ctx *ctx);

/** Times the handle's connection was re-established; 0 for NULL. */
DP_API uint64_t dp_ctx_reconnects(const dp_ctx *ctx);

/**
 * Messages (a fragment counts as one) that the client discarded for the
 * handle because its receiver fell behind its pending limits; 0 for NULL and
 * for handles that do not receive. Loss at the server (a slow-consumer
 * disconnect) shows as a reconnect and sequence gaps instead.
 */
DP_API uint64_t dp_ctx_dropped(const dp_ctx *ctx);

/**
 * Limit the messages and bytes the client holds for the handle's receiver;
 * past either limit it drops new messages and counts them in dp_ctx_dropped.
 * A negative value means no limit (the default for both); 0 returns
 * DP_ERR_INVALID, and so does a NULL handle or one that does not receive.
 */
DP_API dp_status dp_sub_set_pending_limits(dp_ctx *ctx, int max_msgs, int max_bytes);

/* ======================================================================== */
/* Pipelined work queue                                                     */
/* ======================================================================== */

/**
 * Let a push handle keep up to max_pending work items unacknowledged.
 * Call it before the handle's first send: the client fixes its asynchronous
 * options when the JetStream context is made.
 * @param max_pending  0 or 1 (the default) keeps the synchronous send, which
 *                     returns once the server stored the item
 * @return DP_OK; DP_ERR_INVALID for NULL, a handle of another role, or a
 *         handle that has sent already; DP_ERR_NOMEM.
 * With a window above 1, a push send returns once the client has the item,
 * after waiting only while max_pending items are unacknowledged.
 * That wait lasts at most 2000 ms; then the send returns DP_ERR_TIMEOUT and
 * sends nothing.
 * An item not acknowledged within 5000 ms of its send counts as failed (the
 * server may still have stored it).
 * A push send that finds a failure no send has returned yet, also one that
 * lands while it waits, returns DP_ERR_SEND with that failure's text in
 * dp_ctx_last_error and does not send its own item.
 * Each unacknowledged item is held in memory until it settles.
 * dp_stream_drain on a windowed handle first waits, within its budget, until
 * no item is unacknowledged.
 * Destroying a windowed handle waits at most 5000 ms for unacknowledged
 * items, then gives up on them: call dp_push_flush before destroying.
 * The client's acknowledgement thread updates the handle under a lock of its
 * own; the handle is still used by one thread at a time.
 */
DP_API dp_status dp_push_set_window(dp_ctx *ctx, uint32_t max_pending);

/**
 * Wait until every item a windowed push handle sent has settled and say
 * whether all those since the last flush were stored.
 * @param timeout_ms  budget; 0 or less means 2000 ms
 * @return DP_OK when every item sent since the last flush that returned
 *         DP_OK or DP_ERR_SEND was stored; DP_ERR_SEND when any of them
 *         failed, with the first failure's text in dp_ctx_last_error;
 *         DP_ERR_TIMEOUT while some are still unacknowledged (nothing is
 *         reset then); DP_ERR_INVALID for NULL or a handle of another role.
 * A push handle without a window returns DP_OK at once: each of its sends
 * returned its item's outcome.
 * A flush that returns DP_ERR_SEND also counts as the report of every
 * failure up to then, so the next send goes ahead.
 */
DP_API dp_status dp_push_flush(dp_ctx *ctx, int timeout_ms);

/**
 * Items a windowed push handle's sends accepted (DP_OK) that were not stored:
 * refused by the server, or not acknowledged within 5000 ms.
 * @return the count since creation; 0 for NULL, another role, or a push
 *         handle without a window. Safe beside the client's threads.
 */
DP_API uint64_t dp_push_failed(const dp_ctx *ctx);

/**
 * Let a pull handle fetch up to n work items at a time.
 * @param n  0 or 1 (the default): each receive fetches one item, as without
 *           this call; at most 1000 (the consumer's most unacknowledged items)
 * @return DP_OK; DP_ERR_INVALID for NULL, a handle of another role, or n
 *         above 1000; DP_ERR_NOMEM.
 * With n above 1, each wait slice first fetches up to n items without
 * waiting and, when that brings none, waits for a fetch of one.
 * Fetched items are handed out one per receive, in order, and are
 * acknowledged (dp_msg_ack), terminated and end-of-stream-acknowledged as
 * the receive does for a single item.
 * A receive with items held returns the next one without waiting; a pending
 * interrupt still ends it first with DP_ERR_INTERRUPTED.
 * Items held for more than 4 s are released with a Nak (the server hands
 * them out again at once, to this handle or another) instead of being
 * handed out.
 * Destroying the handle releases every held item with a Nak.
 * Lowering n later still hands out the items already held first.
 */
DP_API dp_status dp_pull_set_batch(dp_ctx *ctx, uint32_t n);

/*
 * The last-error text and sends, for every role: a send that gets past its
 * argument checks and size limits empties dp_ctx_last_error before it
 * publishes, also when the handle's role cannot send (DP_ERR_INVALID) and
 * when a reply handle has no requester yet. A send refused by its argument
 * checks or with DP_ERR_TOO_LARGE leaves the text as it was.
 */

/* ======================================================================== */
/* Frame forwarding                                                         */
/* ======================================================================== */

/*
 * Same-host streams: "shm://NAME" (an empty NAME is "default") makes
 * publishers (samples, telemetry) and subscribers on a shared-memory ring
 * per name and kind instead of a server; other roles give NULL. See
 * docs/shm.md for names, VANTREL_SHM_BYTES and VANTREL_SHM_GROUP.
 * On shm:// handles: dp_stream_drain marks a publisher finished (later
 * sends give DP_ERR_CLOSED) and returns DP_OK after 100 ms (or timeout_ms if
 * shorter), so that subscribers waiting for a writer attach before a destroy
 * removes the ring's name; dp_pub_flush returns DP_OK; dp_msg_ack returns
 * DP_ERR_SEND. dp_ctx_connected is always 1 on a publisher and, on a
 * subscriber, 1 while a live writer of its name is attached;
 * dp_ctx_reconnects counts writers (generations) attached after the first;
 * dp_ctx_dropped counts frames the writer overwrote before the subscriber
 * could copy them, or that it skipped to stay ahead of the writer.
 * "shm://NAME?lossless" makes a lossless subscriber: the writer does not
 * overwrite a block it has not received, for at most VANTREL_SHM_STALL_MS
 * (default 250) at a time; after that the writer goes on without it, its
 * next receive returns DP_ERR_RECV once and dp_ctx_dropped counts the
 * blocks it skipped. At most four per name; see docs/shm.md.
 */

/**
 * Publish a frame with the caller's own header (sequence number, timestamp,
 * rates, kind and type kept as given), e.g. to forward a received frame
 * from one transport to another.
 * The handle's sequence number and armed timestamp are neither used nor
 * changed.
 * @param hdr      a complete, unfragmented header: magic "DPSTREAM", host
 *                 tag "EEEI", version DP_FRAME_VERSION, flags 0,
 *                 payload_len == len, and num_samples elements of the kind's
 *                 size making up len (an end-of-stream frame: no payload,
 *                 type 0, count 0)
 * @param payload  len bytes; may be NULL only when len is 0
 * @return DP_OK; DP_ERR_INVALID for a NULL handle or header, a NULL payload
 *         with len > 0, a header that breaks the rules above, or a handle
 *         that cannot send frames; DP_ERR_TOO_LARGE for len above
 *         4,294,967,295, a frame above a quarter of an shm:// ring, or a
 *         non-publisher frame above the server's max payload; otherwise as
 *         the typed sends.
 * On nats:// a publisher fragments a frame larger than the server's max
 * payload, as the typed sends do. On shm:// the header's kind must be the
 * handle's kind or DP_KIND_EOS.
 */
DP_API dp_status dp_pub_send_frame(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                                   size_t len);

/* ======================================================================== */
/* Sample conversion                                                        */
/* ======================================================================== */

/**
 * Convert n elements of a sample type to n complex float32 values (2n
 * floats, I then Q) in full-scale units, e.g. a received block's payload.
 * @param type  one of the ten sample-type codes
 * @param src   n elements of type at any alignment; may be NULL when n is 0
 * @param n     complex samples, or values of a scalar type
 * @param dst   [out] room for 2n floats, not overlapping src; may be NULL
 *              when n is 0
 * @return DP_OK; DP_ERR_INVALID for any other type code, for a NULL src or
 *         dst with n above 0, and for n above SIZE_MAX / 16.
 * A call that returns DP_ERR_INVALID writes nothing.
 * A call that returns DP_OK writes exactly dst[0..2n-1].
 * Integer components are converted to float32 (int32 rounded to nearest,
 * ties to even) and multiplied by 2^-7 (ci8, si8), 2^-15 (ci16, si16) or
 * 2^-31 (ci32, si32).
 * cf32 and sf32 values are copied bit for bit.
 * cf64 and sf64 values are rounded to the nearest float32, ties to even.
 * A scalar type's value is the real part, and the imaginary part is +0.0f.
 * Thread-safe; allocates nothing.
 */
DP_API dp_status dp_convert_to_cf32(dp_sample_type type, const void *src, size_t n, float *dst);

/* ======================================================================== */
/* Endpoint redaction                                                       */
/* ======================================================================== */

/**
 * Write an endpoint as it may be shown, logged or stored: without its
 * secrets. Every text of the library, the `vantrel` command and
 * `vantrel-bridge` shows endpoints this way.
 * Rules (nats://, tls://, and any other text that does not start with
 * "shm://"):
 * - Every server list member's user info ("user:password@", "token@") is
 *   shown as "***@"; a member's user info runs to its last '@'.
 * - When an '@' follows the first '/' but comes before the options (a '/'
 *   in a password or token not written "%2F"), everything from after "://"
 *   to the last such '@' is shown as "***@". The options start at the first
 *   '?' after the first '/' when what follows it reads as options
 *   ("key[=value]&...", keys of letters, digits, '_' and '-').
 * - A member without '@' whose text after its first ':' is not a port
 *   number (a mistyped "nats://user:secret/NAME") is shown as "user:***";
 *   the members after it are hidden, and of the rest only the text from its
 *   last '/' on is shown.
 * - The stream name and the options after it are otherwise copied as
 *   written.
 * - An endpoint starting with "shm://" is copied unchanged: it holds no
 *   secret.
 * - NULL is shown as "(null)".
 * - When out_size > 0, out is always NUL-terminated; a result longer than
 *   out_size - 1 bytes is cut, never inside a UTF-8 sequence.
 * @param endpoint  the endpoint, or NULL
 * @param out       [out] out_size bytes; may be NULL when out_size is 0
 * @return the length of the whole result without its terminator, as
 *         snprintf does: a return of out_size or more means out was cut.
 * Thread-safe; allocates nothing.
 */
DP_API size_t dp_endpoint_redact(const char *endpoint, char *out, size_t out_size);

/* ======================================================================== */
/* Refusals of what peers sent, partial-block limit                         */
/* ======================================================================== */

/*
 * Receives join fragments into blocks one per subject: a subscriber keeps
 * up to 8 partial blocks at once, so telemetry and other streams under a
 * wildcard name never end a block of another subject. Within one subject a
 * frame of another block ends the partial block, as before.
 * A partial block's memory grows with the bytes that arrived, never with
 * what a fragment claims. A block is handed out only when its fragments
 * covered every byte of it. A fragment that contradicts its block (another
 * total, kind or sample type, an offset off an element boundary, an empty
 * payload, bytes another fragment covered, an index out of order with its
 * offset) ends the block.
 * Each refusal returns DP_ERR_INVALID from the receive as before, adds one
 * to dp_ctx_refused and leaves its reason in dp_ctx_last_refusal; receives
 * never write dp_ctx_last_error.
 */

/**
 * Frames and blocks the handle's receives refused so far: a message that is
 * no frame, a block ended or given up incomplete (the message that ended it,
 * when it went with the block, counts with it), a partial block given up to
 * make room; 0 for NULL. May be read from any thread.
 */
DP_API uint64_t dp_ctx_refused(const dp_ctx *ctx);

/**
 * The reason of the latest refusal counted in dp_ctx_refused, with the
 * subject it came on where there is one; "" when none and for NULL; never
 * NULL. Read it on the receiving thread or between receives.
 */
DP_API const char *dp_ctx_last_refusal(const dp_ctx *ctx);

/**
 * Limit the bytes all partial blocks of a receiving handle (sub, req, rep)
 * hold together: the payload that arrived plus 64 bytes per fragment. The
 * default is 4 GiB + 16 MiB (one largest block), or
 * VANTREL_PARTIAL_LIMIT_BYTES when set to a whole number above 0 at create.
 * To take a fragment past the limit the handle gives up its other partial
 * blocks, the one waiting longest first; a block that alone would pass it is
 * refused. Each counts in dp_ctx_refused.
 * @return DP_OK; DP_ERR_INVALID for NULL, bytes 0, or a role that does not
 *         join fragments (pub, push, pull).
 */
DP_API dp_status dp_sub_set_partial_limit_bytes(dp_ctx *ctx, uint64_t bytes);

/* ======================================================================== */
/* Producers through outages, requests nobody answers, long work items,    */
/* fork                                                                     */
/* ======================================================================== */

/**
 * Sends on the handle whose transport operation failed: every send call
 * (typed, telemetry, end of stream, raw, dp_pub_send_frame) that got past
 * its argument checks and returned anything but DP_OK, since creation.
 * @return the count; 0 for NULL.
 * Not dp_push_failed, which counts items a windowed push accepted (DP_OK)
 * that the server then did not store.
 *
 * A NATS handle outlives an outage of its server: the client reconnects by
 * itself (100 ms between attempts, without limit). While it is
 * disconnected, sends go into the client's reconnect buffer and return
 * DP_OK; they are written to the server once it is back, in order. The
 * client takes a send while less than the buffer's size is held (so the one
 * that crosses the size still goes in); a send after that returns DP_ERR_SEND
 * ("Insufficient Buffer") and is lost: that frame, or that block's later
 * fragments, never reaches the server; the handle stays usable and the next
 * send tries again. The buffer holds 8 MiB unless the endpoint's
 * "?reconnect_buffer=BYTES" (1 to 2147483647) or else the environment
 * variable VANTREL_RECONNECT_BUFFER_BYTES (same range) sets another size.
 * Subscribers that were disconnected too get only what the server receives
 * after they subscribed again.
 */
DP_API uint64_t dp_pub_failed(const dp_ctx *ctx);

/**
 * Why a request handle's last receive failed at once with DP_ERR_RECV.
 * @return 1 when the server said that nobody subscribes to the request's
 *         name (no replier is listening); 0 otherwise, for another failure or
 *         a success since, and for NULL or a handle of another role.
 * The receive's status stays DP_ERR_RECV and receiving writes no last-error
 * text; this call is where the reason is.
 */
DP_API int dp_req_no_responders(const dp_ctx *ctx);

/**
 * Tell the server that the work item msg (from a pull handle) is still being
 * worked on: its 5 s acknowledgement wait starts again, so it is not handed
 * out to another consumer meanwhile. Call it every few seconds in a job that
 * takes longer than 5 s, then dp_msg_ack at the end.
 * @return DP_OK; DP_ERR_SEND when the message is no work item (a
 *         subscriber's frame, a shm:// copy, a joined block) or the client
 *         refuses; DP_ERR_INVALID for NULL.
 */
DP_API dp_status dp_msg_in_progress(dp_msg *msg);

/**
 * Whether ctx was made in another process: a child of fork holds copies of
 * its parent's handles, whose connections (sockets, the client's threads)
 * belong to the parent.
 * @return 1 in a process other than the one whose create made ctx; 0 in
 *         that process and for NULL.
 *
 * Around fork: a handle belongs to the process that created it. In a child,
 * every call that sends, receives, flushes, drains, deletes the stream or
 * tunes a handle of the parent returns DP_ERR_INVALID without touching it
 * (dp_ctx_other_process then gives 1, and dp_ctx_last_error is unchanged);
 * setting a timeout or a timestamp does nothing; destroying it releases only
 * the child's copy of the record and leaves the parent's connection, its
 * client objects and any shm:// ring name alone, so a child that exits,
 * normally or not, costs the parent nothing. The read-only calls
 * (dp_ctx_connected, the counters, dp_ctx_last_error, the dp_msg_ readers)
 * are safe in the child. dp_msg_ack and dp_msg_in_progress on a message the
 * parent received are not: acknowledge in the process that received it. A
 * child makes its own handles after fork.
 */
DP_API int dp_ctx_other_process(const dp_ctx *ctx);

/* ======================================================================== */
/* Striped streams                                                          */
/* ======================================================================== */

/**
 * A stream over several connections: "?stripes=N" (1 to 16) on the
 * endpoint of a publisher or a subscriber, for example
 * "nats://s1:4222,s2:4222,s3:4222/radio?stripes=4". The publisher opens N
 * connections, stripe K starting at the K-th server of the list (modulo its
 * length) and reconnecting through the rest, and sends frame k (its sequence
 * number, fragments and all) on stripe k mod N, subject "iq.NAME.~K.TYPE";
 * each stripe has a sender thread of its own, so a send returns once its
 * frame is queued (at most 4 messages a stripe), and a publish that fails
 * later on a stripe is reported by the next send or flush on the handle
 * (DP_ERR_SEND, counted in dp_pub_failed), once per failure.
 * dp_pub_send_eos first flushes every stripe, then sends the end of stream
 * unstriped ("iq.NAME.EOS").
 *
 * The subscriber opens N connections, hears every stripe of any publisher
 * (striped with any N, or not) and hands frames out in sequence order: a
 * frame ahead of a missing one waits in the reorder window; the missing one
 * is given up as a gap (the receiver sees the jump in the sequence numbers,
 * as ever) once the window would hold "?reorder_blocks=B" (1 to 4096,
 * default 256) frames past it, or once the oldest frame held has waited
 * "?reorder_ms=MS" (1 to 10000, default 200). The first frame of a stream
 * waits that long for earlier ones on other stripes. A frame that comes
 * after its number was passed is dropped and counted late, unless it is
 * stamped later than every frame so far (or is far behind): that is a
 * producer that started again, whose frames start a new stream. The end of
 * stream is ordered like a frame. Telemetry frames are handed out as they
 * come. A striped subscriber needs a name without wildcards.
 *
 * A plain (unstriped) subscriber of "iq.NAME.>" hears a striped stream too,
 * every block, but in the order the connections deliver them, which may
 * differ from the sequence order; dp_msg_stream_name gives NAME. Stream
 * names may not hold tokens starting with '~'.
 *
 * Connection state folds over the stripes: dp_ctx_connected is 1 only while
 * every stripe is up, dp_ctx_reconnects and dp_ctx_dropped are sums.
 */
typedef struct dp_stripe_stats {
    uint32_t stripes;            /* connections of the handle: 1 when unstriped */
    uint32_t stripes_connected;  /* of them up now */
    uint64_t reordered;  /* frames that came ahead of a missing one and waited */
    uint64_t gaps;       /* frames the window gave up as missing */
    uint64_t late;       /* frames that came after their number was passed (dropped) */
    uint64_t overflows;  /* times the block bound gave frames up */
    uint64_t held;       /* frames in the window now */
    uint64_t held_max;   /* most frames in the window at once */
} dp_stripe_stats;

/**
 * The stripes of a NATS publisher or subscriber and its reorder figures
 * (all 0 for a publisher or an unstriped handle, which has 1 stripe).
 * @return DP_OK with *out filled; DP_ERR_INVALID for NULL arguments or a
 *         handle of another transport (shm://).
 * The figures are written by the receiving thread: read them there or
 * between receives.
 */
DP_API dp_status dp_ctx_stripe_stats(const dp_ctx *ctx, dp_stripe_stats *out);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_DATAPLANE_H */

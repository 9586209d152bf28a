/*
 * Shared pieces of vantrel._roles: the library functions bound at import, the
 * handle and block records, and the error helpers.
 *
 * The functions are resolved with dlsym on the very shared object that
 * vantrel.wfm.wfm_sink was loaded from, so that this module and StreamSink
 * share one library instance (one interrupt state, one create-error slot).
 */
#ifndef VANTREL_ROLES_H
#define VANTREL_ROLES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef ROLES_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL vantrel_roles_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include "dataplane.h"

/* The library functions this module calls. The first group must be there;
 * the second belongs to capabilities a library may not have yet (NULL then). */
typedef struct roles_api {
    const char *(*strerror)(int);
    const char *(*last_create_error)(void);
    const char *(*ctx_last_error)(const dp_ctx *);
    dp_ctx *(*pub_create)(const char *, dp_sample_type);
    dp_ctx *(*pub_create_tlm)(const char *);
    dp_ctx *(*sub_create)(const char *);
    dp_ctx *(*push_create)(const char *, dp_sample_type);
    dp_ctx *(*pull_create)(const char *);
    dp_ctx *(*req_create)(const char *);
    dp_ctx *(*rep_create)(const char *);
    void (*destroy)(dp_ctx *);
    dp_status (*send_ci8)(dp_ctx *, const int8_t *, size_t, double, double);
    dp_status (*send_ci16)(dp_ctx *, const int16_t *, size_t, double, double);
    dp_status (*send_ci32)(dp_ctx *, const int32_t *, size_t, double, double);
    dp_status (*send_cf32)(dp_ctx *, const float *, size_t, double, double);
    dp_status (*send_cf64)(dp_ctx *, const double *, size_t, double, double);
    dp_status (*send_tlm16)(dp_ctx *, const dp_tlm_record *, size_t, double, double);
    dp_status (*send_eos)(dp_ctx *);
    dp_status (*req_send)(dp_ctx *, const void *, size_t);
    dp_status (*rep_send)(dp_ctx *, const void *, size_t);
    dp_status (*req_recv)(dp_ctx *, dp_msg **, size_t *);
    dp_status (*recv_frame_slice)(dp_ctx *, dp_msg **, dp_frame_header *, int);
    void (*set_timeout)(dp_ctx *, int32_t);
    dp_status (*flush)(dp_ctx *, int);
    dp_status (*drain)(dp_ctx *, int);
    void (*set_timestamp_ns)(dp_ctx *, uint64_t);
    const void *(*msg_data)(const dp_msg *);
    size_t (*msg_size)(const dp_msg *);
    uint64_t (*msg_num_samples)(const dp_msg *);
    dp_sample_type (*msg_sample_type)(const dp_msg *);
    int (*msg_kind)(const dp_msg *);
    uint32_t (*msg_fragment_count)(const dp_msg *);
    dp_status (*msg_ack)(dp_msg *);
    void (*msg_free)(dp_msg *);
    double (*msg_mean_power)(const dp_msg *);
    uint32_t (*interrupt_latency_ms)(void);
    /* optional */
    int (*ctx_connected)(const dp_ctx *);
    uint64_t (*ctx_reconnects)(const dp_ctx *);
    uint64_t (*ctx_dropped)(const dp_ctx *);
    dp_status (*push_set_window)(dp_ctx *, uint32_t);
    dp_status (*push_flush)(dp_ctx *, int);
    uint64_t (*push_failed)(const dp_ctx *);
    dp_status (*pull_set_batch)(dp_ctx *, uint32_t);
    dp_status (*pub_send_frame)(dp_ctx *, const dp_frame_header *, const void *, size_t);
    const char *(*version)(void);
} roles_api;

extern roles_api dp;

/* Role of a Python handle type. */
typedef enum handle_role {
    ROLE_PUBLISHER,
    ROLE_SUBSCRIBER,
    ROLE_PUSH,
    ROLE_PULL,
    ROLE_REQUESTER,
    ROLE_REPLIER
} handle_role;

#define ROLES_ENDPOINT_SHOWN 256

/* One role handle. Used under the interpreter lock except for the native
 * call inside a method, during which busy is non-zero. */
typedef struct RoleHandle {
    PyObject_HEAD
    dp_ctx *ctx;           /* NULL once destroyed */
    handle_role role;
    int closed;            /* close() called: every call is refused */
    int busy;              /* a method is inside a native call */
    int drained;           /* the connection was drained: nothing left to flush */
    Py_ssize_t live_blocks; /* Blocks that still refer to ctx's messages */
    dp_sample_type send_type; /* 0: no typed send (subscriber, pull), DP_KIND_TLM marker below */
    int telemetry;         /* a telemetry publisher */
    int32_t timeout_ms;    /* the handle's receive timeout; -1 without limit */
    uint32_t window;       /* pushes: the pending window asked for (1: one at a time) */
    char endpoint[ROLES_ENDPOINT_SHOWN]; /* redacted, for messages */
} RoleHandle;

/* One received frame. */
typedef struct Block {
    PyObject_HEAD
    RoleHandle *owner;     /* strong reference; keeps the handle's connection alive */
    dp_msg *msg;           /* NULL for end of stream */
    dp_frame_header hdr;
    int from_pull;
} Block;

extern PyTypeObject BlockType;
extern PyObject *StreamError;
extern PyObject *StreamTimeout;
extern PyObject *StreamInterrupted;
extern PyArray_Descr *tlm_descr;

/* Raise the StreamError subclass for status with what failed, the endpoint
 * and the reason (status text and the handle's last-error detail). */
PyObject *raise_stream_error(const RoleHandle *handle, const char *what, dp_status status);
/* The same with a reason of this module's own instead of the handle's detail. */
PyObject *raise_stream_error_reason(const RoleHandle *handle, const char *what, dp_status status,
                                    const char *reason);
/* Copy the endpoint with any userinfo shown as "***@". */
void redact_endpoint(const char *endpoint, char *out, size_t size);

/* A Block owning msg (NULL for end of stream); steals msg. */
PyObject *block_new(RoleHandle *owner, dp_msg *msg, const dp_frame_header *hdr);
/* Called by a Block going away: the deferred destroy of a closed handle. */
void handle_block_released(RoleHandle *handle);

/* Handle types. */
extern PyTypeObject PublisherType, SubscriberType, PushType, PullType, RequesterType,
    ReplierType;
int roles_handles_ready(PyObject *module);

/* Convert n samples of a wire type to complex64 in full-scale units;
 * src may be unaligned. */
void convert_to_complex64(dp_sample_type type, const void *src, size_t n, float *dst);

#endif /* VANTREL_ROLES_H */

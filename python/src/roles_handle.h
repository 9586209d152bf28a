/*
 * The record behind the six role types and what every method of them needs:
 * the busy and closed checks, the flush of what was sent, the deferred
 * destroy once no Block is left, errors with the handle's endpoint, and the
 * argument helpers. Everything here runs with the interpreter lock held.
 *
 * Offers RoleHandle and the functions below. Calls down only: the library
 * table and the exceptions. The blocks, sends, receives and the type objects
 * (roles_block.c, roles_send.c, roles_recv.c, roles_types.c) build on it.
 */
#ifndef VANTREL_ROLES_HANDLE_H
#define VANTREL_ROLES_HANDLE_H

#include "python/src/roles_python.h"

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
    dp_sample_type send_type; /* 0: no typed send (subscriber, pull, telemetry) */
    int telemetry;         /* a telemetry publisher */
    int32_t timeout_ms;    /* the handle's receive timeout; -1 without limit */
    uint32_t window;       /* pushes: the pending window asked for (1: one at a time) */
    char endpoint[ROLES_ENDPOINT_SHOWN]; /* redacted, for messages */
    PyObject *stream_name; /* str: the endpoint's stream name; NULL before init */
} RoleHandle;

/* The type's name without the package ("Subscriber"). */
const char *short_type_name(const RoleHandle *self);
/* Raise RuntimeError("<Type> is closed"); returns -1. */
int raise_closed(const RoleHandle *self);
/* Start a call: refused (-1, RuntimeError) when closed or when another call
 * is inside; leave() ends it. */
int enter(RoleHandle *self);
/* -1 with StreamError when the handle was made by another process (the
 * parent of a fork); 0 otherwise. */
int refuse_other_process(const RoleHandle *self);
void leave(RoleHandle *self);

/* Publishers and pushes: what they sent is flushed at close. */
int sends_frames(const RoleHandle *self);
/* Wait until the server has what the handle sent (the pipelined flush for a
 * Push with a window above 1), lock released. */
dp_status flush_sent(RoleHandle *self, int timeout_ms);
/* Destroy the native handle (lock released); nothing when already done. */
void destroy_native(RoleHandle *self);
/* Called by a Block going away: the deferred destroy of a closed handle. */
void handle_block_released(RoleHandle *handle);
/* tp_dealloc of every role type. */
void handle_dealloc(RoleHandle *self);

/* Raise the StreamError subclass for status with what failed, the endpoint
 * and the reason (status text and the handle's last-error detail). */
PyObject *raise_stream_error(const RoleHandle *handle, const char *what, dp_status status);
/* The same with a reason of this module's own instead of the handle's detail. */
PyObject *raise_stream_error_reason(const RoleHandle *handle, const char *what, dp_status status,
                                    const char *reason);

/* Copy the endpoint with any userinfo shown as "***@". */
void redact_endpoint(const char *endpoint, char *out, size_t size);
/* 1 with ValueError set when a str or bytes endpoint holds a NUL, which the
 * library would take as its end (another stream, another path); else 0. */
int endpoint_holds_nul(PyObject *endpoint);
/* The stream name an endpoint names, as the transports read it: the path of
 * "nats://server/NAME" or "tls://...", all of "shm://NAME", "default" when
 * empty or absent. A new str, or NULL with an exception. */
PyObject *endpoint_stream_name(const char *endpoint);

/* Vectorcall arguments by position or name into out[0..count-1] (NULL when
 * not given); the first `required` are mandatory. */
int parse_args(const char *what, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int count, int required, PyObject **out);
/* None or absent: fallback; otherwise an int from 0 to INT32_MAX. */
int timeout_from(PyObject *value, int32_t fallback, int32_t *out);
int double_from(PyObject *value, const char *name, double *out);

#endif /* VANTREL_ROLES_HANDLE_H */

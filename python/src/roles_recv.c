/*
 * Receives of the role types (see roles_recv.h).
 */
#include "python/src/roles_recv.h"

#include "python/src/roles_block.h"
#include "python/src/roles_errors.h"
#include "python/src/roles_lib.h"
#include "python/src/roles_send.h"

#include <time.h>

#define DEFAULT_SLICE_MS 100u

/* ------------------------------------------------------------------------ */
/* Receives                                                                  */
/* ------------------------------------------------------------------------ */

static int slice_ms(void) {
    const uint32_t latency = dp.interrupt_latency_ms();
    return latency > 0 && latency <= INT32_MAX ? (int)latency : (int)DEFAULT_SLICE_MS;
}

/* Wait for a frame in slices, lock released during each, looking at the
 * interpreter's signals between them (Ctrl-C becomes KeyboardInterrupt; a
 * partly joined block stays in the handle). The handle is entered. Returns
 * a Block (kind "eos" for end of stream) or NULL with an exception. */
static PyObject *receive_frame(RoleHandle *self, const char *what, int32_t timeout_ms) {
    dp_ctx *ctx = self->ctx;
    dp.set_timeout(ctx, timeout_ms); /* also starts the time charged at 0 */
    const int wait_ms = slice_ms();
    dp_msg *msg = NULL;
    dp_frame_header hdr;
    dp_status status;
    for (;;) {
        Py_BEGIN_ALLOW_THREADS status = dp.recv_frame_slice(ctx, &msg, &hdr, wait_ms);
        Py_END_ALLOW_THREADS
        if (status != DP_OK || msg != NULL) break;
        if (PyErr_CheckSignals() < 0) return NULL;
    }
    if (status == DP_OK) return block_new(self, msg, &hdr);
    if (status == DP_EOS) return block_new(self, NULL, &hdr);
    /* A frame receive refuses what a peer sent with DP_ERR_INVALID and keeps
     * the reason in the handle's refusal record, not in its last error. */
    if (status == DP_ERR_INVALID && dp.ctx_last_refusal != NULL && self->ctx != NULL) {
        return raise_stream_error_reason(self, what, status, dp.ctx_last_refusal(self->ctx));
    }
    return raise_stream_error(self, what, status);
}

static int64_t monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The raw receive in slices of its own: the native raw receive has no slice
 * form, so each wait is one receive with the slice as its timeout. */
static PyObject *receive_bytes(RoleHandle *self, const char *what, int32_t timeout_ms) {
    dp_ctx *ctx = self->ctx;
    const int64_t started_ms = monotonic_ms();
    const int wait_ms = slice_ms();
    dp_msg *msg = NULL;
    size_t len = 0;
    dp_status status;
    for (;;) {
        int32_t this_wait = wait_ms;
        if (timeout_ms >= 0) {
            const int64_t left = (int64_t)(timeout_ms > 0 ? timeout_ms : 1) -
                                 (monotonic_ms() - started_ms);
            if (left <= 0) {
                status = DP_ERR_TIMEOUT;
                break;
            }
            if (left < this_wait) this_wait = (int32_t)left;
        }
        dp.set_timeout(ctx, this_wait);
        Py_BEGIN_ALLOW_THREADS status = dp.req_recv(ctx, &msg, &len);
        Py_END_ALLOW_THREADS
        if (status != DP_ERR_TIMEOUT) break;
        if (PyErr_CheckSignals() < 0) return NULL;
    }
    dp.set_timeout(ctx, self->timeout_ms);
    if (status != DP_OK) return raise_stream_error(self, what, status);
    PyObject *bytes = PyBytes_FromStringAndSize(dp.msg_data(msg), (Py_ssize_t)len);
    dp.msg_free(msg);
    return bytes;
}

static const char *const timeout_names[] = {"timeout_ms"};

/* recv() and recv_bytes(): one optional timeout, then a receive. */
static PyObject *receive_method(RoleHandle *self, const char *what, const char *signature,
                                PyObject *(*receive)(RoleHandle *, const char *, int32_t),
                                PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    int32_t timeout_ms;
    if (parse_args(signature, args, nargs, kwnames, timeout_names, 1, 0, a) < 0) return NULL;
    if (timeout_from(a[0], self->timeout_ms, &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    PyObject *received = receive(self, what, timeout_ms);
    leave(self);
    return received;
}

PyObject *Handle_recv(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return receive_method(self, "recv", "recv()", receive_frame, args, nargs, kwnames);
}

PyObject *Handle_recv_bytes(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return receive_method(self, "recv_bytes", "recv_bytes()", receive_bytes, args, nargs, kwnames);
}

static const char *const request_names[] = {"samples", "sample_rate", "center_freq",
                                            "timeout_ms"};

PyObject *Requester_request(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyObject *a[4];
    int32_t timeout_ms;
    if (parse_args("request()", args, nargs, kwnames, request_names, 4, 3, a) < 0) return NULL;
    if (timeout_from(a[3], self->timeout_ms, &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    PyObject *block = NULL;
    if (send_checked(self, "request", a[0], a[1], a[2]) == 0) {
        block = receive_frame(self, "request", timeout_ms);
    }
    leave(self);
    return block;
}

static const char *const request_bytes_names[] = {"data", "timeout_ms"};

PyObject *Requester_request_bytes(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    PyObject *a[2];
    int32_t timeout_ms;
    if (parse_args("request_bytes()", args, nargs, kwnames, request_bytes_names, 2, 1, a) < 0)
        return NULL;
    if (timeout_from(a[1], self->timeout_ms, &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    PyObject *reply = NULL;
    if (send_bytes(self, "request_bytes", a[0], dp.req_send) == 0) {
        reply = receive_bytes(self, "request_bytes", timeout_ms);
    }
    leave(self);
    return reply;
}

/* Iteration: a Subscriber stops after the end of the stream; a Pull passes
 * over end-of-stream items and stops when the queue stays empty. */
PyObject *Handle_iter(PyObject *self) {
    Py_INCREF(self);
    return self;
}

PyObject *Subscriber_next(RoleHandle *self) {
    if (enter(self) < 0) return NULL;
    PyObject *block = receive_frame(self, "recv", self->timeout_ms);
    leave(self);
    if (block != NULL && ((Block *)block)->msg == NULL) {
        Py_DECREF(block);
        return NULL; /* end of stream: StopIteration */
    }
    return block;
}

PyObject *Pull_next(RoleHandle *self) {
    if (enter(self) < 0) return NULL;
    PyObject *block = NULL;
    for (;;) {
        block = receive_frame(self, "recv", self->timeout_ms);
        if (block == NULL || ((Block *)block)->msg != NULL) break;
        Py_DECREF(block); /* another worker's end of stream: acknowledged, passed over */
    }
    leave(self);
    if (block == NULL && PyErr_ExceptionMatches(StreamTimeout)) PyErr_Clear(); /* queue empty */
    return block;
}

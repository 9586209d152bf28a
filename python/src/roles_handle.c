/*
 * The record behind the role types (see roles_handle.h): lifetime, busy,
 * errors, endpoints and arguments.
 *
 * A method marks the handle busy while it is inside a native call with the
 * interpreter lock released, so that close() or a second thread's call is
 * refused instead of racing the native handle, which is used by one thread
 * at a time.
 */
#include "python/src/roles_handle.h"

#include <string.h>

#include "python/src/roles_errors.h"
#include "python/src/roles_lib.h"

/* ------------------------------------------------------------------------ */
/* Names, lifetime, busy                                                     */
/* ------------------------------------------------------------------------ */

const char *short_type_name(const RoleHandle *self) {
    /* tp_name is the dotted name, so a type named vantrel.Push gives Push; a name without a dot is
       returned whole. */
    const char *name = Py_TYPE(self)->tp_name;
    const char *dot = strrchr(name, '.');
    return dot != NULL ? dot + 1 : name;
}

int raise_closed(const RoleHandle *self) {
    PyErr_Format(PyExc_RuntimeError, "%s is closed", short_type_name(self));
    return -1;
}

/* Returns 0 when the handle may be used. Without a context, or with a library that lacks the
   optional check, nothing is refused. */
int refuse_other_process(const RoleHandle *self) {
    if (self->ctx == NULL || dp.ctx_other_process == NULL || !dp.ctx_other_process(self->ctx)) {
        return 0;
    }
    raise_status(self->endpoint, short_type_name(self), DP_ERR_INVALID,
                 "the handle belongs to the parent process: it was made before fork; "
                 "make the child's handles in the child");
    return -1;
}

/* Each successful enter needs one leave, on error paths too, or the handle stays busy for good.
   Testing and setting the flag need no atomics because the interpreter lock is held throughout. */
int enter(RoleHandle *self) {
    if (self->closed || self->ctx == NULL) return raise_closed(self);
    /* Comes before the busy test: a fork can copy a busy flag set by a thread that does not exist
       in the child, and the child then gets the process error instead of a lasting "is busy". */
    if (refuse_other_process(self) < 0) return -1;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is busy", short_type_name(self));
        return -1;
    }
    self->busy = 1;
    return 0;
}

void leave(RoleHandle *self) { self->busy = 0; }

void destroy_native(RoleHandle *self) {
    if (self->ctx == NULL) return;
    dp_ctx *ctx = self->ctx;
    /* Cleared while the lock is still held, so another thread that runs during the destroy sees a
       handle without a context and cannot destroy it twice. */
    self->ctx = NULL;
    Py_BEGIN_ALLOW_THREADS dp.destroy(ctx);
    Py_END_ALLOW_THREADS
}

/* If a handle is closed with two Blocks alive, the first release leaves a count of 1 and the
   context in place, and the second reaches 0 and destroys it. An open handle keeps its context at
   0. */
void handle_block_released(RoleHandle *handle) {
    if (--handle->live_blocks == 0 && handle->closed) destroy_native(handle);
}

int sends_frames(const RoleHandle *self) {
    return self->role == ROLE_PUBLISHER || self->role == ROLE_PUSH;
}

dp_status flush_sent(RoleHandle *self, int timeout_ms) {
    dp_ctx *ctx = self->ctx;
    /* A push window above 1 lets several sends be pending, so push_flush is used if the library
       has it; the other senders, and a library without it, take the plain flush. */
    const int pipelined = self->role == ROLE_PUSH && self->window > 1 && dp.push_flush != NULL;
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = pipelined ? dp.push_flush(ctx, timeout_ms)
                                              : dp.flush(ctx, timeout_ms);
    Py_END_ALLOW_THREADS
    return status;
}

void handle_dealloc(RoleHandle *self) {
    /* Blocks hold a reference, so none is left here. What a sender sent
     * still reaches the server, as close() would have made sure. */
    if (!self->closed && self->ctx != NULL && sends_frames(self) && !self->drained &&
        !(dp.ctx_other_process != NULL && dp.ctx_other_process(self->ctx))) {
        (void)flush_sent(self, 0);
    }
    destroy_native(self);
    Py_CLEAR(self->stream_name);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* ------------------------------------------------------------------------ */
/* Errors and endpoints                                                      */
/* ------------------------------------------------------------------------ */

PyObject *raise_stream_error(const RoleHandle *handle, const char *what, dp_status status) {
    /* A request without a replier arrives as the general DP_ERR_RECV; only for a requester, and
       with a library that offers the extra query, can it be told apart and raised as
       StreamNoResponders. */
    if (handle != NULL && handle->ctx != NULL && status == DP_ERR_RECV &&
        handle->role == ROLE_REQUESTER && dp.req_no_responders != NULL &&
        dp.req_no_responders(handle->ctx)) {
        char reason[300];
        PyOS_snprintf(reason, sizeof reason,
                      "nobody is listening on '%s': no replier serves that name",
                      handle->stream_name != NULL ? PyUnicode_AsUTF8(handle->stream_name) : "?");
        if (PyErr_Occurred()) PyErr_Clear();
        return raise_status_as(StreamNoResponders, handle->endpoint, what, status, reason);
    }
    /* The detail belongs to the context, so once that is destroyed only the status text is left. */
    const char *detail =
        handle != NULL && handle->ctx != NULL ? dp.ctx_last_error(handle->ctx) : "";
    return raise_stream_error_reason(handle, what, status, detail);
}

PyObject *raise_stream_error_reason(const RoleHandle *handle, const char *what, dp_status status,
                                    const char *reason) {
    return raise_status(handle != NULL ? handle->endpoint : NULL, what, status, reason);
}

/* The library's one rule, so that Python shows what C shows. */
void redact_endpoint(const char *endpoint, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (endpoint == NULL) return;
    dp.endpoint_redact(endpoint, out, size);
}

/* A C string ends at its first NUL, so the text after one would silently be lost. Returns 1 with
   ValueError set, otherwise 0; an object that is neither str nor bytes gives 0 without an
   exception. */
int endpoint_holds_nul(PyObject *endpoint) {
    int holds = 0;
    if (PyUnicode_Check(endpoint)) {
        holds = PyUnicode_FindChar(endpoint, 0, 0, PyUnicode_GET_LENGTH(endpoint), 1) >= 0;
    } else if (PyBytes_Check(endpoint)) {
        holds = memchr(PyBytes_AS_STRING(endpoint), 0, (size_t)PyBytes_GET_SIZE(endpoint)) != NULL;
    }
    /* The endpoint itself is not shown: it may hold a secret. */
    if (holds) PyErr_SetString(PyExc_ValueError, "endpoint holds a NUL character (\\0): refused");
    return holds;
}

/* With the shm scheme the whole rest is the name. Otherwise the name is everything past the first
   slash after the host: host/iq gives iq, host/a/b gives a/b, and both host and host/ give
   default. */
PyObject *endpoint_stream_name(const char *endpoint) {
    static const char shm_scheme[] = "shm://";
    const char *name = NULL;
    if (strncmp(endpoint, shm_scheme, sizeof shm_scheme - 1) == 0) {
        name = endpoint + sizeof shm_scheme - 1;
    } else {
        /* The search starts past the scheme, whose own slashes would otherwise be taken for the
           separator; text without a scheme is searched from its start. */
        const char *scheme_end = strstr(endpoint, "://");
        const char *slash = strchr(scheme_end != NULL ? scheme_end + 3 : endpoint, '/');
        name = slash != NULL ? slash + 1 : "";
    }
    return PyUnicode_FromString(name[0] != '\0' ? name : "default");
}

/* ------------------------------------------------------------------------ */
/* Arguments                                                                 */
/* ------------------------------------------------------------------------ */

/* Vectorcall arguments by position or name into out[0..count-1] (NULL when
 * not given); the first `required` are mandatory. */
int parse_args(const char *what, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int count, int required, PyObject **out) {
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s takes at most %d arguments (%zd given)", what, count,
                     nargs);
        return -1;
    }
    for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : NULL;
    const Py_ssize_t nkw = kwnames != NULL ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        for (int i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) found = i;
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", what, key);
            return -1;
        }
        if (out[found] != NULL) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", what,
                         names[found]);
            return -1;
        }
        /* Keyword values follow the positional ones in kwnames order: with nargs 1, the first
           keyword's value is args[1]. The references in out are borrowed from the caller. */
        out[found] = args[nargs + k];
    }
    /* Only absence is an error here; an explicit None counts as given. */
    for (int i = 0; i < required; ++i) {
        if (out[i] == NULL) {
            PyErr_Format(PyExc_TypeError, "%s missing required argument '%s'", what, names[i]);
            return -1;
        }
    }
    return 0;
}

/* None or absent: fallback; otherwise an int >= 0 that fits in 31 bits. */
int timeout_from(PyObject *value, int32_t fallback, int32_t *out) {
    if (value == NULL || value == Py_None) {
        *out = fallback;
        return 0;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "timeout_ms must be an int or None");
        return -1;
    }
    const long long ms = PyLong_AsLongLong(value);
    /* -1 is ambiguous: with an exception set the value did not fit in 64 bits (OverflowError),
       without one it is a real -1, which the range test below turns into ValueError. */
    if (ms == -1 && PyErr_Occurred()) return -1;
    if (ms < 0 || ms > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError,
                         "timeout_ms must be between 0 and 2147483647, or None to wait without limit");
        return -1;
    }
    *out = (int32_t)ms;
    return 0;
}

int double_from(PyObject *value, const char *name, double *out) {
    *out = PyFloat_AsDouble(value);
    /* -1.0 is also a legal value, so the pending exception decides. A failed conversion is
       reported as a TypeError that names the argument; infinities and NaN pass. */
    if (*out == -1.0 && PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s must be a number", name);
        return -1;
    }
    return 0;
}

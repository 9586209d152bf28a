/*
 * The role types: Publisher, Subscriber, Push, Pull, Requester, Replier.
 *
 * One record (RoleHandle) behind all six. A method marks the handle busy
 * while it is inside a native call with the interpreter lock released, so
 * that close() or a second thread's call is refused instead of racing the
 * native handle, which is used by one thread at a time.
 */
#include "roles.h"

#include <string.h>
#include <time.h>

#define DEFAULT_SLICE_MS 100u

/* ------------------------------------------------------------------------ */
/* Names, lifetime, busy                                                     */
/* ------------------------------------------------------------------------ */

static const char *short_type_name(const RoleHandle *self) {
    const char *name = Py_TYPE(self)->tp_name;
    const char *dot = strrchr(name, '.');
    return dot != NULL ? dot + 1 : name;
}

static int raise_closed(const RoleHandle *self) {
    PyErr_Format(PyExc_RuntimeError, "%s is closed", short_type_name(self));
    return -1;
}

/* Start a call: refused when closed or when another call is inside. */
static int enter(RoleHandle *self) {
    if (self->closed || self->ctx == NULL) return raise_closed(self);
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is busy", short_type_name(self));
        return -1;
    }
    self->busy = 1;
    return 0;
}

static void leave(RoleHandle *self) { self->busy = 0; }

static void destroy_native(RoleHandle *self) {
    if (self->ctx == NULL) return;
    dp_ctx *ctx = self->ctx;
    self->ctx = NULL;
    Py_BEGIN_ALLOW_THREADS dp.destroy(ctx);
    Py_END_ALLOW_THREADS
}

void handle_block_released(RoleHandle *handle) {
    if (--handle->live_blocks == 0 && handle->closed) destroy_native(handle);
}

static int sends_frames(const RoleHandle *self) {
    return self->role == ROLE_PUBLISHER || self->role == ROLE_PUSH;
}

static dp_status flush_sent(RoleHandle *self, int timeout_ms) {
    dp_ctx *ctx = self->ctx;
    const int pipelined = self->role == ROLE_PUSH && self->window > 1 && dp.push_flush != NULL;
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = pipelined ? dp.push_flush(ctx, timeout_ms)
                                              : dp.flush(ctx, timeout_ms);
    Py_END_ALLOW_THREADS
    return status;
}

static void RoleHandle_dealloc(RoleHandle *self) {
    /* Blocks hold a reference, so none is left here. What a sender sent
     * still reaches the server, as close() would have made sure. */
    if (!self->closed && self->ctx != NULL && sends_frames(self) && !self->drained) {
        (void)flush_sent(self, 0);
    }
    destroy_native(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* ------------------------------------------------------------------------ */
/* Arguments                                                                 */
/* ------------------------------------------------------------------------ */

/* Vectorcall arguments by position or name into out[0..count-1] (NULL when
 * not given); the first `required` are mandatory. */
static int parse_args(const char *what, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, int count, int required,
                      PyObject **out) {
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
        out[found] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i) {
        if (out[i] == NULL) {
            PyErr_Format(PyExc_TypeError, "%s missing required argument '%s'", what, names[i]);
            return -1;
        }
    }
    return 0;
}

/* None or absent: fallback; otherwise an int >= 0 that fits in 31 bits. */
static int timeout_from(PyObject *value, int32_t fallback, int32_t *out) {
    if (value == NULL || value == Py_None) {
        *out = fallback;
        return 0;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "timeout_ms must be an int or None");
        return -1;
    }
    const long long ms = PyLong_AsLongLong(value);
    if (ms == -1 && PyErr_Occurred()) return -1;
    if (ms < 0 || ms > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError,
                         "timeout_ms must be between 0 and 2147483647, or None to wait without limit");
        return -1;
    }
    *out = (int32_t)ms;
    return 0;
}

static int positive_count_from(PyObject *value, const char *name, uint32_t *out) {
    if (value == NULL || value == Py_None) {
        *out = 1;
        return 0;
    }
    const long long n = PyLong_Check(value) ? PyLong_AsLongLong(value) : -2;
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 1 || n > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be an int of at least 1", name);
        return -1;
    }
    *out = (uint32_t)n;
    return 0;
}

static int double_from(PyObject *value, const char *name, double *out) {
    *out = PyFloat_AsDouble(value);
    if (*out == -1.0 && PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s must be a number", name);
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Creation                                                                  */
/* ------------------------------------------------------------------------ */

typedef struct type_name {
    const char *name;
    dp_sample_type code;
} type_name;

static const type_name send_types[] = {
    {"ci8", DP_SAMPLE_CI8},   {"ci16", DP_SAMPLE_CI16}, {"ci32", DP_SAMPLE_CI32},
    {"cf32", DP_SAMPLE_CF32}, {"cf64", DP_SAMPLE_CF64},
};

/* A sample-type name of a sending handle; "tlm" only where allow_tlm. */
static int send_type_from(PyObject *value, int allow_tlm, dp_sample_type *code, int *telemetry) {
    const char *text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : NULL;
    if (text == NULL) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_UnicodeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "sample_type must be a str");
        }
        return -1;
    }
    *telemetry = 0;
    for (size_t i = 0; i < sizeof send_types / sizeof send_types[0]; ++i) {
        if (strcmp(text, send_types[i].name) == 0) {
            *code = send_types[i].code;
            return 0;
        }
    }
    if (allow_tlm && strcmp(text, "tlm") == 0) {
        *code = 0;
        *telemetry = 1;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "invalid sample_type '%s' (choices: ci8, ci16, ci32, cf32, cf64%s)",
                 text, allow_tlm ? ", tlm" : "");
    return -1;
}

/* Connect with the interpreter lock released; on failure raise StreamError
 * with the endpoint (userinfo hidden) and the library's reason. A handle
 * that subscribes is flushed once, so that its subscription is in place on
 * the server when the constructor returns. */
static int open_native(RoleHandle *self, const char *endpoint) {
    if (self->ctx != NULL || self->closed) {
        PyErr_Format(PyExc_RuntimeError, "%s is already initialised", short_type_name(self));
        return -1;
    }
    redact_endpoint(endpoint, self->endpoint, sizeof self->endpoint);
    dp_ctx *ctx = NULL;
    const char *reason = "";
    const handle_role role = self->role;
    const dp_sample_type type = self->send_type;
    const int telemetry = self->telemetry;
    Py_BEGIN_ALLOW_THREADS switch (role) {
        case ROLE_PUBLISHER:
            ctx = telemetry ? dp.pub_create_tlm(endpoint) : dp.pub_create(endpoint, type);
            break;
        case ROLE_SUBSCRIBER: ctx = dp.sub_create(endpoint); break;
        case ROLE_PUSH: ctx = dp.push_create(endpoint, type); break;
        case ROLE_PULL: ctx = dp.pull_create(endpoint); break;
        case ROLE_REQUESTER: ctx = dp.req_create(endpoint); break;
        case ROLE_REPLIER: ctx = dp.rep_create(endpoint); break;
    }
    /* The reason is the calling thread's: read it on the same thread. */
    if (ctx == NULL) reason = dp.last_create_error();
    if (ctx != NULL && (role == ROLE_SUBSCRIBER || role == ROLE_REPLIER)) (void)dp.flush(ctx, 0);
    Py_END_ALLOW_THREADS
    if (ctx == NULL) {
        char what[64];
        snprintf(what, sizeof what, "opening %s", short_type_name(self));
        raise_stream_error_reason(self, what, DP_ERR_INIT, reason);
        return -1;
    }
    self->ctx = ctx;
    return 0;
}

static int init_common(RoleHandle *self, handle_role role, PyObject *endpoint) {
    self->role = role;
    self->timeout_ms = -1;
    self->window = 1;
    if (!PyUnicode_Check(endpoint)) {
        PyErr_SetString(PyExc_TypeError, "endpoint must be a str");
        return -1;
    }
    return 0;
}

static const char *endpoint_text(PyObject *endpoint) { return PyUnicode_AsUTF8(endpoint); }

static int sender_init(RoleHandle *self, PyObject *args, PyObject *kwds, handle_role role,
                       int allow_tlm) {
    static char *push_kwlist[] = {"endpoint", "sample_type", "window", NULL};
    static char *reqrep_kwlist[] = {"endpoint", "sample_type", "timeout_ms", NULL};
    static char *pub_kwlist[] = {"endpoint", "sample_type", NULL};
    PyObject *endpoint = NULL, *sample_type = NULL, *window = NULL, *timeout = NULL;
    /* window only for Push, timeout_ms only for request/reply. */
    int parsed;
    if (role == ROLE_PUSH) {
        parsed = PyArg_ParseTupleAndKeywords(args, kwds, "OO|$O", push_kwlist, &endpoint,
                                             &sample_type, &window);
    } else if (role == ROLE_REQUESTER || role == ROLE_REPLIER) {
        parsed = PyArg_ParseTupleAndKeywords(args, kwds, "OO|$O", reqrep_kwlist, &endpoint,
                                             &sample_type, &timeout);
    } else {
        parsed = PyArg_ParseTupleAndKeywords(args, kwds, "OO", pub_kwlist, &endpoint,
                                             &sample_type);
    }
    if (!parsed || init_common(self, role, endpoint) < 0) return -1;
    if (send_type_from(sample_type, allow_tlm, &self->send_type, &self->telemetry) < 0) return -1;
    if (timeout_from(timeout, -1, &self->timeout_ms) < 0) return -1;
    uint32_t pending = 1;
    if (positive_count_from(window, "window", &pending) < 0) return -1;
    if (pending > 1 && dp.push_set_window == NULL) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "this library has no pipelined work queue (window above 1)");
        return -1;
    }
    const char *ep = endpoint_text(endpoint);
    if (ep == NULL || open_native(self, ep) < 0) return -1;
    if (pending > 1) {
        const dp_status status = dp.push_set_window(self->ctx, pending);
        if (status != DP_OK) {
            raise_stream_error(self, "Push window", status);
            return -1;
        }
        self->window = pending;
    }
    return 0;
}

static int Publisher_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_PUBLISHER, 1);
}
static int Push_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_PUSH, 0);
}
static int Requester_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_REQUESTER, 0);
}
static int Replier_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_REPLIER, 0);
}

static int receiver_init(RoleHandle *self, PyObject *args, PyObject *kwds, handle_role role) {
    static char *sub_kwlist[] = {"endpoint", "timeout_ms", NULL};
    static char *pull_kwlist[] = {"endpoint", "timeout_ms", "batch", NULL};
    PyObject *endpoint = NULL, *timeout = NULL, *batch = NULL;
    const int parsed =
        role == ROLE_PULL
            ? PyArg_ParseTupleAndKeywords(args, kwds, "O|O$O", pull_kwlist, &endpoint, &timeout,
                                          &batch)
            : PyArg_ParseTupleAndKeywords(args, kwds, "O|O", sub_kwlist, &endpoint, &timeout);
    if (!parsed || init_common(self, role, endpoint) < 0) return -1;
    if (timeout_from(timeout, -1, &self->timeout_ms) < 0) return -1;
    uint32_t fetch = 1;
    if (positive_count_from(batch, "batch", &fetch) < 0) return -1;
    if (fetch > 1 && dp.pull_set_batch == NULL) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "this library has no batched pull (batch above 1)");
        return -1;
    }
    const char *ep = endpoint_text(endpoint);
    if (ep == NULL || open_native(self, ep) < 0) return -1;
    if (fetch > 1) {
        const dp_status status = dp.pull_set_batch(self->ctx, fetch);
        if (status != DP_OK) {
            raise_stream_error(self, "Pull batch", status);
            return -1;
        }
    }
    return 0;
}

static int Subscriber_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return receiver_init(self, args, kwds, ROLE_SUBSCRIBER);
}
static int Pull_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return receiver_init(self, args, kwds, ROLE_PULL);
}

/* ------------------------------------------------------------------------ */
/* Sends                                                                     */
/* ------------------------------------------------------------------------ */

typedef struct send_layout {
    dp_sample_type type;
    int type_num;
    const char *expected; /* what the error messages ask for */
} send_layout;

static const send_layout send_layouts[] = {
    {DP_SAMPLE_CI8, NPY_INT8,
     "an int8 array of shape (n, 2) or a 1-D interleaved int8 array of even length"},
    {DP_SAMPLE_CI16, NPY_INT16,
     "an int16 array of shape (n, 2) or a 1-D interleaved int16 array of even length"},
    {DP_SAMPLE_CI32, NPY_INT32,
     "an int32 array of shape (n, 2) or a 1-D interleaved int32 array of even length"},
    {DP_SAMPLE_CF32, NPY_COMPLEX64, "a complex64 array of shape (n,)"},
    {DP_SAMPLE_CF64, NPY_COMPLEX128, "a complex128 array of shape (n,)"},
};

static const char tlm_expected[] = "an array of dtype vantrel.TLM_DTYPE of shape (n,)";

static int refuse_samples(const RoleHandle *self, PyObject *error_type, const char *expected,
                          PyObject *samples, const char *problem) {
    if (PyArray_Check(samples)) {
        PyObject *shape = PyObject_GetAttrString(samples, "shape");
        if (shape == NULL) return -1;
        PyErr_Format(error_type, "%s.send expects %s; got %s of dtype %S and shape %S",
                     short_type_name(self), expected, problem,
                     (PyObject *)PyArray_DESCR((PyArrayObject *)samples), shape);
        Py_DECREF(shape);
    } else {
        PyErr_Format(error_type, "%s.send expects %s; got %s", short_type_name(self), expected,
                     Py_TYPE(samples)->tp_name);
    }
    return -1;
}

/* Check samples against the handle's type; *array is a C-contiguous,
 * aligned array (the argument itself, or one copy) and *n the element count. */
static int samples_for_send(const RoleHandle *self, PyObject *samples, PyArrayObject **array,
                            size_t *n) {
    const send_layout *layout = NULL;
    for (size_t i = 0; i < sizeof send_layouts / sizeof send_layouts[0]; ++i) {
        if (send_layouts[i].type == self->send_type) layout = &send_layouts[i];
    }
    const char *expected = self->telemetry ? tlm_expected : layout->expected;
    if (!PyArray_Check(samples)) {
        return refuse_samples(self, PyExc_TypeError, expected, samples, "");
    }
    PyArrayObject *a = (PyArrayObject *)samples;
    PyArray_Descr *descr = PyArray_DESCR(a);
    const int dtype_ok = self->telemetry ? PyArray_EquivTypes(descr, tlm_descr)
                                         : descr->type_num == layout->type_num &&
                                               PyArray_ISNOTSWAPPED(a);
    if (!dtype_ok) return refuse_samples(self, PyExc_TypeError, expected, samples, "an array");
    const int ndim = PyArray_NDIM(a);
    const npy_intp *dims = PyArray_DIMS(a);
    const int pairs = !self->telemetry && layout->type_num != NPY_COMPLEX64 &&
                      layout->type_num != NPY_COMPLEX128;
    npy_intp count = -1;
    if (ndim == 1) count = pairs ? (dims[0] % 2 == 0 ? dims[0] / 2 : -1) : dims[0];
    if (ndim == 2 && pairs && dims[1] == 2) count = dims[0];
    if (count <= 0) {
        return refuse_samples(self, PyExc_ValueError, expected, samples,
                              PyArray_SIZE(a) == 0 ? "an empty array" : "an array");
    }
    if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
        Py_INCREF(a);
        *array = a;
    } else {
        *array = (PyArrayObject *)PyArray_NewCopy(a, NPY_CORDER);
        if (*array == NULL) return -1;
    }
    *n = (size_t)count;
    return 0;
}

/* The typed send of the handle's type, with the interpreter lock released. */
static dp_status send_samples(RoleHandle *self, const void *data, size_t n, double fs,
                              double fc) {
    dp_ctx *ctx = self->ctx;
    dp_status status = DP_ERR_INVALID;
    const dp_sample_type type = self->telemetry ? 0 : self->send_type;
    Py_BEGIN_ALLOW_THREADS switch (type) {
        case 0: status = dp.send_tlm16(ctx, data, n, fs, fc); break;
        case DP_SAMPLE_CI8: status = dp.send_ci8(ctx, data, n, fs, fc); break;
        case DP_SAMPLE_CI16: status = dp.send_ci16(ctx, data, n, fs, fc); break;
        case DP_SAMPLE_CI32: status = dp.send_ci32(ctx, data, n, fs, fc); break;
        case DP_SAMPLE_CF32: status = dp.send_cf32(ctx, data, n, fs, fc); break;
        case DP_SAMPLE_CF64: status = dp.send_cf64(ctx, data, n, fs, fc); break;
        default: break;
    }
    Py_END_ALLOW_THREADS
    return status;
}

/* Validate and send; the handle is entered by the caller. */
static int send_checked(RoleHandle *self, const char *what, PyObject *samples, PyObject *fs_arg,
                        PyObject *fc_arg) {
    double fs = 0.0, fc = 0.0;
    if (double_from(fs_arg, "sample_rate", &fs) < 0 || double_from(fc_arg, "center_freq", &fc) < 0)
        return -1;
    PyArrayObject *array = NULL;
    size_t n = 0;
    if (samples_for_send(self, samples, &array, &n) < 0) return -1;
    const dp_status status = send_samples(self, PyArray_DATA(array), n, fs, fc);
    Py_DECREF(array);
    if (status != DP_OK) {
        raise_stream_error(self, what, status);
        return -1;
    }
    return 0;
}

static const char *const send_names[] = {"samples", "sample_rate", "center_freq"};

static PyObject *Handle_send(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    PyObject *a[3];
    if (parse_args("send()", args, nargs, kwnames, send_names, 3, 3, a) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    const int rc = send_checked(self, "send", a[0], a[1], a[2]);
    leave(self);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

static PyObject *Handle_reply(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    PyObject *a[3];
    if (parse_args("reply()", args, nargs, kwnames, send_names, 3, 3, a) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    const int rc = send_checked(self, "reply", a[0], a[1], a[2]);
    leave(self);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

/* A status-only native call on the handle, lock released. */
typedef dp_status (*ctx_call)(dp_ctx *, int);

static PyObject *call_with_timeout(RoleHandle *self, const char *what, ctx_call call,
                                   int timeout_ms) {
    if (enter(self) < 0) return NULL;
    dp_ctx *ctx = self->ctx;
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = call(ctx, timeout_ms);
    Py_END_ALLOW_THREADS
    leave(self);
    if (status != DP_OK) return raise_stream_error(self, what, status);
    Py_RETURN_NONE;
}

static int int_timeout_arg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           const char *what, int *timeout_ms) {
    static const char *const names[] = {"timeout_ms"};
    PyObject *a[1];
    if (parse_args(what, args, nargs, kwnames, names, 1, 0, a) < 0) return -1;
    *timeout_ms = 0;
    if (a[0] == NULL) return 0;
    if (!PyLong_Check(a[0])) {
        PyErr_SetString(PyExc_TypeError, "timeout_ms must be an int");
        return -1;
    }
    const long v = PyLong_AsLong(a[0]);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "timeout_ms does not fit in 32 bits");
        return -1;
    }
    *timeout_ms = (int)v;
    return 0;
}

static PyObject *Handle_flush(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    int timeout_ms = 0;
    if (int_timeout_arg(args, nargs, kwnames, "flush()", &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    const dp_status status = flush_sent(self, timeout_ms);
    leave(self);
    if (status != DP_OK) return raise_stream_error(self, "flush", status);
    Py_RETURN_NONE;
}

static PyObject *Handle_drain(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    int timeout_ms = 0;
    if (int_timeout_arg(args, nargs, kwnames, "drain()", &timeout_ms) < 0) return NULL;
    if (!self->closed) self->drained = 1; /* once started, nothing is left to flush */
    return call_with_timeout(self, "drain", dp.drain, timeout_ms);
}

static dp_status send_eos_call(dp_ctx *ctx, int unused) {
    (void)unused;
    return dp.send_eos(ctx);
}

static PyObject *Handle_send_eos(RoleHandle *self, PyObject *unused) {
    (void)unused;
    return call_with_timeout(self, "send_eos", send_eos_call, 0);
}

static PyObject *Handle_set_timestamp_ns(RoleHandle *self, PyObject *arg) {
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "ns must be an int");
        return NULL;
    }
    const unsigned long long ns = PyLong_AsUnsignedLongLong(arg);
    if (ns == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
    if (enter(self) < 0) return NULL;
    dp.set_timestamp_ns(self->ctx, ns);
    leave(self);
    Py_RETURN_NONE;
}

static PyObject *Publisher_forward(RoleHandle *self, PyObject *arg) {
    if (!PyObject_TypeCheck(arg, &BlockType)) {
        PyErr_Format(PyExc_TypeError, "forward() expects a vantrel.Block, got %s",
                     Py_TYPE(arg)->tp_name);
        return NULL;
    }
    if (dp.pub_send_frame == NULL) {
        PyErr_SetString(PyExc_NotImplementedError, "this library cannot forward frames");
        return NULL;
    }
    Block *block = (Block *)arg;
    if (enter(self) < 0) return NULL;
    dp_ctx *ctx = self->ctx;
    const void *payload = block->msg != NULL ? dp.msg_data(block->msg) : NULL;
    const size_t len = block->msg != NULL ? dp.msg_size(block->msg) : 0;
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = dp.pub_send_frame(ctx, &block->hdr, payload, len);
    Py_END_ALLOW_THREADS
    leave(self);
    if (status != DP_OK) return raise_stream_error(self, "forward", status);
    Py_RETURN_NONE;
}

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

static PyObject *Handle_recv(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    PyObject *a[1];
    int32_t timeout_ms;
    if (parse_args("recv()", args, nargs, kwnames, timeout_names, 1, 0, a) < 0) return NULL;
    if (timeout_from(a[0], self->timeout_ms, &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    PyObject *block = receive_frame(self, "recv", timeout_ms);
    leave(self);
    return block;
}

static PyObject *Handle_recv_bytes(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    PyObject *a[1];
    int32_t timeout_ms;
    if (parse_args("recv_bytes()", args, nargs, kwnames, timeout_names, 1, 0, a) < 0) return NULL;
    if (timeout_from(a[0], self->timeout_ms, &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    PyObject *bytes = receive_bytes(self, "recv_bytes", timeout_ms);
    leave(self);
    return bytes;
}

static const char *const request_names[] = {"samples", "sample_rate", "center_freq",
                                            "timeout_ms"};

static PyObject *Requester_request(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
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

/* Raw bytes of a bytes-like object, sent with the given raw send. */
static int send_bytes(RoleHandle *self, const char *what, PyObject *data,
                      dp_status (*send)(dp_ctx *, const void *, size_t)) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS) < 0) return -1;
    if (view.len == 0) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "%s needs at least one byte", what);
        return -1;
    }
    dp_ctx *ctx = self->ctx;
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = send(ctx, view.buf, (size_t)view.len);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&view);
    if (status != DP_OK) {
        raise_stream_error(self, what, status);
        return -1;
    }
    return 0;
}

static const char *const request_bytes_names[] = {"data", "timeout_ms"};

static PyObject *Requester_request_bytes(RoleHandle *self, PyObject *const *args,
                                         Py_ssize_t nargs, PyObject *kwnames) {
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

static PyObject *Replier_reply_bytes(RoleHandle *self, PyObject *data) {
    if (enter(self) < 0) return NULL;
    const int rc = send_bytes(self, "reply_bytes", data, dp.rep_send);
    leave(self);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

/* Iteration: a Subscriber stops after the end of the stream; a Pull passes
 * over end-of-stream items and stops when the queue stays empty. */
static PyObject *Handle_iter(PyObject *self) {
    Py_INCREF(self);
    return self;
}

static PyObject *Subscriber_next(RoleHandle *self) {
    if (enter(self) < 0) return NULL;
    PyObject *block = receive_frame(self, "recv", self->timeout_ms);
    leave(self);
    if (block != NULL && ((Block *)block)->msg == NULL) {
        Py_DECREF(block);
        return NULL; /* end of stream: StopIteration */
    }
    return block;
}

static PyObject *Pull_next(RoleHandle *self) {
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

/* ------------------------------------------------------------------------ */
/* Close, context manager, properties                                        */
/* ------------------------------------------------------------------------ */

static PyObject *Handle_close(RoleHandle *self, PyObject *unused) {
    (void)unused;
    if (self->closed) Py_RETURN_NONE;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is busy", short_type_name(self));
        return NULL;
    }
    dp_status flushed = DP_OK;
    if (self->ctx != NULL && sends_frames(self) && !self->drained) {
        self->busy = 1;
        flushed = flush_sent(self, 0);
        self->busy = 0;
    }
    self->closed = 1;
    if (self->live_blocks == 0) destroy_native(self);
    if (flushed != DP_OK) return raise_stream_error(self, "flush at close", flushed);
    Py_RETURN_NONE;
}

static PyObject *Handle_enter(PyObject *self, PyObject *unused) {
    (void)unused;
    if (((RoleHandle *)self)->closed) {
        raise_closed((RoleHandle *)self);
        return NULL;
    }
    Py_INCREF(self);
    return self;
}

static PyObject *Handle_exit(RoleHandle *self, PyObject *args) {
    PyObject *exc_type = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : Py_None;
    PyObject *closed = Handle_close(self, NULL);
    if (closed == NULL) {
        if (exc_type == Py_None) return NULL;
        PyErr_Clear(); /* the exception already on its way says more */
    }
    Py_XDECREF(closed);
    Py_RETURN_FALSE;
}

static PyObject *Handle_get_closed(RoleHandle *self, void *c) {
    (void)c;
    return PyBool_FromLong(self->closed);
}

static PyObject *Handle_get_endpoint(RoleHandle *self, void *c) {
    (void)c;
    return PyUnicode_FromString(self->endpoint);
}

static PyObject *Handle_get_connected(RoleHandle *self, void *c) {
    (void)c;
    if (dp.ctx_connected == NULL) Py_RETURN_NONE;
    if (self->closed || self->ctx == NULL) Py_RETURN_FALSE;
    return PyBool_FromLong(dp.ctx_connected(self->ctx) != 0);
}

static PyObject *counter(RoleHandle *self, uint64_t (*read)(const dp_ctx *)) {
    if (read == NULL) Py_RETURN_NONE;
    if (self->ctx == NULL) {
        raise_closed(self);
        return NULL;
    }
    return PyLong_FromUnsignedLongLong(read(self->ctx));
}

static PyObject *Handle_get_reconnects(RoleHandle *self, void *c) {
    (void)c;
    return counter(self, dp.ctx_reconnects);
}
static PyObject *Handle_get_dropped(RoleHandle *self, void *c) {
    (void)c;
    return counter(self, dp.ctx_dropped);
}
static PyObject *Push_get_failed(RoleHandle *self, void *c) {
    (void)c;
    return counter(self, dp.push_failed);
}

static PyObject *Handle_get_sample_type(RoleHandle *self, void *c) {
    (void)c;
    if (self->telemetry) return PyUnicode_FromString("tlm");
    for (size_t i = 0; i < sizeof send_types / sizeof send_types[0]; ++i) {
        if (send_types[i].code == self->send_type) return PyUnicode_FromString(send_types[i].name);
    }
    Py_RETURN_NONE;
}

static PyObject *Push_get_window(RoleHandle *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLong(self->window);
}

/* ------------------------------------------------------------------------ */
/* Types                                                                     */
/* ------------------------------------------------------------------------ */

#define FASTCALL(name, fn, doc) \
    {name, (PyCFunction)(void (*)(void))fn, METH_FASTCALL | METH_KEYWORDS, doc}
#define COMMON_METHODS                                                                  \
    {"close", (PyCFunction)Handle_close, METH_NOARGS,                                   \
     "Refuse further calls, flush what a sender sent, and release the connection once " \
     "no Block of it is left."},                                                        \
        {"__enter__", (PyCFunction)Handle_enter, METH_NOARGS, NULL},                     \
        {"__exit__", (PyCFunction)Handle_exit, METH_VARARGS, NULL}
#define SENDER_METHODS                                                                      \
    FASTCALL("send", Handle_send, "Send one block of the handle's sample type."),           \
        {"send_eos", (PyCFunction)Handle_send_eos, METH_NOARGS, "Send the end-of-stream frame."}, \
        FASTCALL("flush", Handle_flush, "Wait until the server has everything sent so far."), \
        FASTCALL("drain", Handle_drain, "Deliver what is pending, then close the connection."), \
        {"set_timestamp_ns", (PyCFunction)Handle_set_timestamp_ns, METH_O,                  \
         "Timestamp (ns since the epoch) of the next frame sent."}

static PyMethodDef Publisher_methods[] = {
    SENDER_METHODS,
    {"forward", (PyCFunction)Publisher_forward, METH_O,
     "Publish a received Block again with its own header (seq, timestamp, rates)."},
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Push_methods[] = {SENDER_METHODS, COMMON_METHODS, {NULL, NULL, 0, NULL}};

static PyMethodDef Subscriber_methods[] = {
    FASTCALL("recv", Handle_recv, "Wait for the next frame and return it as a Block."),
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Pull_methods[] = {
    FASTCALL("recv", Handle_recv, "Wait for the next work item and return it as a Block."),
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Requester_methods[] = {
    FASTCALL("request", Requester_request, "Send a block and wait for the reply frame."),
    FASTCALL("request_bytes", Requester_request_bytes, "Send bytes and wait for the reply bytes."),
    {"send_eos", (PyCFunction)Handle_send_eos, METH_NOARGS, "Send the end-of-stream frame."},
    {"set_timestamp_ns", (PyCFunction)Handle_set_timestamp_ns, METH_O,
     "Timestamp (ns since the epoch) of the next frame sent."},
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Replier_methods[] = {
    FASTCALL("recv", Handle_recv, "Wait for the next request frame."),
    FASTCALL("recv_bytes", Handle_recv_bytes, "Wait for the next request as bytes."),
    FASTCALL("reply", Handle_reply, "Answer the last requester with a block."),
    {"reply_bytes", (PyCFunction)Replier_reply_bytes, METH_O, "Answer the last requester with bytes."},
    {"send_eos", (PyCFunction)Handle_send_eos, METH_NOARGS, "Send the end-of-stream frame."},
    {"set_timestamp_ns", (PyCFunction)Handle_set_timestamp_ns, METH_O,
     "Timestamp (ns since the epoch) of the next frame sent."},
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

#define COMMON_GETSET                                                                        \
    {"closed", (getter)Handle_get_closed, NULL, "True once close() was called.", NULL},      \
        {"endpoint", (getter)Handle_get_endpoint, NULL, "The endpoint, userinfo hidden.", NULL}, \
        {"connected", (getter)Handle_get_connected, NULL,                                    \
         "True while connected; None when the library does not tell.", NULL},                \
        {"reconnects", (getter)Handle_get_reconnects, NULL,                                  \
         "Reconnections so far; None when the library does not tell.", NULL},                \
        {"dropped", (getter)Handle_get_dropped, NULL,                                        \
         "Messages dropped so far; None when the library does not tell.", NULL}
#define SAMPLE_TYPE_GETSET \
    {"sample_type", (getter)Handle_get_sample_type, NULL, "The sample type sent.", NULL}

static PyGetSetDef receiver_getset[] = {COMMON_GETSET, {NULL, NULL, NULL, NULL, NULL}};
static PyGetSetDef sender_getset[] = {COMMON_GETSET, SAMPLE_TYPE_GETSET,
                                      {NULL, NULL, NULL, NULL, NULL}};
static PyGetSetDef push_getset[] = {
    COMMON_GETSET,
    SAMPLE_TYPE_GETSET,
    {"failed", (getter)Push_get_failed, NULL,
     "Pipelined items the server refused; None when the library does not tell.", NULL},
    {"window", (getter)Push_get_window, NULL, "Pending items allowed at once.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

#define ROLE_TYPE(var, pyname, doc_text, init_fn, methods, getset, iter, next) \
    PyTypeObject var = {                                                       \
        PyVarObject_HEAD_INIT(NULL, 0).tp_name = pyname,                       \
        .tp_basicsize = sizeof(RoleHandle),                                    \
        .tp_dealloc = (destructor)RoleHandle_dealloc,                          \
        .tp_flags = Py_TPFLAGS_DEFAULT,                                        \
        .tp_doc = doc_text,                                                    \
        .tp_iter = iter,                                                       \
        .tp_iternext = (iternextfunc)next,                                     \
        .tp_methods = methods,                                                 \
        .tp_getset = getset,                                                   \
        .tp_init = (initproc)init_fn,                                          \
        .tp_new = PyType_GenericNew,                                           \
    }

ROLE_TYPE(PublisherType, "vantrel.Publisher",
          "Publisher(endpoint, sample_type)\n--\n\nPublishes blocks of one wire type.",
          Publisher_init, Publisher_methods, sender_getset, NULL, NULL);
ROLE_TYPE(SubscriberType, "vantrel.Subscriber",
          "Subscriber(endpoint, timeout_ms=None)\n--\n\nReceives every frame published "
          "under the endpoint's name.",
          Subscriber_init, Subscriber_methods, receiver_getset, Handle_iter, Subscriber_next);
ROLE_TYPE(PushType, "vantrel.Push",
          "Push(endpoint, sample_type, *, window=None)\n--\n\nPuts blocks on the work queue.",
          Push_init, Push_methods, push_getset, NULL, NULL);
ROLE_TYPE(PullType, "vantrel.Pull",
          "Pull(endpoint, timeout_ms=None, *, batch=None)\n--\n\nTakes work items from the queue.",
          Pull_init, Pull_methods, receiver_getset, Handle_iter, Pull_next);
ROLE_TYPE(RequesterType, "vantrel.Requester",
          "Requester(endpoint, sample_type, *, timeout_ms=None)\n--\n\nSends requests and "
          "waits for replies.",
          Requester_init, Requester_methods, sender_getset, NULL, NULL);
ROLE_TYPE(ReplierType, "vantrel.Replier",
          "Replier(endpoint, sample_type, *, timeout_ms=None)\n--\n\nServes requests.",
          Replier_init, Replier_methods, sender_getset, NULL, NULL);

int roles_handles_ready(PyObject *module) {
    PyTypeObject *types[] = {&BlockType, &PublisherType, &SubscriberType, &PushType,
                             &PullType,  &RequesterType, &ReplierType};
    const char *names[] = {"Block", "Publisher", "Subscriber", "Push",
                           "Pull",  "Requester", "Replier"};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        if (PyType_Ready(types[i]) < 0) return -1;
        if (PyModule_AddObjectRef(module, names[i], (PyObject *)types[i]) < 0) return -1;
    }
    return 0;
}

/*
 * Sends of the role types (see roles_send.h).
 */
#include "python/src/roles_send.h"

#include "python/src/roles_block.h"
#include "python/src/roles_lib.h"
#include "python/src/send_args.h"

/* ------------------------------------------------------------------------ */
/* Sends                                                                     */
/* ------------------------------------------------------------------------ */

typedef struct send_layout {
    /* Key of the row, compared with the handle's send_type. type_num below is the NumPy type
       number that the array's dtype must have for that key. */
    dp_sample_type type;
    int type_num;
    const char *expected; /* what the error messages ask for */
} send_layout;

/* One row per sample type. A new type also needs a case in send_samples() and a name in the
   send_types table of roles_types.c. Telemetry has no row because it is checked against a
   structured dtype instead of a type number. */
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

/* Raises error_type and returns -1, so that callers can return the result directly. The text for
   an array includes its dtype and shape; for other objects it gives the type name, and problem
   goes unused. */
static int refuse_samples(const RoleHandle *self, PyObject *error_type, const char *expected,
                          PyObject *samples, const char *problem) {
    if (PyArray_Check(samples)) {
        /* A new reference, needed as a Python object for %S. If fetching it fails, that exception
           stands in place of error_type. */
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
    /* Stays NULL for a telemetry handle, whose send_type is 0 and matches no row. Each later use
       of layout therefore tests self->telemetry first. */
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
    /* A type number says nothing about byte order, so the plain types also need native order: a
       big-endian int16 array on a little-endian machine is refused, not converted. Telemetry
       compares the whole structured dtype. */
    const int dtype_ok = self->telemetry ? PyArray_EquivTypes(descr, tlm_descr)
                                         : descr->type_num == layout->type_num &&
                                               PyArray_ISNOTSWAPPED(a);
    if (!dtype_ok) return refuse_samples(self, PyExc_TypeError, expected, samples, "an array");
    const int ndim = PyArray_NDIM(a);
    const npy_intp *dims = PyArray_DIMS(a);
    /* Integer samples arrive as I/Q pairs of plain integers, while NumPy's complex types hold both
       parts in one element. This decides whether two array items or one make a sample. */
    const int pairs = !self->telemetry && layout->type_num != NPY_COMPLEX64 &&
                      layout->type_num != NPY_COMPLEX128;
    npy_intp count = -1;
    /* For pairs, a 1-D int16 array of 10 items gives 5 samples and one of 7 gives -1. Shape (4, 2)
       gives 4, while (4, 3) keeps the initial -1. Complex and telemetry arrays must be 1-D and
       count one sample per item. */
    if (ndim == 1) count = pairs ? (dims[0] % 2 == 0 ? dims[0] / 2 : -1) : dims[0];
    if (ndim == 2 && pairs && dims[1] == 2) count = dims[0];
    /* Catches both a wrong shape (-1) and zero samples (0). The array's size then picks the
       wording, so shape (0, 3) is also reported as empty. */
    if (count <= 0) {
        return refuse_samples(self, PyExc_ValueError, expected, samples,
                              PyArray_SIZE(a) == 0 ? "an empty array" : "an array");
    }
    /* The native send gets a bare pointer and a count, without strides, so a slice such as x[::2]
       has to be packed first. Both branches hand the caller one owned reference, which
       send_checked() drops. */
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
    /* Read from the handle while the interpreter lock is still held; the switch below works on
       locals. */
    dp_ctx *ctx = self->ctx;
    dp_status status = DP_ERR_INVALID;
    /* Telemetry takes the value 0, which the switch keeps apart from the sample type codes. A code
       without a case leaves status at DP_ERR_INVALID, and the caller raises it. */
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
int send_checked(RoleHandle *self, const char *what, PyObject *samples, PyObject *fs_arg,
                 PyObject *fc_arg) {
    double fs = 0.0, fc = 0.0;
    /* Both numbers are converted before the samples are looked at, for telemetry too; telemetry
       skips the check of their values that follows. */
    if (double_from(fs_arg, "sample_rate", &fs) < 0 || double_from(fc_arg, "center_freq", &fc) < 0)
        return -1;
    /* Telemetry frames carry no meaningful rate (0.0 by convention). */
    if (!self->telemetry && send_args_check(fs, "sample_rate", fc, "center_freq") < 0) return -1;
    PyArrayObject *array = NULL;
    size_t n = 0;
    if (samples_for_send(self, samples, &array, &n) < 0) return -1;
    /* The reference in array keeps the data alive while other threads run, so it is dropped after
       the send has returned. */
    const dp_status status = send_samples(self, PyArray_DATA(array), n, fs, fc);
    Py_DECREF(array);
    if (status != DP_OK) {
        raise_stream_error(self, what, status);
        return -1;
    }
    return 0;
}

static const char *const send_names[] = {"samples", "sample_rate", "center_freq"};

/* send() and reply(): the same typed send under two names. */
static PyObject *typed_send_method(RoleHandle *self, const char *what, const char *signature,
                                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[3];
    /* All three arguments are required. Parsing comes before enter(), so a bad call returns
       without a leave() to match. */
    if (parse_args(signature, args, nargs, kwnames, send_names, 3, 3, a) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    /* The result is kept until leave() has run, so the handle is left on failure as well as on
       success. */
    const int rc = send_checked(self, what, a[0], a[1], a[2]);
    leave(self);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

PyObject *Handle_send(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return typed_send_method(self, "send", "send()", args, nargs, kwnames);
}

PyObject *Handle_reply(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
    return typed_send_method(self, "reply", "reply()", args, nargs, kwnames);
}

/* A status-only native call on the handle, lock released. */
typedef dp_status (*ctx_call)(dp_ctx *, int);

/* Shared by drain and send_eos. The lock macros open and close a C block, which is why status is
   declared before them. The handle stays entered for the whole native call and is left once the
   lock is held again. */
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
    /* An omitted timeout means 0. None is not treated as omitted: it fails the int check below
       with a TypeError. */
    if (a[0] == NULL) return 0;
    if (!PyLong_Check(a[0])) {
        PyErr_SetString(PyExc_TypeError, "timeout_ms must be an int");
        return -1;
    }
    const long v = PyLong_AsLong(a[0]);
    /* -1 is a valid argument as well as the error return of PyLong_AsLong, so the pending
       exception tells them apart. */
    if (v == -1 && PyErr_Occurred()) return -1;
    /* Matters where long has 64 bits: 3000000000 converts without error but would not survive the
       cast to int. With a 32-bit long, PyLong_AsLong raises the OverflowError itself. */
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "timeout_ms does not fit in 32 bits");
        return -1;
    }
    *timeout_ms = (int)v;
    return 0;
}

PyObject *Handle_flush(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
    int timeout_ms = 0;
    if (int_timeout_arg(args, nargs, kwnames, "flush()", &timeout_ms) < 0) return NULL;
    if (enter(self) < 0) return NULL;
    /* flush_sent() takes the handle rather than the bare context, so this does not go through
       call_with_timeout(). Handle_close() uses the same helper for its last flush. */
    const dp_status status = flush_sent(self, timeout_ms);
    leave(self);
    if (status != DP_OK) return raise_stream_error(self, "flush", status);
    Py_RETURN_NONE;
}

PyObject *Handle_drain(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
    int timeout_ms = 0;
    if (int_timeout_arg(args, nargs, kwnames, "drain()", &timeout_ms) < 0) return NULL;
    if (!self->closed) self->drained = 1; /* once started, nothing is left to flush */
    return call_with_timeout(self, "drain", dp.drain, timeout_ms);
}

/* Gives dp.send_eos the ctx_call signature, so that call_with_timeout() can run it; the timeout is
   ignored. */
static dp_status send_eos_call(dp_ctx *ctx, int unused) {
    (void)unused;
    return dp.send_eos(ctx);
}

PyObject *Handle_send_eos(RoleHandle *self, PyObject *unused) {
    (void)unused;
    return call_with_timeout(self, "send_eos", send_eos_call, 0);
}

PyObject *Handle_set_timestamp_ns(RoleHandle *self, PyObject *arg) {
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "ns must be an int");
        return NULL;
    }
    const unsigned long long ns = PyLong_AsUnsignedLongLong(arg);
    /* The error value equals the largest valid timestamp, 2^64 - 1, so the exception has to be
       checked too. A negative int ends here with an OverflowError. */
    if (ns == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
    if (enter(self) < 0) return NULL;
    dp.set_timestamp_ns(self->ctx, ns);
    leave(self);
    Py_RETURN_NONE;
}

PyObject *Publisher_forward(RoleHandle *self, PyObject *arg) {
    /* Must precede the cast to Block below, which reads fields that other objects do not have. */
    if (!PyObject_TypeCheck(arg, &BlockType)) {
        PyErr_Format(PyExc_TypeError, "forward() expects a vantrel.Block, got %s",
                     Py_TYPE(arg)->tp_name);
        return NULL;
    }
    /* An optional entry point of the loaded library: NULL means that it is absent, and calling it
       would crash. */
    if (dp.pub_send_frame == NULL) {
        PyErr_SetString(PyExc_NotImplementedError, "this library cannot forward frames");
        return NULL;
    }
    Block *block = (Block *)arg;
    if (enter(self) < 0) return NULL;
    dp_ctx *ctx = self->ctx;
    /* A Block without a message is forwarded as its header alone, with a NULL payload of length 0. */
    const void *payload = block->msg != NULL ? dp.msg_data(block->msg) : NULL;
    const size_t len = block->msg != NULL ? dp.msg_size(block->msg) : 0;
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = dp.pub_send_frame(ctx, &block->hdr, payload, len);
    Py_END_ALLOW_THREADS
    leave(self);
    if (status != DP_OK) return raise_stream_error(self, "forward", status);
    Py_RETURN_NONE;
}

/* Raw bytes of a bytes-like object, sent with the given raw send. */
int send_bytes(RoleHandle *self, const char *what, PyObject *data,
               dp_status (*send)(dp_ctx *, const void *, size_t)) {
    Py_buffer view;
    /* The view pins the memory while the interpreter lock is released. Objects that cannot give
       one contiguous run of bytes are refused here. From this point on, each way out has to
       release the view. */
    if (PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS) < 0) return -1;
    if (view.len == 0) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "%s needs at least one byte", what);
        return -1;
    }
    dp_ctx *ctx = self->ctx;
    dp_status status;
    /* view.len counts bytes, not items: a buffer of three int32 values sends 12. */
    Py_BEGIN_ALLOW_THREADS status = send(ctx, view.buf, (size_t)view.len);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&view);
    if (status != DP_OK) {
        raise_stream_error(self, what, status);
        return -1;
    }
    return 0;
}

/* Enters the handle itself because send_bytes() expects its caller to have done so. Empty data
   gives a ValueError naming reply_bytes. */
PyObject *Replier_reply_bytes(RoleHandle *self, PyObject *data) {
    if (enter(self) < 0) return NULL;
    const int rc = send_bytes(self, "reply_bytes", data, dp.rep_send);
    leave(self);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

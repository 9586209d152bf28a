/*
 * vantrel.Block: one received frame. Its samples are a read-only NumPy view
 * of the received message's memory; the view keeps the Block alive, and the
 * Block keeps the message and its handle alive.
 */
#include "python/src/roles_block.h"

#include <math.h>
#include <string.h>

#include "python/src/roles_lib.h"

/* Presents a received message as a Python object whose samples can be read in place. block_new
   takes over the message and counts the Block on its handle; each samples view then holds a
   reference to the Block, so the payload stays until the last view has gone and Block_dealloc
   frees it. That release also lets a closed handle give up its native context. An end of stream
   has no message, so its kind and sequence number come from the header copied into the Block.
   roles_block_add must run before the first block_new, as it readies the type and sets the
   telemetry dtype. */
PyArray_Descr *tlm_descr;

/* Conversions bigger than this release the interpreter lock. */
#define CONVERT_WITHOUT_LOCK_SAMPLES 65536u

typedef struct sample_layout {
    dp_sample_type type;
    const char *name;
    int type_num;   /* NumPy element type */
    int pairs;      /* 1: (n, 2) I/Q columns */
} sample_layout;

/* NumPy has no complex integer type, so integer I/Q is viewed as two columns, while cf32 and cf64
   map directly to complex elements. 1000 ci16 samples thus give an int16 array of shape (1000, 2),
   and 1000 cf32 samples a complex64 array of shape (1000,). */
static const sample_layout layouts[] = {
    {DP_SAMPLE_CI8, "ci8", NPY_INT8, 1},       {DP_SAMPLE_CI16, "ci16", NPY_INT16, 1},
    {DP_SAMPLE_CI32, "ci32", NPY_INT32, 1},    {DP_SAMPLE_CF32, "cf32", NPY_COMPLEX64, 0},
    {DP_SAMPLE_CF64, "cf64", NPY_COMPLEX128, 0}, {DP_SAMPLE_SI8, "si8", NPY_INT8, 0},
    {DP_SAMPLE_SI16, "si16", NPY_INT16, 0},    {DP_SAMPLE_SI32, "si32", NPY_INT32, 0},
    {DP_SAMPLE_SF32, "sf32", NPY_FLOAT32, 0},  {DP_SAMPLE_SF64, "sf64", NPY_FLOAT64, 0},
};

/* Returns NULL for a type without a row in the table, which each caller has to handle. */
static const sample_layout *layout_of(dp_sample_type type) {
    for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
        if (layouts[i].type == type) return &layouts[i];
    }
    return NULL;
}

/* The header is copied, so the caller's hdr need not outlive the call. */
PyObject *block_new(RoleHandle *owner, dp_msg *msg, const dp_frame_header *hdr) {
    Block *block = PyObject_New(Block, &BlockType);
    if (block == NULL) {
        /* Ownership of msg passed to this function on entry, so a failed allocation has to free it
           here or it would leak. */
        dp.msg_free(msg);
        return NULL;
    }
    Py_INCREF(owner);
    block->owner = owner;
    block->msg = msg;
    block->hdr = *hdr;
    block->from_pull = owner->role == ROLE_PULL;
    /* Matched by the decrement in handle_block_released; while the count is above zero, that
       function leaves a closed handle's native context in place. */
    ++owner->live_blocks;
    return (PyObject *)block;
}

/* The order matters: the message goes while its context still exists, then the count drops, which
   may destroy that context, and the reference to the handle goes last because
   handle_block_released still reads its fields. */
static void Block_dealloc(Block *self) {
    dp.msg_free(self->msg);
    RoleHandle *owner = self->owner;
    handle_block_released(owner);
    Py_DECREF(owner);
    PyObject_Free(self);
}

/* Taken from the header, not the message, so it also works at end of stream, where msg is NULL. */
static int block_kind(const Block *self) { return self->hdr.kind; }

static PyObject *Block_get_samples(Block *self, void *closure) {
    (void)closure;
    if (self->msg == NULL) Py_RETURN_NONE;
    const void *data = dp.msg_data(self->msg);
    /* Static because the returned view keeps this address after the function has returned. */
    static const char empty_payload[16];
    if (data == NULL) data = empty_payload; /* NumPy would allocate for a NULL pointer */
    npy_intp dims[2] = {(npy_intp)dp.msg_num_samples(self->msg), 2};
    int nd = 1;
    PyArray_Descr *descr = NULL;
    if (block_kind(self) == DP_KIND_TLM) {
        descr = tlm_descr;
        /* PyArray_NewFromDescr steals a reference to the descriptor. Without this increment each
           telemetry view would use up one of the references that keep the shared tlm_descr alive. */
        Py_INCREF(descr);
    } else {
        const sample_layout *layout = layout_of(dp.msg_sample_type(self->msg));
        /* A wire type outside the table yields None instead of an exception, just as an end of
           stream does. */
        if (layout == NULL) Py_RETURN_NONE;
        descr = PyArray_DescrFromType(layout->type_num);
        if (descr == NULL) return NULL;
        nd = layout->pairs ? 2 : 1;
    }
    /* No NPY_ARRAY_WRITEABLE: the view is read-only. NumPy works out
     * contiguity and alignment from the pointer itself. */
    PyObject *view =
        PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, NULL, (void *)data, 0, NULL);
    if (view == NULL) return NULL;
    /* PyArray_SetBaseObject steals this reference even when it fails, so the error path drops only
       the view. As the view's base, the Block, and with it the payload, outlives the view. */
    Py_INCREF(self);
    if (PyArray_SetBaseObject((PyArrayObject *)view, (PyObject *)self) < 0) {
        Py_DECREF(view);
        return NULL;
    }
    return view;
}

static PyObject *Block_get_sample_type(Block *self, void *closure) {
    (void)closure;
    if (block_kind(self) == DP_KIND_TLM) return PyUnicode_FromString("tlm");
    if (block_kind(self) != DP_KIND_SAMPLES) return PyUnicode_FromString("");
    const sample_layout *layout = layout_of(self->hdr.sample_type);
    return PyUnicode_FromString(layout != NULL ? layout->name : "");
}

static PyObject *Block_get_kind(Block *self, void *closure) {
    (void)closure;
    switch (block_kind(self)) {
        case DP_KIND_SAMPLES: return PyUnicode_FromString("samples");
        case DP_KIND_TLM: return PyUnicode_FromString("telemetry");
        default: return PyUnicode_FromString("eos");
    }
}

/* The library's name when it tells one; else (an older library, an end of
 * stream, which has no message) the stream the handle's endpoint names.
 * Names from other producers need not be UTF-8: shown escaped, not refused. */
static PyObject *Block_get_stream(Block *self, void *closure) {
    (void)closure;
    if (self->msg != NULL && dp.msg_stream_name != NULL) {
        const char *name = dp.msg_stream_name(self->msg);
        if (name[0] != '\0') {
            /* A byte such as 0xff, which is invalid in UTF-8, comes out as the four characters
               \xff instead of raising UnicodeDecodeError. */
            return PyUnicode_DecodeUTF8(name, (Py_ssize_t)strlen(name), "backslashreplace");
        }
    }
    return Py_NewRef(self->owner->stream_name);
}

static PyObject *Block_get_seq(Block *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLongLong(self->hdr.seq);
}
static PyObject *Block_get_timestamp_ns(Block *self, void *c) {
    (void)c;
    /* An integer keeps each nanosecond: at about 1.7e18 ns a double could only step in units of
       256 ns. */
    return PyLong_FromUnsignedLongLong(self->hdr.timestamp_ns);
}
static PyObject *Block_get_sample_rate(Block *self, void *c) {
    (void)c;
    return PyFloat_FromDouble(self->hdr.sample_rate);
}
static PyObject *Block_get_center_freq(Block *self, void *c) {
    (void)c;
    return PyFloat_FromDouble(self->hdr.center_freq);
}
static PyObject *Block_get_num_samples(Block *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLongLong(self->msg != NULL ? dp.msg_num_samples(self->msg) : 0);
}
static PyObject *Block_get_fragments(Block *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLong(dp.msg_fragment_count(self->msg));
}
static PyObject *Block_get_mean_power(Block *self, void *c) {
    (void)c;
    return PyFloat_FromDouble(dp.msg_mean_power(self->msg));
}
static PyObject *Block_get_mean_power_dbfs(Block *self, void *c) {
    (void)c;
    const double power = dp.msg_mean_power(self->msg);
    /* Half of full-scale power, 0.5, gives about -3.01, and 1.0 gives 0. Testing for a positive
       value keeps zero, negative and NaN power out of log10; they give minus infinity. */
    return PyFloat_FromDouble(power > 0.0 ? 10.0 * log10(power) : -INFINITY);
}

PyDoc_STRVAR(complex64_doc,
             "complex64()\n--\n\n"
             "A new complex64 array of the samples in full-scale units (integers divided by\n"
             "their full scale). TypeError for telemetry and end-of-stream blocks.");

static PyObject *Block_complex64(Block *self, PyObject *unused) {
    (void)unused;
    if (self->msg == NULL || block_kind(self) != DP_KIND_SAMPLES) {
        PyErr_Format(PyExc_TypeError, "complex64() needs a samples block, not a %s block",
                     block_kind(self) == DP_KIND_TLM ? "telemetry" : "end-of-stream");
        return NULL;
    }
    const size_t n = (size_t)dp.msg_num_samples(self->msg);
    npy_intp dims[1] = {(npy_intp)n};
    PyObject *out = PyArray_SimpleNew(1, dims, NPY_COMPLEX64);
    /* Covers two cases: a failed allocation returns NULL with the exception set, and an empty
       block returns its empty array without calling the converter. */
    if (out == NULL || n == 0) return out;
    const dp_sample_type type = dp.msg_sample_type(self->msg);
    const void *src = dp.msg_data(self->msg);
    float *dst = (float *)PyArray_DATA((PyArrayObject *)out);
    dp_status status;
    /* Releasing the lock has a cost that small blocks do not repay; from 65536 samples, which is
       524288 bytes of output, other Python threads can run meanwhile. The caller's reference keeps
       the message alive, and out has not been handed to anyone yet. */
    if (n >= CONVERT_WITHOUT_LOCK_SAMPLES) {
        Py_BEGIN_ALLOW_THREADS status = dp.convert_to_cf32(type, src, n, dst);
        Py_END_ALLOW_THREADS
    } else {
        status = dp.convert_to_cf32(type, src, n, dst);
    }
    if (status != DP_OK) {
        Py_DECREF(out);
        return raise_stream_error_reason(self->owner, "Block.complex64", status,
                                         "the block's sample type has no conversion");
    }
    return out;
}

PyDoc_STRVAR(ack_doc,
             "ack()\n--\n\n"
             "Acknowledge a work item received by a Pull (StreamError on other blocks).");

static PyObject *Block_ack(Block *self, PyObject *unused) {
    (void)unused;
    /* Tested before the message, so an end-of-stream block from a Subscriber raises too, while one
       from a Pull goes on to return None. */
    if (!self->from_pull) {
        return raise_stream_error_reason(self->owner, "Block.ack", DP_ERR_INVALID,
                                         "only blocks received by a Pull are acknowledged");
    }
    if (self->msg == NULL) Py_RETURN_NONE; /* end of stream: acknowledged on receipt */
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = dp.msg_ack(self->msg);
    Py_END_ALLOW_THREADS
    if (status != DP_OK) return raise_stream_error(self->owner, "Block.ack", status);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(in_progress_doc,
             "in_progress()\n--\n\n"
             "Tell the server a Pull's work item is still being worked on: its 5 s\n"
             "acknowledgement wait starts again, so it is not handed out again meanwhile.\n"
             "Call it every few seconds in a job longer than 5 s, then ack() at the end\n"
             "(StreamError on other blocks).");

static PyObject *Block_in_progress(Block *self, PyObject *unused) {
    (void)unused;
    if (!self->from_pull) {
        return raise_stream_error_reason(self->owner, "Block.in_progress", DP_ERR_INVALID,
                                         "only blocks received by a Pull are work items");
    }
    if (self->msg == NULL) Py_RETURN_NONE; /* end of stream: acknowledged on receipt */
    /* The entry is optional in the library table. Checking it after the end-of-stream case means
       that such a block returns None with a library lacking the call as well. */
    if (dp.msg_in_progress == NULL) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "the loaded library has no dp_msg_in_progress");
        return NULL;
    }
    dp_status status;
    Py_BEGIN_ALLOW_THREADS status = dp.msg_in_progress(self->msg);
    Py_END_ALLOW_THREADS
    if (status != DP_OK) return raise_stream_error(self->owner, "Block.in_progress", status);
    Py_RETURN_NONE;
}

/* Where the received message's payload lies, for checking that views are no copies. */
static PyObject *Block_payload_span(Block *self, PyObject *unused) {
    (void)unused;
    if (self->msg == NULL) return Py_BuildValue("(ii)", 0, 0);
    return Py_BuildValue("(Kn)", (unsigned long long)(uintptr_t)dp.msg_data(self->msg),
                         (Py_ssize_t)dp.msg_size(self->msg));
}

/* Reuses the getters, which return new references, so both are released on success and failure
   alike. If either failed, text stays NULL with that exception set. At end of stream the empty
   type name leaves two spaces after eos. */
static PyObject *Block_repr(Block *self) {
    PyObject *type = Block_get_sample_type(self, NULL);
    PyObject *kind = Block_get_kind(self, NULL);
    PyObject *text = NULL;
    if (type != NULL && kind != NULL) {
        text = PyUnicode_FromFormat("<vantrel.Block %U %U seq=%llu num_samples=%llu>", kind, type,
                                    (unsigned long long)self->hdr.seq,
                                    (unsigned long long)(self->msg != NULL
                                                             ? dp.msg_num_samples(self->msg)
                                                             : 0));
    }
    Py_XDECREF(type);
    Py_XDECREF(kind);
    return text;
}

static PyMethodDef Block_methods[] = {
    {"complex64", (PyCFunction)Block_complex64, METH_NOARGS, complex64_doc},
    {"ack", (PyCFunction)Block_ack, METH_NOARGS, ack_doc},
    {"in_progress", (PyCFunction)Block_in_progress, METH_NOARGS, in_progress_doc},
    {"_payload_span", (PyCFunction)Block_payload_span, METH_NOARGS,
     "(address, bytes) of the received payload the views point into."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Block_getset[] = {
    {"samples", (getter)Block_get_samples, NULL,
     "Read-only NumPy view of the received samples (no copy); None at end of stream.", NULL},
    {"seq", (getter)Block_get_seq, NULL, "Block sequence number.", NULL},
    {"timestamp_ns", (getter)Block_get_timestamp_ns, NULL, "ns since the Unix epoch.", NULL},
    {"sample_rate", (getter)Block_get_sample_rate, NULL, "Hz.", NULL},
    {"center_freq", (getter)Block_get_center_freq, NULL, "Hz.", NULL},
    {"num_samples", (getter)Block_get_num_samples, NULL, "Elements in the block.", NULL},
    {"fragments", (getter)Block_get_fragments, NULL,
     "Fragments joined into the block; 0 for a block that came whole.", NULL},
    {"sample_type", (getter)Block_get_sample_type, NULL,
     "Wire type in lower case, \"tlm\" for telemetry, \"\" at end of stream.", NULL},
    {"kind", (getter)Block_get_kind, NULL, "\"samples\", \"telemetry\" or \"eos\".", NULL},
    {"stream", (getter)Block_get_stream, NULL,
     "Name of the stream the block came on (for a wildcard subscriber, the stream\n"
     "that matched); for an end-of-stream block, the stream the endpoint names.", NULL},
    {"mean_power", (getter)Block_get_mean_power, NULL, "Mean power in full-scale units.", NULL},
    {"mean_power_dbfs", (getter)Block_get_mean_power_dbfs, NULL,
     "10*log10(mean_power); minus infinity at 0.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* With no tp_new, calling the type from Python raises TypeError, which leaves block_new to make
   instances. The type has no garbage-collector support, which is why PyObject_New and
   PyObject_Free pair up; adding the GC flag would require changing both. */
PyTypeObject BlockType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "vantrel.Block",
    .tp_basicsize = sizeof(Block),
    .tp_dealloc = (destructor)Block_dealloc,
    .tp_repr = (reprfunc)Block_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "One received frame; made by the receives, never directly.",
    .tp_methods = Block_methods,
    .tp_getset = Block_getset,
};

/* The reserved field of the record is padding. */
static int add_tlm_dtype(PyObject *module) {
    /* The three fields cover bytes 0-7, 8-11 and 12-13; itemsize sets the stride from one record
       to the next, so the rest up to DP_TLM_ELEMENT_SIZE is skipped. */
    PyObject *fields = Py_BuildValue("{s:[sss],s:[sss],s:[iii],s:i}", "names", "stamp", "value",
                                     "probe", "formats", "<u8", "<f4", "<u2", "offsets", 0, 8, 12,
                                     "itemsize", DP_TLM_ELEMENT_SIZE);
    if (fields == NULL) return -1;
    PyArray_Descr *descr = NULL;
    const int ok = PyArray_DescrConverter(fields, &descr);
    Py_DECREF(fields);
    if (!ok) return -1;
    /* The global keeps the reference that the converter returned; the module gets one of its own,
       so deleting TLM_DTYPE from the module cannot leave tlm_descr dangling. */
    tlm_descr = descr;
    return PyModule_AddObjectRef(module, "TLM_DTYPE", (PyObject *)descr);
}

/* PyType_Ready has to come before the type is exposed or instantiated, and the NumPy C API must
   already be imported, since the dtype is built through it. */
int roles_block_add(PyObject *module) {
    if (PyType_Ready(&BlockType) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Block", (PyObject *)&BlockType) < 0) return -1;
    return add_tlm_dtype(module);
}

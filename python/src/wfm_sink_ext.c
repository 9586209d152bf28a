/*
 * wfm_sink -- the CPython face of the shared object: the type StreamSink,
 * one waveform stream sink per object, fed with NumPy arrays.
 *
 * The object file is linked into the shared object with its references to
 * the interpreter made weak (see python/CMakeLists.txt), so that native programs
 * that never load Python can link the same file. Nothing here may run unless
 * the interpreter loaded the module.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <string.h>

/* NPY_TARGET_VERSION comes from the build: NumPy 2 headers, NumPy 1.25 ABI. */
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include "dataplane.h"
#include "python/src/interrupt_capsule.h"
#include "python/src/send_args.h"

typedef struct {
    PyObject_HEAD
    wfm_stream_sink *sink; /* null until a successful initialisation */
    int32_t closed;        /* 1 once close, __exit__ or a re-initialisation closed it */
    int32_t stype;         /* wfm_stype of the open sink */
    int32_t busy;          /* 1 while a send runs without the interpreter lock */
} StreamSink;

/* Position = wfm_stype value. */
static const char *const _enum_stype[] = {"cf32", "cf64", "ci32", "ci16", "ci8",
                                          "f32",  "f64",  "i32",  "i16",  "i8"};
#define STYPE_NAME_COUNT ((int)(sizeof _enum_stype / sizeof _enum_stype[0]))

static const char closed_text[] = "StreamSink is closed";
static const char busy_text[] = "StreamSink is busy";

/* Raise the closed error and return 1 when the object is closed. */
static int raise_if_closed(const StreamSink *self) {
    if (self->closed) {
        PyErr_SetString(PyExc_RuntimeError, closed_text);
        return 1;
    }
    return 0;
}

/* A send releases the interpreter lock while it converts and publishes: a
 * call from another thread meanwhile would close the sink under it or grow
 * its conversion buffer twice. Raise the busy error and return 1 then. */
static int raise_if_busy(const StreamSink *self) {
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, busy_text);
        return 1;
    }
    return 0;
}

/* The checks of every call that uses the sink. */
static int refuse_call(const StreamSink *self) { return raise_if_closed(self) || raise_if_busy(self); }

static PyObject *raise_status(const char *what, int status) {
    PyErr_Format(PyExc_OSError, "%s (rc=%lld)", what, (long long)status);
    return NULL;
}

/* Close the handle without draining. */
static void close_handle(StreamSink *self) {
    if (!self->closed && self->sink != NULL) {
        wfm_stream_sink_close(self->sink);
        self->sink = NULL;
        self->closed = 1;
    }
}

static int StreamSink_init(StreamSink *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"endpoint", "sample_type", NULL};
    const char *endpoint = NULL;
    const char *sample_type = "cf32";
    /* A NUL would end the endpoint early (another stream, another path):
     * refused for str and bytes alike, without showing the endpoint. */
    PyObject *given = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0)
                      : kwds != NULL             ? PyDict_GetItemString(kwds, "endpoint")
                                                 : NULL;
    int holds_nul = 0;
    if (given != NULL && PyUnicode_Check(given)) {
        holds_nul = PyUnicode_FindChar(given, 0, 0, PyUnicode_GET_LENGTH(given), 1) >= 0;
    } else if (given != NULL && PyBytes_Check(given)) {
        holds_nul = memchr(PyBytes_AS_STRING(given), 0, (size_t)PyBytes_GET_SIZE(given)) != NULL;
    }
    if (holds_nul) {
        PyErr_SetString(PyExc_ValueError, "endpoint holds a NUL character (\\0): refused");
        return -1;
    }
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|s", kwlist, &endpoint, &sample_type)) {
        return -1;
    }
    int position = -1;
    for (int i = 0; i < STYPE_NAME_COUNT; ++i) {
        if (strcmp(sample_type, _enum_stype[i]) == 0) {
            position = i;
            break;
        }
    }
    if (position < 0) {
        PyErr_Format(PyExc_ValueError,
                     "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, "
                     "i32, i16, i8)",
                     sample_type);
        return -1; /* an open sink stays open */
    }
    if (raise_if_busy(self)) return -1;
    close_handle(self);
    self->sink = wfm_stream_sink_open(endpoint, (wfm_stype)position);
    if (self->sink == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "wfm_stream_sink_open failed");
        return -1;
    }
    self->closed = 0;
    self->stype = position;
    return 0;
}

static void StreamSink_dealloc(StreamSink *self) {
    close_handle(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

PyDoc_STRVAR(StreamSink_send_doc,
             "send($self, /, iq, fs, fc)\n"
             "--\n"
             "\n"
             "Convert a cf32 block to the wire type and publish it.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "iq : NDArray[Any]\n"
             "    The complex-float samples (anything NumPy turns into complex64 without an\n"
             "    unsafe cast); a multi-dimensional array is sent flattened in C order.\n"
             "fs : float\n"
             "    Sample rate in Hz, written into the wire header.\n"
             "fc : float\n"
             "    Centre frequency in Hz, written into the wire header.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "int\n"
             "    0 on success, non-zero on a send/allocation error.\n");

static PyObject *StreamSink_send(StreamSink *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"iq", "fs", "fc", NULL};
    PyObject *iq = NULL;
    double fs = 0.0;
    double fc = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Odd", kwlist, &iq, &fs, &fc)) return NULL;
    if (refuse_call(self)) return NULL;
    if (send_args_check(fs, "fs", fc, "fc") < 0) return NULL;

    PyArray_Descr *complex64 = PyArray_DescrFromType(NPY_CFLOAT);
    if (complex64 == NULL) return NULL;
    /* Safe casting only (no NPY_ARRAY_FORCECAST): complex128 is refused by
     * NumPy. ALIGNED as well as C_CONTIGUOUS because the conversion reads the
     * data as floats: a misaligned view (np.frombuffer at an odd offset) is
     * copied instead of being read through a misaligned pointer. Ordinary
     * complex64 arrays satisfy both and are used without a copy. */
    PyArrayObject *array = (PyArrayObject *)PyArray_FromAny(
        iq, complex64, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, NULL);
    if (array == NULL) return NULL;

    const size_t n = (size_t)PyArray_MultiplyList(PyArray_DIMS(array), PyArray_NDIM(array));
    const float *samples = (const float *)PyArray_DATA(array);
    wfm_stream_sink *sink = self->sink;
    int rc;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    rc = wfm_stream_sink_send(sink, samples, n, fs, fc);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    Py_DECREF(array);
    return PyLong_FromLong(rc);
}

PyDoc_STRVAR(StreamSink_send_eos_doc,
             "send_eos($self, /, *args)\n"
             "--\n"
             "\n"
             "Tell subscribers this stream has ended.\n"
             "\n"
             "Publishes an end-of-stream frame, so that a consumer learns that the sender\n"
             "finished instead of inferring it from silence. Send it before drain(): a\n"
             "drain cannot be reversed and refuses sends once it reaches its\n"
             "publish-flushing phase.\n"
             "\n"
             "Raises\n"
             "------\n"
             "OSError\n"
             "    If the underlying call returns a non-zero status; the message is\n"
             "    \"wfm_stream_sink_send_eos failed\" followed by the return code.\n");

static PyObject *StreamSink_send_eos(StreamSink *self, PyObject *args) {
    (void)args; /* positional arguments are accepted and ignored */
    if (refuse_call(self)) return NULL;
    const int rc = wfm_stream_sink_send_eos(self->sink);
    if (rc != 0) return raise_status("wfm_stream_sink_send_eos failed", rc);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(StreamSink_drain_doc,
             "drain($self, /, timeout_ms=0)\n"
             "--\n"
             "\n"
             "Let everything already sent reach the server, then stop.\n"
             "\n"
             "send() hands a block to the NATS client and returns while the client writes\n"
             "it in the background, so a returned send does not mean the server has the\n"
             "block. Closing without draining relies on the client's own best-effort\n"
             "flush, capped at 500 ms and unable to report failure: a backlog that cannot\n"
             "clear in half a second is dropped silently. Call drain() before closing on\n"
             "any run whose tail matters; afterwards the sink is finished and closing it\n"
             "is only the release.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "timeout_ms : int\n"
             "    Time budget in milliseconds; a value <= 0 selects the stream layer's 5 s\n"
             "    default.\n"
             "\n"
             "Raises\n"
             "------\n"
             "OSError\n"
             "    On a non-zero status; the message is \"wfm_stream_sink_drain failed\"\n"
             "    followed by the return code.\n");

static PyObject *StreamSink_drain(StreamSink *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"timeout_ms", NULL};
    int timeout_ms = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", kwlist, &timeout_ms)) return NULL;
    if (refuse_call(self)) return NULL;
    /* The interpreter lock is kept: a drain is the end of a stream, not a
     * hot path, and the object must not be used by another thread meanwhile. */
    const int rc = wfm_stream_sink_drain(self->sink, timeout_ms);
    if (rc != 0) return raise_status("wfm_stream_sink_drain failed", rc);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(StreamSink_track_clipping_doc,
             "track_clipping($self, /, on=1)\n"
             "--\n"
             "\n"
             "Enable the per-component clip counter (off by default); the peak is always on.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "on : int\n"
             "    Non-zero switches counting on, 0 switches it off.\n");

static PyObject *StreamSink_track_clipping(StreamSink *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"on", NULL};
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", kwlist, &on)) return NULL;
    if (refuse_call(self)) return NULL;
    wfm_stream_sink_track_clipping(self->sink, on);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(StreamSink_close_doc,
             "close($self, /)\n"
             "--\n"
             "\n"
             "Release the handle and free resources.");

static PyObject *StreamSink_close(StreamSink *self, PyObject *unused) {
    (void)unused;
    if (raise_if_busy(self)) return NULL;
    close_handle(self);
    Py_RETURN_NONE;
}

static PyObject *StreamSink_enter(StreamSink *self, PyObject *unused) {
    (void)unused;
    Py_INCREF(self);
    return (PyObject *)self;
}

static PyObject *StreamSink_exit(StreamSink *self, PyObject *args) {
    (void)args;
    if (raise_if_busy(self)) return NULL;
    close_handle(self);
    Py_RETURN_NONE; /* never suppresses the exception of the with body */
}

static PyObject *StreamSink_get_clip_fraction(StreamSink *self, void *closure) {
    (void)closure;
    if (raise_if_closed(self)) return NULL;
    return PyFloat_FromDouble(wfm_stream_sink_clip_fraction(self->sink));
}

static PyObject *StreamSink_get_peak_dbfs(StreamSink *self, void *closure) {
    (void)closure;
    if (raise_if_closed(self)) return NULL;
    const double peak = wfm_stream_sink_peak(self->sink);
    return PyFloat_FromDouble(peak > 0.0 ? 20.0 * log10(peak) : -HUGE_VAL);
}

static PyObject *StreamSink_get_clipped(StreamSink *self, void *closure) {
    (void)closure;
    if (raise_if_closed(self)) return NULL;
    /* Only the integer wire types (ci32, ci16, ci8) can clip. */
    return PyBool_FromLong(wfm_stream_sink_peak(self->sink) > 1.0 && self->stype > 1);
}

static PyMethodDef StreamSink_methods[] = {
    {"send", (PyCFunction)(void (*)(void))StreamSink_send, METH_VARARGS | METH_KEYWORDS,
     StreamSink_send_doc},
    {"send_eos", (PyCFunction)StreamSink_send_eos, METH_VARARGS, StreamSink_send_eos_doc},
    {"drain", (PyCFunction)(void (*)(void))StreamSink_drain, METH_VARARGS | METH_KEYWORDS,
     StreamSink_drain_doc},
    {"track_clipping", (PyCFunction)(void (*)(void))StreamSink_track_clipping,
     METH_VARARGS | METH_KEYWORDS, StreamSink_track_clipping_doc},
    {"close", (PyCFunction)StreamSink_close, METH_NOARGS, StreamSink_close_doc},
    {"__enter__", (PyCFunction)StreamSink_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)StreamSink_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef StreamSink_getset[] = {
    {"clip_fraction", (getter)StreamSink_get_clip_fraction, NULL, NULL, NULL},
    {"peak_dbfs", (getter)StreamSink_get_peak_dbfs, NULL, NULL, NULL},
    {"clipped", (getter)StreamSink_get_clipped, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* The class text is the type's fixed one-liner; the package module
   vantrel.wfm and docs/python.md document conversion, fragments and errors. */
PyDoc_STRVAR(StreamSink_doc, "StreamSink \xe2\x80\x94 handle over `wfm_stream_sink`.");

static PyTypeObject StreamSinkType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "vantrel.wfm.StreamSink",
    .tp_basicsize = sizeof(StreamSink),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)StreamSink_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = StreamSink_doc,
    .tp_methods = StreamSink_methods,
    .tp_getset = StreamSink_getset,
    .tp_init = (initproc)StreamSink_init,
    .tp_new = PyType_GenericNew,
};

static struct PyModuleDef _moduledef = {
    PyModuleDef_HEAD_INIT,
    .m_name = "wfm_sink",
    .m_doc = NULL,
    .m_size = -1,
    .m_methods = NULL,
};

/* Where the package's interrupt module keeps the process-wide state. */
static const char interrupt_module_name[] = DP_INTERRUPT_MODULE_NAME;
static const char interrupt_attr_name[] = DP_INTERRUPT_CAPSULE_ATTR;
static const char interrupt_capsule_name[] = DP_INTERRUPT_CAPSULE_NAME;

/* The interrupt module's dp_interrupt_state, or null with the interpreter's
 * error set. The state lives as long as the process (extension modules are
 * never unloaded), so no reference is kept. */
static dp_interrupt_state *shared_interrupt_state(void) {
    PyObject *module = PyImport_ImportModule(interrupt_module_name);
    if (module == NULL) return NULL;
    PyObject *capsule = PyObject_GetAttrString(module, interrupt_attr_name);
    Py_DECREF(module);
    if (capsule == NULL) return NULL;
    void *state = PyCapsule_GetPointer(capsule, interrupt_capsule_name);
    Py_DECREF(capsule);
    return (dp_interrupt_state *)state;
}

PyMODINIT_FUNC PyInit_wfm_sink(void) {
    import_array(); /* on failure: prints the cause, raises ImportError, returns NULL */

    if (PyType_Ready(&StreamSinkType) < 0) return NULL;
    PyObject *module = PyModule_Create2(&_moduledef, PYTHON_API_VERSION);
    if (module == NULL) return NULL;
    if (PyModule_AddObjectRef(module, "StreamSink", (PyObject *)&StreamSinkType) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    dp_interrupt_state *state = shared_interrupt_state();
    if (state == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    dp_interrupt_guard_state_adopt(state);
    return module;
}

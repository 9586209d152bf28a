/*
 * vantrel._roles -- Python for every role of the data plane: publishers,
 * subscribers, the work queue, request/reply, and received blocks as NumPy
 * views without a copy.
 *
 * This file binds the library and defines the module; roles_handle.c has the
 * role types, roles_block.c the received block.
 */
#define ROLES_DEFINES_ARRAY_API
#include "roles.h"

#include <dlfcn.h>
#include <string.h>

roles_api dp;
PyObject *StreamError;
PyObject *StreamTimeout;
PyObject *StreamInterrupted;
PyArray_Descr *tlm_descr;

typedef struct binding {
    const char *name;
    void **slot;
    int required;
} binding;

#define REQUIRED(field, symbol) {symbol, (void **)&dp.field, 1}
#define OPTIONAL(field, symbol) {symbol, (void **)&dp.field, 0}

static const binding bindings[] = {
    REQUIRED(strerror, "dp_strerror"),
    REQUIRED(last_create_error, "dp_last_create_error"),
    REQUIRED(ctx_last_error, "dp_ctx_last_error"),
    REQUIRED(pub_create, "dp_pub_create"),
    REQUIRED(pub_create_tlm, "dp_pub_create_tlm"),
    REQUIRED(sub_create, "dp_sub_create"),
    REQUIRED(push_create, "dp_push_create"),
    REQUIRED(pull_create, "dp_pull_create"),
    REQUIRED(req_create, "dp_req_create"),
    REQUIRED(rep_create, "dp_rep_create"),
    REQUIRED(destroy, "dp_pub_destroy"),
    REQUIRED(send_ci8, "dp_pub_send_ci8"),
    REQUIRED(send_ci16, "dp_pub_send_ci16"),
    REQUIRED(send_ci32, "dp_pub_send_ci32"),
    REQUIRED(send_cf32, "dp_pub_send_cf32"),
    REQUIRED(send_cf64, "dp_pub_send_cf64"),
    REQUIRED(send_tlm16, "dp_pub_send_tlm16"),
    REQUIRED(send_eos, "dp_pub_send_eos"),
    REQUIRED(req_send, "dp_req_send"),
    REQUIRED(rep_send, "dp_rep_send"),
    REQUIRED(req_recv, "dp_req_recv"),
    REQUIRED(recv_frame_slice, "dp_recv_frame_slice"),
    REQUIRED(set_timeout, "dp_sub_set_timeout"),
    REQUIRED(flush, "dp_pub_flush"),
    REQUIRED(drain, "dp_stream_drain"),
    REQUIRED(set_timestamp_ns, "dp_ctx_set_timestamp_ns"),
    REQUIRED(msg_data, "dp_msg_data"),
    REQUIRED(msg_size, "dp_msg_size"),
    REQUIRED(msg_num_samples, "dp_msg_num_samples"),
    REQUIRED(msg_sample_type, "dp_msg_sample_type"),
    REQUIRED(msg_kind, "dp_msg_kind"),
    REQUIRED(msg_fragment_count, "dp_msg_fragment_count"),
    REQUIRED(msg_ack, "dp_msg_ack"),
    REQUIRED(msg_free, "dp_msg_free"),
    REQUIRED(msg_mean_power, "dp_msg_mean_power"),
    REQUIRED(interrupt_latency_ms, "dp_interrupt_latency_ms"),
    OPTIONAL(ctx_connected, "dp_ctx_connected"),
    OPTIONAL(ctx_reconnects, "dp_ctx_reconnects"),
    OPTIONAL(ctx_dropped, "dp_ctx_dropped"),
    OPTIONAL(push_set_window, "dp_push_set_window"),
    OPTIONAL(push_flush, "dp_push_flush"),
    OPTIONAL(push_failed, "dp_push_failed"),
    OPTIONAL(pull_set_batch, "dp_pull_set_batch"),
    OPTIONAL(pub_send_frame, "dp_pub_send_frame"),
    OPTIONAL(version, "dp_version"),
};

/* Resolve every function in the object Python loaded as wfm_sink. The
 * handle from RTLD_NOLOAD is never closed: the module is never unloaded. */
static int bind_library(void) {
    PyObject *module = PyImport_ImportModule("vantrel.wfm.wfm_sink");
    if (module == NULL) return -1;
    PyObject *file = PyObject_GetAttrString(module, "__file__");
    Py_DECREF(module);
    if (file == NULL) return -1;
    PyObject *encoded = PyUnicode_EncodeFSDefault(file);
    Py_DECREF(file);
    if (encoded == NULL) return -1;
    void *library = dlopen(PyBytes_AS_STRING(encoded), RTLD_NOW | RTLD_NOLOAD);
    if (library == NULL) {
        const char *why = dlerror();
        PyErr_Format(PyExc_ImportError, "cannot find the loaded data-plane library %s: %s",
                     PyBytes_AS_STRING(encoded), why != NULL ? why : "not loaded");
        Py_DECREF(encoded);
        return -1;
    }
    Py_DECREF(encoded);
    for (size_t i = 0; i < sizeof bindings / sizeof bindings[0]; ++i) {
        *bindings[i].slot = dlsym(library, bindings[i].name);
        if (*bindings[i].slot == NULL && bindings[i].required) {
            PyErr_Format(PyExc_ImportError, "the data-plane library lacks %s", bindings[i].name);
            return -1;
        }
    }
    return 0;
}

void redact_endpoint(const char *endpoint, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (endpoint == NULL) return;
    const char *scheme_end = strstr(endpoint, "://");
    const char *authority = scheme_end != NULL ? scheme_end + 3 : endpoint;
    const char *path = strchr(authority, '/');
    const char *at = NULL;
    for (const char *p = authority; *p != '\0' && (path == NULL || p < path); ++p) {
        if (*p == '@') at = p;
    }
    if (at == NULL) {
        snprintf(out, size, "%s", endpoint);
        return;
    }
    snprintf(out, size, "%.*s***%s", (int)(authority - endpoint), endpoint, at);
}

PyObject *raise_stream_error(const RoleHandle *handle, const char *what, dp_status status) {
    const char *detail =
        handle != NULL && handle->ctx != NULL ? dp.ctx_last_error(handle->ctx) : "";
    return raise_stream_error_reason(handle, what, status, detail);
}

PyObject *raise_stream_error_reason(const RoleHandle *handle, const char *what, dp_status status,
                                    const char *reason) {
    PyObject *type = status == DP_ERR_TIMEOUT       ? StreamTimeout
                     : status == DP_ERR_INTERRUPTED ? StreamInterrupted
                                                    : StreamError;
    PyObject *text = PyUnicode_FromFormat(
        "%s on %s failed: %s%s%s", what, handle != NULL ? handle->endpoint : "?",
        dp.strerror(status), reason[0] != '\0' ? " -- " : "", reason);
    if (text == NULL) return NULL;
    PyObject *error = PyObject_CallOneArg(type, text);
    Py_DECREF(text);
    if (error == NULL) return NULL;
    PyObject *code = PyLong_FromLong(status);
    if (code == NULL || PyObject_SetAttrString(error, "status", code) < 0) {
        Py_XDECREF(code);
        Py_DECREF(error);
        return NULL;
    }
    Py_DECREF(code);
    PyErr_SetObject(type, error);
    Py_DECREF(error);
    return NULL;
}

PyDoc_STRVAR(library_version_doc,
             "library_version()\n--\n\n"
             "The loaded library's version text, or None when the library does not tell.");

static PyObject *library_version(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    if (dp.version == NULL) Py_RETURN_NONE;
    return PyUnicode_FromString(dp.version());
}

static PyMethodDef module_methods[] = {
    {"library_version", library_version, METH_NOARGS, library_version_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef roles_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "vantrel._roles",
    .m_doc = "Publishers, subscribers, work queue and request/reply over the data plane.",
    .m_size = -1,
    .m_methods = module_methods,
};

static PyObject *new_error(const char *name, PyObject *bases, const char *doc) {
    return PyErr_NewExceptionWithDoc(name, doc, bases, NULL);
}

static int add_errors(PyObject *module) {
    StreamError = new_error("vantrel.StreamError", PyExc_OSError,
                            "A data-plane operation failed; .status holds the library's code.");
    if (StreamError == NULL) return -1;
    PyObject *bases = PyTuple_Pack(2, StreamError, PyExc_TimeoutError);
    if (bases == NULL) return -1;
    StreamTimeout = new_error("vantrel.StreamTimeout", bases, "A receive timed out.");
    Py_DECREF(bases);
    if (StreamTimeout == NULL) return -1;
    bases = PyTuple_Pack(2, StreamError, PyExc_InterruptedError);
    if (bases == NULL) return -1;
    StreamInterrupted = new_error("vantrel.StreamInterrupted", bases,
                                  "The process-wide interrupt flag stopped a receive.");
    Py_DECREF(bases);
    if (StreamInterrupted == NULL) return -1;
    if (PyModule_AddObjectRef(module, "StreamError", StreamError) < 0) return -1;
    if (PyModule_AddObjectRef(module, "StreamTimeout", StreamTimeout) < 0) return -1;
    if (PyModule_AddObjectRef(module, "StreamInterrupted", StreamInterrupted) < 0) return -1;
    return 0;
}

/* The telemetry record as a structured dtype: the reserved field is padding. */
static int add_tlm_dtype(PyObject *module) {
    PyObject *fields = Py_BuildValue("{s:[sss],s:[sss],s:[iii],s:i}", "names", "stamp", "value",
                                   "probe", "formats", "<u8", "<f4", "<u2", "offsets", 0, 8, 12,
                                   "itemsize", DP_TLM_ELEMENT_SIZE);
    if (fields == NULL) return -1;
    PyArray_Descr *descr = NULL;
    const int ok = PyArray_DescrConverter(fields, &descr);
    Py_DECREF(fields);
    if (!ok) return -1;
    tlm_descr = descr;
    return PyModule_AddObjectRef(module, "TLM_DTYPE", (PyObject *)descr);
}

PyMODINIT_FUNC PyInit__roles(void) {
    import_array();
    if (bind_library() < 0) return NULL;
    PyObject *module = PyModule_Create(&roles_module);
    if (module == NULL) return NULL;
    if (add_errors(module) < 0 || add_tlm_dtype(module) < 0 || roles_handles_ready(module) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

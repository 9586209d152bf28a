/*
 * The exceptions of vantrel._roles (see roles_errors.h).
 */
#include "python/src/roles_errors.h"

#include "python/src/roles_lib.h"

/* Turns a library status into a raised Python exception that carries the numeric code in .status.
   raise_status picks the type from the status, and raise_status_as builds the text and the
   exception object; both return NULL, so a caller can return their result directly. The types are
   process-wide variables set by roles_errors_add, which must succeed before a status is raised. */
PyObject *StreamError;
PyObject *StreamTimeout;
PyObject *StreamInterrupted;
PyObject *StreamNoResponders;

PyObject *raise_status(const char *endpoint, const char *what, dp_status status,
                       const char *reason) {
    /* Only a timeout and an interrupt have types of their own here; a caller that wants
       StreamNoResponders passes it to raise_status_as. */
    PyObject *type = status == DP_ERR_TIMEOUT       ? StreamTimeout
                     : status == DP_ERR_INTERRUPTED ? StreamInterrupted
                                                    : StreamError;
    return raise_status_as(type, endpoint, what, status, reason);
}

PyObject *raise_status_as(PyObject *type, const char *endpoint, const char *what,
                          dp_status status, const char *reason) {
    if (reason == NULL) reason = "";
    PyObject *text = PyUnicode_FromFormat("%s on %s failed: %s%s%s", what,
                                          endpoint != NULL ? endpoint : "?", dp.strerror(status),
                                          reason[0] != '\0' ? " -- " : "", reason);
    if (text == NULL) return NULL;
    /* The instance is made by hand rather than by PyErr_SetString because .status has to be set on
       it before it is raised. */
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
    /* PyErr_SetObject takes its own reference, so this one is dropped. */
    Py_DECREF(error);
    return NULL;
}

static PyObject *new_error(const char *name, PyObject *bases, const char *doc) {
    return PyErr_NewExceptionWithDoc(name, doc, bases, NULL);
}

int roles_errors_add(PyObject *module) {
    /* Created first because the other types derive from it. */
    StreamError = new_error("vantrel.StreamError", PyExc_OSError,
                            "A data-plane operation failed; .status holds the library's code.");
    if (StreamError == NULL) return -1;
    /* The second base lets callers catch a timeout with the built-in TimeoutError as well as with
       StreamError; StreamInterrupted does the same with InterruptedError. */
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
    StreamNoResponders = new_error("vantrel.StreamNoResponders", StreamError,
                                   "A request found nobody listening on its name (no replier).");
    if (StreamNoResponders == NULL) return -1;
    if (PyModule_AddObjectRef(module, "StreamNoResponders", StreamNoResponders) < 0) return -1;
    if (PyModule_AddObjectRef(module, "StreamError", StreamError) < 0) return -1;
    if (PyModule_AddObjectRef(module, "StreamTimeout", StreamTimeout) < 0) return -1;
    if (PyModule_AddObjectRef(module, "StreamInterrupted", StreamInterrupted) < 0) return -1;
    return 0;
}

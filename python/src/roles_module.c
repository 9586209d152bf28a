/*
 * vantrel._roles -- Python for every role of the data plane: publishers,
 * subscribers, the work queue, request/reply, and received blocks as NumPy
 * views without a copy.
 *
 * This file only puts the module together: it binds the library and NumPy
 * (roles_lib.c) and adds the exceptions (roles_errors.c), the block and the
 * telemetry dtype (roles_block.c) and the role types (roles_types.c). The
 * calls between the files go one way, each to the ones listed before it:
 *   roles_lib, roles_errors, roles_handle, roles_block, roles_send,
 *   roles_recv, roles_types, roles_module.
 */
#include "python/src/roles_python.h"

#include "python/src/roles_block.h"
#include "python/src/roles_errors.h"
#include "python/src/roles_lib.h"
#include "python/src/roles_types.h"

PyDoc_STRVAR(library_version_doc,
             "library_version()\n--\n\n"
             "The loaded library's version text, or None when the library does not tell.");

static PyObject *library_version(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    if (dp.version == NULL) Py_RETURN_NONE;
    return PyUnicode_FromString(dp.version());
}

PyDoc_STRVAR(redact_endpoint_doc,
             "redact_endpoint(endpoint)\n--\n\n"
             "The endpoint (str or bytes) as it may be shown or stored: the library's\n"
             "dp_endpoint_redact rule (every server's user info, a token, a mistyped\n"
             "user:secret hidden; shm:// unchanged). A str is taken as the command line\n"
             "gives it (UTF-8, undecodable bytes as surrogates) and given back so.\n"
             "Text after a NUL is dropped.");

static PyObject *redact_endpoint_py(PyObject *module, PyObject *endpoint) {
    (void)module;
    PyObject *encoded = NULL;
    if (PyUnicode_Check(endpoint)) {
        encoded = PyUnicode_AsEncodedString(endpoint, "utf-8", "surrogateescape");
        if (encoded == NULL) return NULL;
    } else if (PyBytes_Check(endpoint)) {
        encoded = Py_NewRef(endpoint);
    } else {
        PyErr_SetString(PyExc_TypeError, "endpoint must be a str or bytes");
        return NULL;
    }
    const char *text = PyBytes_AS_STRING(encoded);
    const size_t size = dp.endpoint_redact(text, NULL, 0) + 1;
    char *out = PyMem_Malloc(size);
    if (out == NULL) {
        Py_DECREF(encoded);
        return PyErr_NoMemory();
    }
    const size_t length = dp.endpoint_redact(text, out, size);
    PyObject *result = PyBytes_Check(endpoint)
                           ? PyBytes_FromStringAndSize(out, (Py_ssize_t)length)
                           : PyUnicode_DecodeUTF8(out, (Py_ssize_t)length, "surrogateescape");
    PyMem_Free(out);
    Py_DECREF(encoded);
    return result;
}

static PyMethodDef module_methods[] = {
    {"library_version", library_version, METH_NOARGS, library_version_doc},
    {"redact_endpoint", redact_endpoint_py, METH_O, redact_endpoint_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef roles_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "vantrel._roles",
    .m_doc = "Publishers, subscribers, work queue and request/reply over the data plane.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__roles(void) {
    if (roles_lib_bind() < 0) return NULL;
    PyObject *module = PyModule_Create(&roles_module);
    if (module == NULL) return NULL;
    if (roles_errors_add(module) < 0 || roles_block_add(module) < 0 ||
        roles_types_add(module) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

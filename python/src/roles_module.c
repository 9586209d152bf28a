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

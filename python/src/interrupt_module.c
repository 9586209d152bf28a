/*
 * vantrel.interrupt.interrupt -- the package's process-wide interrupt state.
 *
 * Every extension module of the package that carries the data plane adopts
 * this one state at import, so an interrupt raised here (or by any of them)
 * stops blocking receives in all of them. The state is static: it lives as
 * long as the process, as the adopters rely on (extension modules are never
 * unloaded). Its layout is dp_interrupt_state: two 32-bit words, each read
 * and written with one relaxed atomic access, as the library does.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dataplane.h"
#include "python/src/interrupt_capsule.h"

static dp_interrupt_state process_state = {0u, DP_INTERRUPT_DEFAULT_LATENCY_MS};

static const char capsule_name[] = DP_INTERRUPT_CAPSULE_NAME;
static const char capsule_attr[] = DP_INTERRUPT_CAPSULE_ATTR;

PyDoc_STRVAR(interrupt_doc,
             "interrupt($module, /)\n--\n\n"
             "Set the interrupt flag: blocking receives return DP_ERR_INTERRUPTED until resume().");

static PyObject *interrupt_interrupt(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    __atomic_store_n(&process_state.interrupted, 1u, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(resume_doc, "resume($module, /)\n--\n\nClear the interrupt flag.");

static PyObject *interrupt_resume(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    __atomic_store_n(&process_state.interrupted, 0u, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(interrupted_doc,
             "interrupted($module, /)\n--\n\n"
             "True while the interrupt flag is set (it stays set until resume()).");

static PyObject *interrupt_interrupted(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    return PyBool_FromLong(__atomic_load_n(&process_state.interrupted, __ATOMIC_RELAXED) != 0u);
}

PyDoc_STRVAR(set_latency_ms_doc,
             "set_latency_ms($module, ms, /)\n--\n\n"
             "Set how long (ms) a blocking receive waits before it looks at the flag again;\n"
             "0 selects the default of 100 ms. Must fit in 32 bits unsigned.");

static PyObject *interrupt_set_latency_ms(PyObject *module, PyObject *arg) {
    (void)module;
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "latency_ms must be an int");
        return NULL;
    }
    const unsigned long long ms = PyLong_AsUnsignedLongLong(arg); /* negative: OverflowError */
    if (ms == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
    if (ms > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "latency_ms must be at most 4294967295");
        return NULL;
    }
    const uint32_t value = ms != 0u ? (uint32_t)ms : DP_INTERRUPT_DEFAULT_LATENCY_MS;
    __atomic_store_n(&process_state.latency_ms, value, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(latency_ms_doc, "latency_ms($module, /)\n--\n\nThe poll latency in milliseconds.");

static PyObject *interrupt_latency_ms(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    return PyLong_FromUnsignedLong(__atomic_load_n(&process_state.latency_ms, __ATOMIC_RELAXED));
}

static PyMethodDef interrupt_methods[] = {
    {"interrupt", interrupt_interrupt, METH_NOARGS, interrupt_doc},
    {"resume", interrupt_resume, METH_NOARGS, resume_doc},
    {"interrupted", interrupt_interrupted, METH_NOARGS, interrupted_doc},
    {"set_latency_ms", interrupt_set_latency_ms, METH_O, set_latency_ms_doc},
    {"latency_ms", interrupt_latency_ms, METH_NOARGS, latency_ms_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef interrupt_moduledef = {
    PyModuleDef_HEAD_INIT,
    .m_name = DP_INTERRUPT_MODULE_NAME,
    .m_doc = "The process-wide interrupt flag and poll latency shared by the package's modules.",
    .m_size = -1,
    .m_methods = interrupt_methods,
};

PyMODINIT_FUNC PyInit_interrupt(void) {
    PyObject *module = PyModule_Create(&interrupt_moduledef);
    if (module == NULL) return NULL;
    PyObject *capsule = PyCapsule_New(&process_state, capsule_name, NULL);
    if (capsule == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    const int rc = PyModule_AddObjectRef(module, capsule_attr, capsule);
    Py_DECREF(capsule);
    if (rc < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

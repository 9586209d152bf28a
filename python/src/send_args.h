/*
 * The sample rate and centre frequency a send of samples takes from Python:
 * shared by StreamSink and the role types. The C calls take any double; a
 * rate of 0, below 0, NaN or beyond any converter made would reach every
 * consumer's header (and divide their time arithmetic by it), so Python
 * refuses it before anything is sent.
 */
#ifndef VANTREL_PY_SEND_ARGS_H
#define VANTREL_PY_SEND_ARGS_H

#include <Python.h>
#include <math.h>

/* Above any analogue-to-digital converter: 1 THz. */
#define VANTREL_MAX_SAMPLE_RATE_HZ 1e12

/* 0 when fs is finite, above 0 and at most the maximum and fc finite; else
 * -1 with a ValueError naming the argument. */
static inline int send_args_check(double fs, const char *fs_name, double fc, const char *fc_name) {
    if (!(isfinite(fs) && fs > 0.0 && fs <= VANTREL_MAX_SAMPLE_RATE_HZ)) {
        PyObject *shown = PyFloat_FromDouble(fs);
        if (shown == NULL) return -1;
        PyErr_Format(PyExc_ValueError,
                     "%s must be a finite sample rate above 0 Hz and at most 1e12 Hz, not %R",
                     fs_name, shown);
        Py_DECREF(shown);
        return -1;
    }
    if (!isfinite(fc)) {
        PyObject *shown = PyFloat_FromDouble(fc);
        if (shown == NULL) return -1;
        PyErr_Format(PyExc_ValueError, "%s must be a finite centre frequency in Hz, not %R",
                     fc_name, shown);
        Py_DECREF(shown);
        return -1;
    }
    return 0;
}

#endif /* VANTREL_PY_SEND_ARGS_H */

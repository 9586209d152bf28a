/*
 * The interpreter's and NumPy's C APIs as every file of vantrel._roles sees
 * them: one NumPy function table for the whole module (defined and imported
 * by roles_lib.c, which defines ROLES_DEFINES_ARRAY_API first), NumPy 1.25 as
 * the oldest ABI, and the library's public header.
 */
#ifndef VANTREL_ROLES_PYTHON_H
#define VANTREL_ROLES_PYTHON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef ROLES_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL vantrel_roles_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include "dataplane.h"

#endif /* VANTREL_ROLES_PYTHON_H */

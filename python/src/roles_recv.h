/*
 * The receives of the role types: frames and raw bytes waited for in slices
 * with the interpreter lock released, requests, and iteration. Offers the
 * methods below for the type objects (roles_types.c). Builds on the handle
 * record, the block and the sends (a request sends first).
 */
#ifndef VANTREL_ROLES_RECV_H
#define VANTREL_ROLES_RECV_H

#include "python/src/roles_python.h"

#include "python/src/roles_handle.h"

PyObject *Handle_recv(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_recv_bytes(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames);
PyObject *Requester_request(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames);
PyObject *Requester_request_bytes(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames);
PyObject *Handle_iter(PyObject *self);
PyObject *Subscriber_next(RoleHandle *self);
PyObject *Pull_next(RoleHandle *self);

#endif /* VANTREL_ROLES_RECV_H */

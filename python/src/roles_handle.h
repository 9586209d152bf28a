/*
 * What the three sources of the role types (roles_handle.c: creation,
 * lifetime and the type objects; roles_send.c; roles_recv.c) share.
 * Everything here runs with the interpreter lock held.
 */
#ifndef VANTREL_ROLES_HANDLE_H
#define VANTREL_ROLES_HANDLE_H

#include "roles.h"

/* The type's name without the package ("Subscriber"). */
const char *short_type_name(const RoleHandle *self);
/* Raise RuntimeError("<Type> is closed"); returns -1. */
int raise_closed(const RoleHandle *self);
/* Start a call: refused (-1, RuntimeError) when closed or when another call
 * is inside; leave() ends it. */
int enter(RoleHandle *self);
void leave(RoleHandle *self);
/* Wait until the server has what the handle sent (the pipelined flush for a
 * Push with a window above 1), lock released. */
dp_status flush_sent(RoleHandle *self, int timeout_ms);

/* Vectorcall arguments by position or name into out[0..count-1] (NULL when
 * not given); the first `required` are mandatory. */
int parse_args(const char *what, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int count, int required, PyObject **out);
/* None or absent: fallback; otherwise an int from 0 to INT32_MAX. */
int timeout_from(PyObject *value, int32_t fallback, int32_t *out);
int double_from(PyObject *value, const char *name, double *out);

/* Check samples against the handle's type and send them; entered by the caller. */
int send_checked(RoleHandle *self, const char *what, PyObject *samples, PyObject *fs_arg,
                 PyObject *fc_arg);
/* Send a bytes-like object with a raw send; entered by the caller. */
int send_bytes(RoleHandle *self, const char *what, PyObject *data,
               dp_status (*send)(dp_ctx *, const void *, size_t));

/* Methods, for the type objects. */
PyObject *Handle_send(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_reply(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_flush(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_drain(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_send_eos(RoleHandle *self, PyObject *unused);
PyObject *Handle_set_timestamp_ns(RoleHandle *self, PyObject *arg);
PyObject *Publisher_forward(RoleHandle *self, PyObject *arg);
PyObject *Replier_reply_bytes(RoleHandle *self, PyObject *data);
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

#endif /* VANTREL_ROLES_HANDLE_H */

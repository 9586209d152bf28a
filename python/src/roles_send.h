/*
 * The sends of the role types: typed blocks checked against the handle's
 * sample type, raw bytes, end of stream, flush, drain, timestamps and
 * forwarding. Offers the methods below for the type objects (roles_types.c)
 * and send_checked()/send_bytes() for the requests (roles_recv.c). Builds on
 * the handle record and the block.
 */
#ifndef VANTREL_ROLES_SEND_H
#define VANTREL_ROLES_SEND_H

#include "python/src/roles_python.h"

#include "python/src/roles_handle.h"

/* Check samples against the handle's type and send them; entered by the
 * caller. 0, or -1 with an exception. */
int send_checked(RoleHandle *self, const char *what, PyObject *samples, PyObject *fs_arg,
                 PyObject *fc_arg);
/* Send a bytes-like object with a raw send; entered by the caller. */
int send_bytes(RoleHandle *self, const char *what, PyObject *data,
               dp_status (*send)(dp_ctx *, const void *, size_t));

PyObject *Handle_send(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_reply(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_flush(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_drain(RoleHandle *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Handle_send_eos(RoleHandle *self, PyObject *unused);
PyObject *Handle_set_timestamp_ns(RoleHandle *self, PyObject *arg);
PyObject *Publisher_forward(RoleHandle *self, PyObject *arg);
PyObject *Replier_reply_bytes(RoleHandle *self, PyObject *data);

#endif /* VANTREL_ROLES_SEND_H */

/*
 * The exceptions of vantrel._roles and the one way a library status becomes
 * one of them. Offers StreamError, StreamTimeout, StreamInterrupted,
 * roles_errors_add() and raise_status(). Uses only the library table.
 */
#ifndef VANTREL_ROLES_ERRORS_H
#define VANTREL_ROLES_ERRORS_H

#include "python/src/roles_python.h"

extern PyObject *StreamError;
extern PyObject *StreamTimeout;
extern PyObject *StreamInterrupted;
extern PyObject *StreamNoResponders;

/* As raise_status, with the exception type given (a StreamError subclass). */
PyObject *raise_status_as(PyObject *type, const char *endpoint, const char *what,
                          dp_status status, const char *reason);

/* Make the three exception types and add them to the module; -1 on failure. */
int roles_errors_add(PyObject *module);

/* Raise the StreamError subclass for status (StreamTimeout, StreamInterrupted,
 * else StreamError) with .status set and the text
 * "<what> on <endpoint> failed: <status text>[ -- <reason>]". Returns NULL. */
PyObject *raise_status(const char *endpoint, const char *what, dp_status status,
                       const char *reason);

#endif /* VANTREL_ROLES_ERRORS_H */

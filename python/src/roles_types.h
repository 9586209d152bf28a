/*
 * The six role types of vantrel._roles. Offers roles_types_add(), which the
 * module's initialisation calls; nothing else of the module calls into it.
 */
#ifndef VANTREL_ROLES_TYPES_H
#define VANTREL_ROLES_TYPES_H

#include "python/src/roles_python.h"

/* Ready Publisher, Subscriber, Push, Pull, Requester and Replier and add
 * them to the module; -1 on failure. */
int roles_types_add(PyObject *module);

#endif /* VANTREL_ROLES_TYPES_H */

/*
 * vantrel.Block, one received frame, and the telemetry record dtype that its
 * samples are viewed with and that telemetry sends are checked against.
 *
 * Offers Block, BlockType, block_new(), tlm_descr and roles_block_add().
 * Builds on the handle record (a Block keeps its handle alive and tells it
 * when it goes); the sends and receives build on it.
 */
#ifndef VANTREL_ROLES_BLOCK_H
#define VANTREL_ROLES_BLOCK_H

#include "python/src/roles_python.h"

#include "python/src/roles_handle.h"

/* One received frame. */
typedef struct Block {
    PyObject_HEAD
    RoleHandle *owner;     /* strong reference; keeps the handle's connection alive */
    dp_msg *msg;           /* NULL for end of stream */
    dp_frame_header hdr;
    int from_pull;
} Block;

extern PyTypeObject BlockType;

/* The telemetry record as a structured dtype (vantrel.TLM_DTYPE). */
extern PyArray_Descr *tlm_descr;

/* A Block owning msg (NULL for end of stream); steals msg, also on failure. */
PyObject *block_new(RoleHandle *owner, dp_msg *msg, const dp_frame_header *hdr);

/* Ready Block, make TLM_DTYPE and add both to the module; -1 on failure. */
int roles_block_add(PyObject *module);

#endif /* VANTREL_ROLES_BLOCK_H */

/*
 * The role types: Publisher, Subscriber, Push, Pull, Requester, Replier --
 * their creation, close, properties and type objects, whose method tables
 * take the sends (roles_send.c) and the receives (roles_recv.c).
 *
 * Above every other file of the module but roles_module.c: it builds on the
 * handle record, the sends and the receives, and nothing of theirs calls
 * back into it.
 */
#include "python/src/roles_types.h"

#include <string.h>

#include "python/src/roles_handle.h"
#include "python/src/roles_lib.h"
#include "python/src/roles_recv.h"
#include "python/src/roles_send.h"

/* ------------------------------------------------------------------------ */
/* Arguments of the constructors                                             */
/* ------------------------------------------------------------------------ */

static int positive_count_from(PyObject *value, const char *name, uint32_t *out) {
    /* NULL is an argument that was left out or that the role does not take. It and None both mean
       1, the value for which the constructors make no extra library call. */
    if (value == NULL || value == Py_None) {
        *out = 1;
        return 0;
    }
    /* -2 stands for "not an int" and falls into the range error below. -1 would not do, as it is
       also PyLong_AsLongLong's error value. A Python -1 sets no exception and reaches the range
       check as well. */
    const long long n = PyLong_Check(value) ? PyLong_AsLongLong(value) : -2;
    if (n == -1 && PyErr_Occurred()) return -1;
    /* 5000000000 fits a long long but not the uint32_t result, so it is refused here instead of
       being cut down by the cast. Values beyond long long have already left with an OverflowError. */
    if (n < 1 || n > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be an int of at least 1", name);
        return -1;
    }
    *out = (uint32_t)n;
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Creation                                                                  */
/* ------------------------------------------------------------------------ */

typedef struct type_name {
    /* The spelling used in Python, both accepted by the constructors and returned by the
       sample_type property. */
    const char *name;
    dp_sample_type code;
} type_name;

/* Read in both directions: send_type_from() goes from name to code, Handle_get_sample_type() from
   code to name. The choices in the error message of send_type_from() are written out separately
   and have to be kept in step. */
static const type_name send_types[] = {
    {"ci8", DP_SAMPLE_CI8},   {"ci16", DP_SAMPLE_CI16}, {"ci32", DP_SAMPLE_CI32},
    {"cf32", DP_SAMPLE_CF32}, {"cf64", DP_SAMPLE_CF64},
};

/* A sample-type name of a sending handle; "tlm" only where allow_tlm. */
static int send_type_from(PyObject *value, int allow_tlm, dp_sample_type *code, int *telemetry) {
    /* The text is a buffer owned by the str object, so it is not freed here. */
    const char *text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : NULL;
    if (text == NULL) {
        /* Two cases end in the same TypeError: an object that is not a str, which sets no
           exception, and a str that has no UTF-8 form, such as a lone surrogate. Other failures,
           such as running out of memory, keep their own exception. */
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_UnicodeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "sample_type must be a str");
        }
        return -1;
    }
    *telemetry = 0;
    for (size_t i = 0; i < sizeof send_types / sizeof send_types[0]; ++i) {
        if (strcmp(text, send_types[i].name) == 0) {
            *code = send_types[i].code;
            return 0;
        }
    }
    /* Telemetry is recorded as a flag with code 0 rather than as a sample type. Where allow_tlm is
       0, "tlm" falls through to the ValueError, whose list of choices then leaves it out. */
    if (allow_tlm && strcmp(text, "tlm") == 0) {
        *code = 0;
        *telemetry = 1;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "invalid sample_type '%s' (choices: ci8, ci16, ci32, cf32, cf64%s)",
                 text, allow_tlm ? ", tlm" : "");
    return -1;
}

/* Connect with the interpreter lock released; on failure raise StreamError
 * with the endpoint (userinfo hidden) and the library's reason. A handle
 * that subscribes is flushed once, so that its subscription is in place on
 * the server when the constructor returns. */
static int open_native(RoleHandle *self, const char *endpoint) {
    /* Python code may call __init__ again. Opening a second time would overwrite self->ctx and
       lose the first connection. After an attempt that stored no context, a new one is let
       through. */
    if (self->ctx != NULL || self->closed) {
        PyErr_Format(PyExc_RuntimeError, "%s is already initialised", short_type_name(self));
        return -1;
    }
    /* The handle keeps the redacted form, which the endpoint property and the check of the reason
       below use. The create calls get the endpoint as it was passed. */
    redact_endpoint(endpoint, self->endpoint, sizeof self->endpoint);
    /* An __init__ that failed before may have set it already. */
    PyObject *name = endpoint_stream_name(endpoint);
    if (name == NULL) return -1;
    Py_XSETREF(self->stream_name, name);
    dp_ctx *ctx = NULL;
    const char *reason = "";
    /* The fields are copied while the interpreter lock is held, so the block below does not read
       the Python object while other threads may run. */
    const handle_role role = self->role;
    const dp_sample_type type = self->send_type;
    const int telemetry = self->telemetry;
    /* Only a publisher has a separate create call for telemetry. Receivers, requesters and
       repliers are created without a sample type; for the last two, the type is applied when a
       block is sent. */
    Py_BEGIN_ALLOW_THREADS switch (role) {
        case ROLE_PUBLISHER:
            ctx = telemetry ? dp.pub_create_tlm(endpoint) : dp.pub_create(endpoint, type);
            break;
        case ROLE_SUBSCRIBER: ctx = dp.sub_create(endpoint); break;
        case ROLE_PUSH: ctx = dp.push_create(endpoint, type); break;
        case ROLE_PULL: ctx = dp.pull_create(endpoint); break;
        case ROLE_REQUESTER: ctx = dp.req_create(endpoint); break;
        case ROLE_REPLIER: ctx = dp.rep_create(endpoint); break;
    }
    /* The reason is the calling thread's: read it on the same thread. */
    if (ctx == NULL) reason = dp.last_create_error();
    /* The result is dropped on purpose: a flush that fails here does not make the constructor
       fail. */
    if (ctx != NULL && (role == ROLE_SUBSCRIBER || role == ROLE_REPLIER)) (void)dp.flush(ctx, 0);
    Py_END_ALLOW_THREADS
    if (ctx == NULL) {
        char what[64];
        /* snprintf cuts a long name short rather than writing past the 64 bytes. */
        snprintf(what, sizeof what, "opening %s", short_type_name(self));
        /* The message names the endpoint already; a reason that starts with
         * it says it once. */
        const size_t shown = strlen(self->endpoint);
        /* A length of 0 would match any reason, hence shown > 0. The order of the tests also keeps
           the reads inside the string: the second character is looked at only after the first was
           ':'. With an endpoint of 10 characters, 12 are skipped and the bare reason remains. */
        if (reason != NULL && shown > 0 && strncmp(reason, self->endpoint, shown) == 0 &&
            reason[shown] == ':' && reason[shown + 1] == ' ') {
            reason += shown + 2;
        }
        raise_stream_error_reason(self, what, DP_ERR_INIT, reason);
        return -1;
    }
    /* Stored last, so a failed open leaves self->ctx NULL and __init__ can be tried again. */
    self->ctx = ctx;
    return 0;
}

static int init_common(RoleHandle *self, handle_role role, PyObject *endpoint) {
    /* Runs before the optional arguments are read, so the handle has its role and defaults even if
       one of those is refused later. */
    self->role = role;
    self->timeout_ms = -1;
    self->window = 1;
    /* The endpoint is later handed on as a C string, which would end at an embedded NUL and name
       something else than the caller wrote. */
    if (endpoint_holds_nul(endpoint)) return -1;
    if (!PyUnicode_Check(endpoint)) {
        PyErr_SetString(PyExc_TypeError, "endpoint must be a str");
        return -1;
    }
    return 0;
}

/* The returned text belongs to the str object, so it is valid while endpoint is alive. NULL with
   an exception set when the str has no UTF-8 form. */
static const char *endpoint_text(PyObject *endpoint) { return PyUnicode_AsUTF8(endpoint); }

static int sender_init(RoleHandle *self, PyObject *args, PyObject *kwds, handle_role role,
                       int allow_tlm) {
    static char *push_kwlist[] = {"endpoint", "sample_type", "window", NULL};
    static char *reqrep_kwlist[] = {"endpoint", "sample_type", "timeout_ms", NULL};
    static char *pub_kwlist[] = {"endpoint", "sample_type", NULL};
    PyObject *endpoint = NULL, *sample_type = NULL, *window = NULL, *timeout = NULL;
    /* window only for Push, timeout_ms only for request/reply. */
    int parsed;
    /* The "$" in the formats makes window and timeout_ms keyword-only. An option that the role
       does not take stays NULL, so the shared code below treats it as omitted, while passing it is
       a TypeError from the parser. */
    if (role == ROLE_PUSH) {
        parsed = PyArg_ParseTupleAndKeywords(args, kwds, "OO|$O", push_kwlist, &endpoint,
                                             &sample_type, &window);
    } else if (role == ROLE_REQUESTER || role == ROLE_REPLIER) {
        parsed = PyArg_ParseTupleAndKeywords(args, kwds, "OO|$O", reqrep_kwlist, &endpoint,
                                             &sample_type, &timeout);
    } else {
        parsed = PyArg_ParseTupleAndKeywords(args, kwds, "OO", pub_kwlist, &endpoint,
                                             &sample_type);
    }
    if (!parsed || init_common(self, role, endpoint) < 0) return -1;
    if (send_type_from(sample_type, allow_tlm, &self->send_type, &self->telemetry) < 0) return -1;
    /* For Publisher and Push, timeout is NULL here, as they have no such argument. */
    if (timeout_from(timeout, -1, &self->timeout_ms) < 0) return -1;
    uint32_t pending = 1;
    if (positive_count_from(window, "window", &pending) < 0) return -1;
    /* Checked before connecting, so that an unsupported option fails without a connection being
       opened. A window of 1 needs no support from the library. For roles other than Push, pending
       is 1 and this is passed over. */
    if (pending > 1 && dp.push_set_window == NULL) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "this library has no pipelined work queue (window above 1)");
        return -1;
    }
    const char *ep = endpoint_text(endpoint);
    if (ep == NULL || open_native(self, ep) < 0) return -1;
    /* The window can be set only on an existing context, hence after open_native(). */
    if (pending > 1) {
        const dp_status status = dp.push_set_window(self->ctx, pending);
        /* self->ctx is already stored by now, so after this failure open_native() refuses another
           __init__ on the same object. */
        if (status != DP_OK) {
            raise_stream_error(self, "Push window", status);
            return -1;
        }
        /* Updated after the library has accepted the value, so the window property reports what is
           in force. */
        self->window = pending;
    }
    return 0;
}

/* The one role that passes allow_tlm as 1, so "tlm" is a valid sample_type here and a ValueError
   for Push, Requester and Replier. */
static int Publisher_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_PUBLISHER, 1);
}
static int Push_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_PUSH, 0);
}
static int Requester_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_REQUESTER, 0);
}
static int Replier_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return sender_init(self, args, kwds, ROLE_REPLIER, 0);
}

/* The receiving counterpart of sender_init(), with the same order: parse, check the options,
   connect, then configure. There is no sample_type argument, so send_type and telemetry keep the
   zeros of a new object. */
static int receiver_init(RoleHandle *self, PyObject *args, PyObject *kwds, handle_role role) {
    static char *sub_kwlist[] = {"endpoint", "timeout_ms", NULL};
    static char *pull_kwlist[] = {"endpoint", "timeout_ms", "batch", NULL};
    PyObject *endpoint = NULL, *timeout = NULL, *batch = NULL;
    const int parsed =
        role == ROLE_PULL
            ? PyArg_ParseTupleAndKeywords(args, kwds, "O|O$O", pull_kwlist, &endpoint, &timeout,
                                          &batch)
            : PyArg_ParseTupleAndKeywords(args, kwds, "O|O", sub_kwlist, &endpoint, &timeout);
    /* Both formats accept timeout_ms by position or by keyword, whereas batch is keyword-only and
       known to Pull alone. For a Subscriber, batch stays NULL and fetch stays 1. */
    if (!parsed || init_common(self, role, endpoint) < 0) return -1;
    if (timeout_from(timeout, -1, &self->timeout_ms) < 0) return -1;
    uint32_t fetch = 1;
    if (positive_count_from(batch, "batch", &fetch) < 0) return -1;
    /* As with Push's window, a missing library function is reported before a connection is made,
       and a batch of 1 does not need it. */
    if (fetch > 1 && dp.pull_set_batch == NULL) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "this library has no batched pull (batch above 1)");
        return -1;
    }
    const char *ep = endpoint_text(endpoint);
    if (ep == NULL || open_native(self, ep) < 0) return -1;
    /* The batch size goes to the library and is not kept in the handle; unlike Push's window, it
       has no property. */
    if (fetch > 1) {
        const dp_status status = dp.pull_set_batch(self->ctx, fetch);
        if (status != DP_OK) {
            raise_stream_error(self, "Pull batch", status);
            return -1;
        }
    }
    return 0;
}

static int Subscriber_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return receiver_init(self, args, kwds, ROLE_SUBSCRIBER);
}
static int Pull_init(RoleHandle *self, PyObject *args, PyObject *kwds) {
    return receiver_init(self, args, kwds, ROLE_PULL);
}

/* ------------------------------------------------------------------------ */
/* Close, context manager, properties                                        */
/* ------------------------------------------------------------------------ */

static PyObject *Handle_close(RoleHandle *self, PyObject *unused) {
    (void)unused;
    /* Closing twice is allowed and does nothing the second time, even if the first close raised a
       flush error. */
    if (self->closed) Py_RETURN_NONE;
    /* Another call is still using the context, so destroying it now would pull it away from under
       that call. The handle stays open and close can be repeated. */
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is busy", short_type_name(self));
        return NULL;
    }
    dp_status flushed = DP_OK;
    /* A forked child's copy has nothing of its own to flush: close only lets
     * it go (the library leaves the parent's connection alone). */
    const int parents = self->ctx != NULL && dp.ctx_other_process != NULL &&
                        dp.ctx_other_process(self->ctx);
    /* Flushes only if there is a connection, the role sends frames, drain() has not been started,
       and the context was not inherited through a fork. Otherwise flushed stays DP_OK. */
    if (self->ctx != NULL && sends_frames(self) && !self->drained && !parents) {
        /* Marks the handle as in use during the flush: a second close() that gets in meanwhile
           meets the busy error above instead of destroying the context. */
        self->busy = 1;
        flushed = flush_sent(self, 0);
        self->busy = 0;
    }
    /* Set whether or not the flush succeeded, so a failed flush still leaves the handle closed. */
    self->closed = 1;
    /* Blocks that are still alive put this off, and the context outlives the close until they are
       gone. The flush error is raised after this step, so it does not keep the connection open. */
    if (self->live_blocks == 0) destroy_native(self);
    if (flushed != DP_OK) return raise_stream_error(self, "flush at close", flushed);
    Py_RETURN_NONE;
}

static PyObject *Handle_enter(PyObject *self, PyObject *unused) {
    (void)unused;
    /* Entering a "with" block on a closed handle fails at once instead of at the first call inside
       it. */
    if (((RoleHandle *)self)->closed) {
        raise_closed((RoleHandle *)self);
        return NULL;
    }
    /* The caller receives its own reference, as "with ... as" needs. */
    Py_INCREF(self);
    return self;
}

static PyObject *Handle_exit(RoleHandle *self, PyObject *args) {
    /* The first argument is the exception type, or None when the block ended normally. A direct
       call without arguments counts as a normal end. The reference is borrowed from the tuple. */
    PyObject *exc_type = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : Py_None;
    PyObject *closed = Handle_close(self, NULL);
    if (closed == NULL) {
        /* After a normal end, a failed close is the only news and must reach the caller. If the
           body raised, the close error is cleared and the original exception carries on. */
        if (exc_type == Py_None) return NULL;
        PyErr_Clear(); /* the exception already on its way says more */
    }
    Py_XDECREF(closed);
    /* False tells Python not to swallow an exception raised in the body. */
    Py_RETURN_FALSE;
}

static PyObject *Handle_get_closed(RoleHandle *self, void *c) {
    (void)c;
    return PyBool_FromLong(self->closed);
}

static PyObject *Handle_get_endpoint(RoleHandle *self, void *c) {
    (void)c;
    return PyUnicode_FromString(self->endpoint);
}

static PyObject *Handle_get_connected(RoleHandle *self, void *c) {
    (void)c;
    /* Tested before the state of the handle, so the answer is None even for a closed one when the
       library lacks the function. */
    if (dp.ctx_connected == NULL) Py_RETURN_NONE;
    /* A closed handle reports False even while remaining Blocks keep its context alive. */
    if (self->closed || self->ctx == NULL) Py_RETURN_FALSE;
    return PyBool_FromLong(dp.ctx_connected(self->ctx) != 0);
}

/* Common path of the integer counters. A NULL reader means that the library lacks the function and
   gives None. The test is on ctx rather than closed, so a closed handle whose context is still
   held by Blocks can be read. */
static PyObject *counter(RoleHandle *self, uint64_t (*read)(const dp_ctx *)) {
    if (read == NULL) Py_RETURN_NONE;
    if (self->ctx == NULL) {
        raise_closed(self);
        return NULL;
    }
    return PyLong_FromUnsignedLongLong(read(self->ctx));
}

static PyObject *Handle_get_reconnects(RoleHandle *self, void *c) {
    (void)c;
    /* The function pointer may be NULL; counter() checks it before the call. */
    return counter(self, dp.ctx_reconnects);
}
static PyObject *Handle_get_dropped(RoleHandle *self, void *c) {
    (void)c;
    return counter(self, dp.ctx_dropped);
}
static PyObject *Handle_get_refused(RoleHandle *self, void *c) {
    (void)c;
    return counter(self, dp.ctx_refused);
}
/* The stripes and reorder figures as a dict; None when the library or the
 * transport (shm://) does not tell. */
static PyObject *Handle_get_stripes(RoleHandle *self, void *c) {
    (void)c;
    if (dp.ctx_stripe_stats == NULL) Py_RETURN_NONE;
    if (self->ctx == NULL) {
        raise_closed(self);
        return NULL;
    }
    dp_stripe_stats stats;
    /* Any status but DP_OK becomes None rather than an exception, since a transport without these
       figures is a normal case. */
    if (dp.ctx_stripe_stats(self->ctx, &stats) != DP_OK) Py_RETURN_NONE;
    /* Py_BuildValue reads variable arguments, so their widths must match the format: K takes an
       unsigned long long, hence the casts on the 64-bit figures. */
    return Py_BuildValue("{s:I,s:I,s:K,s:K,s:K,s:K,s:K,s:K}", "stripes", stats.stripes,
                         "connected", stats.stripes_connected, "reordered",
                         (unsigned long long)stats.reordered, "gaps",
                         (unsigned long long)stats.gaps, "late", (unsigned long long)stats.late,
                         "overflows", (unsigned long long)stats.overflows, "held",
                         (unsigned long long)stats.held, "held_max",
                         (unsigned long long)stats.held_max);
}

static PyObject *Handle_get_last_refusal(RoleHandle *self, void *c) {
    (void)c;
    if (dp.ctx_last_refusal == NULL) Py_RETURN_NONE;
    if (self->ctx == NULL) {
        raise_closed(self);
        return NULL;
    }
    /* Outside input: decoded leniently, never an error of its own. */
    const char *text = dp.ctx_last_refusal(self->ctx);
    /* With "replace", bytes that are not UTF-8 show up as U+FFFD instead of raising a
       UnicodeDecodeError. */
    return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
}
static PyObject *Publisher_get_failed(RoleHandle *self, void *c) {
    (void)c;
    /* Publisher and Push both offer a property called failed, but each reads its own library
       counter, and the two count different things, as their doc strings say. */
    return counter(self, dp.pub_failed);
}
static PyObject *Push_get_failed(RoleHandle *self, void *c) {
    (void)c;
    return counter(self, dp.push_failed);
}

static PyObject *Handle_get_sample_type(RoleHandle *self, void *c) {
    (void)c;
    /* Comes first because a telemetry handle has send_type 0, which is in no row of the table. An
       object made without a successful __init__ can also have 0 there and gets None at the end. */
    if (self->telemetry) return PyUnicode_FromString("tlm");
    for (size_t i = 0; i < sizeof send_types / sizeof send_types[0]; ++i) {
        if (send_types[i].code == self->send_type) return PyUnicode_FromString(send_types[i].name);
    }
    Py_RETURN_NONE;
}

static PyObject *Push_get_window(RoleHandle *self, void *c) {
    (void)c;
    /* 1 unless the library accepted a larger window in sender_init(). */
    return PyLong_FromUnsignedLong(self->window);
}

/* ------------------------------------------------------------------------ */
/* Types                                                                     */
/* ------------------------------------------------------------------------ */

#define FASTCALL(name, fn, doc) \
    {name, (PyCFunction)(void (*)(void))fn, METH_FASTCALL | METH_KEYWORDS, doc}
/* Expands to several table entries without a comma at the end, so the table that uses it supplies
   the comma. The same holds for the other entry macros below. */
#define COMMON_METHODS                                                                  \
    {"close", (PyCFunction)Handle_close, METH_NOARGS,                                   \
     "Refuse further calls, flush what a sender sent, and release the connection once " \
     "no Block of it is left."},                                                        \
        {"__enter__", (PyCFunction)Handle_enter, METH_NOARGS, NULL},                     \
        {"__exit__", (PyCFunction)Handle_exit, METH_VARARGS, NULL}
/* The full set of a one-way sender, used by Publisher and Push. Requester and Replier list
   send_eos and set_timestamp_ns themselves, as they offer no send, flush or drain. */
#define SENDER_METHODS                                                                      \
    FASTCALL("send", Handle_send, "Send one block of the handle's sample type."),           \
        {"send_eos", (PyCFunction)Handle_send_eos, METH_NOARGS, "Send the end-of-stream frame."}, \
        FASTCALL("flush", Handle_flush, "Wait until the server has everything sent so far."), \
        FASTCALL("drain", Handle_drain, "Deliver what is pending, then close the connection."), \
        {"set_timestamp_ns", (PyCFunction)Handle_set_timestamp_ns, METH_O,                  \
         "Timestamp (ns since the epoch) of the next frame sent."}

/* The row of NULLs ends the table; CPython reads entries until it meets one without a name. */
static PyMethodDef Publisher_methods[] = {
    SENDER_METHODS,
    {"forward", (PyCFunction)Publisher_forward, METH_O,
     "Publish a received Block again with its own header (seq, timestamp, rates)."},
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Push_methods[] = {SENDER_METHODS, COMMON_METHODS, {NULL, NULL, 0, NULL}};

static PyMethodDef Subscriber_methods[] = {
    FASTCALL("recv", Handle_recv, "Wait for the next frame and return it as a Block."),
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Pull_methods[] = {
    FASTCALL("recv", Handle_recv, "Wait for the next work item and return it as a Block."),
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

/* Has no plain recv: a reply is obtained through the request call that asked for it. */
static PyMethodDef Requester_methods[] = {
    FASTCALL("request", Requester_request, "Send a block and wait for the reply frame."),
    FASTCALL("request_bytes", Requester_request_bytes, "Send bytes and wait for the reply bytes."),
    {"send_eos", (PyCFunction)Handle_send_eos, METH_NOARGS, "Send the end-of-stream frame."},
    {"set_timestamp_ns", (PyCFunction)Handle_set_timestamp_ns, METH_O,
     "Timestamp (ns since the epoch) of the next frame sent."},
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

/* Handle_reply runs the same typed send as Handle_send. The different name shows up in its error
   messages. */
static PyMethodDef Replier_methods[] = {
    FASTCALL("recv", Handle_recv, "Wait for the next request frame."),
    FASTCALL("recv_bytes", Handle_recv_bytes, "Wait for the next request as bytes."),
    FASTCALL("reply", Handle_reply, "Answer the last requester with a block."),
    {"reply_bytes", (PyCFunction)Replier_reply_bytes, METH_O, "Answer the last requester with bytes."},
    {"send_eos", (PyCFunction)Handle_send_eos, METH_NOARGS, "Send the end-of-stream frame."},
    {"set_timestamp_ns", (PyCFunction)Handle_set_timestamp_ns, METH_O,
     "Timestamp (ns since the epoch) of the next frame sent."},
    COMMON_METHODS,
    {NULL, NULL, 0, NULL},
};

/* The NULL after each getter is the missing setter, which makes the attribute read-only: assigning
   to it raises an AttributeError. */
#define COMMON_GETSET                                                                        \
    {"closed", (getter)Handle_get_closed, NULL, "True once close() was called.", NULL},      \
        {"endpoint", (getter)Handle_get_endpoint, NULL, "The endpoint, userinfo hidden.", NULL}, \
        {"connected", (getter)Handle_get_connected, NULL,                                    \
         "True while connected; None when the library does not tell.", NULL},                \
        {"reconnects", (getter)Handle_get_reconnects, NULL,                                  \
         "Reconnections so far; None when the library does not tell.", NULL},                \
        {"dropped", (getter)Handle_get_dropped, NULL,                                        \
         "Messages dropped so far; None when the library does not tell.", NULL},             \
        {"stripes", (getter)Handle_get_stripes, NULL,                                        \
         "Stripes and reorder figures (stripes, connected, reordered, gaps, late, "          \
         "overflows, held, held_max); None when the library or transport does not tell.",   \
         NULL}
#define SAMPLE_TYPE_GETSET \
    {"sample_type", (getter)Handle_get_sample_type, NULL, "The sample type sent.", NULL}

/* For the roles that receive frames: Subscriber and Pull through receiver_getset, Requester and
   Replier through exchange_getset. */
#define REFUSAL_GETSET                                                                        \
    {"refused", (getter)Handle_get_refused, NULL,                                           \
     "Frames and blocks the receives refused so far; None when the library does not tell.", \
     NULL},                                                                                 \
        {"last_refusal", (getter)Handle_get_last_refusal, NULL,                             \
         "The reason of the latest refusal, \"\" when none; None when the library does not " \
         "tell.",                                                                           \
         NULL}

static PyGetSetDef receiver_getset[] = {COMMON_GETSET, REFUSAL_GETSET, {NULL, NULL, NULL, NULL, NULL}};
static PyGetSetDef exchange_getset[] = {COMMON_GETSET, SAMPLE_TYPE_GETSET, REFUSAL_GETSET,
                                        {NULL, NULL, NULL, NULL, NULL}};
static PyGetSetDef publisher_getset[] = {
    COMMON_GETSET,
    SAMPLE_TYPE_GETSET,
    {"failed", (getter)Publisher_get_failed, NULL,
     "Sends that raised StreamError past their argument checks (the block is lost); None "
     "when the library does not tell.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};
static PyGetSetDef push_getset[] = {
    COMMON_GETSET,
    SAMPLE_TYPE_GETSET,
    {"failed", (getter)Push_get_failed, NULL,
     "Pipelined items the server refused; None when the library does not tell.", NULL},
    {"window", (getter)Push_get_window, NULL, "Pending items allowed at once.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* The six types share the RoleHandle layout and differ in their tables, init and iteration.
   PyType_GenericNew returns zeroed memory, so __init__ starts with ctx NULL and closed 0. Without
   Py_TPFLAGS_BASETYPE, Python code cannot subclass them. PyVarObject_HEAD_INIT brings its own
   trailing comma, which is why none stands before .tp_name. */
#define ROLE_TYPE(var, pyname, doc_text, init_fn, methods, getset, iter, next) \
    static PyTypeObject var = {                                                \
        PyVarObject_HEAD_INIT(NULL, 0).tp_name = pyname,                       \
        .tp_basicsize = sizeof(RoleHandle),                                    \
        .tp_dealloc = (destructor)handle_dealloc,                              \
        .tp_flags = Py_TPFLAGS_DEFAULT,                                        \
        .tp_doc = doc_text,                                                    \
        .tp_iter = iter,                                                       \
        .tp_iternext = (iternextfunc)next,                                     \
        .tp_methods = methods,                                                 \
        .tp_getset = getset,                                                   \
        .tp_init = (initproc)init_fn,                                          \
        .tp_new = PyType_GenericNew,                                           \
    }

/* CPython takes the text before the "--" line as the signature shown by help() and inspect, so it
   has to match the argument lists in sender_init() and receiver_init(). */
ROLE_TYPE(PublisherType, "vantrel.Publisher",
          "Publisher(endpoint, sample_type)\n--\n\nPublishes blocks of one wire type.",
          Publisher_init, Publisher_methods, publisher_getset, NULL, NULL);
/* Subscriber and Pull fill the iterator slots, so they work in a "for" loop; the other four types
   pass NULL and are not iterable. */
ROLE_TYPE(SubscriberType, "vantrel.Subscriber",
          "Subscriber(endpoint, timeout_ms=None)\n--\n\nReceives every frame published "
          "under the endpoint's name.",
          Subscriber_init, Subscriber_methods, receiver_getset, Handle_iter, Subscriber_next);
ROLE_TYPE(PushType, "vantrel.Push",
          "Push(endpoint, sample_type, *, window=None)\n--\n\nPuts blocks on the work queue.",
          Push_init, Push_methods, push_getset, NULL, NULL);
ROLE_TYPE(PullType, "vantrel.Pull",
          "Pull(endpoint, timeout_ms=None, *, batch=None)\n--\n\nTakes work items from the queue.",
          Pull_init, Pull_methods, receiver_getset, Handle_iter, Pull_next);
ROLE_TYPE(RequesterType, "vantrel.Requester",
          "Requester(endpoint, sample_type, *, timeout_ms=None)\n--\n\nSends requests and "
          "waits for replies.",
          Requester_init, Requester_methods, exchange_getset, NULL, NULL);
ROLE_TYPE(ReplierType, "vantrel.Replier",
          "Replier(endpoint, sample_type, *, timeout_ms=None)\n--\n\nServes requests.",
          Replier_init, Replier_methods, exchange_getset, NULL, NULL);

/* Returns 0, or -1 with an exception at the first type that fails; types added before it stay in
   the module. */
int roles_types_add(PyObject *module) {
    PyTypeObject *types[] = {&PublisherType, &SubscriberType, &PushType,
                             &PullType,      &RequesterType,  &ReplierType};
    /* Parallel to types above: position i in both arrays must mean the same type, or it would be
       exported under a wrong name. */
    const char *names[] = {"Publisher", "Subscriber", "Push", "Pull", "Requester", "Replier"};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        /* Fills in the inherited slots and the type's dictionary, so it has to come before the
           type is handed to Python code. */
        if (PyType_Ready(types[i]) < 0) return -1;
        /* Takes a reference of its own rather than stealing one, so there is nothing to release
           here on success or failure. */
        if (PyModule_AddObjectRef(module, names[i], (PyObject *)types[i]) < 0) return -1;
    }
    return 0;
}

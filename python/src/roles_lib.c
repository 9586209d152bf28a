/*
 * The library table of vantrel._roles and its binding (see roles_lib.h).
 * NumPy's function table is defined here too, below every file that uses it.
 */
#define ROLES_DEFINES_ARRAY_API
#include "python/src/roles_lib.h"

#include <dlfcn.h>

/* Fills one table of function pointers, dp, from a shared object that is already loaded in the
   process. roles_lib_bind walks the bindings rows, looks up each symbol and stores its address
   through the row's slot, which points into dp. PyInit__roles runs it before it creates the
   module, so a failure here ends the import. Until then every dp member is NULL, and optional
   members can stay NULL afterwards, so callers test those first, as library_version does. */
roles_api dp;

typedef struct binding {
    const char *name;
    /* Address of a dp member seen as void **, so one loop can fill members of different function
       types. */
    void **slot;
    int required;
} binding;

/* The cast drops the member's signature, so the compiler cannot notice a roles_api prototype that
   differs from the library's. REQUIRED(destroy, "dp_pub_destroy") becomes {"dp_pub_destroy", (void
   **)&dp.destroy, 1}. */
#define REQUIRED(field, symbol) {symbol, (void **)&dp.field, 1}
#define OPTIONAL(field, symbol) {symbol, (void **)&dp.field, 0}

/* Row order does not matter, but a roles_api member without a row here stays NULL. */
static const binding bindings[] = {
    REQUIRED(strerror, "dp_strerror"),
    REQUIRED(last_create_error, "dp_last_create_error"),
    REQUIRED(ctx_last_error, "dp_ctx_last_error"),
    REQUIRED(endpoint_redact, "dp_endpoint_redact"),
    REQUIRED(pub_create, "dp_pub_create"),
    REQUIRED(pub_create_tlm, "dp_pub_create_tlm"),
    REQUIRED(sub_create, "dp_sub_create"),
    REQUIRED(push_create, "dp_push_create"),
    REQUIRED(pull_create, "dp_pull_create"),
    REQUIRED(req_create, "dp_req_create"),
    REQUIRED(rep_create, "dp_rep_create"),
    REQUIRED(destroy, "dp_pub_destroy"),
    REQUIRED(send_ci8, "dp_pub_send_ci8"),
    REQUIRED(send_ci16, "dp_pub_send_ci16"),
    REQUIRED(send_ci32, "dp_pub_send_ci32"),
    REQUIRED(send_cf32, "dp_pub_send_cf32"),
    REQUIRED(send_cf64, "dp_pub_send_cf64"),
    REQUIRED(send_tlm16, "dp_pub_send_tlm16"),
    REQUIRED(send_eos, "dp_pub_send_eos"),
    REQUIRED(req_send, "dp_req_send"),
    REQUIRED(rep_send, "dp_rep_send"),
    REQUIRED(req_recv, "dp_req_recv"),
    REQUIRED(recv_frame_slice, "dp_recv_frame_slice"),
    REQUIRED(set_timeout, "dp_sub_set_timeout"),
    REQUIRED(flush, "dp_pub_flush"),
    REQUIRED(drain, "dp_stream_drain"),
    REQUIRED(set_timestamp_ns, "dp_ctx_set_timestamp_ns"),
    REQUIRED(msg_data, "dp_msg_data"),
    REQUIRED(msg_size, "dp_msg_size"),
    REQUIRED(msg_num_samples, "dp_msg_num_samples"),
    REQUIRED(msg_sample_type, "dp_msg_sample_type"),
    REQUIRED(msg_kind, "dp_msg_kind"),
    REQUIRED(msg_fragment_count, "dp_msg_fragment_count"),
    REQUIRED(msg_ack, "dp_msg_ack"),
    REQUIRED(msg_free, "dp_msg_free"),
    REQUIRED(msg_mean_power, "dp_msg_mean_power"),
    REQUIRED(interrupt_latency_ms, "dp_interrupt_latency_ms"),
    REQUIRED(convert_to_cf32, "dp_convert_to_cf32"),
    OPTIONAL(ctx_connected, "dp_ctx_connected"),
    OPTIONAL(ctx_reconnects, "dp_ctx_reconnects"),
    OPTIONAL(ctx_dropped, "dp_ctx_dropped"),
    OPTIONAL(push_set_window, "dp_push_set_window"),
    OPTIONAL(push_flush, "dp_push_flush"),
    OPTIONAL(push_failed, "dp_push_failed"),
    OPTIONAL(pull_set_batch, "dp_pull_set_batch"),
    OPTIONAL(pub_send_frame, "dp_pub_send_frame"),
    OPTIONAL(version, "dp_version"),
    OPTIONAL(msg_stream_name, "dp_msg_stream_name"),
    OPTIONAL(ctx_refused, "dp_ctx_refused"),
    OPTIONAL(ctx_last_refusal, "dp_ctx_last_refusal"),
    OPTIONAL(pub_failed, "dp_pub_failed"),
    OPTIONAL(req_no_responders, "dp_req_no_responders"),
    OPTIONAL(msg_in_progress, "dp_msg_in_progress"),
    OPTIONAL(ctx_other_process, "dp_ctx_other_process"),
    OPTIONAL(ctx_stripe_stats, "dp_ctx_stripe_stats"),
};

/* The handle from RTLD_NOLOAD is never closed: the module is never unloaded. */
int roles_lib_bind(void) {
    /* This macro itself returns -1 from the function when NumPy cannot be imported. */
    import_array1(-1);
    /* Importing the module is what gets its shared object loaded, which the RTLD_NOLOAD lookup
       below depends on. */
    PyObject *module = PyImport_ImportModule("vantrel.wfm.wfm_sink");
    if (module == NULL) return -1;
    PyObject *file = PyObject_GetAttrString(module, "__file__");
    Py_DECREF(module);
    if (file == NULL) return -1;
    PyObject *encoded = PyUnicode_EncodeFSDefault(file);
    Py_DECREF(file);
    if (encoded == NULL) return -1;
    /* With RTLD_NOLOAD a path that is not loaded yields NULL instead of a second library instance
       with its own state. */
    void *library = dlopen(PyBytes_AS_STRING(encoded), RTLD_NOW | RTLD_NOLOAD);
    if (library == NULL) {
        const char *why = dlerror();
        PyErr_Format(PyExc_ImportError, "cannot find the loaded data-plane library %s: %s",
                     PyBytes_AS_STRING(encoded), why != NULL ? why : "not loaded");
        Py_DECREF(encoded);
        return -1;
    }
    Py_DECREF(encoded);
    for (size_t i = 0; i < sizeof bindings / sizeof bindings[0]; ++i) {
        *bindings[i].slot = dlsym(library, bindings[i].name);
        /* A missing optional symbol leaves NULL in its slot and the loop goes on; a missing
           required one stops it, with the earlier slots already filled. */
        if (*bindings[i].slot == NULL && bindings[i].required) {
            PyErr_Format(PyExc_ImportError, "the data-plane library lacks %s", bindings[i].name);
            return -1;
        }
    }
    return 0;
}

/*
 * The library functions vantrel._roles calls, resolved once at import with
 * dlsym on the very shared object that vantrel.wfm.wfm_sink was loaded from,
 * so that this module and StreamSink share one library instance (one
 * interrupt state, one create-error slot). NumPy's C API is imported at the
 * same time.
 *
 * Offers the table `dp` and roles_lib_bind(). Calls nothing else of the
 * module: every other file of it may use this one.
 */
#ifndef VANTREL_ROLES_LIB_H
#define VANTREL_ROLES_LIB_H

#include "python/src/roles_python.h"

/* The first group must be there; the second belongs to capabilities a
 * library may not have yet (NULL then). */
typedef struct roles_api {
    const char *(*strerror)(int);
    const char *(*last_create_error)(void);
    const char *(*ctx_last_error)(const dp_ctx *);
    size_t (*endpoint_redact)(const char *, char *, size_t);
    dp_ctx *(*pub_create)(const char *, dp_sample_type);
    dp_ctx *(*pub_create_tlm)(const char *);
    dp_ctx *(*sub_create)(const char *);
    dp_ctx *(*push_create)(const char *, dp_sample_type);
    dp_ctx *(*pull_create)(const char *);
    dp_ctx *(*req_create)(const char *);
    dp_ctx *(*rep_create)(const char *);
    void (*destroy)(dp_ctx *);
    dp_status (*send_ci8)(dp_ctx *, const int8_t *, size_t, double, double);
    dp_status (*send_ci16)(dp_ctx *, const int16_t *, size_t, double, double);
    dp_status (*send_ci32)(dp_ctx *, const int32_t *, size_t, double, double);
    dp_status (*send_cf32)(dp_ctx *, const float *, size_t, double, double);
    dp_status (*send_cf64)(dp_ctx *, const double *, size_t, double, double);
    dp_status (*send_tlm16)(dp_ctx *, const dp_tlm_record *, size_t, double, double);
    dp_status (*send_eos)(dp_ctx *);
    dp_status (*req_send)(dp_ctx *, const void *, size_t);
    dp_status (*rep_send)(dp_ctx *, const void *, size_t);
    dp_status (*req_recv)(dp_ctx *, dp_msg **, size_t *);
    dp_status (*recv_frame_slice)(dp_ctx *, dp_msg **, dp_frame_header *, int);
    void (*set_timeout)(dp_ctx *, int32_t);
    dp_status (*flush)(dp_ctx *, int);
    dp_status (*drain)(dp_ctx *, int);
    void (*set_timestamp_ns)(dp_ctx *, uint64_t);
    const void *(*msg_data)(const dp_msg *);
    size_t (*msg_size)(const dp_msg *);
    uint64_t (*msg_num_samples)(const dp_msg *);
    dp_sample_type (*msg_sample_type)(const dp_msg *);
    int (*msg_kind)(const dp_msg *);
    uint32_t (*msg_fragment_count)(const dp_msg *);
    dp_status (*msg_ack)(dp_msg *);
    void (*msg_free)(dp_msg *);
    double (*msg_mean_power)(const dp_msg *);
    uint32_t (*interrupt_latency_ms)(void);
    dp_status (*convert_to_cf32)(dp_sample_type, const void *, size_t, float *);
    /* optional */
    int (*ctx_connected)(const dp_ctx *);
    uint64_t (*ctx_reconnects)(const dp_ctx *);
    uint64_t (*ctx_dropped)(const dp_ctx *);
    dp_status (*push_set_window)(dp_ctx *, uint32_t);
    dp_status (*push_flush)(dp_ctx *, int);
    uint64_t (*push_failed)(const dp_ctx *);
    dp_status (*pull_set_batch)(dp_ctx *, uint32_t);
    dp_status (*pub_send_frame)(dp_ctx *, const dp_frame_header *, const void *, size_t);
    const char *(*version)(void);
    const char *(*msg_stream_name)(const dp_msg *);
    uint64_t (*ctx_refused)(const dp_ctx *);
    const char *(*ctx_last_refusal)(const dp_ctx *);
    uint64_t (*pub_failed)(const dp_ctx *);
    int (*req_no_responders)(const dp_ctx *);
    dp_status (*msg_in_progress)(dp_msg *);
    int (*ctx_other_process)(const dp_ctx *);
    dp_status (*ctx_stripe_stats)(const dp_ctx *, dp_stripe_stats *);
} roles_api;

extern roles_api dp;

/* Import NumPy's C API and fill dp from the loaded vantrel.wfm.wfm_sink; -1
 * with ImportError when NumPy fails, or that object is not loaded or lacks a
 * required function. */
int roles_lib_bind(void);

#endif /* VANTREL_ROLES_LIB_H */

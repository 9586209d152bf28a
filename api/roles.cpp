// The exported role API: argument checks, header building, and one transport
// (or interrupt) operation per call. No state of its own; the handle has it.
#include <limits.h>
#include <stdlib.h>

#include "core/create_error.h"
#include "core/frame.h"
#include "api/role_call.h"
#include "core/handle.h"
#include "transport/transport.h"

namespace {

// The transport of a new handle, by the endpoint's scheme.
dp_ctx *create_handle(dp_role role, const char *endpoint, int32_t kind, dp_sample_type type) {
    // The lookup's result is used at once, so it has to yield a table for every endpoint string,
    // including one that create will then refuse.
    return dp_transport_for_endpoint(endpoint)->create(role, endpoint, kind, type);
}

dp_ctx *create_samples_handle(dp_role role, const char *endpoint, dp_sample_type type) {
    // The type is checked before a transport is chosen, so a bad one never starts a connection.
    // With no handle to carry the reason, it goes to the create error.
    if (!dp_sample_type_is_valid(type)) {
        dp_create_error_set("invalid sample type 0x%x", static_cast<unsigned>(type));
        return nullptr;
    }
    return create_handle(role, endpoint, DP_KIND_SAMPLES, type);
}

// These roles take no type from their caller, so a fixed one fills the parameter. It does not bind
// later sends: dp_req_send_ci16 on such a handle still asks the frame builder for ci16.
dp_ctx *create_typeless_handle(dp_role role, const char *endpoint) {
    return create_handle(role, endpoint, DP_KIND_SAMPLES, DP_SAMPLE_CF64);
}

// One operation behind all typed sends: the frame's type is the
// operation's, whatever the handle recorded at creation.
dp_status send_typed(dp_ctx *ctx, dp_sample_type type, const void *samples, size_t n, double fs,
                     double fc) {
    // A null handle skips this test because dp_owned_here reads from it. It goes on to the frame
    // builder, which has to refuse it, since the send below dereferences ctx.
    if (ctx != nullptr && !dp_owned_here(ctx)) return DP_ERR_INVALID;
    dp_frame_header header;
    size_t payload_bytes = 0;
    const dp_status built =
        dp_frame_build_samples(ctx, type, samples, n, fs, fc, &header, &payload_bytes);
    // A block that cannot be framed returns before dp_count_send, so send_failed counts only what
    // the transport did not take, not bad arguments.
    if (built != DP_OK) return built;
    return dp_count_send(ctx, ctx->transport->send_frame(ctx, &header, samples, payload_bytes));
}

// Sends bytes without building a frame header. An empty message is refused along with a null one.
dp_status send_raw(dp_ctx *ctx, const void *data, size_t len) {
    if (data == nullptr || len == 0 || ctx == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    // The client takes an int length; a larger count must not wrap.
    if (len > static_cast<size_t>(INT32_MAX)) return DP_ERR_TOO_LARGE;
    // The cast is exact after the check above: 2147483647 bytes pass and one more returns
    // DP_ERR_TOO_LARGE.
    return dp_count_send(ctx, ctx->transport->send_raw(ctx, data, static_cast<int32_t>(len)));
}

// Both outputs are required here, because without a header len is the caller's direct way to learn
// the size.
dp_status recv_raw(dp_ctx *ctx, dp_msg **out, size_t *len) {
    if (out == nullptr || len == nullptr || ctx == nullptr || !dp_owned_here(ctx)) {
        return DP_ERR_INVALID;
    }
    return ctx->transport->recv_raw(ctx, out, len);
}

dp_status recv_frame(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    // hdr is not checked: a null one is passed on, and the transport decides what to do with it.
    if (ctx == nullptr || out == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    return ctx->transport->recv_frame(ctx, out, hdr);
}

void set_timeout(dp_ctx *ctx, int32_t timeout_ms) {
    // There is no status to return, so a null handle or a forked child's copy is ignored silently.
    if (ctx != nullptr && dp_owned_here(ctx)) ctx->transport->set_recv_timeout(ctx, timeout_ms);
}

// Ends a handle in one of two ways, depending on which process calls. Null does nothing, so a
// caller may destroy the result of a failed create.
void destroy_handle(dp_ctx *ctx) {
    if (ctx == nullptr) return;
    if (!dp_owned_here(ctx)) {
        // A forked child's copy: the connection, its client objects and any
        // ring name are the parent's. Only the record's own memory goes; the
        // client objects stay as they are (their threads are not in this
        // process, and closing them would shut the parent's socket down).
        free(ctx->name);
        free(ctx);
        return;
    }
    // The transport goes first, because it still needs the handle to find what it must close. It
    // must not free ctx itself, since the next line does, and create must have allocated it with
    // the malloc family.
    ctx->transport->destroy(ctx);
    free(ctx);
}

}  // namespace

extern "C" {

dp_ctx *dp_pub_create(const char *endpoint, dp_sample_type type) {
    return create_samples_handle(DP_ROLE_PUB, endpoint, type);
}

dp_ctx *dp_pub_create_tlm(const char *endpoint) {
    // Type 0 goes straight to create_handle, past the sample type check. dp_pub_send_tlm16 passes
    // the same 0 when it sends.
    return create_handle(DP_ROLE_PUB, endpoint, DP_KIND_TLM, 0);
}

dp_ctx *dp_sub_create(const char *endpoint) { return create_typeless_handle(DP_ROLE_SUB, endpoint); }

dp_ctx *dp_push_create(const char *endpoint, dp_sample_type type) {
    return create_samples_handle(DP_ROLE_PUSH, endpoint, type);
}

dp_ctx *dp_pull_create(const char *endpoint) { return create_typeless_handle(DP_ROLE_PULL, endpoint); }
dp_ctx *dp_req_create(const char *endpoint) { return create_typeless_handle(DP_ROLE_REQ, endpoint); }
dp_ctx *dp_rep_create(const char *endpoint) { return create_typeless_handle(DP_ROLE_REP, endpoint); }

// n counts complex samples and not array elements: each sample is two int8_t values, so n = 100
// reads 200 elements. The other typed sends count the same way in their own element type.
dp_status dp_pub_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI8, samples, n, fs, fc);
}
dp_status dp_pub_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI16, samples, n, fs, fc);
}
dp_status dp_pub_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI32, samples, n, fs, fc);
}
dp_status dp_pub_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF32, samples, n, fs, fc);
}
dp_status dp_pub_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF64, samples, n, fs, fc);
}

// The push, req and rep sends take the same path as the pub ones. send_typed does not compare the
// handle's role with the function's prefix, so a role rule for sends belongs in the transport or
// the frame builder.
dp_status dp_push_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI8, samples, n, fs, fc);
}
dp_status dp_push_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI16, samples, n, fs, fc);
}
dp_status dp_push_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI32, samples, n, fs, fc);
}
dp_status dp_push_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF32, samples, n, fs, fc);
}
dp_status dp_push_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF64, samples, n, fs, fc);
}

// A typed request carries a frame header, while dp_req_send passes bare bytes. The matching
// receives are dp_rep_recv_signal for frames and dp_rep_recv for bytes.
dp_status dp_req_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI8, samples, n, fs, fc);
}
dp_status dp_req_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI16, samples, n, fs, fc);
}
dp_status dp_req_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI32, samples, n, fs, fc);
}
dp_status dp_req_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF32, samples, n, fs, fc);
}
dp_status dp_req_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF64, samples, n, fs, fc);
}

// A typed reply is framed like a request, so the asking side reads it with dp_req_recv_signal.
dp_status dp_rep_send_ci8(dp_ctx *ctx, const int8_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI8, samples, n, fs, fc);
}
dp_status dp_rep_send_ci16(dp_ctx *ctx, const int16_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI16, samples, n, fs, fc);
}
dp_status dp_rep_send_ci32(dp_ctx *ctx, const int32_t *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CI32, samples, n, fs, fc);
}
dp_status dp_rep_send_cf32(dp_ctx *ctx, const float *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF32, samples, n, fs, fc);
}
dp_status dp_rep_send_cf64(dp_ctx *ctx, const double *samples, size_t n, double fs, double fc) {
    return send_typed(ctx, DP_SAMPLE_CF64, samples, n, fs, fc);
}

dp_status dp_pub_send_tlm16(dp_ctx *ctx, const dp_tlm_record *records, size_t n, double fs,
                            double fc) {
    // Type 0: a samples handle has no element size for it and refuses.
    return send_typed(ctx, 0, records, n, fs, fc);
}

// Sends a header with no payload to mark the end of the stream; dp_sub_recv reports it as DP_EOS.
// The handle is checked here because the header builder returns no status that could refuse a null
// one.
dp_status dp_pub_send_eos(dp_ctx *ctx) {
    if (ctx == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    dp_frame_header header;
    dp_frame_build_eos(ctx, &header);
    // A marker the transport does not take raises send_failed like a lost block, so dp_pub_failed
    // may count one more than the data sends that failed.
    return dp_count_send(ctx, ctx->transport->send_frame(ctx, &header, nullptr, 0));
}

dp_status dp_req_send(dp_ctx *ctx, const void *data, size_t len) { return send_raw(ctx, data, len); }
dp_status dp_rep_send(dp_ctx *ctx, const void *data, size_t len) { return send_raw(ctx, data, len); }

dp_status dp_req_recv(dp_ctx *ctx, dp_msg **out, size_t *len) { return recv_raw(ctx, out, len); }
dp_status dp_rep_recv(dp_ctx *ctx, dp_msg **out, size_t *len) { return recv_raw(ctx, out, len); }

// The four frame receives differ only in name. On DP_OK the caller owns the message and releases
// it with dp_msg_free.
dp_status dp_sub_recv(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    return recv_frame(ctx, out, hdr);
}
dp_status dp_pull_recv(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    return recv_frame(ctx, out, hdr);
}
dp_status dp_req_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    return recv_frame(ctx, out, hdr);
}
dp_status dp_rep_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    return recv_frame(ctx, out, hdr);
}

// The wait comes with each call, unlike the other frame receives, which take none and leave it to
// the timeout given to the transport through set_timeout.
dp_status dp_recv_frame_slice(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms) {
    if (ctx == nullptr || out == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    return ctx->transport->recv_frame_slice(ctx, out, hdr, wait_ms);
}

void dp_sub_set_timeout(dp_ctx *ctx, int32_t timeout_ms) { set_timeout(ctx, timeout_ms); }
void dp_pull_set_timeout(dp_ctx *ctx, int32_t timeout_ms) { set_timeout(ctx, timeout_ms); }
void dp_req_set_timeout(dp_ctx *ctx, int32_t timeout_ms) { set_timeout(ctx, timeout_ms); }
void dp_rep_set_timeout(dp_ctx *ctx, int32_t timeout_ms) { set_timeout(ctx, timeout_ms); }

// No role is required despite the name. A subscriber can call it after dp_sub_create, before it
// tells a publisher to start.
dp_status dp_pub_flush(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    return ctx->transport->flush(ctx, timeout_ms);
}

// Meant for the end of a stream: send the end-of-stream frame first, then drain, so that the
// marker is covered by the wait too.
dp_status dp_stream_drain(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    return ctx->transport->drain(ctx, timeout_ms);
}

void dp_pub_destroy(dp_ctx *ctx) { destroy_handle(ctx); }
void dp_sub_destroy(dp_ctx *ctx) { destroy_handle(ctx); }
void dp_push_destroy(dp_ctx *ctx) { destroy_handle(ctx); }
void dp_pull_destroy(dp_ctx *ctx) { destroy_handle(ctx); }
void dp_req_destroy(dp_ctx *ctx) { destroy_handle(ctx); }
void dp_rep_destroy(dp_ctx *ctx) { destroy_handle(ctx); }

const char *dp_ctx_last_error(const dp_ctx *ctx) {
    // No error gives an empty string and never null, so the result can be printed directly.
    // Otherwise the text is the handle's own: do not free it, and copy it if it must outlive the
    // handle.
    if (ctx == nullptr || ctx->last_error[0] == '\0') return "";
    return ctx->last_error;
}

dp_status dp_ctx_delete_stream(dp_ctx *ctx) {
    // The owner test matters most here: without it a forked child could delete the stream its
    // parent is still using.
    if (ctx == nullptr || !dp_owned_here(ctx)) return DP_ERR_INVALID;
    return ctx->transport->delete_stream(ctx);
}

// Sets the time for a later send, so it must be called before that send. It touches only the
// handle's memory and needs no owner test.
void dp_ctx_set_timestamp_ns(dp_ctx *ctx, uint64_t timestamp_ns) {
    if (ctx == nullptr) return;
    ctx->ts_override_ns = timestamp_ns;
    // A separate flag marks the override as set, so 0 remains a usable timestamp and does not mean
    // none.
    ctx->ts_override_set = 1;
}

// The interrupt calls take no handle, so they cannot be aimed at one connection, and there is no
// owner to test.
void dp_stream_interrupt(void) { dp_interrupt(); }
void dp_stream_resume(void) { dp_resume(); }
int dp_stream_interrupted(void) { return dp_interrupted(); }
void dp_stream_set_interrupt_latency_ms(uint32_t latency_ms) {
    dp_set_interrupt_latency_ms(latency_ms);
}
uint32_t dp_stream_interrupt_latency_ms(void) { return dp_interrupt_latency_ms(); }
dp_status dp_stream_interrupt_on_signal(int signo) { return dp_interrupt_on_signal(signo); }
dp_status dp_stream_restore_signal(int signo) { return dp_restore_signal(signo); }

}  // extern "C"

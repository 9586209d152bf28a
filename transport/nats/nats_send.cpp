// The send side: whole frames, fragmentation of blocks larger than the
// server's max payload (publisher only), raw sends, flush and drain.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/limits.h"
#include "transport/nats/nats_internal.h"
#include "transport/nats/stripes.h"

namespace dp_nats {

namespace {

constexpr int kDefaultFlushTimeoutMs = 2000;
constexpr int kDefaultDrainTimeoutMs = 5000;
constexpr int kDrainPollMs = 20;

// M: the largest message a send may produce. The client takes message
// lengths as int, so no message may be longer than INT_MAX whatever the
// server claims.
int64_t effective_max_payload(const dp_ctx *ctx) {
    const int64_t max_payload = ctx->max_payload > 0 ? ctx->max_payload : kDefaultMaxPayload;
    return max_payload > INT_MAX ? INT_MAX : max_payload;
}

// The last subject token, chosen from the frame's kind (not the handle's).
const char *subject_suffix(const dp_frame_header *hdr) {
    if (hdr->kind == DP_KIND_TLM) return "TLM16";
    if (hdr->kind == DP_KIND_EOS) return "EOS";
    return dp_sample_type_str(hdr->sample_type);
}

bool role_sends_frames(dp_role role) {
    return role == DP_ROLE_PUB || role == DP_ROLE_PUSH || role == DP_ROLE_REQ ||
           role == DP_ROLE_REP;
}

// The handle's message buffer with room for at least `bytes`: grown when a
// message is larger than any before, otherwise reused, so that a steady
// stream of sends allocates nothing. NULL when it cannot grow.
unsigned char *message_buffer(dp_ctx *ctx, size_t bytes) {
    if (bytes <= ctx->send_buf_size && ctx->send_buf != nullptr) return ctx->send_buf;
    unsigned char *grown = static_cast<unsigned char *>(realloc(ctx->send_buf, bytes));
    if (grown == nullptr) return nullptr;  // the old buffer stays the handle's
    ctx->send_buf = grown;
    ctx->send_buf_size = bytes;
    return grown;
}

// Publish one message where the handle's role sends it. suffix is the last
// subject token for pub and push handles; raw sends pass none. The caller
// has emptied the handle's last-error text.
dp_status nats_publish(dp_ctx *ctx, const char *suffix, const void *data, int32_t len) {
    char subject[kPublishSubjectSize];
    natsStatus status = NATS_OK;
    switch (ctx->role) {
        case DP_ROLE_PUB:
            if (ctx->stripes != nullptr) return stripes_publish(ctx, suffix, data, len);
            snprintf(subject, sizeof subject, "iq.%s.%s", ctx->name, suffix);
            status = natsConnection_Publish(ctx->conn, subject, data, len);
            break;
        case DP_ROLE_PUSH: {
            snprintf(subject, sizeof subject, "work.%s.%s", ctx->name, suffix);
            ctx->push_started = 1;
            if (push_window_active(ctx)) return push_window_publish(ctx, subject, data, len);
            jsPubAck *ack = nullptr;
            status = js_Publish(&ack, ctx->js, subject, data, len, nullptr, nullptr);
            jsPubAck_Destroy(ack);
            break;
        }
        case DP_ROLE_REQ:
            status = natsConnection_PublishRequest(ctx->conn, ctx->name, ctx->inbox, data, len);
            if (status == NATS_OK) status = natsConnection_Flush(ctx->conn);
            break;
        case DP_ROLE_REP:
            // No requester to answer yet: nothing the client could report.
            if (ctx->reply_to == nullptr) return DP_ERR_SEND;
            status = natsConnection_Publish(ctx->conn, ctx->reply_to, data, len);
            if (status == NATS_OK) status = natsConnection_Flush(ctx->conn);
            break;
        default:
            return DP_ERR_INVALID;
    }
    const dp_status result = map_client_status(status, ClientOp::kPublish);
    if (result == DP_ERR_SEND) record_client_error(ctx, status);
    return result;
}

// Header and payload in one contiguous message, as the client wants it.
dp_status send_whole_frame(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                           size_t len) {
    const size_t message_bytes = DP_FRAME_HEADER_SIZE + len;
    unsigned char *message = message_buffer(ctx, message_bytes);
    if (message == nullptr) return DP_ERR_NOMEM;
    memcpy(message, hdr, DP_FRAME_HEADER_SIZE);
    if (len > 0) memcpy(message + DP_FRAME_HEADER_SIZE, payload, len);
    return nats_publish(ctx, subject_suffix(hdr), message, static_cast<int32_t>(message_bytes));
}

// Cut the payload into fragments of whole elements that each fit in M with
// the header and extension, and publish them in order.
dp_status send_fragments(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                         size_t len, int64_t max_payload) {
    const size_t element_bytes = dp_element_size(hdr->kind, hdr->sample_type);
    if (max_payload <= static_cast<int64_t>(kFragmentHeaderSize) || element_bytes == 0) {
        return DP_ERR_INVALID;
    }
    const size_t room = static_cast<size_t>(max_payload) - kFragmentHeaderSize;
    const size_t chunk = room / element_bytes * element_bytes;
    if (chunk == 0) return DP_ERR_INVALID;
    const size_t count = (len + chunk - 1) / chunk;
    const char *suffix = subject_suffix(hdr);
    const unsigned char *source = static_cast<const unsigned char *>(payload);
    // Every fragment but the last is the largest; one buffer serves them all.
    unsigned char *message = message_buffer(ctx, kFragmentHeaderSize + (len < chunk ? len : chunk));
    if (message == nullptr) return DP_ERR_NOMEM;

    for (size_t index = 0; index < count; ++index) {
        const size_t offset = index * chunk;
        const size_t fragment_bytes = len - offset < chunk ? len - offset : chunk;
        const size_t message_bytes = kFragmentHeaderSize + fragment_bytes;

        dp_frame_header fragment_header = *hdr;
        fragment_header.flags = static_cast<uint16_t>(hdr->flags | DP_FLAG_FRAGMENT);
        fragment_header.payload_len = static_cast<uint32_t>(fragment_bytes);
        fragment_header.num_samples = fragment_bytes / element_bytes;
        dp_frag_info info;
        info.frag_index = static_cast<uint32_t>(index);
        info.frag_count = static_cast<uint32_t>(count);
        info.total_len = len;
        info.frag_offset = offset;
        memcpy(message, &fragment_header, DP_FRAME_HEADER_SIZE);
        memcpy(message + DP_FRAME_HEADER_SIZE, &info, DP_FRAG_INFO_SIZE);
        memcpy(message + kFragmentHeaderSize, source + offset, fragment_bytes);

        const dp_status status =
            nats_publish(ctx, suffix, message, static_cast<int32_t>(message_bytes));
        // Fragments already out stay out; the receiver drops the partial
        // block when the next frame does not match it.
        if (status != DP_OK) return status;
    }
    return DP_OK;
}

}  // namespace

}  // namespace dp_nats

using namespace dp_nats;

extern "C" {

dp_status nats_send_signal(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                           size_t len) {
    if (ctx == nullptr || hdr == nullptr || (len > 0 && payload == nullptr)) {
        return DP_ERR_INVALID;
    }
    // A handle of another transport has no connection to publish on.
    if (ctx->conn == nullptr) return DP_ERR_INVALID;
    if (static_cast<uint64_t>(len) > kMaxPayloadBytes) return DP_ERR_TOO_LARGE;
    const int64_t max_payload = effective_max_payload(ctx);
    const bool fits = static_cast<uint64_t>(DP_FRAME_HEADER_SIZE) + len <=
                      static_cast<uint64_t>(max_payload);
    // Only publishers fragment; the work queue and request/reply carry
    // whole frames or nothing.
    if (!fits && ctx->role != DP_ROLE_PUB) return DP_ERR_TOO_LARGE;
    // The publish step: from here on the send replaces the last-error text,
    // also when the role turns it down.
    ctx->last_error[0] = '\0';
    if (!role_sends_frames(ctx->role)) return DP_ERR_INVALID;  // spare the copy
    if (ctx->stripes != nullptr) {
        // The end of stream leaves after every stripe's last frame; it goes
        // even when a flush fails, and the send reports that failure.
        const dp_status flushed =
            hdr->kind == DP_KIND_EOS ? stripes_flush(ctx, kDefaultFlushTimeoutMs) : DP_OK;
        stripes_select(ctx, hdr, fits);
        const dp_status sent = fits ? send_whole_frame(ctx, hdr, payload, len)
                                    : send_fragments(ctx, hdr, payload, len, max_payload);
        return sent != DP_OK ? sent : flushed;
    }
    if (fits) return send_whole_frame(ctx, hdr, payload, len);
    return send_fragments(ctx, hdr, payload, len, max_payload);
}

dp_status nats_send_raw(dp_ctx *ctx, const void *data, int32_t len) {
    if (ctx == nullptr || data == nullptr || len <= 0) return DP_ERR_INVALID;
    ctx->last_error[0] = '\0';  // the publish step, as for frames
    // Raw bytes have no subject token: only request and reply handles know
    // where to send them.
    if (ctx->role != DP_ROLE_REQ && ctx->role != DP_ROLE_REP) return DP_ERR_INVALID;
    return nats_publish(ctx, nullptr, data, len);
}

dp_status nats_flush(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr || ctx->conn == nullptr) return DP_ERR_INVALID;
    const int budget_ms = timeout_ms > 0 ? timeout_ms : kDefaultFlushTimeoutMs;
    if (ctx->stripes != nullptr) return stripes_flush(ctx, budget_ms);
    return map_client_status(natsConnection_FlushTimeout(ctx->conn, budget_ms), ClientOp::kFlush);
}

dp_status nats_drain(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr || ctx->conn == nullptr) return DP_ERR_INVALID;
    const int budget_ms = timeout_ms > 0 ? timeout_ms : kDefaultDrainTimeoutMs;
    if (ctx->stripes != nullptr) return stripes_drain(ctx, budget_ms);
    // Draining unsubscribes the acknowledgement inbox first, so a windowed
    // push lets its outstanding items settle before, within the budget.
    int64_t waited_ms = 0;
    if (ctx->role == DP_ROLE_PUSH && push_window_active(ctx)) {
        waited_ms = push_window_settle(ctx, budget_ms);
    }
    const dp_status started = map_client_status(natsConnection_Drain(ctx->conn), ClientOp::kControl);
    if (started != DP_OK) return started;
    // The client drains and closes in the background; poll for the close.
    for (int64_t elapsed_ms = waited_ms; elapsed_ms < budget_ms; elapsed_ms += kDrainPollMs) {
        if (natsConnection_IsClosed(ctx->conn)) return DP_OK;
        nats_Sleep(kDrainPollMs);
    }
    return natsConnection_IsClosed(ctx->conn) ? DP_OK : DP_ERR_TIMEOUT;
}

}  // extern "C"

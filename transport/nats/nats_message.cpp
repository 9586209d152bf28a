// Messages whose bytes are the client's: the backing the dp_msg_ accessors
// reach them through, their stream names (from the subject), and the
// exported nats_msg_* functions.
#include <stdlib.h>
#include <string.h>

#include "transport/nats/nats_internal.h"

namespace dp_nats {

namespace {

const natsMsg *client_msg(const dp_msg *msg) { return static_cast<const natsMsg *>(msg->ref); }

const void *client_data(const dp_msg *msg) {
    const char *data = natsMsg_GetData(client_msg(msg));
    return data != nullptr ? data + msg->data_offset : nullptr;
}

size_t client_size(const dp_msg *msg) {
    const int length = natsMsg_GetDataLength(client_msg(msg));
    if (length < 0 || static_cast<uint64_t>(length) < msg->data_offset) return 0;
    return static_cast<size_t>(static_cast<uint64_t>(length) - msg->data_offset);
}

dp_status client_ack(dp_msg *msg) {
    const natsStatus status = natsMsg_Ack(static_cast<natsMsg *>(msg->ref), nullptr);
    return map_client_status(status, ClientOp::kControl);
}

// JetStream's in-progress acknowledgement: the server starts the item's
// acknowledgement wait again. A message without a reply subject (not a work
// item) is refused by the client, as its Ack is.
dp_status client_in_progress(dp_msg *msg) {
    const natsStatus status = natsMsg_InProgress(static_cast<natsMsg *>(msg->ref), nullptr);
    return map_client_status(status, ClientOp::kControl);
}

void client_free(dp_msg *msg) { natsMsg_Destroy(static_cast<natsMsg *>(msg->ref)); }

const dp_msg_backing kClientBytes = {client_data, client_size, client_ack, client_free,
                                     client_in_progress};

// The last subject tokens the sends write (nats_send.cpp's subject_suffix):
// the type names, "UNKNOWN" for a forwarded frame of a type without one,
// telemetry and the end of stream.
constexpr const char *kTypeTokens[] = {"CI8", "CI16",  "CI32", "CF32", "CF64",
                                       "UNKNOWN", "TLM16", "EOS"};

bool is_type_token(const char *token, size_t length) {
    for (const char *type : kTypeTokens) {
        if (strlen(type) == length && memcmp(type, token, length) == 0) return true;
    }
    return false;
}

NameSpan own_name(const dp_ctx *ctx) {
    const char *name = ctx->name != nullptr ? ctx->name : "";
    return NameSpan{name, strlen(name)};
}

// The last '.' in [start, end), or NULL.
const char *last_dot_before(const char *start, const char *end) {
    return static_cast<const char *>(memrchr(start, '.', static_cast<size_t>(end - start)));
}

// NAME of prefix + NAME + "." + TYPE [+ later tokens]. A name may hold dots,
// so the type token is looked for from the right; without one the last
// token is taken as the type. false when no non-empty NAME is there.
bool name_between(NameSpan subject, const char *prefix, NameSpan *name) {
    const size_t prefix_length = strlen(prefix);
    if (subject.length < prefix_length || memcmp(subject.text, prefix, prefix_length) != 0) {
        return false;
    }
    const char *start = subject.text + prefix_length;
    const char *token_end = subject.text + subject.length;
    const char *last_dot = nullptr;
    // A dot at start would leave an empty name.
    for (const char *dot = last_dot_before(start, token_end); dot != nullptr && dot > start;
         dot = last_dot_before(start, dot)) {
        if (last_dot == nullptr) last_dot = dot;
        if (is_type_token(dot + 1, static_cast<size_t>(token_end - (dot + 1)))) {
            *name = NameSpan{start, static_cast<size_t>(dot - start)};
            return true;
        }
        token_end = dot;
    }
    if (last_dot == nullptr) return false;
    *name = NameSpan{start, static_cast<size_t>(last_dot - start)};
    return true;
}

}  // namespace

NameSpan subject_of(const natsMsg *msg) {
    const char *subject = natsMsg_GetSubject(msg);
    return subject != nullptr ? NameSpan{subject, strlen(subject)} : NameSpan{"", 0};
}

NameSpan stream_name_of(const dp_ctx *ctx, NameSpan subject) {
    // A requester hears on its inbox and a replier on its name, which may
    // itself look like "iq.x.CF32": both are named after the handle.
    const char *prefix = ctx->role == DP_ROLE_SUB    ? "iq."
                         : ctx->role == DP_ROLE_PULL ? "work."
                                                     : nullptr;
    NameSpan name{"", 0};
    if (prefix == nullptr || !name_between(subject, prefix, &name)) return own_name(ctx);
    // A striped stream's subject carries its stripe token before the type
    // ("iq.NAME.~K.TYPE"); no name has a token starting with '~'.
    const char *dot = last_dot_before(name.text, name.text + name.length);
    if (dot != nullptr && dot + 1 < name.text + name.length && dot[1] == '~') {
        name.length = static_cast<size_t>(dot - name.text);
    }
    return name;
}

dp_msg *new_client_message(const dp_ctx *ctx, natsMsg *msg, NameSpan subject, int32_t kind,
                           int32_t sample_type, uint64_t num_samples, uint64_t data_offset) {
    const NameSpan name = stream_name_of(ctx, subject);
    dp_msg *out = dp_msg_new(name.text, name.length);
    if (out == nullptr) return nullptr;
    out->backing = DP_MSG_NATS;
    out->kind = kind;
    out->sample_type = sample_type;
    out->num_samples = num_samples;
    out->data_offset = data_offset;
    out->ref = msg;
    out->transport_bytes = &kClientBytes;
    return out;
}

}  // namespace dp_nats

using namespace dp_nats;

extern "C" {

// The client-message branches. Handed any other message they behave as the
// dp_msg_ accessors.

const void *nats_msg_data(const dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) return dp_msg_data(msg);
    return client_data(msg);
}

size_t nats_msg_size(const dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) return dp_msg_size(msg);
    return client_size(msg);
}

void nats_msg_free(dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) {
        dp_msg_free(msg);
        return;
    }
    client_free(msg);
    free(msg);
}

dp_status nats_msg_ack(dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) return dp_msg_ack(msg);
    return client_ack(msg);
}

}  // extern "C"

// Role handles: endpoint parsing, the connection and the NATS objects of each
// role, their release, the work stream, and the handle's last-error text.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/nats/connect_options.h"
#include "transport/nats/connection_state.h"
#include "core/create_error.h"
#include "transport/nats/endpoint.h"
#include "core/stream_names.h"
#include "transport/nats/nats_internal.h"
#include "transport/nats/stripes.h"
#include "core/partial_blocks.h"
#include "transport/transport.h"

namespace dp_nats {

namespace {

constexpr char kStreamPrefix[] = "DP_WORK_";
constexpr char kDurablePrefix[] = "DP_PULL_";

// Work stream and pull consumer settings.
constexpr int64_t kWorkMaxAgeNs = 3600 * kNanosPerSecond;
constexpr int64_t kPullAckWaitNs = 5 * kNanosPerSecond;
constexpr int64_t kPullMaxAckPending = 1000;

void sanitise_jetstream_name(char *text) {
    for (char *c = text; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '*' || *c == '.' || *c == '>') *c = '_';
    }
}

// Add the work stream, or accept one of that name that already exists
// (whatever its configuration). NATS_OK when the stream is there afterwards;
// else the status of the look-up, whose reason the create error gives.
natsStatus nats_ensure_stream(jsCtx *js, const char *name, int replicas) {
    char stream_name[kJetStreamNameSize];
    char subject[kWorkSubjectSize];
    format_stream_name(stream_name, sizeof stream_name, name);
    snprintf(subject, sizeof subject, "work.%s.>", name);

    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char *subjects[1] = {subject};
    config.Name = stream_name;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Retention = js_WorkQueuePolicy;
    config.MaxAge = kWorkMaxAgeNs;
    config.Storage = js_FileStorage;
    config.Replicas = replicas;
    const natsStatus added = js_AddStream(nullptr, js, &config, nullptr, nullptr);
    if (added == NATS_OK) return NATS_OK;

    jsStreamInfo *info = nullptr;
    const natsStatus status = js_GetStreamInfo(&info, js, stream_name, nullptr, nullptr);
    if (info != nullptr) jsStreamInfo_Destroy(info);
    if (status == NATS_OK) return NATS_OK;
    // The add's reason says more than the look-up's ("not found").
    return added;
}

// Long enough for a loaded server to answer, short enough not to stall a
// create when the server has just gone away.
constexpr int64_t kSubscribeFlushTimeoutMs = 2000;

natsStatus subscribe_without_limits(dp_ctx *ctx, const char *subject) {
    const natsStatus status = natsConnection_SubscribeSync(&ctx->sub, ctx->conn, subject);
    // The subscriber must never drop frames on its own; a slow reader is
    // reported by the client instead.
    if (status != NATS_OK) return status;
    natsSubscription_SetPendingLimits(ctx->sub, -1, -1);
    // The client sends the subscription in the background. One round trip
    // makes sure the server has it before create returns, so a frame that a
    // peer publishes right afterwards is not lost. A failed flush is not a
    // failed create: the client registers the subscription once it can.
    natsConnection_FlushTimeout(ctx->conn, kSubscribeFlushTimeoutMs);
    return NATS_OK;
}

natsStatus subscribe_pull(dp_ctx *ctx) {
    char durable[kJetStreamNameSize];
    char filter[kWorkSubjectSize];
    format_durable_name(durable, sizeof durable, ctx->name);
    snprintf(filter, sizeof filter, "work.%s.>", ctx->name);

    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.ManualAck = true;
    options.Config.Durable = durable;
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.AckWait = kPullAckWaitNs;
    options.Config.MaxAckPending = kPullMaxAckPending;
    return js_PullSubscribe(&ctx->sub, ctx->js, filter, durable, nullptr, &options, nullptr);
}

natsStatus set_up_role(dp_ctx *ctx, bool striped) {
    natsStatus status = NATS_OK;
    switch (ctx->role) {
        case DP_ROLE_SUB: {
            // A striped subscriber subscribes on every stripe (stripes_create).
            if (striped) return NATS_OK;
            char subject[kSubSubjectSize];
            snprintf(subject, sizeof subject, "iq.%s.>", ctx->name);
            return subscribe_without_limits(ctx, subject);
        }
        case DP_ROLE_PUSH:
        case DP_ROLE_PULL:
            status = natsConnection_JetStream(&ctx->js, ctx->conn, nullptr);
            if (status != NATS_OK) return status;
            status = nats_ensure_stream(ctx->js, ctx->name, ctx->js_replicas);
            if (status != NATS_OK) return status;
            return ctx->role == DP_ROLE_PULL ? subscribe_pull(ctx) : NATS_OK;
        case DP_ROLE_REQ:
            status = natsInbox_Create(&ctx->inbox);
            if (status != NATS_OK) return status;
            return subscribe_without_limits(ctx, ctx->inbox);
        case DP_ROLE_REP:
            return subscribe_without_limits(ctx, ctx->name);
        case DP_ROLE_PUB:
        default:
            return NATS_OK;
    }
}

// What is wrong with an endpoint that does not parse.
const char *endpoint_error_text(EndpointError error) {
    switch (error) {
        case EndpointError::kEmptyServer: return "has an empty server in its list";
        case EndpointError::kBadEscape:
            return "has a '%' in its user info that is not followed by two hex digits";
        case EndpointError::kNulEscape:
            return "has a %00 (NUL) in its user info, which would cut the secret short";
        case EndpointError::kMixedUserInfo:
            return "gives different user info to servers of its list";
        case EndpointError::kForm:
        case EndpointError::kNone:
        default:
            return "is not of the form nats://host:port[/name] "
                   "or its server part is over 504 characters";
    }
}

// What a failed role set-up was doing, for the create error.
const char *role_setup_text(dp_role role) {
    switch (role) {
        case DP_ROLE_SUB: return "cannot subscribe";
        case DP_ROLE_PUSH: return "cannot set up the work stream";
        case DP_ROLE_PULL: return "cannot set up the work stream's pull consumer";
        case DP_ROLE_REQ: return "cannot subscribe to the reply inbox";
        case DP_ROLE_REP: return "cannot subscribe to the request subject";
        case DP_ROLE_PUB:
        default: return "cannot set up the handle";
    }
}

// A server without JetStream answers none of its API requests (nats.c 3.4
// reports no responders, or "jetstream not enabled" in its detail).
bool jetstream_missing(natsStatus status) {
    if (status == NATS_NO_RESPONDERS) return true;
    natsStatus detail_status = NATS_OK;
    const char *detail = nats_GetLastError(&detail_status);
    return detail != nullptr && detail_status == status &&
           strcasestr(detail, "jetstream not enabled") != nullptr;
}

// The create error of a failed step: the endpoint without its userinfo,
// what failed, and the client's reason once (see client_reason).
void record_create_failure(const char *endpoint, const char *what, natsStatus status,
                           dp_role role = DP_ROLE_PUB) {
    char shown[kUrlSize];
    dp_endpoint_redact(endpoint, shown, sizeof shown);
    // The reason first: the endpoint may be long, and the text is cut to fit.
    if (status == NATS_OK) {
        dp_create_error_set("endpoint %s: '%s'", what, shown);
        return;
    }
    if ((role == DP_ROLE_PUSH || role == DP_ROLE_PULL) && jetstream_missing(status)) {
        dp_create_error_set("%s: %s: the server has no JetStream (start nats-server with -js, "
                            "or give its configuration a jetstream block)",
                            shown, what);
        return;
    }
    char reason[DP_CREATE_ERROR_SIZE];
    client_reason(status, endpoint, reason, sizeof reason);
    dp_create_error_set("%s: %s: %s", shown, what, reason);
}

// Striping is for publishers and subscribers of one named stream; the
// reorder window only for a striped subscriber. NULL when the plan may be
// used, else the reason.
const char *stripes_refusal(const EndpointPlan &plan, dp_role role) {
    const bool reorder_given = plan.reorder_blocks > 0 || plan.reorder_ms > 0;
    if (plan.stripes > 0 && role != DP_ROLE_PUB && role != DP_ROLE_SUB) {
        return "endpoint option 'stripes' is for publishers and subscribers only";
    }
    if (reorder_given && (plan.stripes == 0 || role != DP_ROLE_SUB)) {
        return "endpoint options 'reorder_blocks' and 'reorder_ms' are for striped subscribers "
               "only (give 'stripes' too)";
    }
    if (plan.stripes > 0 && !dp_stream_name_check(plan.name.c_str(), false, nullptr, 0)) {
        return "a striped subscriber needs a stream name without wildcards";
    }
    return nullptr;
}

}  // namespace

void client_reason(natsStatus status, const char *endpoint, char *out, size_t out_size) {
    if (out_size == 0) return;
    natsStatus detail_status = NATS_OK;
    const char *detail = nats_GetLastError(&detail_status);
    size_t used = 0;
    if (detail != nullptr && detail_status == status &&
        (endpoint == nullptr || !dp_text_may_reveal_userinfo(endpoint, detail))) {
        // Copy without the client's source locations: "(conn.c:2088): ".
        for (const char *c = detail; *c != '\0' && used + 1 < out_size;) {
            if (*c == '(') {
                const char *close = strchr(c, ')');
                const char *colon = close != nullptr ? static_cast<const char *>(
                                                           memchr(c, ':', close - c))
                                                     : nullptr;
                bool location = colon != nullptr && colon > c + 1 && colon + 1 < close;
                for (const char *d = colon != nullptr ? colon + 1 : c; location && d < close; ++d) {
                    if (*d < '0' || *d > '9') location = false;
                }
                if (location) {
                    c = close + 1;
                    while (*c == ':' || *c == ' ') ++c;
                    continue;
                }
            }
            out[used++] = *c++;
        }
        while (used > 0 && (out[used - 1] == ' ' || out[used - 1] == ':')) --used;
    }
    out[used] = '\0';
    // Without a detail of its own, the status names the failure.
    if (used == 0) {
        const char *status_text = natsStatus_GetText(status);
        snprintf(out, out_size, "%s", status_text != nullptr ? status_text : "failed");
    }
}

void format_stream_name(char *out, size_t out_size, const char *name) {
    snprintf(out, out_size, "%s%s", kStreamPrefix, name);
    sanitise_jetstream_name(out);
}

void format_durable_name(char *out, size_t out_size, const char *name) {
    snprintf(out, out_size, "%s%s", kDurablePrefix, name);
    sanitise_jetstream_name(out);
}

dp_status map_client_status(natsStatus status, ClientOp op) {
    if (status == NATS_OK) return DP_OK;
    switch (op) {
        case ClientOp::kPublish:
            return (status == NATS_DRAINING || status == NATS_CONNECTION_CLOSED) ? DP_ERR_CLOSED
                                                                                : DP_ERR_SEND;
        case ClientOp::kFlush:
            return status == NATS_TIMEOUT ? DP_ERR_TIMEOUT : DP_ERR_SEND;
        case ClientOp::kReceive:
            return status == NATS_TIMEOUT ? DP_ERR_TIMEOUT : DP_ERR_RECV;
        case ClientOp::kControl:
            return DP_ERR_SEND;
        case ClientOp::kDeleteStream:
            return DP_ERR_INVALID;
    }
    return DP_ERR_SEND;
}

void record_client_error(dp_ctx *ctx, natsStatus status) {
    const char *status_text = natsStatus_GetText(status);
    natsStatus detail_status = NATS_OK;
    const char *detail = nats_GetLastError(&detail_status);
    // The client keeps one text per thread and writes none for some failures
    // (a JetStream publish nobody answers, a missing stream), so the text may
    // be an earlier, unrelated failure's: a failed create on a mistyped
    // endpoint leaves "invalid port '<password>'" there. Only a text recorded
    // with this very status describes this failure.
    const bool has_detail = detail != nullptr && detail[0] != '\0' && detail_status == status;
    snprintf(ctx->last_error, sizeof ctx->last_error, "%s%s%s",
             status_text != nullptr ? status_text : "", has_detail ? " -- " : "",
             has_detail ? detail : "");
}

void release_handle(dp_ctx *ctx) {
    // Held work items go back to the server, and the client stops calling
    // the push window, while the connection is still there.
    pull_batch_release(ctx);
    push_window_detach(ctx);
    // Senders hand over what they hold before any connection closes.
    stripes_release(ctx);
    if (ctx->carried_msg != nullptr) natsMsg_Destroy(ctx->carried_msg);
    // nats.c 3.4's read loop can crash on a message that arrives for a
    // subscription being destroyed meanwhile (mended in nats.c 3.6). Closed
    // first, the connection's read loop has ended before the subscription
    // goes; the server drops the subscription with the connection, as it
    // did before.
    if (ctx->conn != nullptr) natsConnection_Close(ctx->conn);
    if (ctx->sub != nullptr) natsSubscription_Destroy(ctx->sub);
    if (ctx->js != nullptr) jsCtx_Destroy(ctx->js);
    if (ctx->conn != nullptr) natsConnection_Destroy(ctx->conn);
    if (ctx->inbox != nullptr) natsInbox_Destroy(ctx->inbox);
    push_window_free(ctx);
    free(ctx->send_buf);
    conn_state_release(ctx->conn_state);
    ctx->conn_state = nullptr;
    free(ctx->name);
    free(ctx->reply_to);
    dp_partial_blocks_clear(ctx);
}

}  // namespace dp_nats

using namespace dp_nats;

extern "C" {

dp_ctx *nats_ctx_create(dp_role role, const char *endpoint, int32_t kind,
                        dp_sample_type sample_type) {
    dp_create_error_clear();
    if (endpoint == nullptr) {
        dp_create_error_set("endpoint is NULL");
        return nullptr;
    }
    EndpointPlan plan;
    const EndpointError endpoint_error = parse_endpoint(endpoint, &plan);
    if (endpoint_error == EndpointError::kOptions) {
        // The reason names the key alone: an option's value is not shown.
        dp_create_error_set("%s", plan.options_reason);
        return nullptr;
    }
    if (endpoint_error != EndpointError::kNone) {
        record_create_failure(endpoint, endpoint_error_text(endpoint_error), NATS_OK);
        return nullptr;
    }
    // Checked before connecting: a refused name costs no round trip. Only a
    // subscriber may listen on wildcards ("nats://host:port/*").
    char name_reason[DP_CREATE_ERROR_SIZE];
    if (!dp_stream_name_check(plan.name.c_str(), role == DP_ROLE_SUB, name_reason,
                              sizeof name_reason)) {
        dp_create_error_set("%s", name_reason);
        return nullptr;
    }
    if (const char *refusal = stripes_refusal(plan, role)) {
        dp_create_error_set("%s", refusal);
        return nullptr;
    }
    int js_replicas = 0;
    if (role == DP_ROLE_PUSH || role == DP_ROLE_PULL) {
        js_replicas = read_work_stream_replicas();
        if (js_replicas < 0) return nullptr;
    }
    dp_ctx *ctx = dp_ctx_new(role, kind, sample_type, plan.name.c_str(), &dp_nats_transport);
    if (ctx == nullptr) return nullptr;
    ctx->js_replicas = js_replicas;
    natsOptions *options = build_connect_options(plan, endpoint);
    // The stripes connect with the same plan; it is wiped once they have.
    if (plan.stripes == 0) plan.wipe();
    if (options == nullptr) {
        free(ctx->name);
        free(ctx);
        return nullptr;
    }
    // Set before the connect, so that a loss right after it is not
    // overwritten; the client holds its reference only once connected.
    ctx->conn_state = conn_state_create();
    natsStatus status = ctx->conn_state != nullptr
                            ? conn_state_attach(options, ctx->conn_state)
                            : NATS_NO_MEMORY;
    if (status == NATS_OK) status = natsConnection_Connect(&ctx->conn, options);
    natsOptions_Destroy(options);
    // A failed connect calls no callback: the client's reference goes here.
    if (ctx->conn == nullptr) conn_state_release(ctx->conn_state);
    if (status != NATS_OK) {
        record_create_failure(endpoint, "cannot connect", status);
    } else if ((status = set_up_role(ctx, plan.stripes > 0)) != NATS_OK) {
        record_create_failure(endpoint, role_setup_text(role), status, role);
    }
    if (status == NATS_OK) ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    if (status == NATS_OK && plan.stripes > 0) {
        const char *what = nullptr;
        status = stripes_create(ctx, plan, endpoint, &what);
        if (status != NATS_OK && what != nullptr) record_create_failure(endpoint, what, status);
    }
    plan.wipe();
    if (status != NATS_OK) {
        release_handle(ctx);
        free(ctx);
        return nullptr;
    }
    return ctx;
}

void nats_ctx_destroy(dp_ctx *ctx) {
    if (ctx == nullptr) return;
    // A handle of another transport is released by its own table, fully; a
    // record that no create made (zero-filled, no table) is released as NATS.
    if (ctx->transport != nullptr && ctx->transport != &dp_nats_transport) {
        ctx->transport->destroy(ctx);
        return;
    }
    release_handle(ctx);
}

dp_status nats_delete_stream(dp_ctx *ctx) {
    if (ctx == nullptr || ctx->js == nullptr) return DP_ERR_INVALID;
    char stream_name[kJetStreamNameSize];
    format_stream_name(stream_name, sizeof stream_name, ctx->name);
    const natsStatus status = js_DeleteStream(ctx->js, stream_name, nullptr, nullptr);
    if (status != NATS_OK) record_client_error(ctx, status);
    return map_client_status(status, ClientOp::kDeleteStream);
}

}  // extern "C"

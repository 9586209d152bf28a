// The receive side: interruptible waits (whole or in slices), frame
// validation, reassembly of fragmented blocks (joined by the core, the
// messages kept here), and raw receives. The messages it makes are in
// nats_message.cpp.
#include <stdlib.h>
#include <string.h>

#include "core/clock.h"
#include "core/partial_blocks.h"
#include "core/reassembly.h"
#include "transport/nats/nats_internal.h"
#include "transport/nats/stripes.h"

namespace dp_nats {

namespace {

// One wait on the client: a fetch of one message for a pull handle, the next
// message of the subscription otherwise. NATS_OK always comes with a message.
natsStatus wait_on_client(dp_ctx *ctx, int64_t wait_ms, natsMsg **msg, bool *empty_fetch) {
    if (ctx->stripes != nullptr) return stripes_inbox_wait(ctx, wait_ms, msg);
    if (ctx->role != DP_ROLE_PULL) {
        natsStatus status = natsSubscription_NextMsg(msg, ctx->sub, wait_ms);
        // Only a handle given pending limits can drop; the drops are counted
        // (dp_ctx_dropped), and the client's one-time report of them is no
        // failure of this receive.
        if (status == NATS_SLOW_CONSUMER) status = natsSubscription_NextMsg(msg, ctx->sub, wait_ms);
        return status;
    }
    natsStatus batched = NATS_OK;
    if (pull_batch_take(ctx, wait_ms, msg, &batched)) return batched;
    natsMsgList list;
    memset(&list, 0, sizeof list);
    natsStatus status = natsSubscription_Fetch(&list, ctx->sub, 1, wait_ms, nullptr);
    if (status == NATS_SLOW_CONSUMER) {
        natsMsgList_Destroy(&list);
        memset(&list, 0, sizeof list);
        status = natsSubscription_Fetch(&list, ctx->sub, 1, wait_ms, nullptr);
    }
    if (status == NATS_OK) {
        if (list.Count > 0 && list.Msgs[0] != nullptr) {
            *msg = list.Msgs[0];
            list.Msgs[0] = nullptr;  // taken out, so that the list does not destroy it
        } else {
            *empty_fetch = true;
        }
    }
    natsMsgList_Destroy(&list);
    return status;
}

constexpr int64_t kNoDeadline = INT64_MAX;

// The production source: waits on the handle's subscription until a message
// comes, the receive timeout is used up, the flag is raised, or (for a slice
// receive) the slice's deadline passes.
struct HandleWait {
    dp_ctx *ctx;
    int64_t slice_deadline_ns;  // kNoDeadline for the ordinary receives
};

// Wait for the next message in waits no longer than the interrupt latency.
// The time charged to the receive timeout is kept in the handle, so that it
// adds up across slices; a message restarts it.
dp_status wait_message(void *state, natsMsg **msg) {
    const HandleWait &wait = *static_cast<const HandleWait *>(state);
    dp_ctx *ctx = wait.ctx;
    if (ctx->sub == nullptr && ctx->stripes == nullptr) return DP_ERR_INVALID;
    if (dp_interrupted()) return DP_ERR_INTERRUPTED;

    const bool limited = ctx->recv_timeout_ms >= 0;
    const int64_t timeout_ns =
        (ctx->recv_timeout_ms > 0 ? int64_t{ctx->recv_timeout_ms} : 1) * kNanosPerMilli;
    // nats.c 3.4 reuses one reply inbox for every fetch of a subscription, so
    // a late "408 Request Timeout" of an earlier fetch can end the next one at
    // once. Charging the time a pull handle actually waited, rather than the
    // wait it asked for, keeps its timeout from expiring early.
    const bool charge_waited_time = ctx->role == DP_ROLE_PULL;
    const bool sliced = wait.slice_deadline_ns != kNoDeadline;

    for (;;) {
        int64_t wait_ms = dp_interrupt_latency_ms();
        // A latency of 0 (only an adopted state can hold it) would never
        // shrink the remaining time.
        if (wait_ms <= 0) wait_ms = 1;
        if (limited) {
            const int64_t remaining_ns = timeout_ns - ctx->recv_charged_ns;
            const int64_t remaining_ms = (remaining_ns + kNanosPerMilli - 1) / kNanosPerMilli;
            if (remaining_ms < wait_ms) wait_ms = remaining_ms;
        }
        const int64_t started_ns = charge_waited_time || sliced ? dp_monotonic_now_ns() : 0;
        if (sliced) {
            const int64_t slice_left_ns = wait.slice_deadline_ns - started_ns;
            if (slice_left_ns <= 0) return kSliceEnded;
            const int64_t slice_left_ms = (slice_left_ns + kNanosPerMilli - 1) / kNanosPerMilli;
            if (slice_left_ms < wait_ms) wait_ms = slice_left_ms;
        }

        bool empty_fetch = false;
        const natsStatus status = wait_on_client(ctx, wait_ms, msg, &empty_fetch);
        // The status is all a caller gets; why a request failed is kept here.
        ctx->no_responders = status == NATS_NO_RESPONDERS;
        if (status == NATS_OK) {
            ctx->recv_charged_ns = 0;
            return empty_fetch ? DP_ERR_RECV : DP_OK;
        }
        const dp_status mapped = map_client_status(status, ClientOp::kReceive);
        if (mapped != DP_ERR_TIMEOUT) return mapped;

        if (dp_interrupted()) return DP_ERR_INTERRUPTED;
        if (!limited) continue;
        ctx->recv_charged_ns += charge_waited_time ? dp_monotonic_now_ns() - started_ns
                                                   : wait_ms * kNanosPerMilli;
        if (ctx->recv_charged_ns >= timeout_ns) return DP_ERR_TIMEOUT;
    }
}

// Internal result of taking one message: it was a fragment and the block is
// not complete yet.
constexpr dp_status kBlockIncomplete = 2;

// The bytes of a client message; false for none (null data, negative length).
bool message_bytes(natsMsg *msg, const char **data, size_t *length) {
    *data = natsMsg_GetData(msg);
    const int signed_length = natsMsg_GetDataLength(msg);
    if (*data == nullptr || signed_length < 0) return false;
    *length = static_cast<size_t>(signed_length);
    return true;
}

// The message as a frame; *length is its byte count when it parsed.
dp_status parse_message(natsMsg *msg, dp_frame_view *frame, size_t *length) {
    const char *data = nullptr;
    if (!message_bytes(msg, &data, length)) return DP_ERR_INVALID;
    return dp_frame_view_parse(data, *length, frame);
}

// A replier answers whoever sent the last frame or raw message it accepted.
dp_status remember_reply_subject(dp_ctx *ctx, natsMsg *msg) {
    if (ctx->role != DP_ROLE_REP) return DP_OK;
    free(ctx->reply_to);
    ctx->reply_to = nullptr;
    const char *reply = natsMsg_GetReply(msg);
    if (reply == nullptr) return DP_OK;
    ctx->reply_to = strdup(reply);
    return ctx->reply_to != nullptr ? DP_OK : DP_ERR_NOMEM;
}

}  // namespace

void discard_partial_block(dp_ctx *ctx) {
    for (int slot = 0; slot < DP_PARTIAL_BLOCKS_MAX; ++slot) {
        if (ctx->partial_blocks[slot] == nullptr) continue;
        dp_partial_blocks_drop(ctx, slot, "a partial block given up: its receive ended without it");
    }
}

namespace {

// Hand a complete block out as one heap message, named after the stream of
// the subject it came on (its key).
dp_status deliver_block(const dp_ctx *ctx, dp_partial_block *block, dp_msg **out,
                        dp_frame_header *hdr) {
    NameSpan subject{nullptr, 0};
    subject.text = static_cast<const char *>(dp_partial_block_key(block, &subject.length));
    const NameSpan name = stream_name_of(ctx, subject);
    dp_msg *msg = dp_msg_new(name.text, name.length);
    if (msg == nullptr) {
        dp_partial_block_free(block);
        return DP_ERR_NOMEM;
    }
    dp_joined_block joined;
    dp_partial_block_finish(block, &joined);
    msg->backing = DP_MSG_HEAP;
    msg->kind = joined.header.kind;
    msg->sample_type = joined.header.sample_type;
    msg->num_samples = joined.num_samples;
    msg->ref = joined.bytes;
    msg->buf_len = joined.total_bytes;
    msg->fragments = joined.fragments;
    if (hdr != nullptr) *hdr = joined.header;
    *out = msg;
    return DP_OK;
}

// One more message of the subject of the block in slot. A frame that does
// not belong to the block ends it, and the incomplete block is lost; when
// that frame is valid on its own it is kept to start the next receive.
// Blocks of other subjects are left alone.
dp_status join_fragment(dp_ctx *ctx, int slot, natsMsg *msg, NameSpan subject, dp_msg **out,
                        dp_frame_header *hdr) {
    const char *data = nullptr;
    size_t length = 0;
    bool begins_next_receive = false;
    const char *why = "a message that is no frame";
    dp_status status = DP_ERR_INVALID;
    if (message_bytes(msg, &data, &length)) {
        status = dp_partial_block_add(ctx->partial_blocks[slot], data, length,
                                      dp_partial_limit_bytes(ctx), &begins_next_receive, &why);
    }
    if (status != DP_OK) {
        dp_ctx_note_refusal(ctx, why, subject.text, subject.length);
        dp_partial_blocks_drop(ctx, slot, nullptr);
    }
    if (begins_next_receive) {
        ctx->carried_msg = msg;
    } else {
        natsMsg_Destroy(msg);
    }
    if (status != DP_OK) return status;
    dp_partial_blocks_touch(ctx, slot);
    if (!dp_partial_block_is_complete(ctx->partial_blocks[slot])) {
        dp_partial_blocks_settle(ctx, slot);
        return kBlockIncomplete;
    }
    return deliver_block(ctx, dp_partial_blocks_take(ctx, slot), out, hdr);
}

// The first message of a receive: a whole frame, the end of the stream, or
// the first fragment (whatever its index) of a block to join.
dp_status take_first_message(dp_ctx *ctx, natsMsg *msg, NameSpan subject, dp_msg **out,
                             dp_frame_header *hdr) {
    const bool pull = ctx->role == DP_ROLE_PULL;
    dp_frame_view frame;
    size_t length = 0;
    dp_status status = parse_message(msg, &frame, &length);
    if (status != DP_OK) {
        dp_ctx_note_refusal(ctx, "a message that is no frame", subject.text, subject.length);
        // Terminated so that the server does not hand the garbage out again.
        if (pull) natsMsg_Term(msg, nullptr);
        natsMsg_Destroy(msg);
        return status;
    }

    status = remember_reply_subject(ctx, msg);
    if (status != DP_OK) {
        natsMsg_Destroy(msg);
        return status;
    }

    if (frame.header.kind == DP_KIND_EOS) {
        if (hdr != nullptr) *hdr = frame.header;
        if (pull) natsMsg_Ack(msg, nullptr);
        natsMsg_Destroy(msg);
        *out = nullptr;
        return DP_EOS;
    }

    // A pull handle hands out every work item as it came, fragments too:
    // each is acknowledged on its own by its owner.
    if (!frame.has_frag || pull) {
        dp_msg *whole = new_client_message(ctx, msg, subject, frame.header.kind,
                                           frame.header.sample_type, frame.header.num_samples,
                                           static_cast<uint64_t>(frame.payload - frame.data));
        if (whole == nullptr) {
            natsMsg_Destroy(msg);
            return DP_ERR_NOMEM;
        }
        if (hdr != nullptr) *hdr = frame.header;
        *out = whole;
        return DP_OK;
    }

    // The subject is the block's key: the stream the fragments come on.
    dp_partial_block *block = nullptr;
    const char *why = nullptr;
    // The largest fragment is not known here: in a cluster another server
    // than this connection's may have cut the block, with a larger maximum.
    // The block grows with what arrives and completes only when covered.
    status = dp_partial_block_start(subject.text, subject.length, frame.data, length, 0,
                                    dp_partial_limit_bytes(ctx), &block, &why);
    if (status == DP_ERR_INVALID) dp_ctx_note_refusal(ctx, why, subject.text, subject.length);
    // The first fragment is always of its own block: it goes with the block.
    natsMsg_Destroy(msg);
    if (status != DP_OK) return status;
    if (dp_partial_block_is_complete(block)) return deliver_block(ctx, block, out, hdr);
    const int slot = dp_partial_blocks_free_slot(ctx);
    dp_partial_blocks_put(ctx, slot, block);
    dp_partial_blocks_settle(ctx, slot);
    return kBlockIncomplete;
}

// The ordinary receives wait without a slice deadline: the time charged
// starts afresh with each call.
HandleWait ordinary_wait(dp_ctx *ctx) {
    ctx->recv_charged_ns = 0;
    return HandleWait{ctx, kNoDeadline};
}

}  // namespace

dp_status recv_frame_from(dp_ctx *ctx, const MessageSource &source, dp_msg **out,
                          dp_frame_header *hdr) {
    for (;;) {
        // A frame that ended the previous block comes first.
        natsMsg *msg = ctx->carried_msg;
        ctx->carried_msg = nullptr;
        const dp_status waited = msg != nullptr ? DP_OK : source.next(source.state, &msg);
        if (waited == kSliceEnded) {
            *out = nullptr;
            return DP_OK;
        }
        if (waited != DP_OK) {
            discard_partial_block(ctx);
            ctx->recv_charged_ns = 0;
            return waited;
        }
        // A message joins the block of its own subject, if there is one.
        // The subject stays valid while msg lives; a joined block is named
        // from its own copy (its key).
        const NameSpan subject = subject_of(msg);
        const int slot = ctx->role != DP_ROLE_PULL
                             ? dp_partial_blocks_find(ctx, subject.text, subject.length)
                             : -1;
        dp_msg *taken_msg = nullptr;
        dp_frame_header taken_header;
        const dp_status taken =
            slot >= 0 ? join_fragment(ctx, slot, msg, subject, &taken_msg, &taken_header)
                      : take_first_message(ctx, msg, subject, &taken_msg, &taken_header);
        if (taken == kBlockIncomplete) continue;
        if (taken == DP_OK || taken == DP_EOS) {
            *out = taken_msg;
            if (hdr != nullptr) *hdr = taken_header;
        }
        return taken;
    }
}

dp_status recv_frame_until(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr,
                           int64_t deadline_ns) {
    HandleWait wait{ctx, deadline_ns};
    const MessageSource source{wait_message, &wait};
    return recv_frame_from(ctx, source, out, hdr);
}

dp_status recv_frame_slice(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms) {
    if (ctx == nullptr || out == nullptr) return DP_ERR_INVALID;
    const int64_t slice_ms = wait_ms > 0 ? wait_ms : 1;
    const int64_t deadline_ns = dp_monotonic_now_ns() + slice_ms * kNanosPerMilli;
    if (ctx->stripes != nullptr) return stripes_recv(ctx, out, hdr, deadline_ns);
    return recv_frame_until(ctx, out, hdr, deadline_ns);
}

}  // namespace dp_nats

using namespace dp_nats;

extern "C" {

dp_status nats_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    if (ctx == nullptr || out == nullptr) return DP_ERR_INVALID;
    HandleWait wait = ordinary_wait(ctx);
    if (ctx->stripes != nullptr) return stripes_recv(ctx, out, hdr, kNoDeadline);
    const MessageSource source{wait_message, &wait};
    return recv_frame_from(ctx, source, out, hdr);
}

dp_status nats_recv_raw(dp_ctx *ctx, dp_msg **out, size_t *len) {
    if (ctx == nullptr || out == nullptr || len == nullptr) return DP_ERR_INVALID;
    HandleWait wait = ordinary_wait(ctx);
    natsMsg *msg = ctx->carried_msg;
    ctx->carried_msg = nullptr;
    dp_status status = msg != nullptr ? DP_OK : wait_message(&wait, &msg);
    if (status != DP_OK) return status;
    status = remember_reply_subject(ctx, msg);
    if (status != DP_OK) {
        natsMsg_Destroy(msg);
        return status;
    }
    dp_msg *raw = new_client_message(ctx, msg, subject_of(msg), 0, DP_SAMPLE_CF64, 0, 0);
    if (raw == nullptr) {
        natsMsg_Destroy(msg);
        return DP_ERR_NOMEM;
    }
    const int length = natsMsg_GetDataLength(msg);
    *len = length > 0 ? static_cast<size_t>(length) : 0;
    *out = raw;
    return DP_OK;
}

void nats_set_recv_timeout(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr) return;
    ctx->recv_timeout_ms = timeout_ms;
    ctx->recv_charged_ns = 0;
}

}  // extern "C"

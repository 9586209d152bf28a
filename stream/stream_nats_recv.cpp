// The receive side: interruptible waits, frame validation, reassembly of
// fragmented blocks, raw receives, and the received-message object.
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "stream_nats_internal.h"

namespace dp_nats {

namespace {

constexpr uint64_t kMaxBlockBytes = 0xFFFFFFFFull;  // largest total_len a sender can produce

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One slice of waiting: a fetch of one message for a pull handle, the next
// message of the subscription otherwise. NATS_OK always comes with a message.
natsStatus wait_one_slice(dp_ctx *ctx, int64_t slice_ms, natsMsg **msg, bool *empty_fetch) {
    if (ctx->role != DP_ROLE_PULL) {
        natsStatus status = natsSubscription_NextMsg(msg, ctx->sub, slice_ms);
        // Only a handle given pending limits can drop; the drops are counted
        // (dp_ctx_dropped), and the client's one-time report of them is no
        // failure of this receive.
        if (status == NATS_SLOW_CONSUMER) status = natsSubscription_NextMsg(msg, ctx->sub, slice_ms);
        return status;
    }
    natsStatus batched = NATS_OK;
    if (pull_batch_take(ctx, slice_ms, msg, &batched)) return batched;
    natsMsgList list;
    memset(&list, 0, sizeof list);
    natsStatus status = natsSubscription_Fetch(&list, ctx->sub, 1, slice_ms, nullptr);
    if (status == NATS_SLOW_CONSUMER) {
        natsMsgList_Destroy(&list);
        memset(&list, 0, sizeof list);
        status = natsSubscription_Fetch(&list, ctx->sub, 1, slice_ms, nullptr);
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

// Wait for the next message on the handle's subscription in slices no longer
// than the interrupt latency, honouring the receive timeout.
dp_status nats_next(dp_ctx *ctx, natsMsg **msg) {
    if (ctx->sub == nullptr) return DP_ERR_INVALID;
    if (dp_stream_interrupted()) return DP_ERR_INTERRUPTED;

    const bool limited = ctx->recv_timeout_ms >= 0;
    const int64_t timeout_ms = ctx->recv_timeout_ms > 0 ? ctx->recv_timeout_ms : 1;
    int64_t remaining_ns = limited ? timeout_ms * kNanosPerMilli : 0;
    // nats.c 3.4 reuses one reply inbox for every fetch of a subscription, so
    // a late "408 Request Timeout" of an earlier fetch can end the next one at
    // once. Charging the time a pull handle actually waited, rather than the
    // slice it asked for, keeps its timeout from expiring early.
    const bool charge_waited_time = ctx->role == DP_ROLE_PULL;

    for (;;) {
        int64_t slice_ms = dp_stream_interrupt_latency_ms();
        // A latency of 0 (only an adopted state can hold it) would never
        // shrink the remaining time.
        if (slice_ms <= 0) slice_ms = 1;
        if (limited) {
            const int64_t remaining_ms = (remaining_ns + kNanosPerMilli - 1) / kNanosPerMilli;
            if (remaining_ms < slice_ms) slice_ms = remaining_ms;
        }

        bool empty_fetch = false;
        const int64_t started_ns = charge_waited_time ? monotonic_now_ns() : 0;
        const natsStatus status = wait_one_slice(ctx, slice_ms, msg, &empty_fetch);
        if (status == NATS_OK) return empty_fetch ? DP_ERR_RECV : DP_OK;
        const dp_status mapped = map_client_status(status, ClientOp::kReceive);
        if (mapped != DP_ERR_TIMEOUT) return mapped;

        if (dp_stream_interrupted()) return DP_ERR_INTERRUPTED;
        if (!limited) continue;
        remaining_ns -= charge_waited_time ? monotonic_now_ns() - started_ns
                                           : slice_ms * kNanosPerMilli;
        if (remaining_ns <= 0) return DP_ERR_TIMEOUT;
    }
}

dp_status next_from_handle(void *state, natsMsg **msg) {
    return nats_next(static_cast<dp_ctx *>(state), msg);
}

// The parsed view of one received message.
struct ParsedFrame {
    dp_frame_header header;
    dp_frag_info frag;
    int has_frag;
    const unsigned char *data;     // the client's bytes
    const unsigned char *payload;  // inside data
    size_t payload_len;
};

dp_status parse_message(natsMsg *msg, ParsedFrame *frame) {
    const char *data = natsMsg_GetData(msg);
    const int length = natsMsg_GetDataLength(msg);
    if (data == nullptr || length < 0) return DP_ERR_INVALID;
    memset(frame, 0, sizeof *frame);
    const void *payload = nullptr;
    const dp_status status =
        dp_frame_parse(data, static_cast<size_t>(length), &frame->header, &frame->frag,
                       &frame->has_frag, &payload, &frame->payload_len);
    frame->data = reinterpret_cast<const unsigned char *>(data);
    frame->payload = static_cast<const unsigned char *>(payload);
    return status;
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

dp_msg *new_message(int32_t backing, int32_t kind, int32_t sample_type, uint64_t num_samples,
                    uint64_t data_offset, void *ref) {
    dp_msg *msg = static_cast<dp_msg *>(calloc(1, sizeof(dp_msg)));
    if (msg == nullptr) return nullptr;
    msg->backing = backing;
    msg->kind = kind;
    msg->sample_type = sample_type;
    msg->num_samples = num_samples;
    msg->data_offset = data_offset;
    msg->ref = ref;
    return msg;
}

// Join the fragments of one block, starting from the fragment just received
// (whatever its index), into one heap buffer.
dp_status reassemble(dp_ctx *ctx, const MessageSource &source, natsMsg *first,
                     const ParsedFrame &first_frame, dp_msg **out, dp_frame_header *hdr) {
    const dp_frame_header &block_header = first_frame.header;
    const size_t element_bytes = dp_element_size(block_header.kind, block_header.sample_type);
    const uint32_t count = first_frame.frag.frag_count;
    const uint64_t total = first_frame.frag.total_len;
    if (element_bytes == 0 || count == 0 || total % element_bytes != 0) {
        natsMsg_Destroy(first);
        return DP_ERR_INVALID;
    }
    // total_len and frag_count come from the wire: refuse what no sender can
    // produce before sizing allocations by them.
    const uint64_t most_fragments = total == 0 ? 1 : (total + element_bytes - 1) / element_bytes;
    if (total > kMaxBlockBytes || count > most_fragments) {
        natsMsg_Destroy(first);
        return DP_ERR_INVALID;
    }

    // Zero-filled, so bytes that no fragment covers read as 0.
    unsigned char *block = static_cast<unsigned char *>(calloc(total > 0 ? total : 1, 1));
    unsigned char *seen = static_cast<unsigned char *>(calloc(count, 1));
    if (block == nullptr || seen == nullptr) {
        free(block);
        free(seen);
        natsMsg_Destroy(first);
        return DP_ERR_NOMEM;
    }

    uint32_t received = 0;
    natsMsg *current = first;
    bool is_first = true;  // the block's own first fragment is never carried over
    for (;;) {
        ParsedFrame frame;
        dp_status status = parse_message(current, &frame);
        const bool parsed = status == DP_OK;
        if (parsed) {
            uint64_t end = 0;
            const bool matches = frame.has_frag && frame.header.seq == block_header.seq &&
                                 frame.frag.frag_count == count && frame.frag.frag_index < count &&
                                 !__builtin_add_overflow(frame.frag.frag_offset,
                                                         static_cast<uint64_t>(frame.payload_len),
                                                         &end) &&
                                 end <= total;
            if (!matches) status = DP_ERR_INVALID;
        }
        if (status != DP_OK) {
            // A frame that does not belong to the block ends it, and the
            // incomplete block is lost. A valid frame of its own (a whole
            // frame, the end of stream, a fragment of another block) is kept
            // to start the next receive: were it dropped too, a stream that
            // lost one fragment would lose every later fragmented block, each
            // missing the first fragment its predecessor swallowed. A
            // fragment of this block that contradicts it goes with it.
            const bool starts_another =
                parsed && !is_first &&
                (!frame.has_frag || frame.header.seq != block_header.seq);
            if (starts_another) {
                ctx->carried_msg = current;
            } else {
                natsMsg_Destroy(current);
            }
            free(block);
            free(seen);
            return status;
        }
        if (!seen[frame.frag.frag_index]) {  // a repeat carries nothing new
            if (frame.payload_len > 0) {
                memcpy(block + frame.frag.frag_offset, frame.payload, frame.payload_len);
            }
            seen[frame.frag.frag_index] = 1;
            ++received;
        }
        natsMsg_Destroy(current);
        current = nullptr;
        is_first = false;
        if (received == count) break;

        status = source.next(source.state, &current);
        if (status != DP_OK) {
            free(block);
            free(seen);
            return status;
        }
    }
    free(seen);

    const uint64_t num_samples = total / element_bytes;
    dp_msg *msg = new_message(DP_MSG_HEAP, block_header.kind, block_header.sample_type,
                              num_samples, 0, block);
    if (msg == nullptr) {
        free(block);
        return DP_ERR_NOMEM;
    }
    msg->buf_len = total;
    if (hdr != nullptr) {
        *hdr = block_header;
        hdr->flags = static_cast<uint16_t>(hdr->flags & ~DP_FLAG_FRAGMENT);
        hdr->payload_len = static_cast<uint32_t>(total);
        hdr->num_samples = num_samples;
    }
    *out = msg;
    return DP_OK;
}

}  // namespace

dp_status recv_frame_from(dp_ctx *ctx, const MessageSource &source, dp_msg **out,
                          dp_frame_header *hdr) {
    natsMsg *msg = nullptr;
    dp_status status = DP_OK;
    if (ctx->carried_msg != nullptr) {
        msg = ctx->carried_msg;
        ctx->carried_msg = nullptr;
    } else {
        status = source.next(source.state, &msg);
        if (status != DP_OK) return status;
    }

    const bool pull = ctx->role == DP_ROLE_PULL;
    ParsedFrame frame;
    status = parse_message(msg, &frame);
    if (status != DP_OK) {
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
        dp_msg *whole = new_message(DP_MSG_NATS, frame.header.kind, frame.header.sample_type,
                                    frame.header.num_samples,
                                    static_cast<uint64_t>(frame.payload - frame.data), msg);
        if (whole == nullptr) {
            natsMsg_Destroy(msg);
            return DP_ERR_NOMEM;
        }
        if (hdr != nullptr) *hdr = frame.header;
        *out = whole;
        return DP_OK;
    }
    return reassemble(ctx, source, msg, frame, out, hdr);
}

}  // namespace dp_nats

using namespace dp_nats;

extern "C" {

dp_status nats_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    if (ctx == nullptr || out == nullptr) return DP_ERR_INVALID;
    const MessageSource source{next_from_handle, ctx};
    return recv_frame_from(ctx, source, out, hdr);
}

dp_status nats_recv_raw(dp_ctx *ctx, dp_msg **out, size_t *len) {
    if (ctx == nullptr || out == nullptr || len == nullptr) return DP_ERR_INVALID;
    natsMsg *msg = ctx->carried_msg;
    ctx->carried_msg = nullptr;
    dp_status status = msg != nullptr ? DP_OK : nats_next(ctx, &msg);
    if (status != DP_OK) return status;
    status = remember_reply_subject(ctx, msg);
    if (status != DP_OK) {
        natsMsg_Destroy(msg);
        return status;
    }
    dp_msg *raw = new_message(DP_MSG_NATS, 0, DP_SAMPLE_CF64, 0, 0, msg);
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
    if (ctx != nullptr) ctx->recv_timeout_ms = timeout_ms;
}

// The client-message branches. Handed any other message they behave as the
// dp_msg_ accessors, which send client messages back here.

const void *nats_msg_data(const dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) return dp_msg_data(msg);
    const char *data = natsMsg_GetData(static_cast<const natsMsg *>(msg->ref));
    return data != nullptr ? data + msg->data_offset : nullptr;
}

size_t nats_msg_size(const dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) return dp_msg_size(msg);
    const int length = natsMsg_GetDataLength(static_cast<const natsMsg *>(msg->ref));
    if (length < 0 || static_cast<uint64_t>(length) < msg->data_offset) return 0;
    return static_cast<size_t>(static_cast<uint64_t>(length) - msg->data_offset);
}

void nats_msg_free(dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) {
        dp_msg_free(msg);
        return;
    }
    natsMsg_Destroy(static_cast<natsMsg *>(msg->ref));
    free(msg);
}

dp_status nats_msg_ack(dp_msg *msg) {
    if (msg == nullptr || msg->backing != DP_MSG_NATS) return dp_msg_ack(msg);
    const natsStatus status = natsMsg_Ack(static_cast<natsMsg *>(msg->ref), nullptr);
    return map_client_status(status, ClientOp::kControl);
}

const void *dp_msg_data(const dp_msg *msg) {
    if (msg == nullptr) return nullptr;
    if (msg->backing == DP_MSG_NATS) return nats_msg_data(msg);
    if (msg->backing == DP_MSG_HEAP || msg->backing == DP_MSG_SHM) {
        return static_cast<const unsigned char *>(msg->ref) + msg->data_offset;
    }
    return nullptr;
}

size_t dp_msg_size(const dp_msg *msg) {
    if (msg == nullptr) return 0;
    if (msg->backing == DP_MSG_NATS) return nats_msg_size(msg);
    if ((msg->backing == DP_MSG_HEAP || msg->backing == DP_MSG_SHM) &&
        msg->buf_len >= msg->data_offset) {
        return static_cast<size_t>(msg->buf_len - msg->data_offset);
    }
    return 0;
}

uint64_t dp_msg_num_samples(const dp_msg *msg) { return msg != nullptr ? msg->num_samples : 0; }

dp_sample_type dp_msg_sample_type(const dp_msg *msg) {
    return msg != nullptr ? static_cast<dp_sample_type>(msg->sample_type) : DP_SAMPLE_CF64;
}

int dp_msg_kind(const dp_msg *msg) { return msg != nullptr ? msg->kind : 0; }

dp_status dp_msg_ack(dp_msg *msg) {
    if (msg == nullptr) return DP_ERR_INVALID;
    if (msg->backing == DP_MSG_NATS) return nats_msg_ack(msg);
    // A shared-memory block has nobody to acknowledge it to.
    if (msg->backing == DP_MSG_SHM) return DP_ERR_SEND;
    return DP_OK;  // a joined block is no work item of its own
}

void dp_msg_free(dp_msg *msg) {
    if (msg == nullptr) return;
    if (msg->backing == DP_MSG_NATS) {
        nats_msg_free(msg);
        return;
    }
    free(msg->ref);
    free(msg);
}

double dp_msg_mean_power(const dp_msg *msg) {
    if (msg == nullptr || dp_msg_kind(msg) != DP_KIND_SAMPLES) return 0.0;
    return dp_mean_power(dp_msg_sample_type(msg), dp_msg_data(msg),
                         static_cast<size_t>(dp_msg_num_samples(msg)));
}

}  // extern "C"

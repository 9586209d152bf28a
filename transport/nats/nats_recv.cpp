// The receive side: interruptible waits (whole or in slices), frame
// validation, reassembly of fragmented blocks, and raw receives. The
// messages it makes are in nats_message.cpp.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "transport/nats/nats_internal.h"

namespace dp_nats {

namespace {

constexpr uint64_t kMaxBlockBytes = 0xFFFFFFFFull;  // largest total_len a sender can produce

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One wait on the client: a fetch of one message for a pull handle, the next
// message of the subscription otherwise. NATS_OK always comes with a message.
natsStatus wait_on_client(dp_ctx *ctx, int64_t wait_ms, natsMsg **msg, bool *empty_fetch) {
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
    if (ctx->sub == nullptr) return DP_ERR_INVALID;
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
        const int64_t started_ns = charge_waited_time || sliced ? monotonic_now_ns() : 0;
        if (sliced) {
            const int64_t slice_left_ns = wait.slice_deadline_ns - started_ns;
            if (slice_left_ns <= 0) return kSliceEnded;
            const int64_t slice_left_ms = (slice_left_ns + kNanosPerMilli - 1) / kNanosPerMilli;
            if (slice_left_ms < wait_ms) wait_ms = slice_left_ms;
        }

        bool empty_fetch = false;
        const natsStatus status = wait_on_client(ctx, wait_ms, msg, &empty_fetch);
        if (status == NATS_OK) {
            ctx->recv_charged_ns = 0;
            return empty_fetch ? DP_ERR_RECV : DP_OK;
        }
        const dp_status mapped = map_client_status(status, ClientOp::kReceive);
        if (mapped != DP_ERR_TIMEOUT) return mapped;

        if (dp_interrupted()) return DP_ERR_INTERRUPTED;
        if (!limited) continue;
        ctx->recv_charged_ns += charge_waited_time ? monotonic_now_ns() - started_ns
                                                   : wait_ms * kNanosPerMilli;
        if (ctx->recv_charged_ns >= timeout_ns) return DP_ERR_TIMEOUT;
    }
}

// Internal result of taking one message: it was a fragment and the block is
// not complete yet.
constexpr dp_status kBlockIncomplete = 2;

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

}  // namespace

// Where one fragment's payload went, so that the bytes no fragment covers can
// be zeroed once the block is complete.
struct FragmentExtent {
    uint64_t offset;
    uint64_t length;
};

}  // namespace dp_nats

// A block being joined. Owned by its handle (dp_ctx::partial_block) from the
// first fragment until the block is handed out or discarded.
struct dp_partial_block {
    dp_frame_header header;  // the first fragment's
    uint64_t total;          // payload bytes of the whole block
    uint32_t count;          // fragments of the block
    uint32_t received;       // distinct fragments copied in
    size_t element_bytes;
    unsigned char *bytes;    // total bytes (at least 1), not zero-filled
    unsigned char *seen;     // count bits
    dp_nats::FragmentExtent *extents;  // one per distinct fragment received
};

namespace dp_nats {

void discard_partial_block(dp_ctx *ctx) {
    dp_partial_block *block = ctx->partial_block;
    if (block == nullptr) return;
    free(block->bytes);
    free(block->seen);
    free(block->extents);
    free(block);
    ctx->partial_block = nullptr;
}

namespace {

// Check the first fragment's block description and make the empty block.
dp_status start_block(dp_ctx *ctx, const ParsedFrame &first) {
    const dp_frame_header &header = first.header;
    const size_t element_bytes = dp_element_size(header.kind, header.sample_type);
    const uint32_t count = first.frag.frag_count;
    const uint64_t total = first.frag.total_len;
    if (element_bytes == 0 || count == 0 || total % element_bytes != 0) return DP_ERR_INVALID;
    // total_len and frag_count come from the wire: refuse what no sender can
    // produce before sizing allocations by them.
    const uint64_t most_fragments = total == 0 ? 1 : (total + element_bytes - 1) / element_bytes;
    if (total > kMaxBlockBytes || count > most_fragments) return DP_ERR_INVALID;

    dp_partial_block *block = static_cast<dp_partial_block *>(calloc(1, sizeof *block));
    if (block == nullptr) return DP_ERR_NOMEM;
    ctx->partial_block = block;
    block->header = header;
    block->total = total;
    block->count = count;
    block->element_bytes = element_bytes;
    // Not zero-filled: every byte is either copied from a fragment or zeroed
    // when the block is complete.
    block->bytes = static_cast<unsigned char *>(malloc(total > 0 ? total : 1));
    block->seen = static_cast<unsigned char *>(calloc((count + 7u) / 8u, 1));
    block->extents = static_cast<FragmentExtent *>(malloc(sizeof(FragmentExtent)));
    if (block->bytes == nullptr || block->seen == nullptr || block->extents == nullptr) {
        discard_partial_block(ctx);
        return DP_ERR_NOMEM;
    }
    return DP_OK;
}

bool fragment_belongs(const dp_partial_block &block, const ParsedFrame &frame) {
    uint64_t end = 0;
    return frame.has_frag && frame.header.seq == block.header.seq &&
           frame.frag.frag_count == block.count && frame.frag.frag_index < block.count &&
           !__builtin_add_overflow(frame.frag.frag_offset,
                                   static_cast<uint64_t>(frame.payload_len), &end) &&
           end <= block.total;
}

bool fragment_seen(const dp_partial_block &block, uint32_t index) {
    return (block.seen[index / 8u] >> (index % 8u)) & 1u;
}

// Copy a fragment's payload in; a repeat carries nothing new.
dp_status add_fragment(dp_partial_block *block, const ParsedFrame &frame) {
    const uint32_t index = frame.frag.frag_index;
    if (fragment_seen(*block, index)) return DP_OK;
    // Grown at powers of two; received never exceeds count.
    const uint32_t slots = block->received;
    if (slots > 0 && (slots & (slots - 1)) == 0) {
        void *grown = realloc(block->extents, sizeof(FragmentExtent) * 2u * slots);
        if (grown == nullptr) return DP_ERR_NOMEM;
        block->extents = static_cast<FragmentExtent *>(grown);
    }
    if (frame.payload_len > 0) {
        memcpy(block->bytes + frame.frag.frag_offset, frame.payload, frame.payload_len);
    }
    block->extents[block->received] = {frame.frag.frag_offset, frame.payload_len};
    block->seen[index / 8u] = static_cast<unsigned char>(block->seen[index / 8u] | (1u << (index % 8u)));
    ++block->received;
    return DP_OK;
}

// Zero the bytes between and after the fragments, which a sender never wrote.
void zero_uncovered_bytes(dp_partial_block *block) {
    FragmentExtent *extents = block->extents;
    std::sort(extents, extents + block->received,
              [](const FragmentExtent &a, const FragmentExtent &b) { return a.offset < b.offset; });
    uint64_t covered_to = 0;
    for (uint32_t i = 0; i < block->received; ++i) {
        if (extents[i].offset > covered_to) {
            memset(block->bytes + covered_to, 0, extents[i].offset - covered_to);
        }
        covered_to = std::max(covered_to, extents[i].offset + extents[i].length);
    }
    if (block->total > covered_to) memset(block->bytes + covered_to, 0, block->total - covered_to);
}

// Hand the complete block out as one heap message.
dp_status finish_block(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    dp_partial_block *block = ctx->partial_block;
    zero_uncovered_bytes(block);
    const uint64_t num_samples = block->total / block->element_bytes;
    dp_msg *msg = new_message(DP_MSG_HEAP, block->header.kind, block->header.sample_type,
                              num_samples, 0, block->bytes);
    if (msg == nullptr) {
        discard_partial_block(ctx);
        return DP_ERR_NOMEM;
    }
    msg->buf_len = block->total;
    msg->fragments = block->count;
    if (hdr != nullptr) {
        *hdr = block->header;
        hdr->flags = static_cast<uint16_t>(hdr->flags & ~DP_FLAG_FRAGMENT);
        hdr->payload_len = static_cast<uint32_t>(block->total);
        hdr->num_samples = num_samples;
    }
    block->bytes = nullptr;  // now the message's
    discard_partial_block(ctx);
    *out = msg;
    return DP_OK;
}

// A frame that ends an incomplete block but is valid on its own (a whole
// frame, the end of stream, a fragment of another block) starts the next
// receive: were it dropped too, a stream that lost one fragment would lose
// every later fragmented block, each missing the first fragment its
// predecessor swallowed. A fragment of this block that contradicts it goes
// with it (the block's own first fragment is always of its block).
bool starts_another_frame(const dp_partial_block &block, const ParsedFrame &frame) {
    return !frame.has_frag || frame.header.seq != block.header.seq;
}

// One more fragment for the block being joined. A frame that does not
// belong to the block ends it, and the incomplete block is lost.
dp_status join_parsed(dp_ctx *ctx, natsMsg *msg, const ParsedFrame &frame, dp_status parsed,
                      dp_msg **out, dp_frame_header *hdr) {
    dp_status status = parsed;
    const bool belongs = status == DP_OK && fragment_belongs(*ctx->partial_block, frame);
    if (status == DP_OK && !belongs) status = DP_ERR_INVALID;
    if (status == DP_OK) status = add_fragment(ctx->partial_block, frame);
    if (parsed == DP_OK && !belongs && starts_another_frame(*ctx->partial_block, frame)) {
        ctx->carried_msg = msg;
    } else {
        natsMsg_Destroy(msg);
    }
    if (status != DP_OK) {
        discard_partial_block(ctx);
        return status;
    }
    if (ctx->partial_block->received < ctx->partial_block->count) return kBlockIncomplete;
    return finish_block(ctx, out, hdr);
}

dp_status join_fragment(dp_ctx *ctx, natsMsg *msg, dp_msg **out, dp_frame_header *hdr) {
    ParsedFrame frame;
    const dp_status parsed = parse_message(msg, &frame);
    return join_parsed(ctx, msg, frame, parsed, out, hdr);
}

// The first message of a receive: a whole frame, the end of the stream, or
// the first fragment (whatever its index) of a block to join.
dp_status take_first_message(dp_ctx *ctx, natsMsg *msg, dp_msg **out, dp_frame_header *hdr) {
    const bool pull = ctx->role == DP_ROLE_PULL;
    ParsedFrame frame;
    dp_status status = parse_message(msg, &frame);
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
        dp_msg *whole = new_client_message(ctx, msg, frame.header.kind, frame.header.sample_type,
                                           frame.header.num_samples,
                                           static_cast<uint64_t>(frame.payload - frame.data));
        if (whole == nullptr) {
            natsMsg_Destroy(msg);
            return DP_ERR_NOMEM;
        }
        if (hdr != nullptr) *hdr = frame.header;
        *out = whole;
        return DP_OK;
    }

    status = start_block(ctx, frame);
    if (status != DP_OK) {
        natsMsg_Destroy(msg);
        return status;
    }
    return join_parsed(ctx, msg, frame, DP_OK, out, hdr);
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
        // The join releases the fragment that completes a block: its stream
        // name is copied first, for the block.
        FragmentName fragment_name;
        if (may_complete_block(ctx, msg) && !fragment_name.take(stream_name_of(ctx, msg))) {
            natsMsg_Destroy(msg);
            discard_partial_block(ctx);
            return DP_ERR_NOMEM;
        }
        dp_msg *taken_msg = nullptr;
        dp_frame_header taken_header;
        const dp_status taken = ctx->partial_block != nullptr
                                    ? join_fragment(ctx, msg, &taken_msg, &taken_header)
                                    : take_first_message(ctx, msg, &taken_msg, &taken_header);
        if (taken == kBlockIncomplete) continue;
        if (taken == DP_OK && taken_msg->backing == DP_MSG_HEAP) {
            dp_msg *named = dp_msg_renamed(taken_msg, fragment_name.text(), fragment_name.length());
            if (named == nullptr) {
                dp_msg_free(taken_msg);
                return DP_ERR_NOMEM;
            }
            taken_msg = named;
        }
        if (taken == DP_OK || taken == DP_EOS) {
            *out = taken_msg;
            if (hdr != nullptr) *hdr = taken_header;
        }
        return taken;
    }
}

dp_status recv_frame_slice(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms) {
    if (ctx == nullptr || out == nullptr) return DP_ERR_INVALID;
    const int64_t slice_ms = wait_ms > 0 ? wait_ms : 1;
    HandleWait wait{ctx, monotonic_now_ns() + slice_ms * kNanosPerMilli};
    const MessageSource source{wait_message, &wait};
    return recv_frame_from(ctx, source, out, hdr);
}

}  // namespace dp_nats

using namespace dp_nats;

extern "C" {

dp_status nats_recv_signal(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    if (ctx == nullptr || out == nullptr) return DP_ERR_INVALID;
    HandleWait wait = ordinary_wait(ctx);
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
    dp_msg *raw = new_client_message(ctx, msg, 0, DP_SAMPLE_CF64, 0, 0);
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

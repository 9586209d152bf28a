// The frame receive (validation, end of stream, reassembly) fed with client
// messages made in memory, each result compared with a small model of the
// receive rules. Leaks of client messages, blocks or reply subjects show up
// under AddressSanitizer's leak checking.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "transport/nats/nats_internal.h"

namespace dp_fuzz {

namespace {

constexpr size_t kFragmentHeaders = DP_FRAME_HEADER_SIZE + DP_FRAG_INFO_SIZE;
constexpr uint64_t kLargestBlock = 0xFFFFFFFFull;
constexpr uint16_t kReplyBit = 0x8000;
constexpr uint16_t kLengthMask = 0x7FFF;

struct Record {
    std::vector<uint8_t> bytes;
    std::string reply;  // empty: none
};

const dp_status kEndStatuses[4] = {DP_ERR_TIMEOUT, DP_ERR_INTERRUPTED, DP_ERR_RECV, DP_ERR_NOMEM};
const dp_role kRoles[4] = {DP_ROLE_SUB, DP_ROLE_PULL, DP_ROLE_REP, DP_ROLE_REQ};

std::vector<Record> split_records(const uint8_t *data, size_t size) {
    std::vector<Record> records;
    size_t at = 1;
    while (at + 2 <= size) {
        const uint16_t word = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        at += 2;
        size_t length = word & kLengthMask;
        if (length > size - at) length = size - at;
        Record record;
        record.bytes.assign(data + at, data + at + length);
        if (word & kReplyBit) record.reply = "reply." + std::to_string(records.size());
        records.push_back(std::move(record));
        at += length;
    }
    return records;
}

// nats.c hands a destroyed message to its collector thread, which frees it a
// little later, so the fuzzer's per-input leak check would see every input
// as leaking and rescan the heap each time. A message starts with the
// collector's item {next, free callback}; where that callback is the
// library's own natsMsg_free, clearing it makes natsMsg_Destroy free at once.
// Any other layout is left alone and merely slows the fuzzer down.
extern "C" void natsMsg_free(void *object);

void free_on_destroy(natsMsg *msg) {
    void **collector_item = reinterpret_cast<void **>(msg);
    if (collector_item[1] == reinterpret_cast<void *>(&natsMsg_free)) collector_item[1] = nullptr;
}

struct Source {
    const std::vector<Record> *records;
    size_t taken = 0;
    dp_status end_status = DP_ERR_TIMEOUT;
    bool create_failed = false;
    // Slice mode: every wait first ends its slice once without a message, as
    // a slice receive does when fragments arrive across slices.
    bool sliced = false;
    bool slice_just_ended = false;

    static dp_status next(void *state, natsMsg **msg) {
        Source *self = static_cast<Source *>(state);
        if (self->sliced) {
            self->slice_just_ended = !self->slice_just_ended;
            if (self->slice_just_ended) return dp_nats::kSliceEnded;
        }
        if (self->taken >= self->records->size()) return self->end_status;
        const Record &record = (*self->records)[self->taken++];
        static const char kEmpty[1] = {0};
        const char *bytes = record.bytes.empty() ? kEmpty
                                                 : reinterpret_cast<const char *>(record.bytes.data());
        if (natsMsg_Create(msg, "iq.fuzz.CF32", record.reply.empty() ? nullptr : record.reply.c_str(),
                           bytes, static_cast<int>(record.bytes.size())) != NATS_OK) {
            self->create_failed = true;
            return DP_ERR_NOMEM;
        }
        free_on_destroy(*msg);
        return DP_OK;
    }
};

struct Parsed {
    dp_status status;
    dp_frame_header hdr;
    dp_frag_info frag;
    int has_frag;
    size_t header_len;
    size_t payload_len;
};

Parsed parse(const Record &record) {
    Parsed p;
    std::memset(&p, 0, sizeof p);
    const void *payload = nullptr;
    p.status = dp_frame_parse(record.bytes.data(), record.bytes.size(), &p.hdr, &p.frag,
                              &p.has_frag, &payload, &p.payload_len);
    p.header_len = p.has_frag ? kFragmentHeaders : DP_FRAME_HEADER_SIZE;
    return p;
}

// What one receive must do, worked out from the messages alone.
struct Expected {
    dp_status status = DP_OK;
    size_t consumed = 0;
    bool carries = false;           // the frame that ended the block starts the next receive
    bool reply_replaced = false;
    size_t reply_record = 0;        // whose reply subject the replier keeps
    bool heap = false;
    size_t first = 0;               // record of the whole frame or first fragment
    Parsed first_parsed{};
    std::vector<uint8_t> block;     // heap: the expected bytes, every one covered
    size_t element = 0;
};

// The handle's limits the model knows of: the largest fragment payload (0:
// not known) and the partial blocks' byte limit.
struct Limits {
    uint64_t max_fragment_bytes = 0;
    uint64_t limit_bytes = 0;
};

constexpr uint64_t kFragmentOverhead = 64;  // DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES

Expected model(const std::vector<Record> &records, size_t start, dp_role role, dp_status end_status,
               const Limits &limits) {
    Expected e;
    if (start >= records.size()) {
        e.status = end_status;
        return e;
    }
    e.consumed = 1;
    e.first = start;
    e.first_parsed = parse(records[start]);
    const Parsed &first = e.first_parsed;
    if (first.status != DP_OK) {
        e.status = first.status;
        return e;
    }
    e.reply_replaced = role == DP_ROLE_REP;
    e.reply_record = start;
    if (first.hdr.kind == DP_KIND_EOS) {
        e.status = DP_EOS;
        return e;
    }
    if (!first.has_frag || role == DP_ROLE_PULL) return e;

    e.heap = true;
    e.element = dp_element_size(first.hdr.kind, first.hdr.sample_type);
    const uint32_t count = first.frag.frag_count;
    const uint64_t total = first.frag.total_len;
    if (e.element == 0 || count == 0 || total % e.element != 0 || total > kLargestBlock ||
        count > (total == 0 ? 1 : (total + e.element - 1) / e.element) ||
        (limits.max_fragment_bytes > 0 && total > uint64_t{count} * limits.max_fragment_bytes)) {
        e.status = DP_ERR_INVALID;
        return e;
    }
    // The fragments taken, by offset. Nothing here is sized by total: it
    // may claim 4 GiB.
    struct Taken {
        uint32_t index;
        uint64_t length;
        size_t record;
    };
    std::map<uint64_t, Taken> taken;
    uint64_t covered = 0;
    uint32_t received = 0;
    for (size_t at = start;; ++at) {
        if (at >= records.size()) {
            e.status = end_status;
            e.consumed = at - start;
            return e;
        }
        e.consumed = at - start + 1;
        const Parsed p = parse(records[at]);
        if (p.status != DP_OK) {
            e.status = p.status;
            return e;
        }
        const uint64_t offset = p.frag.frag_offset;
        e.status = DP_ERR_INVALID;
        if (!p.has_frag || p.hdr.seq != first.hdr.seq || p.frag.frag_count != count ||
            p.frag.frag_index >= count || offset > total || p.payload_len > total - offset) {
            // A valid frame after the first that is not a fragment of this
            // block is not used up: it begins the next receive. The first
            // fragment itself is always released.
            if (at != start && (!p.has_frag || p.hdr.seq != first.hdr.seq)) {
                e.carries = true;
                e.consumed = at - start;
            }
            return e;
        }
        // Fragments that contradict the block go with it.
        if (p.frag.total_len != total || p.hdr.kind != first.hdr.kind ||
            p.hdr.sample_type != first.hdr.sample_type || offset % e.element != 0 ||
            (p.payload_len == 0 && total > 0))
            return e;
        auto next = taken.lower_bound(offset);
        if (next != taken.end() && next->first == offset) {
            if (next->second.index != p.frag.frag_index || next->second.length != p.payload_len) return e;
            e.status = DP_OK;
            continue;  // a repeat
        }
        if (next != taken.begin()) {
            const auto previous = std::prev(next);
            if (previous->first + previous->second.length > offset ||
                previous->second.index >= p.frag.frag_index)
                return e;
        }
        if (next != taken.end() &&
            (offset + p.payload_len > next->first || next->second.index <= p.frag.frag_index))
            return e;
        const uint64_t held = covered + uint64_t{received} * kFragmentOverhead;
        if (limits.limit_bytes > 0 && held + p.payload_len + kFragmentOverhead > limits.limit_bytes)
            return e;
        taken.emplace(offset, Taken{p.frag.frag_index, p.payload_len, at});
        covered += p.payload_len;
        ++received;
        if (received == count) {
            if (covered != total) return e;
            e.status = DP_OK;
            e.block.assign(total, 0);
            for (const auto &entry : taken) {
                if (entry.second.length > 0)
                    std::memcpy(e.block.data() + entry.first,
                                records[entry.second.record].bytes.data() + kFragmentHeaders,
                                entry.second.length);
            }
            return e;
        }
        if (covered == total && total > 0) return e;
        e.status = DP_OK;
    }
}

std::string compare(const Expected &e, dp_status status, size_t consumed, dp_msg *out,
                    const dp_msg *sentinel, const dp_frame_header *hdr,
                    const std::vector<Record> &records) {
    if (status != e.status)
        return "status " + std::to_string(status) + ", expected " + std::to_string(e.status);
    if (consumed != e.consumed)
        return "took " + std::to_string(consumed) + " messages, expected " + std::to_string(e.consumed);
    if (status == DP_EOS) {
        if (out != nullptr) return "end of stream left a message";
        if (hdr != nullptr && std::memcmp(hdr, records[e.first].bytes.data(), sizeof *hdr) != 0)
            return "end-of-stream header differs from the frame's";
        return "";
    }
    if (status != DP_OK) return out == sentinel ? "" : "failure overwrote the message out-pointer";
    if (out == nullptr || out == sentinel) return "DP_OK without a message";

    const dp_frame_header &first = e.first_parsed.hdr;
    if (dp_msg_kind(out) != first.kind || dp_msg_sample_type(out) != first.sample_type)
        return "kind or sample type differs from the header";
    const uint8_t *data = static_cast<const uint8_t *>(dp_msg_data(out));
    const size_t size = dp_msg_size(out);
    if (!e.heap) {
        const Record &record = records[e.first];
        if (out->backing != DP_MSG_NATS) return "whole frame is not a reference to the client message";
        if (out->data_offset != e.first_parsed.header_len) return "payload offset is not the header length";
        if (dp_msg_fragment_count(out) != 0) return "whole frame reports joined fragments";
        if (size != record.bytes.size() - e.first_parsed.header_len) return "size differs from the payload";
        if (size > 0 && std::memcmp(data, record.bytes.data() + e.first_parsed.header_len, size) != 0)
            return "payload differs from the message's";
        if (dp_msg_num_samples(out) != first.num_samples) return "element count differs from the header";
        if (hdr != nullptr && std::memcmp(hdr, record.bytes.data(), sizeof *hdr) != 0)
            return "header differs from the frame's";
        return "";
    }
    const uint64_t total = e.block.size();
    if (out->backing != DP_MSG_HEAP) return "joined block is not a heap message";
    if (size != total || out->buf_len != total) return "block size differs from total_len";
    if (dp_msg_num_samples(out) != total / e.element) return "block element count is not total / size";
    if (total > 0 && data == nullptr) return "block without data";
    for (size_t i = 0; i < total; ++i) {
        if (data[i] != e.block[i]) return "block byte " + std::to_string(i) + " differs";
    }
    if (dp_msg_fragment_count(out) != e.first_parsed.frag.frag_count)
        return "fragment count differs from frag_count";
    if (dp_msg_ack(out) != DP_OK) return "acknowledging a joined block failed";
    if (hdr != nullptr) {
        dp_frame_header want = first;
        want.flags = static_cast<uint16_t>(want.flags & ~DP_FLAG_FRAGMENT);
        want.payload_len = static_cast<uint32_t>(total);
        want.num_samples = total / e.element;
        if (std::memcmp(hdr, &want, sizeof want) != 0) return "block header is not the first fragment's, adjusted";
    }
    return "";
}

void open_client_library() {
    static std::once_flag once;
    // Releasing a client message needs the client library to be open.
    std::call_once(once, [] { nats_Open(-1); });
}

}  // namespace

std::string check_reassembly(const uint8_t *data, size_t size) {
    if (size < 1) return "";
    open_client_library();
    const std::vector<Record> records = split_records(data, size);

    const dp_role role = kRoles[data[0] & 3];
    const bool want_header = (data[0] & 4) != 0;
    Source source;
    source.records = &records;
    source.end_status = kEndStatuses[(data[0] >> 3) & 3];
    source.sliced = (data[0] & 0x20) != 0;
    const dp_nats::MessageSource from{Source::next, &source};

    dp_ctx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.role = role;
    ctx.recv_timeout_ms = -1;
    Limits limits;
    // A server maximum of 152 bytes: the receive does not bound a block by
    // it (another server may have cut the block).
    if (data[0] & 0x40) ctx.max_payload = 152;
    if (data[0] & 0x80) {
        ctx.partial_limit_bytes = 256;
        limits.limit_bytes = 256;
    }
    std::string expected_reply;  // what ctx.reply_to must hold; empty: null

    std::string failure;
    // Every receive takes at least one message until the source is dry,
    // then one more receive sees the source's own answer.
    for (size_t round = 0; round <= records.size() && failure.empty(); ++round) {
        // The next record to be received: a carried frame was taken from the
        // source already.
        const size_t before = source.taken - (ctx.carried_msg != nullptr ? 1 : 0);
        const Expected e = model(records, before, role, source.end_status, limits);
        dp_msg sentinel_storage;
        dp_msg *const sentinel = &sentinel_storage;
        dp_msg *out = sentinel;
        dp_frame_header hdr;
        std::memset(&hdr, 0, sizeof hdr);
        dp_status status = DP_OK;
        // A slice that ends hands out nothing and keeps the block: the
        // receive repeated until it does is one receive of the model.
        for (;;) {
            out = sentinel;
            status = dp_nats::recv_frame_from(&ctx, from, &out, want_header ? &hdr : nullptr);
            if (!(source.sliced && source.slice_just_ended)) break;
            if (status != DP_OK || out != nullptr) {
                failure = "an ended slice did not give DP_OK without a message";
                break;
            }
        }
        if (!failure.empty()) break;
        if (source.create_failed) break;  // the harness ran out of memory, not the library
        const bool carried = ctx.carried_msg != nullptr;
        const size_t after = source.taken - (carried ? 1 : 0);
        failure = compare(e, status, after - before, out, sentinel, want_header ? &hdr : nullptr,
                          records);
        if (failure.empty() && carried != e.carries)
            failure = carried ? "kept a frame that should be released" : "released a frame that starts the next receive";
        if (failure.empty() && e.reply_replaced) expected_reply = records[e.reply_record].reply;
        if (failure.empty() && role == DP_ROLE_REP) {
            const bool held = ctx.reply_to != nullptr;
            if (held != !expected_reply.empty() || (held && expected_reply != ctx.reply_to))
                failure = "reply subject is not the last accepted frame's";
        }
        if (status == DP_OK && out != sentinel) dp_msg_free(out);
        if (before >= records.size()) break;
    }
    free(ctx.reply_to);
    dp_nats::discard_partial_block(&ctx);
    if (ctx.carried_msg != nullptr) natsMsg_Destroy(ctx.carried_msg);
    if (!failure.empty()) failure = "after " + std::to_string(source.taken) + " messages: " + failure;
    return failure;
}

}  // namespace dp_fuzz

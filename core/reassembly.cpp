// Fragment bookkeeping of one block: the extent and index of each distinct
// fragment (ordered by offset), a buffer that grows with the bytes that
// arrived, and fragments held apart until the buffer reaches them.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "core/block_bytes.h"
#include "core/frame.h"
#include "core/limits.h"
#include "core/reassembly.h"

namespace {

struct Extent {
    uint64_t length;
    uint32_t index;
};

// A fragment beyond the buffer's current size, kept until the buffer grows
// over it.
struct HeldApart {
    uint64_t offset;
    uint64_t length;
    unsigned char *bytes;  // owned
};

// Below this the buffer may grow ahead of the bytes that arrived: small
// blocks are not worth a second copy.
constexpr uint64_t kBufferHeadroomBytes = 64 * 1024;

}  // namespace

struct dp_partial_block {
    dp_frame_header header{};  // the first fragment's
    uint64_t total = 0;        // payload bytes of the whole block
    uint32_t count = 0;        // fragments of the block
    uint32_t received = 0;     // distinct fragments copied in
    size_t element_bytes = 0;
    uint64_t covered = 0;      // payload bytes of the distinct fragments (they never overlap)
    // capacity bytes (at least 1) of core/block_bytes.h, filled where fragments went
    unsigned char *bytes = nullptr;
    uint64_t capacity = 0;
    std::map<uint64_t, Extent> extents;  // by offset
    std::vector<HeldApart> apart;
    unsigned char *key = nullptr;
    size_t key_len = 0;

    ~dp_partial_block() {
        dp_block_bytes_free(bytes, capacity);
        free(key);
        for (HeldApart &held : apart) free(held.bytes);
    }
};

namespace {

// The block a first fragment describes, refused when no sender can produce
// it: total_len and frag_count come from the wire.
const char *describes_block(const dp_frame_view &first, size_t element_bytes,
                            uint64_t max_fragment_bytes) {
    const uint32_t count = first.frag.frag_count;
    const uint64_t total = first.frag.total_len;
    if (element_bytes == 0) return "a fragment of a kind or sample type without elements";
    if (count == 0) return "a fragment of a block of 0 fragments";
    if (total % element_bytes != 0) return "a fragment of a block that is no whole number of elements";
    if (total > kMaxPayloadBytes) return "a fragment of a block above 4294967295 bytes";
    const uint64_t most_fragments = total == 0 ? 1 : (total + element_bytes - 1) / element_bytes;
    if (count > most_fragments) return "a fragment of a block with more fragments than elements";
    if (max_fragment_bytes > 0 && total > uint64_t{count} * max_fragment_bytes)
        return "a fragment of a block larger than its fragments can carry";
    return nullptr;
}

// A fragment of this block: same sequence number and count, inside it.
bool fragment_belongs(const dp_partial_block &block, const dp_frame_view &frame) {
    uint64_t end = 0;
    return frame.has_frag && frame.header.seq == block.header.seq &&
           frame.frag.frag_count == block.count && frame.frag.frag_index < block.count &&
           !__builtin_add_overflow(frame.frag.frag_offset,
                                   static_cast<uint64_t>(frame.payload_len), &end) &&
           end <= block.total;
}

// A fragment of this block's sequence number that contradicts it goes with
// the block; anything else valid is some other frame.
bool of_another_frame(const dp_partial_block &block, const dp_frame_view &frame) {
    return !frame.has_frag || frame.header.seq != block.header.seq;
}

// What the fragment says about the block against what the first one said.
const char *contradiction(const dp_partial_block &block, const dp_frame_view &frame) {
    if (frame.frag.total_len != block.total) return "a fragment claims another total than its block";
    if (frame.header.kind != block.header.kind || frame.header.sample_type != block.header.sample_type)
        return "a fragment of another kind or sample type than its block";
    if (frame.frag.frag_offset % block.element_bytes != 0)
        return "a fragment offset off an element boundary";
    if (frame.payload_len == 0 && block.total > 0) return "an empty fragment of a block with bytes";
    return nullptr;
}

// Room for the buffer: what arrived, twice over, never above the total.
uint64_t buffer_allowance(const dp_partial_block &block) {
    const uint64_t allowance = std::max(kBufferHeadroomBytes, 2 * block.covered);
    return std::min(block.total, allowance);
}

bool grow_buffer(dp_partial_block *block, uint64_t capacity) {
    if (capacity <= block->capacity) return true;
    unsigned char *grown = dp_block_bytes_grow(block->bytes, block->capacity, capacity);
    if (grown == nullptr) return false;
    block->bytes = grown;
    block->capacity = capacity;
    return true;
}

// Move the fragments held apart that the buffer now reaches into it.
void take_in_held_apart(dp_partial_block *block) {
    auto &apart = block->apart;
    auto kept = apart.begin();
    for (auto &held : apart) {
        if (held.offset + held.length <= block->capacity) {
            memcpy(block->bytes + held.offset, held.bytes, held.length);
            free(held.bytes);
        } else {
            *kept++ = held;
        }
    }
    apart.erase(kept, apart.end());
}

// Copy a fragment's payload in (it was checked against the block and the
// other fragments): into the buffer when its end is within what the bytes
// that arrived allow, held apart otherwise.
dp_status place_payload(dp_partial_block *block, const dp_frame_view &frame) {
    const uint64_t offset = frame.frag.frag_offset;
    const uint64_t end = offset + frame.payload_len;
    block->covered += frame.payload_len;
    const uint64_t allowance = std::max<uint64_t>(buffer_allowance(*block), 1);
    if (end > block->capacity && end <= allowance && !grow_buffer(block, allowance))
        return DP_ERR_NOMEM;
    if (end <= block->capacity) {
        if (frame.payload_len > 0) memcpy(block->bytes + offset, frame.payload, frame.payload_len);
    } else {
        HeldApart held{offset, frame.payload_len, static_cast<unsigned char *>(malloc(frame.payload_len))};
        if (held.bytes == nullptr) return DP_ERR_NOMEM;
        memcpy(held.bytes, frame.payload, frame.payload_len);
        try {
            block->apart.push_back(held);
        } catch (...) {
            free(held.bytes);
            return DP_ERR_NOMEM;
        }
    }
    if (!block->apart.empty()) {
        // The bytes that arrived may now allow the buffer over fragments
        // held apart.
        const uint64_t reach = buffer_allowance(*block);
        bool any = false;
        for (const HeldApart &held : block->apart) any = any || held.offset + held.length <= reach;
        if (any) {
            if (!grow_buffer(block, reach)) return DP_ERR_NOMEM;
            take_in_held_apart(block);
        }
    }
    return DP_OK;
}

// Record a fragment of the block: a repeat carries nothing new; a fragment
// whose bytes another covered, or whose index is out of order with the
// offsets (a sender's indices grow with its offsets), is refused.
dp_status copy_fragment(dp_partial_block *block, const dp_frame_view &frame, uint64_t limit_bytes,
                        const char **why) {
    const uint64_t offset = frame.frag.frag_offset;
    const uint64_t length = frame.payload_len;
    const uint32_t index = frame.frag.frag_index;
    auto next = block->extents.lower_bound(offset);
    if (next != block->extents.end() && next->first == offset) {
        if (next->second.index == index && next->second.length == length) return DP_OK;
        *why = "a fragment contradicts another at the same offset";
        return DP_ERR_INVALID;
    }
    if (next != block->extents.begin()) {
        const auto previous = std::prev(next);
        if (previous->first + previous->second.length > offset) {
            *why = "a fragment overlaps bytes another covered";
            return DP_ERR_INVALID;
        }
        if (previous->second.index >= index) {
            *why = "a fragment index out of order with its offset";
            return DP_ERR_INVALID;
        }
    }
    if (next != block->extents.end()) {
        if (offset + length > next->first) {
            *why = "a fragment overlaps bytes another covered";
            return DP_ERR_INVALID;
        }
        if (next->second.index <= index) {
            *why = "a fragment index out of order with its offset";
            return DP_ERR_INVALID;
        }
    }
    if (limit_bytes > 0 &&
        dp_partial_block_held_bytes(block) + length + DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES > limit_bytes) {
        *why = "a partial block refused: it alone would pass the partial blocks' byte limit";
        return DP_ERR_INVALID;
    }
    try {
        block->extents.emplace_hint(next, offset, Extent{length, index});
    } catch (...) {
        return DP_ERR_NOMEM;
    }
    const dp_status placed = place_payload(block, frame);
    if (placed != DP_OK) return placed;
    ++block->received;
    if (block->received == block->count && block->covered != block->total) {
        *why = "a block whose fragments left bytes uncovered";
        return DP_ERR_INVALID;
    }
    if (block->received < block->count && block->covered == block->total && block->total > 0) {
        *why = "a block covered by fewer fragments than its count";
        return DP_ERR_INVALID;
    }
    return DP_OK;
}

const char *const kNoFrame = "a message that is no frame";

}  // namespace

extern "C" {

dp_status dp_partial_block_start(const void *key, size_t key_len, const void *bytes, size_t len,
                                 uint64_t max_fragment_bytes, uint64_t limit_bytes,
                                 dp_partial_block **out, const char **why) {
    const char *ignored = nullptr;
    if (why == nullptr) why = &ignored;
    dp_frame_view first;
    const dp_status parsed = dp_frame_view_parse(bytes, len, &first);
    if (parsed != DP_OK) {
        *why = kNoFrame;
        return parsed;
    }
    if (!first.has_frag) {
        *why = "a whole frame where a fragment was expected";
        return DP_ERR_INVALID;
    }
    const size_t element_bytes = dp_element_size(first.header.kind, first.header.sample_type);
    if (const char *reason = describes_block(first, element_bytes, max_fragment_bytes)) {
        *why = reason;
        return DP_ERR_INVALID;
    }

    dp_partial_block *block = new (std::nothrow) dp_partial_block;
    if (block == nullptr) return DP_ERR_NOMEM;
    block->header = first.header;
    block->total = first.frag.total_len;
    block->count = first.frag.frag_count;
    block->element_bytes = element_bytes;
    block->key_len = key_len;
    block->key = static_cast<unsigned char *>(malloc(key_len > 0 ? key_len : 1));
    if (block->key == nullptr) {
        delete block;
        return DP_ERR_NOMEM;
    }
    if (key_len > 0) memcpy(block->key, key, key_len);
    // The first fragment is of its block by sequence number and count, but
    // its index and extent may still lie outside it.
    dp_status status = DP_ERR_INVALID;
    const char *reason = nullptr;
    if (!fragment_belongs(*block, first)) {
        reason = "a fragment outside its block";
    } else if ((reason = contradiction(*block, first)) == nullptr) {
        status = copy_fragment(block, first, limit_bytes, &reason);
    }
    if (status == DP_OK && block->bytes == nullptr) {
        // An empty block still hands out one allocated byte.
        status = grow_buffer(block, 1) ? DP_OK : DP_ERR_NOMEM;
    }
    if (status != DP_OK) {
        *why = reason;
        delete block;
        return status;
    }
    *out = block;
    return DP_OK;
}

dp_status dp_partial_block_add(dp_partial_block *block, const void *bytes, size_t len,
                               uint64_t limit_bytes, bool *begins_next_receive, const char **why) {
    const char *ignored = nullptr;
    if (why == nullptr) why = &ignored;
    *begins_next_receive = false;
    dp_frame_view frame;
    const dp_status parsed = dp_frame_view_parse(bytes, len, &frame);
    if (parsed != DP_OK) {
        *why = kNoFrame;
        return parsed;
    }
    if (!fragment_belongs(*block, frame)) {
        *begins_next_receive = of_another_frame(*block, frame);
        *why = *begins_next_receive ? "a block ended by a frame of another block"
                                    : "a fragment that does not fit its block";
        return DP_ERR_INVALID;
    }
    if (const char *reason = contradiction(*block, frame)) {
        *why = reason;
        return DP_ERR_INVALID;
    }
    return copy_fragment(block, frame, limit_bytes, why);
}

bool dp_partial_block_is_complete(const dp_partial_block *block) {
    return block->received >= block->count && block->covered == block->total;
}

bool dp_partial_block_has_key(const dp_partial_block *block, const void *key, size_t key_len) {
    return block->key_len == key_len && (key_len == 0 || memcmp(block->key, key, key_len) == 0);
}

const void *dp_partial_block_key(const dp_partial_block *block, size_t *key_len) {
    *key_len = block->key_len;
    return block->key;
}

uint64_t dp_partial_block_held_bytes(const dp_partial_block *block) {
    return block->covered + uint64_t{block->received} * DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES;
}

void dp_partial_block_finish(dp_partial_block *block, dp_joined_block *out) {
    // Complete means covered == total, so the buffer grew to the total and
    // took in everything held apart: its capacity is the total (1 for an
    // empty block, which is a heap buffer as 0 is), the length the taker
    // frees it with.
    out->bytes = block->bytes;
    out->total_bytes = block->total;
    out->num_samples = block->total / block->element_bytes;
    out->fragments = block->count;
    out->header = block->header;
    out->header.flags = static_cast<uint16_t>(out->header.flags & ~DP_FLAG_FRAGMENT);
    out->header.payload_len = static_cast<uint32_t>(block->total);
    out->header.num_samples = out->num_samples;
    block->bytes = nullptr;  // now the taker's
    delete block;
}

void dp_partial_block_free(dp_partial_block *block) { delete block; }

}  // extern "C"

// Fragment bookkeeping of one block: a seen bit per fragment, the extent of
// each distinct fragment, and a buffer of the block's size filled in place.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/frame.h"
#include "core/limits.h"
#include "core/reassembly.h"

namespace {

// Where one fragment's payload went, so that the bytes no fragment covers can
// be zeroed once the block is complete.
struct FragmentExtent {
    uint64_t offset;
    uint64_t length;
};

}  // namespace

struct dp_partial_block {
    dp_frame_header header;  // the first fragment's
    uint64_t total;          // payload bytes of the whole block
    uint32_t count;          // fragments of the block
    uint32_t received;       // distinct fragments copied in
    size_t element_bytes;
    unsigned char *bytes;    // total bytes (at least 1), not zero-filled
    unsigned char *seen;     // count bits
    FragmentExtent *extents;  // one per distinct fragment received
    size_t key_len;          // the key's bytes follow the record, in its allocation
};

namespace {

const unsigned char *key_of(const dp_partial_block &block) {
    return reinterpret_cast<const unsigned char *>(&block + 1);
}

// The block a first fragment describes, refused when no sender can produce
// it: total_len and frag_count come from the wire and size allocations.
bool describes_block(const dp_frame_view &first, size_t element_bytes) {
    const uint32_t count = first.frag.frag_count;
    const uint64_t total = first.frag.total_len;
    if (element_bytes == 0 || count == 0 || total % element_bytes != 0) return false;
    const uint64_t most_fragments = total == 0 ? 1 : (total + element_bytes - 1) / element_bytes;
    return total <= kMaxPayloadBytes && count <= most_fragments;
}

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

bool fragment_seen(const dp_partial_block &block, uint32_t index) {
    return (block.seen[index / 8u] >> (index % 8u)) & 1u;
}

// Copy a fragment's payload in; a repeat carries nothing new.
dp_status copy_fragment(dp_partial_block *block, const dp_frame_view &frame) {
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

dp_status new_block(const dp_frame_view &first, size_t element_bytes, const void *key,
                    size_t key_len, dp_partial_block **out) {
    dp_partial_block *block =
        static_cast<dp_partial_block *>(calloc(1, sizeof *block + key_len));
    if (block == nullptr) return DP_ERR_NOMEM;
    block->header = first.header;
    block->total = first.frag.total_len;
    block->count = first.frag.frag_count;
    block->element_bytes = element_bytes;
    block->key_len = key_len;
    if (key_len > 0) memcpy(block + 1, key, key_len);
    // Not zero-filled: every byte is either copied from a fragment or zeroed
    // when the block is complete.
    block->bytes = static_cast<unsigned char *>(malloc(block->total > 0 ? block->total : 1));
    block->seen = static_cast<unsigned char *>(calloc((block->count + 7u) / 8u, 1));
    block->extents = static_cast<FragmentExtent *>(malloc(sizeof(FragmentExtent)));
    if (block->bytes == nullptr || block->seen == nullptr || block->extents == nullptr) {
        dp_partial_block_free(block);
        return DP_ERR_NOMEM;
    }
    *out = block;
    return DP_OK;
}

}  // namespace

extern "C" {

dp_status dp_partial_block_start(const void *key, size_t key_len, const void *bytes, size_t len,
                                 dp_partial_block **out) {
    dp_frame_view first;
    const dp_status parsed = dp_frame_view_parse(bytes, len, &first);
    if (parsed != DP_OK) return parsed;
    if (!first.has_frag) return DP_ERR_INVALID;
    const size_t element_bytes = dp_element_size(first.header.kind, first.header.sample_type);
    if (!describes_block(first, element_bytes)) return DP_ERR_INVALID;

    dp_partial_block *block = nullptr;
    dp_status status = new_block(first, element_bytes, key, key_len, &block);
    if (status != DP_OK) return status;
    // The first fragment is of its block by sequence number and count, but
    // its index and extent may still lie outside it.
    status = fragment_belongs(*block, first) ? copy_fragment(block, first) : DP_ERR_INVALID;
    if (status != DP_OK) {
        dp_partial_block_free(block);
        return status;
    }
    *out = block;
    return DP_OK;
}

dp_status dp_partial_block_add(dp_partial_block *block, const void *bytes, size_t len,
                               bool *begins_next_receive) {
    *begins_next_receive = false;
    dp_frame_view frame;
    const dp_status parsed = dp_frame_view_parse(bytes, len, &frame);
    if (parsed != DP_OK) return parsed;
    if (!fragment_belongs(*block, frame)) {
        *begins_next_receive = of_another_frame(*block, frame);
        return DP_ERR_INVALID;
    }
    return copy_fragment(block, frame);
}

bool dp_partial_block_is_complete(const dp_partial_block *block) {
    return block->received >= block->count;
}

bool dp_partial_block_has_key(const dp_partial_block *block, const void *key, size_t key_len) {
    return block->key_len == key_len && (key_len == 0 || memcmp(key_of(*block), key, key_len) == 0);
}

void dp_partial_block_finish(dp_partial_block *block, dp_joined_block *out) {
    zero_uncovered_bytes(block);
    out->bytes = block->bytes;
    out->total_bytes = block->total;
    out->num_samples = block->total / block->element_bytes;
    out->fragments = block->count;
    out->header = block->header;
    out->header.flags = static_cast<uint16_t>(out->header.flags & ~DP_FLAG_FRAGMENT);
    out->header.payload_len = static_cast<uint32_t>(block->total);
    out->header.num_samples = out->num_samples;
    block->bytes = nullptr;  // now the taker's
    dp_partial_block_free(block);
}

void dp_partial_block_free(dp_partial_block *block) {
    if (block == nullptr) return;
    free(block->bytes);
    free(block->seen);
    free(block->extents);
    free(block);
}

}  // extern "C"

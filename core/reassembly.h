// Joining the fragments of one block: the fragment bookkeeping and the
// block buffer, fed with the messages of one stream as (bytes, length).
//
// A block carries the key of the stream its first fragment came on (a NATS
// subject, say). The key is opaque here and never decides which fragments
// belong: later fragments are matched on the block's sequence number and
// fragment count. It is there so that whoever holds blocks can find the one
// of a stream (dp_partial_block_has_key) when it keeps several.
//
// The fragments' claims come from the wire, so nothing is sized by a claim
// alone: the buffer grows with the bytes that arrived (at most twice them,
// never above the block's total), a fragment past that is held on its own
// until the buffer reaches it, and the bookkeeping is one entry per fragment
// that arrived. A block is complete only when its fragments covered every
// byte of it; fragments that contradict each other are refused.
// Not installed.
#ifndef VANTREL_CORE_REASSEMBLY_H
#define VANTREL_CORE_REASSEMBLY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "dataplane.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dp_partial_block;

// What one fragment adds to a block's held bytes besides its payload: its
// bookkeeping, so that a flood of tiny fragments is charged for.
#define DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES 64u

// Start a block from the first fragment received of it, whatever its index,
// and copy that fragment in. The key's bytes are copied; key may be NULL
// when key_len is 0. max_fragment_bytes is the largest fragment payload the
// connection can carry (0: not known); a block whose fragments could not
// cover its total even at that size is refused. limit_bytes (0: none) is
// the most the block may hold (dp_partial_block_held_bytes); a new fragment
// that would take it past that is refused, in start and add alike. On DP_OK *out holds the new
// block (complete already when the block has one fragment); otherwise *out
// is left as it was and *why (when why is not NULL) names the reason:
//   DP_ERR_INVALID  the message is no frame (the parser's result), no
//                   fragment, describes a block no sender can produce
//                   (no element size, no fragments, a total that is no
//                   whole number of elements or above kMaxPayloadBytes,
//                   more fragments than elements, a total its fragments
//                   cannot carry), lies outside it, or is its only fragment
//                   and does not cover it
//   DP_ERR_NOMEM
dp_status dp_partial_block_start(const void *key, size_t key_len, const void *bytes, size_t len,
                                 uint64_t max_fragment_bytes, uint64_t limit_bytes,
                                 struct dp_partial_block **out, const char **why);

// Offer the stream's next message to an incomplete block. DP_OK: its
// fragment was copied in, or was a repeat (same index, offset and length)
// whose payload is ignored. Any other result means the block can never
// complete and the caller frees it; *why (when not NULL) names the reason:
//   the parser's result  the message is no frame
//   DP_ERR_INVALID       a frame that is no fragment of this block (another
//                        sequence number or fragment count, an index or an
//                        extent outside the block, a whole frame), or one
//                        that contradicts it: another total, kind or sample
//                        type, an offset off an element boundary, an empty
//                        payload, bytes another fragment already covered, an
//                        index out of order with the offsets; one that would
//                        take the block past limit_bytes; or the last
//                        fragment arrived and bytes are still uncovered
//   DP_ERR_NOMEM
// *begins_next_receive is set to whether the message should begin the next
// receive instead of going with the block: true only for a valid frame that
// is not of this block at all (a whole frame, the end of stream, a fragment
// of another sequence number). Were it dropped as well, a stream that lost
// one fragment would lose every later fragmented block, each missing the
// first fragment its predecessor swallowed.
dp_status dp_partial_block_add(struct dp_partial_block *block, const void *bytes, size_t len,
                               uint64_t limit_bytes, bool *begins_next_receive, const char **why);

// Whether every fragment of the block is in and every byte covered.
bool dp_partial_block_is_complete(const struct dp_partial_block *block);

// Whether the block came on the stream of this key (same bytes, same length).
bool dp_partial_block_has_key(const struct dp_partial_block *block, const void *key,
                              size_t key_len);

// The key the block came on (key_len bytes, not terminated), valid until the
// block is finished or freed.
const void *dp_partial_block_key(const struct dp_partial_block *block, size_t *key_len);

// The bytes the block holds for the limit on partial blocks: the payload of
// every distinct fragment copied in, and DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES
// for each.
uint64_t dp_partial_block_held_bytes(const struct dp_partial_block *block);

// A complete block taken out of its bookkeeping.
typedef struct dp_joined_block {
    // total_bytes bytes (at least 1 allocated); the taker's, released with
    // dp_block_bytes_free(bytes, total_bytes) (core/block_bytes.h)
    unsigned char *bytes;
    uint64_t total_bytes;
    uint64_t num_samples;    // total_bytes / element size
    uint32_t fragments;      // frag_count of the block
    // The first fragment's header made the block's: DP_FLAG_FRAGMENT
    // cleared, payload_len and num_samples of the whole block.
    dp_frame_header header;
} dp_joined_block;

// Hand a complete block out and free the rest of it. Every byte came from a
// fragment.
void dp_partial_block_finish(struct dp_partial_block *block, dp_joined_block *out);

// Free a block and its buffer; NULL is ignored.
void dp_partial_block_free(struct dp_partial_block *block);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CORE_REASSEMBLY_H

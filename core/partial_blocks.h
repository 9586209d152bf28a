// The blocks a receiving handle is joining, one per stream key, and the
// handle's record of what it refused. Used by the transports that join
// fragments; the blocks themselves are core/reassembly.h's. Not installed.
//
// Rules (each checked by BlocksPerSubject in tests/transport/test_reassembly.cpp):
//  - A handle joins at most DP_PARTIAL_BLOCKS_MAX blocks at once, each of
//    another key; starting one more gives up the one that waited longest for
//    a fragment, and that counts as a refusal.
//  - The blocks together hold at most the handle's limit (payload that
//    arrived plus DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES per fragment): a block
//    that alone would pass it is refused by its own add, and after a block
//    took a fragment the others are given up, longest waiting first, until
//    all fit.
//  - Every refusal adds one to ctx->refused and leaves its reason in
//    ctx->last_refusal; ctx->last_error is never written.
#ifndef VANTREL_CORE_PARTIAL_BLOCKS_H
#define VANTREL_CORE_PARTIAL_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include "core/handle.h"
#include "core/reassembly.h"

#ifdef __cplusplus
extern "C" {
#endif

// One largest block the frame allows (4 GiB - 1) with the bookkeeping of
// fragments down to 16 KiB each.
#define DP_PARTIAL_LIMIT_DEFAULT_BYTES ((uint64_t)0x100000000ull + (uint64_t)0x1000000ull)

// Environment variable read at a receiving handle's create: its partial
// limit in bytes (a whole number above 0; anything else is ignored).
#define DP_PARTIAL_LIMIT_ENV "VANTREL_PARTIAL_LIMIT_BYTES"

// The handle's limit: partial_limit_bytes, or the default for 0.
uint64_t dp_partial_limit_bytes(const dp_ctx *ctx);

// The slot of the block of this key, or -1.
int dp_partial_blocks_find(const dp_ctx *ctx, const void *key, size_t key_len);

// Bytes held by all the handle's blocks.
uint64_t dp_partial_blocks_held_bytes(const dp_ctx *ctx);

// A free slot for a new block, giving up the longest waiting block when all
// are taken (a refusal). Never fails.
int dp_partial_blocks_free_slot(dp_ctx *ctx);

// Put a new block in a slot from dp_partial_blocks_free_slot.
void dp_partial_blocks_put(dp_ctx *ctx, int slot, struct dp_partial_block *block);

// Note that the block in slot took a fragment.
void dp_partial_blocks_touch(dp_ctx *ctx, int slot);

// Give up blocks other than the one in keep, longest waiting first, until
// all together hold no more than the limit (each block alone is held to it
// by its own adds).
void dp_partial_blocks_settle(dp_ctx *ctx, int keep);

// Take the block out of its slot, leaving the slot free; the caller owns it.
struct dp_partial_block *dp_partial_blocks_take(dp_ctx *ctx, int slot);

// Free the block in slot; with a reason (not NULL) that is a refusal.
void dp_partial_blocks_drop(dp_ctx *ctx, int slot, const char *reason);

// Free every block, without counting (the handle goes, or the wait failed).
void dp_partial_blocks_clear(dp_ctx *ctx);

// Count one refusal and keep its reason: "<reason> on <key>" when a key is
// given (key may be NULL), cut to fit.
void dp_ctx_note_refusal(dp_ctx *ctx, const char *reason, const char *key, size_t key_len);

// The handle's refusal count, read atomically.
uint64_t dp_ctx_refused_count(const dp_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CORE_PARTIAL_BLOCKS_H

// The handle's blocks being joined, one per key, within a bound on their
// number and on the bytes they hold; and the count and reason of refusals.
#include <stdio.h>
#include <string.h>

#include "core/partial_blocks.h"

namespace {

// The occupied slot that waited longest for a fragment, other than keep; -1
// when there is none.
int longest_waiting(const dp_ctx *ctx, int keep) {
    int oldest = -1;
    for (int slot = 0; slot < DP_PARTIAL_BLOCKS_MAX; ++slot) {
        if (slot == keep || ctx->partial_blocks[slot] == nullptr) continue;
        // Stamps come from a clock that only counts up, so the smallest is the longest wait. With
        // stamps 5, 2 and 9 in slots 0 to 2 and keep 1, slot 0 is chosen.
        if (oldest < 0 || ctx->partial_used[slot] < ctx->partial_used[oldest]) oldest = slot;
    }
    return oldest;
}

}  // namespace

extern "C" {

uint64_t dp_partial_limit_bytes(const dp_ctx *ctx) {
    return ctx->partial_limit_bytes > 0 ? ctx->partial_limit_bytes : DP_PARTIAL_LIMIT_DEFAULT_BYTES;
}

int dp_partial_blocks_find(const dp_ctx *ctx, const void *key, size_t key_len) {
    for (int slot = 0; slot < DP_PARTIAL_BLOCKS_MAX; ++slot) {
        const dp_partial_block *block = ctx->partial_blocks[slot];
        if (block != nullptr && dp_partial_block_has_key(block, key, key_len)) return slot;
    }
    return -1;
}

uint64_t dp_partial_blocks_held_bytes(const dp_ctx *ctx) {
    uint64_t held = 0;
    for (const dp_partial_block *block : ctx->partial_blocks) {
        if (block != nullptr) held += dp_partial_block_held_bytes(block);
    }
    return held;
}

int dp_partial_blocks_free_slot(dp_ctx *ctx) {
    for (int slot = 0; slot < DP_PARTIAL_BLOCKS_MAX; ++slot) {
        if (ctx->partial_blocks[slot] == nullptr) return slot;
    }
    // Reached only with every slot occupied, and -1 excludes none, so a slot is always found here.
    const int oldest = longest_waiting(ctx, -1);
    dp_partial_blocks_drop(ctx, oldest, "a partial block given up: more streams than blocks joined at once");
    return oldest;
}

// Stores without releasing what the slot held, so the slot must be empty, as
// dp_partial_blocks_free_slot leaves it. The handle owns the block from here on.
void dp_partial_blocks_put(dp_ctx *ctx, int slot, dp_partial_block *block) {
    ctx->partial_blocks[slot] = block;
    dp_partial_blocks_touch(ctx, slot);
}

void dp_partial_blocks_touch(dp_ctx *ctx, int slot) { ctx->partial_used[slot] = ++ctx->partial_clock; }

void dp_partial_blocks_settle(dp_ctx *ctx, int keep) {
    const uint64_t limit = dp_partial_limit_bytes(ctx);
    // The sum is taken afresh after each drop. With limit 100 and blocks of 60 (keep), 30 and 40
    // bytes, 130 is over; if the 30 waited longest it goes, and 100 is within the limit.
    while (dp_partial_blocks_held_bytes(ctx) > limit) {
        const int oldest = longest_waiting(ctx, keep);
        // Only keep is left, or nothing: the block stays even if it exceeds the limit by itself.
        if (oldest < 0) return;
        dp_partial_blocks_drop(ctx, oldest,
                               "a partial block given up: the partial blocks' byte limit was reached");
    }
}

// Empties the slot and hands the block to the caller, who must free it; NULL if the slot was
// already empty.
dp_partial_block *dp_partial_blocks_take(dp_ctx *ctx, int slot) {
    dp_partial_block *block = ctx->partial_blocks[slot];
    ctx->partial_blocks[slot] = nullptr;
    return block;
}

void dp_partial_blocks_drop(dp_ctx *ctx, int slot, const char *reason) {
    // Taking the block out first means the slot never points at freed memory.
    dp_partial_block *block = dp_partial_blocks_take(ctx, slot);
    if (block == nullptr) return;
    if (reason != nullptr) dp_ctx_note_refusal(ctx, reason, nullptr, 0);
    dp_partial_block_free(block);
}

void dp_partial_blocks_clear(dp_ctx *ctx) {
    // A NULL reason leaves the refusal count and last_refusal as they were.
    for (int slot = 0; slot < DP_PARTIAL_BLOCKS_MAX; ++slot) dp_partial_blocks_drop(ctx, slot, nullptr);
}

void dp_ctx_note_refusal(dp_ctx *ctx, const char *reason, const char *key, size_t key_len) {
    __atomic_fetch_add(&ctx->refused, 1, __ATOMIC_RELAXED);
    if (key != nullptr && key_len > 0) {
        // The key need not be terminated: the precision bounds how much is read, and at most 120
        // bytes of it are shown. snprintf cuts a longer text to fit the field and still terminates
        // it.
        snprintf(ctx->last_refusal, sizeof ctx->last_refusal, "%s on %.*s", reason,
                 static_cast<int>(key_len > 120 ? 120 : key_len), key);
    } else {
        snprintf(ctx->last_refusal, sizeof ctx->last_refusal, "%s", reason);
    }
}

uint64_t dp_ctx_refused_count(const dp_ctx *ctx) {
    return __atomic_load_n(&ctx->refused, __ATOMIC_RELAXED);
}

}  // extern "C"

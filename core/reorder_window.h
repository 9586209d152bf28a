// The reorder window of a striped receive: frames that travelled over
// several connections come in in any order and leave in sequence order.
// Knows no transport: it holds received messages by their sequence number.
// Internal: not installed.
//
// The rules (each has a test in tests/core/test_reorder_window.cpp):
//  - A frame leaves when its sequence number is the next one expected.
//  - A missing frame is given up, counted in gaps, once the window would
//    have to hold a frame capacity_blocks or more ahead of it (an overflow),
//    or once the oldest frame held has waited hold_ns. The frames after it
//    then leave in order: the receiver sees the gap in their sequence
//    numbers, as on one connection. Nothing waits longer than hold_ns.
//  - The first frame of a stream waits up to hold_ns (or until the window is
//    full) for frames with lower numbers that travel on other stripes.
//  - A frame whose number was already handed out or given up (late, or a
//    duplicate) is freed and counted in late. One stamped later than every
//    frame of the stream so far (header.timestamp_ns), or far older (more
//    than capacity_blocks behind), starts a new stream, as a restarted
//    producer's does: the frames held are handed out first, then the new
//    stream starts as the first did.
//  - The end of stream is ordered like a frame; after it has left an empty
//    window starts afresh.
//
// Used by one thread at a time (the receiving thread); no locks.
#ifndef VANTREL_CORE_REORDER_WINDOW_H
#define VANTREL_CORE_REORDER_WINDOW_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "dataplane.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bounds of the window's block bound (the endpoint option reorder_blocks).
#define DP_REORDER_BLOCKS_MIN 1u
#define DP_REORDER_BLOCKS_MAX 4096u

// One received frame: a message (NULL for the end of stream) with its header.
typedef struct dp_reorder_entry {
    dp_msg *msg;             // owned by the window while held
    dp_frame_header header;  // header.seq orders it
    dp_status status;        // DP_OK (a frame) or DP_EOS
    int64_t arrived_ns;      // monotonic time it reached the window
} dp_reorder_entry;

typedef struct dp_reorder_counts {
    uint64_t reordered;  // frames that came ahead of a missing one and waited
    uint64_t gaps;       // frames given up as missing
    uint64_t late;       // frames that came after their number was passed, freed
    uint64_t overflows;  // times the block bound gave frames up
    uint64_t held_max;   // most frames held at once
} dp_reorder_counts;

typedef struct dp_reorder_window dp_reorder_window;

// NULL when out of memory. capacity_blocks is clamped to the bounds above.
dp_reorder_window *dp_reorder_window_create(uint32_t capacity_blocks, int64_t hold_ns);
// Frees the messages still held.
void dp_reorder_window_destroy(dp_reorder_window *window);

// Take entry in (its message is the window's from now on, freed when late).
void dp_reorder_window_put(dp_reorder_window *window, const dp_reorder_entry *entry);
// The next entry in order when one may leave at now_ns: true with *out
// filled (its message is the caller's).
bool dp_reorder_window_take(dp_reorder_window *window, int64_t now_ns, dp_reorder_entry *out);
// When take will next hand something out without a new put: INT64_MIN when
// it would now, INT64_MAX when nothing is held.
int64_t dp_reorder_window_due_ns(const dp_reorder_window *window);
// Frames held (waiting or ready to leave).
size_t dp_reorder_window_held(const dp_reorder_window *window);
dp_reorder_counts dp_reorder_window_counts(const dp_reorder_window *window);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CORE_REORDER_WINDOW_H

// The reorder window (see reorder_window.h). Frames waiting for their turn
// sit in slots indexed by sequence number modulo the capacity, so a put and
// an in-order take cost one index; frames pushed out by an overflow or a new
// stream wait in a ring of the same capacity, in order.
#include "core/reorder_window.h"

#include <stdlib.h>

#include "dataplane.h"

struct dp_reorder_window {
    uint32_t capacity;
    int64_t hold_ns;
    dp_reorder_entry *slots;  // capacity entries; slot seq % capacity
    bool *used;               // capacity flags
    size_t held;              // slots in use
    dp_reorder_entry *ready;  // capacity entries: a ring of frames due now
    size_t ready_head;
    size_t ready_count;
    bool anchored;  // next is meaningful (a frame of the stream came)
    bool started;   // the first frame's wait for lower numbers is over
    uint64_t next;  // the number expected; slots hold [next, next + capacity)
    uint64_t high;  // the highest number in the slots
    uint64_t newest_timestamp_ns;  // the latest frame timestamp of this stream
    int64_t first_arrived_ns;
    // Since when next has been missing while later frames wait (INT64_MAX:
    // it is not), and which number that was.
    int64_t waiting_since_ns;
    uint64_t waiting_for;
    dp_reorder_counts counts;
};

namespace {

size_t slot_of(const dp_reorder_window *w, uint64_t seq) { return seq % w->capacity; }

void free_entry(dp_reorder_entry *entry) {
    if (entry->msg != nullptr) dp_msg_free(entry->msg);
    entry->msg = nullptr;
}

void place(dp_reorder_window *w, const dp_reorder_entry &entry) {
    const size_t slot = slot_of(w, entry.header.seq);
    w->slots[slot] = entry;
    w->used[slot] = true;
    ++w->held;
    if (entry.header.seq > w->high) w->high = entry.header.seq;
    if (entry.header.timestamp_ns > w->newest_timestamp_ns) {
        w->newest_timestamp_ns = entry.header.timestamp_ns;
    }
    if (w->held > w->counts.held_max) w->counts.held_max = w->held;
}

// Move the slot of next out (to the ready ring) or count it missing; next
// moves on either way.
void advance_one(dp_reorder_window *w) {
    const size_t slot = slot_of(w, w->next);
    if (w->used[slot]) {
        w->used[slot] = false;
        --w->held;
        if (w->ready_count < w->capacity) {
            w->ready[(w->ready_head + w->ready_count) % w->capacity] = w->slots[slot];
            ++w->ready_count;
        } else {
            // Only a caller that puts without taking can fill the ring.
            free_entry(&w->slots[slot]);
            ++w->counts.gaps;
        }
    } else {
        ++w->counts.gaps;
    }
    ++w->next;
}

void start_stream(dp_reorder_window *w, const dp_reorder_entry &entry) {
    w->anchored = true;
    w->started = false;
    w->next = entry.header.seq;
    w->high = entry.header.seq;
    w->newest_timestamp_ns = entry.header.timestamp_ns;
    w->first_arrived_ns = entry.arrived_ns;
    place(w, entry);
}

// Hand out the slot of next (which is in use) and move on.
void take_next(dp_reorder_window *w, dp_reorder_entry *out) {
    const size_t slot = slot_of(w, w->next);
    *out = w->slots[slot];
    w->used[slot] = false;
    --w->held;
    ++w->next;
    // After the end of stream, the next frame starts a stream of its own.
    if (out->status == DP_EOS && w->held == 0) w->anchored = false;
}

// The time bound runs from when the window began to wait for next, not
// from when the frames behind it came: those may have waited for the
// stream's start, or for an earlier missing number, already.
void note_wait(dp_reorder_window *w, int64_t now_ns) {
    if (w->held == 0 || !w->started || w->used[slot_of(w, w->next)]) {
        w->waiting_since_ns = INT64_MAX;
        return;
    }
    if (w->waiting_since_ns == INT64_MAX || w->waiting_for != w->next) {
        w->waiting_since_ns = now_ns;
        w->waiting_for = w->next;
    }
}

}  // namespace

extern "C" {

dp_reorder_window *dp_reorder_window_create(uint32_t capacity_blocks, int64_t hold_ns) {
    if (capacity_blocks < DP_REORDER_BLOCKS_MIN) capacity_blocks = DP_REORDER_BLOCKS_MIN;
    if (capacity_blocks > DP_REORDER_BLOCKS_MAX) capacity_blocks = DP_REORDER_BLOCKS_MAX;
    dp_reorder_window *w = static_cast<dp_reorder_window *>(calloc(1, sizeof *w));
    if (w == nullptr) return nullptr;
    w->capacity = capacity_blocks;
    w->hold_ns = hold_ns > 0 ? hold_ns : 0;
    w->waiting_since_ns = INT64_MAX;
    w->slots = static_cast<dp_reorder_entry *>(calloc(capacity_blocks, sizeof *w->slots));
    w->used = static_cast<bool *>(calloc(capacity_blocks, sizeof *w->used));
    w->ready = static_cast<dp_reorder_entry *>(calloc(capacity_blocks, sizeof *w->ready));
    if (w->slots == nullptr || w->used == nullptr || w->ready == nullptr) {
        dp_reorder_window_destroy(w);
        return nullptr;
    }
    return w;
}

void dp_reorder_window_destroy(dp_reorder_window *w) {
    if (w == nullptr) return;
    for (uint32_t slot = 0; w->used != nullptr && slot < w->capacity; ++slot) {
        if (w->used[slot]) free_entry(&w->slots[slot]);
    }
    for (size_t i = 0; i < w->ready_count; ++i) {
        free_entry(&w->ready[(w->ready_head + i) % w->capacity]);
    }
    free(w->slots);
    free(w->used);
    free(w->ready);
    free(w);
}

}  // extern "C"

namespace {

void put_entry(dp_reorder_window *w, const dp_reorder_entry *entry) {
    const uint64_t seq = entry->header.seq;
    if (!w->anchored) {
        start_stream(w, *entry);
        return;
    }
    if (seq < w->next) {
        // Before the first frame has left, a lower number is an earlier
        // frame of the same start that took another stripe.
        if (!w->started && w->high - seq < w->capacity) {
            w->next = seq;
            place(w, *entry);
            return;
        }
        // A frame that was overtaken was also stamped before those that
        // overtook it; a restarted producer's first frames are stamped
        // after everything of its predecessor, and so is one far behind.
        const bool restarted = entry->header.timestamp_ns > w->newest_timestamp_ns;
        if (!restarted && w->next - seq <= w->capacity) {
            dp_reorder_entry late = *entry;
            free_entry(&late);
            ++w->counts.late;
            return;
        }
        // A new stream: what is held leaves first, in order.
        while (w->held > 0) advance_one(w);
        start_stream(w, *entry);
        return;
    }
    if (seq - w->next >= w->capacity) {
        // The block bound: give up what is missing until seq fits.
        const uint64_t gaps_before = w->counts.gaps;
        w->started = true;
        const uint64_t first_kept = seq - w->capacity + 1;
        while (w->held > 0 && w->next < first_kept) advance_one(w);
        if (w->next < first_kept) {
            w->counts.gaps += first_kept - w->next;
            w->next = first_kept;
        }
        if (w->counts.gaps != gaps_before) ++w->counts.overflows;
    }
    if (w->used[slot_of(w, seq)]) {
        dp_reorder_entry duplicate = *entry;
        free_entry(&duplicate);
        ++w->counts.late;
        return;
    }
    if (w->started && seq != w->next) ++w->counts.reordered;
    place(w, *entry);
}

bool take_entry(dp_reorder_window *w, int64_t now_ns, dp_reorder_entry *out) {
    if (w->ready_count > 0) {
        *out = w->ready[w->ready_head];
        w->ready_head = (w->ready_head + 1) % w->capacity;
        --w->ready_count;
        return true;
    }
    if (w->held == 0) return false;
    if (!w->started) {
        if (now_ns - w->first_arrived_ns < w->hold_ns && w->held < w->capacity) return false;
        w->started = true;  // next is the lowest number held
    }
    if (!w->used[slot_of(w, w->next)]) {
        if (w->waiting_since_ns == INT64_MAX || now_ns - w->waiting_since_ns < w->hold_ns) {
            return false;
        }
        // Waited long enough: what is missing before the lowest held is a gap.
        while (!w->used[slot_of(w, w->next)]) {
            ++w->counts.gaps;
            ++w->next;
        }
    }
    take_next(w, out);
    return true;
}

}  // namespace

extern "C" {

void dp_reorder_window_put(dp_reorder_window *w, const dp_reorder_entry *entry) {
    put_entry(w, entry);
    note_wait(w, entry->arrived_ns);
}

bool dp_reorder_window_take(dp_reorder_window *w, int64_t now_ns, dp_reorder_entry *out) {
    const bool taken = take_entry(w, now_ns, out);
    note_wait(w, now_ns);
    return taken;
}

int64_t dp_reorder_window_due_ns(const dp_reorder_window *w) {
    if (w->ready_count > 0) return INT64_MIN;
    if (w->held == 0) return INT64_MAX;
    if (!w->started) {
        return w->held >= w->capacity ? INT64_MIN : w->first_arrived_ns + w->hold_ns;
    }
    if (w->used[slot_of(w, w->next)]) return INT64_MIN;
    return w->waiting_since_ns == INT64_MAX ? INT64_MIN : w->waiting_since_ns + w->hold_ns;
}

size_t dp_reorder_window_held(const dp_reorder_window *w) { return w->held + w->ready_count; }

dp_reorder_counts dp_reorder_window_counts(const dp_reorder_window *w) { return w->counts; }

}  // extern "C"

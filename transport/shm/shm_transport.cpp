// shm:// handles: a publisher owns the writer of its kind's ring; a
// subscriber reads the samples ring and the telemetry ring of its name, as
// "iq.NAME.>" does on NATS. Receives wait on the rings' futex words in
// slices no longer than the interrupt latency, and look for writers that
// start, end or die between slices.
#include <errno.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <emmintrin.h>

#include <algorithm>
#include <new>

#include "core/clock.h"
#include "core/create_error.h"
#include "core/frame.h"
#include "core/message.h"
#include "core/limits.h"
#include "transport/shm/shm_ring.h"
#include "transport/shm/shm_stats.h"
#include "transport/transport.h"

namespace dp_shm {

namespace {

constexpr int kRingCount = 2;  // samples, telemetry
constexpr int kRingKinds[kRingCount] = {DP_KIND_SAMPLES, DP_KIND_TLM};
// A waiting reader looks at its writers' locks this often, so that a dead
// writer is noticed well within a second.
constexpr int64_t kLivenessSliceMs = 100;
// While no writer is there, the reader looks for one this often.
constexpr int64_t kAttachSliceMs = 20;
constexpr int64_t kLivenessIntervalNs = 50 * kNanosPerMilli;
// The shortest spin an adapted spin falls to: still catches a hand-off
// between two busy cores.
constexpr int64_t kMinSpinNs = 2000;

}  // namespace

// The receiving thread's own record of one ring (never shared).
struct RingState {
    Reader reader;
    Access access;
    char path[kPathSize];
    bool had_writer = false;      // attached once: the next writer is a reconnect
    int64_t liveness_checked_ns = 0;
    // The directory_changes() count at which the last look found no
    // writer's object (missing, or a stale one nobody writes), 0 for none:
    // the name is looked up again only once the count moves on.
    uint64_t absent_at_changes = 0;
    // An end of stream taken from this ring while another ring still had
    // blocks to read: handed out once that ring's reader has passed what
    // it had published then (end_after, of the writer end_generation),
    // so that it comes after them as on NATS. Nothing more of this ring
    // is read meanwhile.
    bool end_held = false;
    dp_frame_header end_header{};
    uint64_t end_after[kRingCount] = {};
    uint64_t end_generation[kRingCount] = {};
};

}  // namespace dp_shm

// The shared-memory part of a handle (dp_ctx::shm).
struct dp_shm_state {
    bool writer_role = false;
    dp_shm::Writer writer;
    dp_shm::RingState rings[dp_shm::kRingCount];
    unsigned next_ring = 0;   // rotates, so that neither ring starves the other
    uint64_t dropped = 0;     // frames lost to the writer lapping this reader
    uint64_t reconnects = 0;  // writers attached after the first
    bool lossless = false;    // shm://NAME?lossless: each ring's reader holds a slot
    // The spin before a futex wait: its bound (0: off) and the length it
    // has adapted to (see spin_for_block).
    int64_t spin_max_ns = 0;
    int64_t spin_ns = 0;
};

namespace dp_shm {

namespace {

// futex_waitv: one wait on both rings' words. Without it (an older kernel)
// the reader waits on the first word in short slices.
#ifndef __NR_futex_waitv
#define __NR_futex_waitv 449
#endif
#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif
struct WaitEntry {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

void wait_for_words(const std::atomic<uint32_t> *const *words, const uint32_t *values, int count,
                    int64_t wait_ns) {
    if (wait_ns <= 0) return;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int64_t end_ns = static_cast<int64_t>(deadline.tv_sec) * kNanosPerSecond +
                           deadline.tv_nsec + wait_ns;
    deadline.tv_sec = end_ns / kNanosPerSecond;
    deadline.tv_nsec = end_ns % kNanosPerSecond;
    if (count == 0) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        return;
    }
    static std::atomic<bool> waitv_missing{false};
    if (count > 1 && !waitv_missing.load(std::memory_order_relaxed)) {
        WaitEntry entries[kRingCount];
        for (int i = 0; i < count; ++i) {
            entries[i].val = values[i];
            entries[i].uaddr = reinterpret_cast<uint64_t>(words[i]);
            entries[i].flags = FUTEX2_SIZE_U32;
            entries[i].reserved = 0;
        }
        const long rc = syscall(__NR_futex_waitv, entries, count, 0, &deadline, CLOCK_MONOTONIC);
        if (rc >= 0 || errno != ENOSYS) return;
        waitv_missing.store(true, std::memory_order_relaxed);
    }
    struct timespec relative;
    const int64_t slice_ns = count > 1 && wait_ns > 2 * kNanosPerMilli ? 2 * kNanosPerMilli : wait_ns;
    relative.tv_sec = slice_ns / kNanosPerSecond;
    relative.tv_nsec = slice_ns % kNanosPerSecond;
    syscall(SYS_futex, reinterpret_cast<const uint32_t *>(words[0]), FUTEX_WAIT, values[0],
            &relative, nullptr, 0);
}

// A received block of a default reader (and of a lossless one at its bound
// of views) is the reader's own copy of the frame (header included): read
// and freed as plain memory, and acknowledged to nobody.
const void *copy_data(const dp_msg *msg) {
    return static_cast<const unsigned char *>(msg->ref) + msg->data_offset;
}
size_t copy_size(const dp_msg *msg) {
    return msg->buf_len >= msg->data_offset ? static_cast<size_t>(msg->buf_len - msg->data_offset)
                                            : 0;
}
dp_status copy_ack(dp_msg *) { return DP_ERR_SEND; }
void copy_free(dp_msg *msg) { frame_buffer_give(static_cast<unsigned char *>(msg->ref)); }

const dp_msg_backing kRingCopy = {copy_data, copy_size, copy_ack, copy_free, nullptr};

dp_msg *message_of(const char *name, unsigned char *frame, size_t len,
                   const dp_frame_header &header) {
    dp_msg *msg = dp_msg_new(name, strlen(name));
    if (msg == nullptr) return nullptr;
    msg->backing = DP_MSG_SHM;
    msg->transport_bytes = &kRingCopy;
    msg->kind = header.kind;
    msg->sample_type = header.sample_type;
    msg->num_samples = header.num_samples;
    msg->data_offset = DP_FRAME_HEADER_SIZE;
    msg->ref = frame;
    msg->buf_len = len;
    return msg;
}

// A received block that points into the ring (a lossless reader's view):
// it keeps the mapping and its hold in the reader's slot until it is freed,
// from whichever thread, before or after the handle's destroy.
struct RingView {
    RingMapping *mapping;
    ViewHolds *holds;
    int hold;
    const unsigned char *frame;
};

const void *view_data(const dp_msg *msg) {
    return static_cast<const RingView *>(msg->ref)->frame + msg->data_offset;
}
void view_free(dp_msg *msg) {
    RingView *view = static_cast<RingView *>(msg->ref);
    view_release(view->holds, view->hold);
    mapping_unref(view->mapping);
    free(view);
}

const dp_msg_backing kRingView = {view_data, copy_size, copy_ack, view_free, nullptr};

// The block as a message: the copy's ownership (hold < 0) or the hold
// passes to it; NULL when out of memory, with nothing taken over.
dp_msg *block_message(const char *name, Reader *r, unsigned char *frame, size_t len, int hold,
                      const dp_frame_header &header) {
    if (hold < 0) return message_of(name, frame, len, header);
    RingView *view = static_cast<RingView *>(malloc(sizeof(RingView)));
    if (view == nullptr) return nullptr;
    dp_msg *msg = message_of(name, frame, len, header);
    if (msg == nullptr) {
        free(view);
        return nullptr;
    }
    mapping_ref(r->mapping);
    *view = RingView{r->mapping, r->views, hold, frame};
    msg->transport_bytes = &kRingView;
    msg->ref = view;
    return msg;
}

// A block the receive does not hand out.
void block_drop(Reader *r, unsigned char *frame, int hold) {
    if (hold < 0) {
        frame_buffer_give(frame);
    } else {
        view_release(r->views, hold);
    }
}

enum class Step { kNothing, kDone, kWriterDied };

// An end of stream just taken from ring: held (true) while another ring
// has published blocks its reader has not taken. The end's publish was
// loaded with acquire, so every block a producer published on another
// ring before the end shows in that ring's count loaded here.
bool hold_end(dp_shm_state *state, RingState *ring, const dp_frame_header &header) {
    bool behind = false;
    for (int j = 0; j < kRingCount; ++j) {
        const Reader *other = &state->rings[j].reader;
        ring->end_after[j] = 0;
        ring->end_generation[j] = 0;
        if (&state->rings[j] == ring || !reader_attached(other)) continue;
        const uint64_t published = other->header->published.load(std::memory_order_acquire);
        ring->end_after[j] = published;
        ring->end_generation[j] = other->generation;
        if (published > other->next) behind = true;
    }
    if (behind) {
        ring->end_held = true;
        ring->end_header = header;
    }
    return behind;
}

// Have the other rings delivered what they had when ring's end was held?
// A ring detached since, or following another writer, has nothing more of
// those blocks to give.
bool end_due(const dp_shm_state *state, const RingState *ring) {
    for (int j = 0; j < kRingCount; ++j) {
        const Reader *other = &state->rings[j].reader;
        if (&state->rings[j] == ring || !reader_attached(other)) continue;
        if (other->generation == ring->end_generation[j] && other->next < ring->end_after[j]) {
            return false;
        }
    }
    return true;
}

// Attach the writer of a ring that has none, if one has appeared. changes:
// directory_changes(), read before this look, so that an object named
// during it moves the count past the one kept.
bool attach_ring(dp_shm_state *state, RingState *ring, int kind, uint64_t changes) {
    Reader *r = &ring->reader;
    if (changes != kDirectoryUnwatched && changes == ring->absent_at_changes) return false;
    const Attach attached = reader_attach(r, ring->path, kind, false, ring->access);
    ring->absent_at_changes =
        attached == Attach::kAbsent || attached == Attach::kStale ? changes : 0;
    if (attached == Attach::kRefused || attached == Attach::kInvalid) {
        // Not ours or broken: ignored, and why is kept where a caller
        // asking why nothing comes can find it.
        dp_create_error_set("%s", r->reason);
        return false;
    }
    if (attached != Attach::kAttached) return false;
    if (ring->had_writer) ++state->reconnects;
    ring->had_writer = true;
    ring->liveness_checked_ns = dp_monotonic_now_ns();
    return true;
}

// Every ring whose writer is there is attached before any block is taken,
// and the others are looked at again after each attach: a ring named
// before one the reader attached is then never missed, however long the
// caller stays away after this receive (its writer may destroy it
// meanwhile; an attached reader still reads it to the end).
void attach_rings(dp_shm_state *state) {
    for (bool attached_one = true; attached_one;) {
        attached_one = false;
        bool any_unattached = false;
        for (const RingState &ring : state->rings) any_unattached |= !reader_attached(&ring.reader);
        if (!any_unattached) return;
        const uint64_t changes = directory_changes();
        for (int i = 0; i < kRingCount; ++i) {
            RingState *ring = &state->rings[i];
            if (!reader_attached(&ring->reader) &&
                attach_ring(state, ring, kRingKinds[i], changes)) {
                attached_one = true;
            }
        }
    }
}

// Look at one attached ring once: take a block, or notice that the writer
// has gone. kDone: *status is the receive's result.
Step step_ring(const dp_ctx *ctx, RingState *ring, dp_msg **out, dp_frame_header *hdr,
               dp_status *status) {
    dp_shm_state *state = ctx->shm;
    Reader *r = &ring->reader;
    if (ring->end_held) {
        if (!end_due(state, ring)) return Step::kNothing;
        ring->end_held = false;
        if (hdr != nullptr) *hdr = ring->end_header;
        *out = nullptr;
        *status = DP_EOS;
        return Step::kDone;
    }
    if (!reader_attached(r)) return Step::kNothing;
    unsigned char *frame = nullptr;
    size_t len = 0;
    int hold = -1;
    const Poll polled = reader_poll(r, &frame, &len, &state->dropped, &hold);
    if (polled == Poll::kBroken) {
        dp_create_error_set("%s: %s", ring->path, r->reason);
        return Step::kNothing;
    }
    if (polled == Poll::kNoMemory) {
        *status = DP_ERR_NOMEM;
        return Step::kDone;
    }
    if (polled == Poll::kCut) {
        *status = DP_ERR_RECV;
        return Step::kDone;
    }
    if (polled == Poll::kFrame) {
        dp_frame_view view;
        // Blocks travel whole here; a fragment flag is as malformed as any
        // other broken frame.
        if (dp_frame_view_parse(frame, len, &view) != DP_OK || view.has_frag) {
            block_drop(r, frame, hold);
            *status = DP_ERR_INVALID;
            return Step::kDone;
        }
        const dp_frame_header &header = view.header;
        if (header.kind == DP_KIND_EOS) {
            block_drop(r, frame, hold);
            if (hold_end(state, ring, header)) return Step::kNothing;
            if (hdr != nullptr) *hdr = header;
            *out = nullptr;
            *status = DP_EOS;
            return Step::kDone;
        }
        dp_msg *msg = block_message(ctx->name, r, frame, len, hold, header);
        if (msg == nullptr) {
            block_drop(r, frame, hold);
            *status = DP_ERR_NOMEM;
            return Step::kDone;
        }
        if (hdr != nullptr) *hdr = header;
        *out = msg;
        *status = DP_OK;
        return Step::kDone;
    }
    // Nothing new: is the writer still there?
    const int64_t now = dp_monotonic_now_ns();
    if (now - ring->liveness_checked_ns < kLivenessIntervalNs) return Step::kNothing;
    ring->liveness_checked_ns = now;
    const Liveness liveness = reader_liveness(r);
    if (liveness == Liveness::kLive) return Step::kNothing;
    // Blocks published just before the end are delivered first.
    if (r->header->published.load(std::memory_order_acquire) > r->next) return Step::kNothing;
    reader_detach(r);
    return liveness == Liveness::kDead ? Step::kWriterDied : Step::kNothing;
}

// Spin until a ring publishes or spin_ns passes: a block that comes within
// a few microseconds is taken without the futex's wake-up (tens of
// microseconds on an idle core). The length adapts: a spin that ended with a
// block grows towards the bound, one that ended empty halves, and a block
// that came within the bound after all (see spin_learn) restores it, so a
// quiet stream costs little CPU and a busy one little latency.
bool spin_for_block(dp_shm_state *state) {
    if (state->spin_max_ns <= 0) return false;
    const int64_t start = dp_monotonic_now_ns();
    const int64_t spin_ns = std::max<int64_t>(state->spin_ns, kMinSpinNs);
    for (int64_t now = start; now - start < spin_ns; now = dp_monotonic_now_ns()) {
        for (int pause = 0; pause < 16; ++pause) _mm_pause();
        for (const RingState &ring : state->rings) {
            const Reader *r = &ring.reader;
            if (reader_attached(r) &&
                r->header->published.load(std::memory_order_acquire) > r->next) {
                state->spin_ns = std::min(state->spin_max_ns, spin_ns * 2);
                return true;
            }
        }
        if (dp_interrupted()) return false;
    }
    state->spin_ns = spin_ns / 2;
    return false;
}

// A block came waited_ns after the receive found the rings empty: had the
// spin lasted that long it would have caught it.
void spin_learn(dp_shm_state *state, int64_t waited_ns) {
    if (waited_ns <= state->spin_max_ns) state->spin_ns = state->spin_max_ns;
}

constexpr int64_t kNoSlice = -1;
// Internal result of receive_until: the slice's wait passed without a block.
constexpr dp_status kSliceEnded = 1;

// Look at the rings and wait on their words until a block, the end of the
// stream, a dead writer, the receive timeout, the interrupt flag or (for a
// slice receive) the end of slice_ns. The timeout counts on from the time
// the slices before this one were charged (ctx->recv_charged_ns).
dp_status receive_until(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int64_t slice_ns) {
    dp_shm_state *state = ctx->shm;
    if (dp_interrupted()) return DP_ERR_INTERRUPTED;
    const int64_t entered_ns = dp_monotonic_now_ns();
    const bool limited = ctx->recv_timeout_ms >= 0;
    const int64_t timeout_ns =
        (ctx->recv_timeout_ms > 0 ? int64_t{ctx->recv_timeout_ms} : 1) * kNanosPerMilli;
    const int64_t timeout_deadline_ns = entered_ns + (timeout_ns - ctx->recv_charged_ns);
    const int64_t slice_deadline_ns = slice_ns != kNoSlice ? entered_ns + slice_ns : INT64_MAX;
    // Raised during a wait: the rings get one more look first, so that a
    // block that came with the interrupt is delivered, as on NATS.
    bool interrupted = false;
    int64_t empty_since_ns = 0;  // when the rings were first found empty

    for (;;) {
        // The words are read before the rings are looked at, so that a
        // publish in between ends the wait at once.
        const std::atomic<uint32_t> *words[kRingCount];
        uint32_t values[kRingCount];
        int waiting = 0;
        bool died = false;
        bool any_unattached = false;
        attach_rings(state);
        for (int i = 0; i < kRingCount; ++i) {
            const int index = static_cast<int>((state->next_ring + i) % kRingCount);
            RingState *ring = &state->rings[index];
            dp_status status = DP_OK;
            const Step step = step_ring(ctx, ring, out, hdr, &status);
            if (step == Step::kDone) {
                state->next_ring = static_cast<unsigned>(index + 1) % kRingCount;
                if (empty_since_ns != 0) spin_learn(state, dp_monotonic_now_ns() - empty_since_ns);
                return status;
            }
            if (step == Step::kWriterDied) died = true;
            if (reader_attached(&ring->reader)) {
                words[waiting] = reader_wake_word(&ring->reader);
                values[waiting] = words[waiting]->load(std::memory_order_relaxed);
                ++waiting;
            } else {
                any_unattached = true;
            }
        }
        if (died) return DP_ERR_RECV;
        // A block may have come between the poll and the word's load: look
        // again before sleeping on the value.
        bool fresh = false;
        for (int i = 0; i < kRingCount; ++i) {
            const Reader *r = &state->rings[i].reader;
            if (reader_attached(r) && r->header->published.load(std::memory_order_acquire) > r->next) {
                fresh = true;
            }
        }
        if (fresh) continue;
        if (interrupted) return DP_ERR_INTERRUPTED;

        // The deadlines are checked after a look at the rings, so that a
        // block that arrived with them is still delivered.
        const int64_t now_ns = dp_monotonic_now_ns();
        if (limited && now_ns >= timeout_deadline_ns) return DP_ERR_TIMEOUT;
        if (now_ns >= slice_deadline_ns) {
            // A slice that ran to its end is charged its length, not what
            // its last wait overshot, so that slices add up as asked.
            if (limited) ctx->recv_charged_ns += slice_ns;
            return kSliceEnded;
        }
        int64_t slice_ms = dp_interrupt_latency_ms();
        if (slice_ms <= 0) slice_ms = 1;
        if (slice_ms > kLivenessSliceMs) slice_ms = kLivenessSliceMs;
        if (any_unattached && slice_ms > kAttachSliceMs) slice_ms = kAttachSliceMs;
        if (empty_since_ns == 0) empty_since_ns = now_ns;
        if (waiting > 0 && spin_for_block(state)) continue;
        int64_t wait_ns = std::min(slice_ms * kNanosPerMilli, slice_deadline_ns - now_ns);
        if (limited) wait_ns = std::min(wait_ns, timeout_deadline_ns - now_ns);
        wait_for_words(words, values, waiting, wait_ns);
        if (dp_interrupted()) interrupted = true;
    }
}

// Every receive but an ended slice starts the charged time again.
dp_status receive(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int64_t slice_ns) {
    if (ctx->shm == nullptr || ctx->role != DP_ROLE_SUB) return DP_ERR_INVALID;
    const dp_status status = receive_until(ctx, out, hdr, slice_ns);
    if (status == kSliceEnded) {
        *out = nullptr;
        return DP_OK;
    }
    ctx->recv_charged_ns = 0;
    return status;
}

dp_status shm_recv_frame(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr) {
    ctx->recv_charged_ns = 0;
    return receive(ctx, out, hdr, kNoSlice);
}

dp_status shm_recv_frame_slice(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int wait_ms) {
    const int64_t slice_ms = wait_ms > 0 ? wait_ms : 1;
    return receive(ctx, out, hdr, slice_ms * kNanosPerMilli);
}

void shm_set_recv_timeout(dp_ctx *ctx, int timeout_ms) {
    ctx->recv_timeout_ms = timeout_ms;
    ctx->recv_charged_ns = 0;
}

dp_status shm_send_frame(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                         size_t len) {
    if (ctx == nullptr || hdr == nullptr || (len > 0 && payload == nullptr) || ctx->shm == nullptr) {
        return DP_ERR_INVALID;
    }
    if (static_cast<uint64_t>(len) > kMaxPayloadBytes) return DP_ERR_TOO_LARGE;
    if (!ctx->shm->writer_role) return DP_ERR_INVALID;
    // Each ring carries one kind (and the end of stream).
    if (hdr->kind != DP_KIND_EOS && hdr->kind != ctx->kind) return DP_ERR_INVALID;
    return writer_publish(&ctx->shm->writer, hdr, payload, len);
}

dp_status shm_send_raw(dp_ctx *, const void *, int32_t) { return DP_ERR_INVALID; }
dp_status shm_recv_raw(dp_ctx *, dp_msg **, size_t *) { return DP_ERR_INVALID; }
dp_status shm_flush(dp_ctx *ctx, int) { return ctx != nullptr ? DP_OK : DP_ERR_INVALID; }

// A drained writer keeps its name this long before returning: readers that
// wait for a writer look for one every kAttachSliceMs, and once attached
// they read everything even after a destroy removes the name. Without it a
// writer that sends a few blocks, drains and destroys within one look is
// never seen.
constexpr int64_t kDrainGraceMs = 5 * kAttachSliceMs;

dp_status shm_drain(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr || ctx->shm == nullptr) return DP_ERR_INVALID;
    if (!ctx->shm->writer_role) return DP_OK;
    writer_finish(&ctx->shm->writer);
    const int64_t grace_ms = timeout_ms > 0 && timeout_ms < kDrainGraceMs ? timeout_ms : kDrainGraceMs;
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = grace_ms * kNanosPerMilli;
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return DP_OK;
}

dp_status shm_delete_stream(dp_ctx *) { return DP_ERR_INVALID; }

void release_state(dp_shm_state *state) {
    if (state == nullptr) return;
    if (state->writer_role) writer_close(&state->writer);
    for (RingState &ring : state->rings) {
        reader_detach(&ring.reader);
        lossless_drop(&ring.reader);
    }
    delete state;
}

void shm_destroy(dp_ctx *ctx) {
    if (ctx == nullptr) return;
    release_state(ctx->shm);
    ctx->shm = nullptr;
    free(ctx->name);
    ctx->name = nullptr;
}

bool open_writer(dp_ctx *ctx, const char *name) {
    uint64_t bytes = 0;
    int64_t stall_ms = 0;
    Access access;
    if (!object_bytes_setting(&bytes) || !stall_setting(&stall_ms) || !access_setting(&access)) {
        return false;
    }
    ctx->shm->writer.stall_ns = stall_ms * kNanosPerMilli;
    char path[kPathSize];
    object_path(name, ctx->kind, path, sizeof path);
    if (writer_open(&ctx->shm->writer, path, ctx->kind, bytes, access) != DP_OK) {
        return false;
    }
    ctx->shm->writer_role = true;
    // What a send can carry whole: a quarter of the ring.
    ctx->max_payload = static_cast<int64_t>(max_frame_bytes(ctx->shm->writer.geometry));
    return true;
}

bool access_path_exists(const char *path) { return access(path, F_OK) == 0; }

// A lossless reader holds its slots before it attaches: a writer that starts
// later honours them from its first block, and one that runs has looked at
// them before the reader takes its head as the start.
bool claim_slots(dp_ctx *ctx) {
    bool writer_there = false;
    for (int i = 0; i < kRingCount; ++i) {
        RingState *ring = &ctx->shm->rings[i];
        if (!lossless_claim(&ring->reader, ring->path, kRingKinds[i], ring->access)) {
            dp_create_error_set("%s", ring->reader.reason);
            return false;
        }
        if (access_path_exists(ring->path)) writer_there = true;
    }
    if (writer_there) lossless_await_scan();
    return true;
}

bool open_reader(dp_ctx *ctx, const char *name) {
    Access access;
    if (!access_setting(&access) || !spin_setting(&ctx->shm->spin_max_ns)) return false;
    ctx->shm->spin_ns = ctx->shm->spin_max_ns;
    for (int i = 0; i < kRingCount; ++i) {
        ctx->shm->rings[i].access = access;
        object_path(name, kRingKinds[i], ctx->shm->rings[i].path, sizeof ctx->shm->rings[i].path);
    }
    if (ctx->shm->lossless && !claim_slots(ctx)) return false;
    for (int i = 0; i < kRingCount; ++i) {
        RingState *ring = &ctx->shm->rings[i];
        // A running writer is joined at its next block, as a new NATS
        // subscriber gets only what is published after it subscribed.
        const Attach attached =
            reader_attach(&ring->reader, ring->path, kRingKinds[i], true, access);
        // An object the reader may not use fails the create; a broken ring
        // of a live writer is ignored until the name holds another one.
        if (attached == Attach::kRefused) {
            dp_create_error_set("%s", ring->reader.reason);
            return false;
        }
        if (attached == Attach::kAttached) {
            ring->had_writer = true;
            ring->liveness_checked_ns = dp_monotonic_now_ns();
        }
    }
    return true;
}

dp_ctx *shm_create(dp_role role, const char *endpoint, int32_t kind, dp_sample_type sample_type) {
    dp_create_error_clear();
    if (endpoint == nullptr) {
        dp_create_error_set("endpoint is NULL");
        return nullptr;
    }
    if (role != DP_ROLE_PUB && role != DP_ROLE_SUB) {
        dp_create_error_set("shm:// endpoints carry publishers and subscribers only");
        return nullptr;
    }
    char name[kMaxNameLength + 1];
    dp_endpoint_options options;
    if (!parse_endpoint(endpoint, name, sizeof name, &options)) return nullptr;
    dp_shm_state *state = new (std::nothrow) dp_shm_state();
    if (state == nullptr) {
        dp_create_error_set("out of memory");
        return nullptr;
    }
    dp_ctx *ctx = dp_ctx_new(role, kind, sample_type, name, &dp_shm_transport);
    if (ctx == nullptr) {
        delete state;
        return nullptr;
    }
    ctx->shm = state;
    if (dp_endpoint_options_find(&options, kLosslessOption) != nullptr) {
        if (role != DP_ROLE_SUB) {
            dp_create_error_set("endpoint option 'lossless' is for shm:// subscribers");
            shm_destroy(ctx);
            free(ctx);
            return nullptr;
        }
        state->lossless = true;
    }
    const bool opened = role == DP_ROLE_PUB ? open_writer(ctx, name) : open_reader(ctx, name);
    if (!opened) {
        shm_destroy(ctx);
        free(ctx);
        return nullptr;
    }
    return ctx;
}

int shm_connected(const dp_ctx *ctx) {
    if (ctx->shm == nullptr) return 0;
    if (ctx->shm->writer_role) return 1;
    for (const RingState &ring : ctx->shm->rings) {
        if (reader_attached(&ring.reader) && reader_liveness(&ring.reader) == Liveness::kLive) {
            return 1;
        }
    }
    return 0;
}

uint64_t shm_reconnects(const dp_ctx *ctx) { return ctx->shm != nullptr ? ctx->shm->reconnects : 0; }

uint64_t shm_dropped(const dp_ctx *ctx) { return ctx->shm != nullptr ? ctx->shm->dropped : 0; }

}  // namespace

}  // namespace dp_shm

uint64_t dp_shm_wasted_copies(const dp_ctx *ctx) {
    if (ctx == nullptr || ctx->shm == nullptr) return 0;
    uint64_t wasted = 0;
    for (const dp_shm::RingState &ring : ctx->shm->rings) wasted += ring.reader.wasted_copies;
    return wasted;
}

uint64_t dp_shm_writer_cuts(const dp_ctx *ctx) {
    return ctx != nullptr && ctx->shm != nullptr ? ctx->shm->writer.cuts : 0;
}

using namespace dp_shm;

extern "C" {

// No tunings: pending limits, push windows and pull batches are NATS's.
const dp_transport_ops dp_shm_transport = {
    "shm://",
    shm_create,
    shm_send_frame,
    shm_send_raw,
    shm_recv_frame,
    shm_recv_frame_slice,
    shm_recv_raw,
    shm_set_recv_timeout,
    shm_flush,
    shm_drain,
    shm_delete_stream,
    shm_destroy,
    shm_connected,
    shm_reconnects,
    shm_dropped,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // no stripes
};

}  // extern "C"

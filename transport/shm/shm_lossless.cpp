// Lossless readers: a reader's slot object beside the ring (made, followed
// and released by the reader), and the writer's side: finding the slots,
// waiting for their readers within the stall bound, cutting those that stay
// in the way. The layout and who stores what: ShmLosslessSlot in
// shm_layout.h.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <emmintrin.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "core/clock.h"
#include "core/handle.h"
#include "transport/shm/shm_ring.h"

namespace dp_shm {

namespace {

std::atomic<uint32_t> g_slot_temp_counter{0};

// While it waits, it looks at the waited-for readers' locks this often, and
// sleeps on their futex words at most this long between looks.
constexpr int64_t kWaitLivenessNs = 10 * 1000000;
constexpr int64_t kWaitSliceNs = 1000000;
// A release often comes within microseconds: spin this long first.
constexpr int64_t kWaitSpinNs = 5000;
// A writer that has to wait goes on only once a reader has released this
// part of the ring (and of the descriptors) beyond what the block needs:
// it then waits once per eighth of the ring, not once per block.
constexpr uint64_t kWaitSlackParts = 8;

bool lock_whole(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Does some process hold the object's lock? A look that fails counts as
// held: a reader is never dropped on a doubt.
bool lock_held(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

void futex_wake_all(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
}

// ---- the reader's slot ------------------------------------------------------

// A laid out, locked slot object under a temporary name; -1 with the reason.
int make_slot_object(Reader *r, const char *temp, int kind, const Access &access,
                     ShmLosslessSlot **slot) {
    const int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        snprintf(r->reason, sizeof r->reason, "cannot create %.200s: %s", temp, strerror(errno));
        return -1;
    }
    bool made = true;
    // The umask would clear group bits of the create mode.
    if (access.has_group && fchown(fd, static_cast<uid_t>(-1), access.gid) != 0) made = false;
    if (made && fchmod(fd, access.has_group ? 0660 : 0600) != 0) made = false;
    if (made && posix_fallocate(fd, 0, static_cast<off_t>(kPageBytes)) != 0) made = false;
    void *map = made ? mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    if (map == MAP_FAILED || !lock_whole(fd)) {
        snprintf(r->reason, sizeof r->reason, "cannot make the lossless slot %.200s: %s", temp,
                 strerror(errno));
        if (map != MAP_FAILED) munmap(map, kPageBytes);
        close(fd);
        unlink(temp);
        return -1;
    }
    ShmLosslessSlot *s = new (map) ShmLosslessSlot();
    memcpy(s->magic, kSlotMagic, sizeof s->magic);
    s->layout_version = kSlotLayoutVersion;
    s->kind = static_cast<uint32_t>(kind);
    s->reader_pid = getpid();
    s->generation.store(kSlotAwaitingWriter, std::memory_order_relaxed);
    s->released.store(0, std::memory_order_relaxed);
    s->cuts_seen.store(0, std::memory_order_relaxed);
    s->wake.store(0, std::memory_order_relaxed);
    s->hold_generation.store(kSlotAwaitingWriter, std::memory_order_relaxed);
    s->held_from.store(kNoHold, std::memory_order_relaxed);
    *slot = s;
    return fd;
}

// Give the prepared slot at temp the name path: free, or left by a reader
// that died (its lock is free; taking it keeps a third reader off while the
// name moves). false when a live reader or a foreign object holds it.
bool name_slot(const char *temp, const char *path, const Access &access) {
    if (link(temp, path) == 0) {
        unlink(temp);
        return true;
    }
    if (errno != EEXIST) return false;
    const int old_fd = open_object(path, true);
    if (old_fd < 0) return false;
    struct stat info;
    char reason[DP_CREATE_ERROR_SIZE];
    bool taken = fstat(old_fd, &info) == 0 &&
                 object_acceptable(info, path, access, reason, sizeof reason) &&
                 lock_whole(old_fd) && rename(temp, path) == 0;
    close(old_fd);
    return taken;
}

}  // namespace

namespace {

ViewHolds *holds_new(ShmLosslessSlot *slot, int fd, const char *path) {
    ViewHolds *v = static_cast<ViewHolds *>(calloc(1, sizeof(ViewHolds)));
    if (v == nullptr) return nullptr;
    new (&v->refs) std::atomic<int>(1);
    pthread_mutex_init(&v->lock, nullptr);
    v->owner_pid = dp_current_pid();
    v->slot = slot;
    v->fd = fd;
    struct stat info;
    v->ino = fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
    snprintf(v->path, sizeof v->path, "%s", path);
    return v;
}

// seq_cst on both sides: either the lossless_waiting load sees the writer
// waiting, or the writer's look after it set the flag sees this release.
void store_released(ViewHolds *v, uint64_t released) {
    ShmLosslessSlot *s = v->slot;
    if (s->released.load(std::memory_order_relaxed) == released) return;
    s->released.store(released, std::memory_order_seq_cst);
    if (v->header != nullptr && v->header->lossless_waiting.load(std::memory_order_seq_cst) != 0) {
        s->wake.fetch_add(1, std::memory_order_release);
        futex_wake_all(&s->wake);
    }
}

}  // namespace

void holds_publish_locked(ViewHolds *v) {
    uint64_t released = v->next;
    uint64_t held_from = kNoHold;
    for (const HeldBlock &h : v->held) {
        if (!h.used || h.generation != v->generation) continue;
        held_from = std::min(held_from, h.pos);
        // Blocks held from before a cut no longer hold the release: the
        // writer went on without them, and keeps off their span instead.
        if (h.cuts == v->cuts) released = std::min(released, h.block);
    }
    if (v->slot->held_from.load(std::memory_order_relaxed) != held_from) {
        v->slot->held_from.store(held_from, std::memory_order_seq_cst);
    }
    // A release position only while a ring is followed.
    if (v->header != nullptr) store_released(v, released);
}

void holds_unref(ViewHolds *v) {
    if (v == nullptr || v->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Remove the name only while it is still this slot's, and only in the
    // process that made it.
    struct stat named;
    if (dp_current_pid() == v->owner_pid && stat(v->path, &named) == 0 &&
        static_cast<uint64_t>(named.st_ino) == v->ino) {
        unlink(v->path);
    }
    munmap(v->slot, kPageBytes);
    close(v->fd);
    pthread_mutex_destroy(&v->lock);
    free(v);
}

bool lossless_claim(Reader *r, const char *ring_path, int kind, const Access &access) {
    char temp[kPathSize + 48];
    snprintf(temp, sizeof temp, "%s.lossless.new.%ld.%u", ring_path, static_cast<long>(getpid()),
             g_slot_temp_counter.fetch_add(1, std::memory_order_relaxed));
    ShmLosslessSlot *slot = nullptr;
    const int fd = make_slot_object(r, temp, kind, access, &slot);
    if (fd < 0) return false;
    for (int index = 0; index < kLosslessSlots; ++index) {
        char path[kPathSize];
        slot_path(ring_path, index, path, sizeof path);
        if (!name_slot(temp, path, access)) continue;
        ViewHolds *views = holds_new(slot, fd, path);
        if (views == nullptr) {
            unlink(path);
            munmap(slot, kPageBytes);
            close(fd);
            snprintf(r->reason, sizeof r->reason, "out of memory");
            return false;
        }
        r->slot = slot;
        r->slot_index = index;
        r->views = views;
        return true;
    }
    munmap(slot, kPageBytes);
    close(fd);
    unlink(temp);
    snprintf(r->reason, sizeof r->reason,
             "all %d lossless reader slots of %s are taken (%s.lossless.0 to .%d)",
             kLosslessSlots, ring_path, ring_path, kLosslessSlots - 1);
    return false;
}

void lossless_await_scan() {
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = kPeerScanIntervalNs + 1000000;
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void lossless_follow(Reader *r, bool from_head) {
    ViewHolds *v = r->views;
    if (v == nullptr) return;
    ShmLosslessSlot *s = v->slot;
    pthread_mutex_lock(&v->lock);
    // A reader that joins a running writer at its head missed nothing; one
    // that waited keeps cuts_seen at 0, so a cut made before it attached
    // (it was honoured from block 0 and did not come) shows at its next poll.
    if (from_head) {
        s->cuts_seen.store(r->header->lossless_cuts[r->slot_index].load(std::memory_order_acquire),
                           std::memory_order_relaxed);
    }
    v->header = r->header;
    v->generation = r->generation;
    v->span_bytes = r->geometry.data_bytes / kHoldSpanParts;
    v->next = r->next;
    v->cuts = s->cuts_seen.load(std::memory_order_relaxed);
    // Holds of an earlier ring are no business of this ring's writer.
    s->held_from.store(kNoHold, std::memory_order_seq_cst);
    s->hold_generation.store(r->generation, std::memory_order_release);
    s->released.store(r->next, std::memory_order_seq_cst);
    s->generation.store(r->generation, std::memory_order_release);
    pthread_mutex_unlock(&v->lock);
}

void lossless_unfollow(Reader *r) {
    ViewHolds *v = r->views;
    if (v == nullptr) return;
    ShmLosslessSlot *s = v->slot;
    pthread_mutex_lock(&v->lock);
    v->header = nullptr;
    s->generation.store(kSlotAwaitingWriter, std::memory_order_release);
    s->cuts_seen.store(0, std::memory_order_relaxed);
    s->released.store(0, std::memory_order_seq_cst);
    pthread_mutex_unlock(&v->lock);
}

void lossless_release(Reader *r) {
    ViewHolds *v = r->views;
    if (v == nullptr || r->header == nullptr) return;
    pthread_mutex_lock(&v->lock);
    v->next = r->next;
    holds_publish_locked(v);
    pthread_mutex_unlock(&v->lock);
}

void lossless_answer_cut(Reader *r, uint64_t cuts) {
    ViewHolds *v = r->views;
    pthread_mutex_lock(&v->lock);
    v->next = r->next;
    v->cuts = cuts;
    holds_publish_locked(v);
    v->slot->cuts_seen.store(cuts, std::memory_order_release);
    pthread_mutex_unlock(&v->lock);
}

void lossless_drop(Reader *r) {
    ViewHolds *v = r->views;
    if (v == nullptr) return;
    pthread_mutex_lock(&v->lock);
    // Views may outlive the handle: no writer waits for this slot's release
    // any more, but the writer of the held ring keeps off the held span
    // until the last view is freed (the slot stays claimed until then).
    v->header = nullptr;
    v->slot->generation.store(kSlotHoldsOnly, std::memory_order_release);
    pthread_mutex_unlock(&v->lock);
    r->slot = nullptr;
    r->slot_index = -1;
    r->views = nullptr;
    holds_unref(v);
}

// ---- the writer's side --------------------------------------------------------

namespace {

void forget_peer(Writer *w, int index) {
    LosslessPeer *p = &w->peers[index];
    // Its reader may no longer count on the writer keeping off its span.
    w->header->holds_watched[index].store(0, std::memory_order_seq_cst);
    if (p->slot != nullptr) munmap(const_cast<ShmLosslessSlot *>(p->slot), kPageBytes);
    if (p->fd >= 0) close(p->fd);
    *p = LosslessPeer();
}

// Map the slot at path if it is a live reader's slot this writer may use:
// the same ownership rules as a ring, one fully allocated page, the
// layout's magic and this ring's kind.
void find_peer(Writer *w, LosslessPeer *p, const char *path, const Access &access) {
    const int fd = open_object(path, false);
    if (fd < 0) return;
    struct stat info;
    char reason[DP_CREATE_ERROR_SIZE];
    const bool usable = fstat(fd, &info) == 0 &&
                        object_acceptable(info, path, access, reason, sizeof reason) &&
                        info.st_size == static_cast<off_t>(kPageBytes) &&
                        static_cast<uint64_t>(info.st_blocks) * 512 >= kPageBytes && lock_held(fd);
    void *map = usable ? mmap(nullptr, kPageBytes, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        close(fd);
        return;
    }
    const ShmLosslessSlot *slot = static_cast<const ShmLosslessSlot *>(map);
    if (memcmp(slot->magic, kSlotMagic, sizeof slot->magic) != 0 ||
        slot->layout_version != kSlotLayoutVersion || slot->kind != w->header->kind) {
        munmap(map, kPageBytes);
        close(fd);
        return;
    }
    p->fd = fd;
    p->slot = slot;
    p->dev = info.st_dev;
    p->ino = info.st_ino;
    w->header->holds_watched[p - w->peers].store(static_cast<uint64_t>(info.st_ino),
                                                 std::memory_order_release);
}

// Does the writer wait for this slot's reader, and from which block?
bool honoured(const Writer *w, int index, uint64_t *released) {
    const ShmLosslessSlot *s = w->peers[index].slot;
    if (s == nullptr) return false;
    const uint64_t generation = s->generation.load(std::memory_order_acquire);
    if (generation != kSlotAwaitingWriter && generation != w->header->generation) return false;
    const uint64_t cuts = w->header->lossless_cuts[index].load(std::memory_order_relaxed);
    if (s->cuts_seen.load(std::memory_order_acquire) != cuts) return false;
    *released = generation == kSlotAwaitingWriter ? 0 : s->released.load(std::memory_order_seq_cst);
    return true;
}

enum class Room { kFree, kWait, kGone };

// Would block k, ending at absolute data position end, overwrite a block
// the reader has not released (kWait), or did that happen already, so that
// its release position cannot be honoured (kGone)? The positions come from
// the writer's own descriptors, never from the slot.
// slack: also wait unless that much more (an eighth of the ring and of the
// descriptors) is released beyond what block k needs.
Room room_for(const Writer *w, uint64_t released, uint64_t k, uint64_t end, bool slack) {
    if (released >= k) return Room::kFree;  // everything read (or a claim past the end)
    const uint64_t d = w->geometry.desc_count;
    const uint64_t c = w->geometry.data_bytes;
    if (released + d < k) return Room::kGone;
    const uint64_t desc_slack = slack ? d / kWaitSlackParts : 0;
    if (released + d <= k + desc_slack) return Room::kWait;  // block k takes its descriptor
    const uint64_t pos = w->desc[released & (d - 1)].pos.load(std::memory_order_relaxed);
    if (w->head > c && pos < w->head - c) return Room::kGone;
    const uint64_t need = end + (slack ? c / kWaitSlackParts : 0);
    return need > c && pos < need - c ? Room::kWait : Room::kFree;
}

// Does a release position the writer takes up leave it a quarter of the
// ring (bytes and descriptors) before it would have to wait?
bool far_enough(const Writer *w, uint64_t released, uint64_t k, uint64_t end) {
    if (released >= k) return true;
    const uint64_t d = w->geometry.desc_count;
    const uint64_t c = w->geometry.data_bytes;
    if (released + d < k + d / 4) return false;  // fewer than d/4 descriptors to go
    const uint64_t pos = w->desc[released & (d - 1)].pos.load(std::memory_order_relaxed);
    return pos + c >= end + c / 4;
}

void cut(Writer *w, int index) {
    w->header->lossless_cuts[index].fetch_add(1, std::memory_order_release);
    ++w->cuts;
}

// The slots in the way of block k (a bit each); slots whose claim cannot be
// honoured are cut on the spot.
unsigned blocking_slots(Writer *w, uint64_t k, uint64_t end, bool slack) {
    unsigned blocking = 0;
    for (int i = 0; i < kLosslessSlots; ++i) {
        uint64_t released = 0;
        if (!honoured(w, i, &released)) continue;
        LosslessPeer &peer = w->peers[i];
        const uint64_t cuts = w->header->lossless_cuts[i].load(std::memory_order_relaxed);
        if (peer.checked_cuts != cuts) {
            // A position the writer would soon wait at again is not taken up.
            if (!far_enough(w, released, k, end)) {
                cut(w, i);
                continue;
            }
            peer.checked_cuts = cuts;
        }
        const Room room = room_for(w, released, k, end, slack);
        if (room == Room::kGone) cut(w, i);
        if (room == Room::kWait) blocking |= 1u << i;
    }
    return blocking;
}

void drop_dead(Writer *w, unsigned slots) {
    for (int i = 0; i < kLosslessSlots; ++i) {
        if ((slots & (1u << i)) != 0 && !lock_held(w->peers[i].fd)) forget_peer(w, i);
    }
}

void wait_on_slot(const LosslessPeer &p, uint32_t value, int64_t wait_ns) {
    struct timespec relative;
    relative.tv_sec = wait_ns / kNanosPerSecond;
    relative.tv_nsec = wait_ns % kNanosPerSecond;
    syscall(SYS_futex, reinterpret_cast<const uint32_t *>(&p.slot->wake), FUTEX_WAIT, value,
            &relative, nullptr, 0);
}

}  // namespace

void peers_scan(Writer *w, bool force) {
    const int64_t now = dp_monotonic_now_ns();
    if (!force && now - w->peers_scanned_ns < kPeerScanIntervalNs) return;
    w->peers_scanned_ns = now;
    for (int i = 0; i < kLosslessSlots; ++i) {
        char path[kPathSize];
        slot_path(w->path, i, path, sizeof path);
        LosslessPeer *p = &w->peers[i];
        if (p->slot != nullptr) {
            // Still the slot at its name, and its reader still there?
            struct stat info;
            const bool same = stat(path, &info) == 0 && info.st_dev == p->dev && info.st_ino == p->ino;
            if (same && lock_held(p->fd)) continue;
            forget_peer(w, i);
        }
        find_peer(w, p, path, w->access);
    }
}

void peers_make_room(Writer *w, uint64_t k, uint64_t end) {
    unsigned blocking = blocking_slots(w, k, end, false);
    if (blocking == 0) return;
    const int64_t started = dp_monotonic_now_ns();
    int64_t liveness_checked = started;
    drop_dead(w, blocking);
    for (;;) {
        // Flag first, then the words, then the last look: a release after
        // that look finds the flag and wakes the word's waiters.
        w->header->lossless_waiting.store(1, std::memory_order_seq_cst);
        int first = -1;
        uint32_t value = 0;
        for (int i = 0; i < kLosslessSlots && first < 0; ++i) {
            if ((blocking & (1u << i)) != 0 && w->peers[i].slot != nullptr) {
                first = i;
                value = w->peers[i].slot->wake.load(std::memory_order_acquire);
            }
        }
        blocking = blocking_slots(w, k, end, true);
        if (blocking == 0 || first < 0) break;
        const int64_t now = dp_monotonic_now_ns();
        if (now - started >= w->stall_ns) {
            // Only readers still in the block's own way are cut; the slack
            // is the writer's convenience, not the reader's debt.
            const unsigned in_the_way = blocking_slots(w, k, end, false);
            for (int i = 0; i < kLosslessSlots; ++i) {
                if ((in_the_way & (1u << i)) != 0) cut(w, i);
            }
            break;
        }
        if (now - liveness_checked >= kWaitLivenessNs) {
            liveness_checked = now;
            drop_dead(w, blocking);
        }
        if (now - started < kWaitSpinNs) {
            _mm_pause();
            continue;
        }
        int64_t wait_ns = w->stall_ns - (now - started);
        if (wait_ns > kWaitSliceNs) wait_ns = kWaitSliceNs;
        wait_on_slot(w->peers[first], value, wait_ns);
    }
    w->header->lossless_waiting.store(0, std::memory_order_relaxed);
}

void peers_close(Writer *w) {
    for (int i = 0; i < kLosslessSlots; ++i) forget_peer(w, i);
}

// ---- held spans ---------------------------------------------------------------

namespace {

// The held_from of every reader of this ring that holds views; how many.
int held_spans(const Writer *w, uint64_t *from) {
    int count = 0;
    for (const LosslessPeer &p : w->peers) {
        if (p.slot == nullptr) continue;
        if (p.slot->hold_generation.load(std::memory_order_acquire) != w->header->generation) continue;
        const uint64_t held = p.slot->held_from.load(std::memory_order_seq_cst);
        if (held != kNoHold) from[count++] = held;
    }
    return count;
}

// Would a frame at absolute [at, end) overwrite the span [held, held +
// span)? It lies at the same ring offsets as [held + jC, held + span + jC)
// for each later lap j >= 1; the span's own lap is where the writer puts
// new blocks, which the reader may hold next. A span at or ahead of the
// writer names no block it wrote: no real reader's. *after: where the
// range that was hit ends.
bool span_hit(uint64_t held, uint64_t span, uint64_t c, uint64_t at, uint64_t end,
              uint64_t *after) {
    if (held >= at) return false;
    uint64_t lap = at >= held + span ? (at - held - span) / c + 1 : 1;
    for (int step = 0; step < 2; ++step, ++lap) {
        const uint64_t start = held + lap * c;
        if (at < start + span && start < end) {
            *after = start + span;
            return true;
        }
    }
    return false;
}

bool any_span_hit(const uint64_t *from, int count, uint64_t span, uint64_t c, uint64_t at,
                  uint64_t end, uint64_t *after) {
    for (int i = 0; i < count; ++i) {
        if (span_hit(from[i], span, c, at, end, after)) return true;
    }
    return false;
}

}  // namespace

bool place_around_holds(const Writer *w, uint64_t from, uint64_t room, uint64_t *pos) {
    const uint64_t c = w->geometry.data_bytes;
    const uint64_t span = c / kHoldSpanParts;
    uint64_t held[kLosslessSlots];
    const int count = held_spans(w, held);
    uint64_t at = from;
    // Each step passes a span or the end of the region: two laps without a
    // place means there is none.
    while (at - from <= 2 * c) {
        const uint64_t offset = at % c;
        if (offset + room > c) {
            at = at - offset + c;  // a frame never wraps: the next lap
            continue;
        }
        uint64_t after = 0;
        if (!any_span_hit(held, count, span, c, at, at + room, &after)) {
            *pos = at;
            return true;
        }
        at = (after + kFrameAlign - 1) / kFrameAlign * kFrameAlign;
    }
    return false;
}

bool holds_in_way(const Writer *w, uint64_t pos, uint64_t end) {
    const uint64_t c = w->geometry.data_bytes;
    uint64_t held[kLosslessSlots];
    const int count = held_spans(w, held);
    uint64_t after = 0;
    return any_span_hit(held, count, c / kHoldSpanParts, c, pos, end, &after);
}

bool wait_for_unheld_room(Writer *w, uint64_t room) {
    const int64_t started = dp_monotonic_now_ns();
    for (;;) {
        uint64_t pos = 0;
        if (place_around_holds(w, w->head, room, &pos)) return true;
        if (dp_monotonic_now_ns() - started >= w->stall_ns) return false;
        drop_dead(w, (1u << kLosslessSlots) - 1);
        struct timespec pause;
        pause.tv_sec = 0;
        pause.tv_nsec = kWaitSliceNs;
        nanosleep(&pause, nullptr);
    }
}

}  // namespace dp_shm

// The reader of a shared-memory ring: attaching (with every geometry field
// checked against the object's real size), the writer's liveness, and the
// copy-then-check receive of one block.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "transport/shm/shm_ring.h"

// The block copy races with a writer that laps the reader, on purpose: the
// copy is checked afterwards and dropped if it was overwritten. Under
// ThreadSanitizer those reads are announced as ignored so that the checked
// race is not reported; every other access stays watched.
#if defined(__SANITIZE_THREAD__)
#define DP_SHM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DP_SHM_TSAN 1
#endif
#endif
#ifdef DP_SHM_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#define DP_SHM_IGNORE_READS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define DP_SHM_IGNORE_READS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define DP_SHM_IGNORE_READS_BEGIN() ((void)0)
#define DP_SHM_IGNORE_READS_END() ((void)0)
#endif

namespace dp_shm {

namespace {

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The geometry of a mapped header, accepted only when every region lies
// inside the object's real size and the fields agree with each other.
bool geometry_of(const ShmRingHeader *h, uint64_t real_bytes, int kind, Geometry *g) {
    if (memcmp(h->magic, kRingMagic, sizeof h->magic) != 0) return false;
    if (h->layout_version != kLayoutVersion || h->kind != static_cast<uint32_t>(kind)) return false;
    if (h->object_bytes != real_bytes || real_bytes < kPageBytes) return false;
    if (h->desc_offset < kPageBytes || h->desc_offset % kCacheLine != 0) return false;
    if (!is_power_of_two(h->desc_count) || h->desc_count > (1ull << 24)) return false;
    // Each region is checked against the room left after its start, so that
    // no sum of hostile fields can wrap around.
    if (h->desc_offset > real_bytes ||
        h->desc_count * sizeof(ShmBlockDesc) > real_bytes - h->desc_offset) {
        return false;
    }
    const uint64_t table_end = h->desc_offset + h->desc_count * sizeof(ShmBlockDesc);
    if (table_end > h->data_offset || h->data_offset % kCacheLine != 0) return false;
    if (h->data_bytes < kPageBytes || h->data_bytes % kFrameAlign != 0) return false;
    if (h->data_offset > real_bytes || h->data_bytes > real_bytes - h->data_offset) return false;
    g->object_bytes = h->object_bytes;
    g->desc_offset = h->desc_offset;
    g->desc_count = h->desc_count;
    g->data_offset = h->data_offset;
    g->data_bytes = h->data_bytes;
    return true;
}

void remember_ignored(Reader *r, dev_t dev, ino_t ino) {
    r->has_ignored = true;
    r->ignored_dev = dev;
    r->ignored_ino = ino;
}

}  // namespace

Attach reader_attach_fd(Reader *r, int fd, int kind, bool from_head) {
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kPageBytes)) {
        snprintf(r->reason, sizeof r->reason, "the object is smaller than a ring's header");
        close(fd);
        return Attach::kInvalid;
    }
    // A page with no memory behind it is only allocated when touched, and on
    // a full tmpfs that touch is a SIGBUS: every page must be there now.
    if (static_cast<uint64_t>(info.st_blocks) * 512 < static_cast<uint64_t>(info.st_size)) {
        snprintf(r->reason, sizeof r->reason,
                 "the object is not fully allocated (%llu of %llu bytes): refused",
                 static_cast<unsigned long long>(info.st_blocks) * 512,
                 static_cast<unsigned long long>(info.st_size));
        close(fd);
        return Attach::kRefused;
    }
    const size_t bytes = static_cast<size_t>(info.st_size);
    // Mapped whole now: faulting the pages in as blocks come cost each
    // receive of the first lap more than the rest of it (about 12 us per
    // 64 KiB here), while populating 256 MiB at once takes some 30 ms.
    void *map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        snprintf(r->reason, sizeof r->reason, "cannot map the object: %s", strerror(errno));
        close(fd);
        return Attach::kInvalid;
    }
    // The geometry is read once, here, and kept: a writer that changes it
    // later cannot move the reader's view outside the mapping.
    const ShmRingHeader *h = static_cast<const ShmRingHeader *>(map);
    Geometry g;
    if (!geometry_of(h, bytes, kind, &g)) {
        snprintf(r->reason, sizeof r->reason, "the object's header is not a ring of this kind");
        munmap(map, bytes);
        close(fd);
        return Attach::kInvalid;
    }
    RingMapping *mapping = mapping_new(map, bytes);
    if (mapping == nullptr) {
        snprintf(r->reason, sizeof r->reason, "out of memory");
        munmap(map, bytes);
        close(fd);
        return Attach::kInvalid;
    }
    r->mapping = mapping;
    r->fd = fd;
    r->map = static_cast<const unsigned char *>(map);
    r->map_bytes = bytes;
    r->geometry = g;
    r->header = h;
    r->desc = reinterpret_cast<const ShmBlockDesc *>(r->map + g.desc_offset);
    r->data = r->map + g.data_offset;
    r->generation = h->generation;
    r->dev = info.st_dev;
    r->ino = info.st_ino;
    const uint64_t published = h->published.load(std::memory_order_acquire);
    r->next = from_head || published < g.desc_count ? (from_head ? published : 0)
                                                     : published - g.desc_count;
    // A reader that waited for this writer wants its blocks from the first:
    // those already gone when it came are lost, and counted.
    r->lost_before_start = from_head ? 0 : r->next;
    r->seen_published = published;
    lossless_follow(r, from_head);
    return Attach::kAttached;
}

Attach reader_attach(Reader *r, const char *path, int kind, bool from_head, const Access &access) {
    const int fd = open_object(path, false);
    if (fd < 0) {
        r->last_errno = errno;
        if (errno == ENOENT) return Attach::kAbsent;
        open_failure_reason(path, errno, access, r->reason, sizeof r->reason);
        return Attach::kRefused;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        close(fd);
        return Attach::kAbsent;
    }
    if (r->has_ignored && info.st_dev == r->ignored_dev && info.st_ino == r->ignored_ino) {
        close(fd);
        return Attach::kStale;
    }
    // Before anything of it is read: a FIFO, another user's object or one
    // that others may write is never a ring of ours.
    if (!object_acceptable(info, path, access, r->reason, sizeof r->reason)) {
        close(fd);
        remember_ignored(r, info.st_dev, info.st_ino);
        return Attach::kRefused;
    }
    const Attach attached = reader_attach_fd(r, fd, kind, from_head);
    if (attached != Attach::kAttached) {
        const std::string named = std::string(path) + ": " + r->reason;
        snprintf(r->reason, sizeof r->reason, "%s", named.c_str());
        remember_ignored(r, info.st_dev, info.st_ino);
        if (attached == Attach::kRefused) return attached;
        // Garbage nobody writes is a stale object, left for the next writer
        // to replace; garbage under a live writer is a broken ring, ignored
        // (the reason kept) until the name holds another object.
        const int probe = open_object(path, false);
        bool live = false;
        if (probe >= 0) {
            struct flock lock;
            memset(&lock, 0, sizeof lock);
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            live = fcntl(probe, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
            close(probe);
        }
        return live ? Attach::kInvalid : Attach::kStale;
    }
    const Liveness liveness = reader_liveness(r);
    if (liveness != Liveness::kLive) {
        reader_detach(r);
        return Attach::kStale;
    }
    return Attach::kAttached;
}

Liveness reader_liveness(const Reader *r) {
    if (r->header->state.load(std::memory_order_acquire) == kStateClosed) return Liveness::kClosed;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(r->fd, F_OFD_GETLK, &lock) != 0) return Liveness::kLive;  // cannot tell
    if (lock.l_type != F_UNLCK) return Liveness::kLive;
    // A writer that destroyed its handle marked the object closed first.
    return r->header->state.load(std::memory_order_acquire) == kStateClosed ? Liveness::kClosed
                                                                             : Liveness::kDead;
}

void reader_detach(Reader *r) {
    lossless_unfollow(r);
    if (r->map != nullptr) remember_ignored(r, r->dev, r->ino);
    // Views into the ring keep it mapped until the last is freed.
    mapping_unref(r->mapping);
    r->mapping = nullptr;
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
    r->map = nullptr;
    r->header = nullptr;
    r->desc = nullptr;
    r->data = nullptr;
}

namespace {

// Where the writer writes next (absolute), as far as the ring tells: the
// tail is head - C once the writer has lapped; before that the newest
// descriptor's end.
uint64_t writer_head(const Reader *r, uint64_t published) {
    const Geometry &g = r->geometry;
    const uint64_t tail = r->header->tail.load(std::memory_order_acquire);
    if (tail > 0) return tail + g.data_bytes;
    const ShmBlockDesc &d = r->desc[(published - 1) & (g.desc_count - 1)];
    if (d.tag.load(std::memory_order_acquire) != published - 1) return g.data_bytes;
    return d.pos.load(std::memory_order_relaxed) + d.len.load(std::memory_order_relaxed);
}

// Is block k far enough ahead of the writer to be copied before the writer
// comes back to it: its descriptor intact, at least `room` data bytes and
// `descs` descriptors to go?
bool ahead_of_writer(const Reader *r, uint64_t k, uint64_t published, uint64_t head,
                     uint64_t room, uint64_t descs) {
    const Geometry &g = r->geometry;
    if (published - k > g.desc_count - descs) return false;
    const ShmBlockDesc &d = r->desc[k & (g.desc_count - 1)];
    if (d.tag.load(std::memory_order_acquire) != k) return false;
    const uint64_t pos = d.pos.load(std::memory_order_relaxed);
    return pos + g.data_bytes >= head + room;
}

// The first block from r->next on that is ahead of the writer by half the
// ring (bytes and descriptors), found by bisection: blocks later in the
// ring are further ahead. The newest block always is, unless the writer is
// rewriting its descriptor: then nothing can be read yet.
uint64_t safe_block(const Reader *r, uint64_t published, uint64_t head) {
    const Geometry &g = r->geometry;
    uint64_t low = r->next, high = published;  // the answer is in [low, high]
    while (low < high) {
        const uint64_t mid = low + (high - low) / 2;
        if (ahead_of_writer(r, mid, published, head, g.data_bytes / 2, g.desc_count / 2)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

// A default reader that the writer is about to lap (its next block within
// an eighth of the ring, or twice the block's length, of being reused)
// jumps to a block the writer will not reach before the copy ends, instead
// of copying blocks it would then throw away. The blocks jumped over are
// lost. force: jump whatever the distance (a lossless reader the writer cut).
void skip_ahead(Reader *r, uint64_t published, uint64_t *lost, bool force) {
    const Geometry &g = r->geometry;
    if (published <= r->next) return;
    const uint64_t head = writer_head(r, published);
    if (!force) {
        const ShmBlockDesc &d = r->desc[r->next & (g.desc_count - 1)];
        const uint64_t len = d.len.load(std::memory_order_relaxed);
        uint64_t margin = std::max<uint64_t>(g.data_bytes / 8, 2 * len);
        margin = std::min<uint64_t>(margin, g.data_bytes / 2);
        if (ahead_of_writer(r, r->next, published, head, margin, g.desc_count / 8)) return;
    }
    const uint64_t target = safe_block(r, published, head);
    *lost += target - r->next;
    r->next = target;
}

Poll take_block(Reader *r, unsigned char **frame, size_t *len, uint64_t *lost, int *hold);

}  // namespace

Poll reader_poll(Reader *r, unsigned char **frame, size_t *len, uint64_t *lost, int *hold) {
    if (hold != nullptr) *hold = -1;
    const Poll polled = take_block(r, frame, len, lost, hold);
    // A lossless reader is done with every block below next once it has its
    // copy (or lost them), but for those its views hold.
    if (reader_attached(r)) lossless_release(r);
    return polled;
}

namespace {

// Does the writer keep off this reader's held span? Only a writer that
// watches the reader's own slot does.
bool views_watched(const Reader *r) {
    return r->views != nullptr &&
           r->header->holds_watched[r->slot_index].load(std::memory_order_acquire) ==
               r->views->ino;
}

// Block k at pos, bytes long, as a view: held first, then looked at again
// (see ShmLosslessSlot::held_from). -1 (no view, nothing held) when the
// reader may not hold one more; kLostHold when the block was reused.
constexpr int kLostHold = -2;
int take_view(Reader *r, uint64_t k, uint64_t pos, uint64_t bytes, const ShmBlockDesc &d) {
    const int hold = view_hold(r->views, k, pos, pos + bytes);
    if (hold < 0) return -1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (d.tag.load(std::memory_order_relaxed) != k ||
        pos < r->header->tail.load(std::memory_order_relaxed)) {
        view_release(r->views, hold);
        return kLostHold;
    }
    return hold;
}

Poll take_block(Reader *r, unsigned char **frame, size_t *len, uint64_t *lost, int *hold) {
    const Geometry &g = r->geometry;
    const uint64_t published = r->header->published.load(std::memory_order_acquire);
    if (published < r->next) {
        // The count never goes back in a sound ring, and no block of this
        // one can be trusted to follow: what it announced and we did not
        // read is lost, and the reader waits for the next object.
        *lost += r->seen_published - r->next;
        snprintf(r->reason, sizeof r->reason,
                 "the ring's published count went back from %llu to %llu: ignored until a new "
                 "writer takes the name",
                 static_cast<unsigned long long>(r->seen_published),
                 static_cast<unsigned long long>(published));
        reader_detach(r);
        return Poll::kBroken;
    }
    if (published > r->seen_published) r->seen_published = published;
    *lost += r->lost_before_start;
    r->lost_before_start = 0;
    if (r->slot != nullptr) {
        // The writer stopped waiting for this reader: go on from a block it
        // will not reach soon, once with the news.
        const uint64_t cuts = r->header->lossless_cuts[r->slot_index].load(std::memory_order_acquire);
        if (cuts != r->slot->cuts_seen.load(std::memory_order_relaxed)) {
            skip_ahead(r, published, lost, true);
            lossless_answer_cut(r, cuts);
            return Poll::kCut;
        }
    } else {
        skip_ahead(r, published, lost, false);
    }
    if (published == r->next) return Poll::kEmpty;
    // Descriptors below published - D have been reused.
    if (published - r->next > g.desc_count) {
        *lost += published - g.desc_count - r->next;
        r->next = published - g.desc_count;
    }
    while (r->next < published) {
        const uint64_t k = r->next;
        const ShmBlockDesc &d = r->desc[k & (g.desc_count - 1)];
        const uint64_t tag = d.tag.load(std::memory_order_acquire);
        if (tag != k) {
            // Busy or a later block: this one was reused before we came. An
            // earlier one cannot be there once published passed k: a broken
            // descriptor, skipped the same way so that the blocks after it
            // still come.
            ++*lost;
            ++r->next;
            continue;
        }
        const uint64_t pos = d.pos.load(std::memory_order_relaxed);
        const uint64_t bytes = d.len.load(std::memory_order_relaxed);
        const bool in_bounds = bytes >= DP_FRAME_HEADER_SIZE && bytes <= max_frame_bytes(g) &&
                               pos % g.data_bytes + bytes <= g.data_bytes;
        if (!in_bounds || pos < r->header->tail.load(std::memory_order_acquire)) {
            // Read while the writer rewrote the descriptor, overwritten, or
            // garbage: none of them is a block to hand out.
            ++*lost;
            ++r->next;
            continue;
        }
        const bool view_wanted = hold != nullptr && r->slot != nullptr && views_watched(r);
        const int view = view_wanted ? take_view(r, k, pos, bytes, d) : -1;
        if (view == kLostHold) {
            ++*lost;
            ++r->next;
            continue;
        }
        if (view >= 0) {
            ++r->next;
            *hold = view;
            *frame = const_cast<unsigned char *>(r->data + pos % g.data_bytes);
            *len = static_cast<size_t>(bytes);
            return Poll::kFrame;
        }
        unsigned char *copy = frame_buffer_take(bytes);
        if (copy == nullptr) return Poll::kNoMemory;
        DP_SHM_IGNORE_READS_BEGIN();
        memcpy(copy, r->data + pos % g.data_bytes, bytes);
        DP_SHM_IGNORE_READS_END();
        // Pairs with the writer's release fence: any byte of the copy that
        // came from a later write makes the tag or the tail below show it.
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t tag_after = d.tag.load(std::memory_order_relaxed);
        const uint64_t tail_after = r->header->tail.load(std::memory_order_relaxed);
        ++r->next;
        if (tag_after != k || pos < tail_after) {
            frame_buffer_give(copy);
            ++*lost;
            ++r->wasted_copies;
            continue;
        }
        *frame = copy;
        *len = static_cast<size_t>(bytes);
        return Poll::kFrame;
    }
    return Poll::kEmpty;
}

}  // namespace

}  // namespace dp_shm

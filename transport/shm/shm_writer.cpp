// The writer of a shared-memory ring: creating, reserving and naming the
// object, publishing frames, and removing it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <emmintrin.h>

#include <atomic>

#include "core/clock.h"
#include "core/create_error.h"
#include "transport/shm/shm_ring.h"

namespace dp_shm {

namespace {

std::atomic<uint32_t> g_temp_counter{0};

// Large frames go to the ring with streaming stores: they would only evict
// the writer's cache, since readers take them from memory anyway, and
// skipping the read-for-ownership of every line halves the writer's memory
// traffic. dst is 64-byte aligned.
constexpr size_t kStreamingThreshold = 256 * 1024;

void copy_into_ring(unsigned char *dst, const unsigned char *src, size_t len) {
    if (len < kStreamingThreshold) {
        memcpy(dst, src, len);
        return;
    }
    // Streaming stores may pass earlier ordinary ones: the busy tag and the
    // new tail must be visible before any overwritten byte is.
    _mm_sfence();
    size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 48), d);
    }
    if (i < len) memcpy(dst + i, src + i, len - i);
    // Streaming stores are weakly ordered: make them visible before the
    // release store that publishes the frame.
    _mm_sfence();
}

void wake_all(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
}

// The writer lock: an open-file-description lock on the whole object. It
// belongs to the object's open file, so it goes away with the writer
// process however that ends, and readers can test it without taking it.
bool take_writer_lock(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

uint64_t new_generation() {
    const uint64_t ns = static_cast<uint64_t>(dp_monotonic_now_ns());
    return ns ^ (static_cast<uint64_t>(getpid()) << 40) ^ (dp_get_timestamp_ns() << 1);
}

void lay_out(Writer *w, int kind) {
    const Geometry &g = w->geometry;
    ShmRingHeader *h = reinterpret_cast<ShmRingHeader *>(w->map);
    memcpy(h->magic, kRingMagic, sizeof h->magic);
    h->layout_version = kLayoutVersion;
    h->kind = static_cast<uint32_t>(kind);
    h->object_bytes = g.object_bytes;
    h->desc_offset = g.desc_offset;
    h->desc_count = g.desc_count;
    h->data_offset = g.data_offset;
    h->data_bytes = g.data_bytes;
    h->generation = new_generation();
    h->writer_pid = getpid();
    h->published.store(0, std::memory_order_relaxed);
    h->tail.store(0, std::memory_order_relaxed);
    h->wake.store(0, std::memory_order_relaxed);
    h->state.store(kStateOpen, std::memory_order_relaxed);
    w->header = h;
    w->desc = reinterpret_cast<ShmBlockDesc *>(w->map + g.desc_offset);
    for (uint64_t i = 0; i < g.desc_count; ++i) {
        w->desc[i].tag.store(kTagBusy, std::memory_order_relaxed);
        w->desc[i].pos.store(0, std::memory_order_relaxed);
        w->desc[i].len.store(0, std::memory_order_relaxed);
    }
    w->data = w->map + g.data_offset;
}

// The pid recorded in the object a live writer holds; 0 if unreadable.
long long live_writer_pid(int fd) {
    ShmRingHeader header;
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 0;
    return static_cast<long long>(header.writer_pid);
}

// Give the prepared object at temp its name. A name held by a live writer
// refuses; one left by a writer that is gone (or garbage without a writer)
// is replaced in one rename, so readers never see a half-made object.
dp_status publish_name(const char *temp, const char *path, const Access &access) {
    char reason[DP_CREATE_ERROR_SIZE];
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int old_fd = open_object(path, true);
        if (old_fd < 0) {
            if (errno != ENOENT) {
                open_failure_reason(path, errno, access, reason, sizeof reason);
                dp_create_error_set("%s", reason);
                return DP_ERR_INIT;
            }
            if (link(temp, path) == 0) {
                unlink(temp);
                return DP_OK;
            }
            if (errno == EEXIST) continue;  // another writer named it first: look again
            dp_create_error_set("cannot name %s: %s", path, strerror(errno));
            return DP_ERR_INIT;
        }
        // Whatever holds the name must be a ring this user may replace: a
        // FIFO or another user's object is left alone, and named.
        struct stat info;
        if (fstat(old_fd, &info) != 0) {
            const int err = errno;
            close(old_fd);
            dp_create_error_set("cannot look at %s: %s", path, strerror(err));
            return DP_ERR_INIT;
        }
        if (!object_acceptable(info, path, access, reason, sizeof reason)) {
            close(old_fd);
            dp_create_error_set("%s", reason);
            return DP_ERR_INIT;
        }
        if (!take_writer_lock(old_fd)) {
            const int err = errno;
            const long long pid = live_writer_pid(old_fd);
            close(old_fd);
            if (err == EAGAIN || err == EACCES) {
                dp_create_error_set("%s: writer pid %lld is live", path, pid);
                return DP_ERR_INIT;
            }
            dp_create_error_set("cannot lock %s: %s", path, strerror(err));
            return DP_ERR_INIT;
        }
        // Holding the stale object's lock keeps a third writer from claiming
        // it while the new one takes its name.
        const int renamed = rename(temp, path);
        const int err = errno;
        close(old_fd);
        if (renamed == 0) return DP_OK;
        dp_create_error_set("cannot replace the stale %s: %s", path, strerror(err));
        return DP_ERR_INIT;
    }
    dp_create_error_set("%s: writers keep replacing each other", path);
    return DP_ERR_INIT;
}

// Where block k of room bytes goes, with the busy tag and the new tail
// stored: at the head (a frame never wraps: one that does not fit before
// the end starts the next lap), past the spans lossless readers hold views
// in, once every honoured lossless reader has released what it takes.
// false when held spans leave no place for it within the stall bound.
bool place_frame(Writer *w, uint64_t k, uint64_t room, uint64_t *pos) {
    const Geometry &g = w->geometry;
    ShmBlockDesc &d = w->desc[k & (g.desc_count - 1)];
    const bool peers = peers_any(w);
    uint64_t from = w->head;
    for (;;) {
        uint64_t at = from;
        if (!peers) {
            if (at % g.data_bytes + room > g.data_bytes) at = (at / g.data_bytes + 1) * g.data_bytes;
        } else if (!place_around_holds(w, from, room, &at)) {
            if (!wait_for_unheld_room(w, room)) return false;
            continue;
        }
        const uint64_t end = at + room;
        if (peers) peers_make_room(w, k, end);
        d.tag.store(kTagBusy, std::memory_order_relaxed);
        if (end > g.data_bytes) w->header->tail.store(end - g.data_bytes, std::memory_order_relaxed);
        // Orders the busy tag and the new tail before every store of the
        // frame: a reader that sees any of them sees both after its acquire
        // fence. seq_cst: a view taken after this sees the tail, one taken
        // before it shows in the held spans looked at below.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!peers || !holds_in_way(w, at, end)) {
            *pos = at;
            return true;
        }
        from = at;  // a hold came meanwhile: go around it too
    }
}

}  // namespace

dp_status writer_open(Writer *w, const char *path, int kind, uint64_t object_bytes,
                      const Access &access) {
    const int has_group = access.has_group;
    const gid_t gid = access.gid;
    w->geometry = plan_geometry(object_bytes);
    w->access = access;
    snprintf(w->path, sizeof w->path, "%s", path);
    char temp[kPathSize + 48];
    snprintf(temp, sizeof temp, "%s.new.%ld.%u", path, static_cast<long>(getpid()),
             g_temp_counter.fetch_add(1, std::memory_order_relaxed));

    w->fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (w->fd < 0) {
        dp_create_error_set("cannot create %s: %s", temp, strerror(errno));
        return DP_ERR_INIT;
    }
    auto fail = [&](dp_status status) {
        if (w->map != nullptr) munmap(w->map, w->geometry.object_bytes);
        w->map = nullptr;
        close(w->fd);
        w->fd = -1;
        unlink(temp);
        return status;
    };
    // The umask would clear group bits of the create mode, so the mode is
    // set on the open object.
    if (has_group) {
        if (fchown(w->fd, static_cast<uid_t>(-1), gid) != 0) {
            dp_create_error_set("cannot give %s to group %u: %s", path, static_cast<unsigned>(gid),
                                strerror(errno));
            return fail(DP_ERR_INIT);
        }
    }
    if (fchmod(w->fd, has_group ? 0660 : 0600) != 0) {
        dp_create_error_set("cannot set the mode of %s: %s", path, strerror(errno));
        return fail(DP_ERR_INIT);
    }
    // Reserve every page now: a full /dev/shm fails here with a reason
    // instead of a SIGBUS at some later write.
    int reserved = posix_fallocate(w->fd, 0, static_cast<off_t>(w->geometry.object_bytes));
    struct stat reserved_info;
    // Readers refuse an object whose pages are not all there; a file system
    // that accepted the call without allocating would fail them all.
    if (reserved == 0 && (fstat(w->fd, &reserved_info) != 0 ||
                          static_cast<uint64_t>(reserved_info.st_blocks) * 512 <
                              w->geometry.object_bytes)) {
        reserved = ENOSPC;
    }
    if (reserved != 0) {
        dp_create_error_set("cannot reserve %llu bytes for %s: %s",
                            static_cast<unsigned long long>(w->geometry.object_bytes), path,
                            strerror(reserved));
        return fail(reserved == ENOMEM ? DP_ERR_NOMEM : DP_ERR_INIT);
    }
    void *map = mmap(nullptr, w->geometry.object_bytes, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_POPULATE, w->fd, 0);
    if (map == MAP_FAILED) {
        dp_create_error_set("cannot map %s: %s", path, strerror(errno));
        return fail(DP_ERR_NOMEM);
    }
    w->map = static_cast<unsigned char *>(map);
    lay_out(w, kind);
    if (!take_writer_lock(w->fd)) {
        dp_create_error_set("cannot lock %s: %s", temp, strerror(errno));
        return fail(DP_ERR_INIT);
    }
    const dp_status named = publish_name(temp, path, access);
    if (named != DP_OK) return fail(named);
    struct stat info;
    if (fstat(w->fd, &info) == 0) {
        w->dev = info.st_dev;
        w->ino = info.st_ino;
    }
    // Lossless readers that wait for a writer of this name are honoured
    // from the first block.
    peers_scan(w, true);
    return DP_OK;
}

dp_status writer_publish(Writer *w, const dp_frame_header *hdr, const void *payload, size_t len) {
    if (w->finished) return DP_ERR_CLOSED;
    const Geometry &g = w->geometry;
    const uint64_t frame_bytes = static_cast<uint64_t>(DP_FRAME_HEADER_SIZE) + len;
    if (frame_bytes > max_frame_bytes(g)) return DP_ERR_TOO_LARGE;
    const uint64_t room = (frame_bytes + kFrameAlign - 1) / kFrameAlign * kFrameAlign;

    const uint64_t k = w->next_block;
    ShmBlockDesc &d = w->desc[k & (g.desc_count - 1)];
    peers_scan(w, false);
    uint64_t pos = 0;
    if (!place_frame(w, k, room, &pos)) return DP_ERR_SEND;
    const uint64_t end = pos + room;
    d.pos.store(pos, std::memory_order_relaxed);
    d.len.store(frame_bytes, std::memory_order_relaxed);
    unsigned char *place = w->data + pos % g.data_bytes;
    memcpy(place, hdr, DP_FRAME_HEADER_SIZE);
    if (len > 0) {
        copy_into_ring(place + DP_FRAME_HEADER_SIZE, static_cast<const unsigned char *>(payload), len);
    }
    // Release: whoever reads tag == k with acquire finds pos, len and the
    // frame complete.
    d.tag.store(k, std::memory_order_release);
    w->header->published.store(k + 1, std::memory_order_release);
    w->header->wake.fetch_add(1, std::memory_order_release);
    wake_all(&w->header->wake);

    w->next_block = k + 1;
    w->head = end;
    return DP_OK;
}

void writer_finish(Writer *w) {
    w->finished = true;
    if (w->header != nullptr) {
        w->header->state.store(kStateFinished, std::memory_order_release);
        w->header->wake.fetch_add(1, std::memory_order_release);
        wake_all(&w->header->wake);
    }
}

void writer_close(Writer *w) {
    if (w->header != nullptr) {
        w->header->state.store(kStateClosed, std::memory_order_release);
        w->header->wake.fetch_add(1, std::memory_order_release);
        wake_all(&w->header->wake);
    }
    if (w->fd >= 0) {
        // Remove the name only while it is still this object's.
        struct stat info;
        if (stat(w->path, &info) == 0 && info.st_dev == w->dev && info.st_ino == w->ino) {
            unlink(w->path);
        }
    }
    peers_close(w);
    if (w->map != nullptr) munmap(w->map, w->geometry.object_bytes);
    if (w->fd >= 0) close(w->fd);
    w->map = nullptr;
    w->header = nullptr;
    w->fd = -1;
}

}  // namespace dp_shm

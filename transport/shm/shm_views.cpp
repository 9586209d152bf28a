// Zero-copy views of a lossless reader: the mapping that outlives its
// reader while views point into it, and the holds a view keeps in the
// reader's slot. Who stores what: ShmLosslessSlot in shm_layout.h.
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "core/handle.h"
#include "transport/shm/shm_ring.h"

namespace dp_shm {

RingMapping *mapping_new(void *map, size_t bytes) {
    RingMapping *m = static_cast<RingMapping *>(malloc(sizeof(RingMapping)));
    if (m == nullptr) return nullptr;
    new (&m->refs) std::atomic<int>(1);
    m->map = map;
    m->bytes = bytes;
    return m;
}

void mapping_ref(RingMapping *m) { m->refs.fetch_add(1, std::memory_order_relaxed); }

void mapping_unref(RingMapping *m) {
    if (m == nullptr) return;
    // acq_rel: every read through a view happens before the unmap.
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    munmap(m->map, m->bytes);
    free(m);
}

namespace {

// The span the reader's holds in the followed ring would cover with [pos,
// end) added: from the lowest held position to the highest end.
uint64_t span_with(const ViewHolds *v, uint64_t pos, uint64_t end) {
    uint64_t low = pos, high = end;
    for (const HeldBlock &h : v->held) {
        if (!h.used || h.generation != v->generation) continue;
        low = std::min(low, h.pos);
        high = std::max(high, h.end);
    }
    return high - low;
}

}  // namespace

int view_hold(ViewHolds *v, uint64_t k, uint64_t pos, uint64_t end) {
    pthread_mutex_lock(&v->lock);
    int free_hold = -1;
    for (int i = 0; i < kHoldsPerReader && free_hold < 0; ++i) {
        if (!v->held[i].used) free_hold = i;
    }
    if (free_hold < 0 || v->header == nullptr || span_with(v, pos, end) > v->span_bytes) {
        pthread_mutex_unlock(&v->lock);
        return -1;
    }
    v->held[free_hold] = HeldBlock{true, v->generation, k, pos, end, v->cuts};
    holds_publish_locked(v);
    pthread_mutex_unlock(&v->lock);
    v->refs.fetch_add(1, std::memory_order_relaxed);
    return free_hold;
}

void view_release(ViewHolds *v, int hold) {
    // A forked child's copy of a view is the child's memory only: the slot
    // is the parent's, and the lock may be a copy taken mid-use.
    if (dp_current_pid() == v->owner_pid) {
        pthread_mutex_lock(&v->lock);
        v->held[hold].used = false;
        holds_publish_locked(v);
        pthread_mutex_unlock(&v->lock);
    }
    holds_unref(v);
}

}  // namespace dp_shm

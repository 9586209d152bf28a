// The buffers blocks are copied into: a few freed ones are kept for the next
// receives of the process. A fresh buffer of a megabyte or more comes from
// mmap and is faulted in page by page on every receive (and given back on
// every free), which cost a Python reader that copies its blocks out most
// of its time; a kept buffer is already mapped.
#include <pthread.h>
#include <stdlib.h>

#include "transport/shm/shm_ring.h"

namespace dp_shm {

namespace {

// Each buffer starts with its capacity, one cache line before the bytes.
constexpr size_t kHeaderBytes = 64;
constexpr int kKeptBuffers = 4;
constexpr size_t kLargestKeptBytes = 64u << 20;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned char *g_kept[kKeptBuffers];  // base pointers; under g_lock

// A child forked while another thread held the lock would wait for it
// forever when it frees a message it inherited: the lock is held across
// fork and released on both sides.
void lock_for_fork() { pthread_mutex_lock(&g_lock); }
void unlock_after_fork() { pthread_mutex_unlock(&g_lock); }
const int g_fork_handlers = pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

size_t capacity_of(const unsigned char *base) {
    size_t capacity;
    __builtin_memcpy(&capacity, base, sizeof capacity);
    return capacity;
}

}  // namespace

unsigned char *frame_buffer_take(size_t bytes) {
    unsigned char *base = nullptr;
    pthread_mutex_lock(&g_lock);
    for (unsigned char *&kept : g_kept) {
        // A kept buffer that fits, but not one far larger than needed.
        if (kept != nullptr && capacity_of(kept) >= bytes && capacity_of(kept) / 2 <= bytes) {
            base = kept;
            kept = nullptr;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
    if (base == nullptr) {
        base = static_cast<unsigned char *>(aligned_alloc(kHeaderBytes, kHeaderBytes + (bytes + 63) / 64 * 64));
        if (base == nullptr) return nullptr;
        __builtin_memcpy(base, &bytes, sizeof bytes);
    }
    return base + kHeaderBytes;
}

void frame_buffer_give(unsigned char *buffer) {
    if (buffer == nullptr) return;
    unsigned char *base = buffer - kHeaderBytes;
    if (capacity_of(base) <= kLargestKeptBytes) {
        pthread_mutex_lock(&g_lock);
        for (unsigned char *&kept : g_kept) {
            if (kept == nullptr) {
                kept = base;
                base = nullptr;
                break;
            }
        }
        pthread_mutex_unlock(&g_lock);
    }
    free(base);
}

}  // namespace dp_shm

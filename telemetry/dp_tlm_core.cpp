// Telemetry handle: a double-mapped ring of 16-byte records, the probe table
// with decimation that writes into it, and the demultiplexers that sort a
// batch of records by probe.
//
// Lock-free ring of telemetry records.
//
// Contract: exactly one thread writes into a ring at any moment (the
// producer: emission, probe registration, dp_tlm_set_stamp) and exactly one
// thread reads from it at any moment (the consumer: dp_tlm_read and the
// sink's pump). Nothing guards against a second producer or a second
// consumer. Resize and destroy replace or free the ring and must not overlap
// either side.
//
// Why each atomic has its memory order:
//  - write_idx: the producer stores it with release after copying the record
//    into its slot, and the consumer loads it with acquire, so a consumer
//    that sees the new index also sees the record's bytes. The producer loads
//    its own index relaxed: nobody else stores it.
//  - read_idx: the consumer stores it with release after copying records out,
//    and the producer loads it with acquire before reusing a slot, so the
//    producer never overwrites a slot that is still being copied. The
//    producer keeps the value it loaded (read_idx_seen) and loads again only
//    when that value shows a full ring: slots freed by an older acquire load
//    stay free, since read_idx only grows. The consumer loads its own index
//    relaxed.
//  - dropped and emitted (per probe): statistics with no data behind them,
//    stored by the producer alone, so a relaxed load plus a relaxed store is
//    the whole increment (no locked read-modify-write on the full-ring path);
//    any thread may load them relaxed and sees a recent value.
//
// The record buffer lives in an anonymous memory file mapped twice back to
// back, so a run of records that wraps past the end of the buffer is still
// contiguous: a batch is one memcpy.

#include "telemetry/dp_tlm_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

// The record's wire layout (16 bytes, stamp, value, probe, reserved) is
// asserted with the rest of the wire in core/frame.cpp; here only
// what the ring itself relies on.

static_assert(offsetof(dp_tlm_ring, write_idx) % DP_TLM_APART == 0, "write_idx starts a line pair");
static_assert(offsetof(dp_tlm_ring, read_idx) % DP_TLM_APART == 0, "read_idx starts a line pair");
static_assert(offsetof(dp_tlm_ring, dropped) % DP_TLM_APART == 0, "dropped starts a line pair");
static_assert(offsetof(dp_tlm_ring, write_idx) >= DP_TLM_APART,
              "write_idx is apart from base, mask and capacity");
static_assert(offsetof(dp_tlm_ring, read_idx) - offsetof(dp_tlm_ring, write_idx) >= DP_TLM_APART,
              "write_idx and read_idx in different line pairs");
static_assert(offsetof(dp_tlm_ring, dropped) - offsetof(dp_tlm_ring, read_idx) >= DP_TLM_APART,
              "read_idx and dropped in different line pairs");
static_assert(offsetof(dp_tlm, stamp) >= DP_TLM_APART && offsetof(dp_tlm, stamp) % DP_TLM_APART == 0,
              "the producer's fields of the handle are apart from ring");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the indices must be lock-free");

namespace {

constexpr uint64_t kLargestPowerOfTwo = uint64_t{1} << 63;

// Slots for a requested capacity: the smallest power of two that holds it,
// doubled until the buffer fills at least one page. False when no such
// buffer fits in 64 bits, or when the double mapping (2 x size) and the file
// length (a signed off_t) could not describe it.
bool ring_slots_for(size_t capacity, uint64_t *slots_out, size_t *buffer_bytes_out) {
    if (capacity == 0 || uint64_t{capacity} > kLargestPowerOfTwo) return false;
    uint64_t slots = 1;
    while (slots < capacity) slots <<= 1;

    // Both views together must fit in the address space and the file length
    // must be a positive off_t: 2 x slots x 16 <= 2^63. Checked before the
    // page rule so that no product below can wrap.
    if (slots > (kLargestPowerOfTwo / 2) / DP_TLM_SLOT_BYTES) return false;

    long page_bytes = sysconf(_SC_PAGESIZE);
    if (page_bytes <= 0) return false;
    while (slots * DP_TLM_SLOT_BYTES < static_cast<uint64_t>(page_bytes)) slots <<= 1;
    *slots_out = slots;
    *buffer_bytes_out = static_cast<size_t>(slots * DP_TLM_SLOT_BYTES);
    return true;
}

// Maps a buffer of buffer_bytes twice, back to back; returns the first view
// or null with nothing left behind.
unsigned char *map_double_view(size_t buffer_bytes) {
    int fd = memfd_create("dp_shm", 0);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(buffer_bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    // Reserve both halves at once so nothing else can land between them.
    void *reserved = mmap(nullptr, 2 * buffer_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    unsigned char *first = static_cast<unsigned char *>(reserved);
    void *lower = mmap(first, buffer_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void *upper = lower == MAP_FAILED
                      ? MAP_FAILED
                      : mmap(first + buffer_bytes, buffer_bytes, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_FIXED, fd, 0);
    if (upper == MAP_FAILED) {
        munmap(reserved, 2 * buffer_bytes);
        close(fd);
        return nullptr;
    }
    // The mappings keep the memory alive.
    close(fd);
    return first;
}

size_t ring_mapping_bytes(const dp_tlm_ring *ring) {
    return static_cast<size_t>(2 * (ring->mask + 1) * DP_TLM_SLOT_BYTES);
}

dp_tlm_ring *ring_create(size_t capacity) {
    uint64_t slots = 0;
    size_t buffer_bytes = 0;
    if (!ring_slots_for(capacity, &slots, &buffer_bytes)) return nullptr;
    unsigned char *base = map_double_view(buffer_bytes);
    if (!base) return nullptr;
    dp_tlm_ring *ring = new (std::nothrow) dp_tlm_ring{};
    if (!ring) {
        munmap(base, 2 * buffer_bytes);
        return nullptr;
    }
    ring->base = base;
    ring->mask = slots - 1;
    ring->capacity = capacity;
    return ring;
}

void ring_destroy(dp_tlm_ring *ring) {
    if (!ring) return;
    munmap(ring->base, ring_mapping_bytes(ring));
    delete ring;
}

// A record as two little-endian 64-bit words: the stamp, then the value's
// bits in bits 0-31, the probe id in bits 32-47 and zero above.
typedef uint64_t record_words __attribute__((vector_size(16)));
static_assert(sizeof(record_words) == sizeof(dp_tlm_record), "one record, one vector");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian words");

record_words make_record(uint64_t stamp, float value, uint32_t probe_id) {
    uint32_t value_bits;
    std::memcpy(&value_bits, &value, sizeof value_bits);
    const record_words words = {stamp, uint64_t{value_bits} | (uint64_t{probe_id & 0xFFFFu} << 32)};
    return words;
}

// The producer's step. False when the ring already holds capacity unread
// records; the refusal is counted in dropped.
inline bool ring_push(dp_tlm_ring *ring, const record_words &record) {
    const uint64_t write_idx = ring->write_idx.load(std::memory_order_relaxed);
    // Full by the last look at read_idx: look again before refusing. Only a
    // fresh load decides a refusal, so refusals are the same as with a load
    // on every emission.
    if (write_idx - ring->read_idx_seen >= ring->capacity) {
        ring->read_idx_seen = ring->read_idx.load(std::memory_order_acquire);
        if (write_idx - ring->read_idx_seen >= ring->capacity) {
            ring->dropped.store(ring->dropped.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
            return false;
        }
    }
    // One 16-byte store rather than two 8-byte ones: while the consumer polls
    // the neighbouring slots of the same cache line, that makes the push
    // measurably shorter.
    std::memcpy(ring->base + (write_idx & ring->mask) * DP_TLM_SLOT_BYTES, &record, sizeof record);
    ring->write_idx.store(write_idx + 1, std::memory_order_release);
    return true;
}

// A probe's name is valid when it fits the table's field with its NUL.
bool name_fits(const char *name) { return strnlen(name, DP_TLM_NAME_SIZE) < DP_TLM_NAME_SIZE; }

int find_probe(const dp_tlm *tlm, const char *name) {
    for (uint32_t id = 0; id < tlm->nprobes; ++id)
        if (std::strcmp(tlm->probes[id].name, name) == 0) return static_cast<int>(id);
    return DP_ERR_INVALID;
}

// The next emission after a (re)start of the phase is written.
void restart_decimation(dp_tlm_probe_entry *probe, uint32_t decim) {
    probe->decim = decim;
    probe->countdown = decim - 1;
}

// A decimation factor must be at least 1. A negative int would otherwise turn
// into a factor of about four billion and silently mute the probe.
bool decim_valid(int decim) { return decim >= 1; }

}  // namespace

extern "C" {

/* ---------------------------------------------------------------- ring -- */

DP_API dp_tlm *dp_tlm_create(size_t capacity) {
    dp_tlm_ring *ring = ring_create(capacity);
    if (!ring) return nullptr;
    dp_tlm *tlm = new (std::nothrow) dp_tlm{};
    if (!tlm) {
        ring_destroy(ring);
        return nullptr;
    }
    tlm->ring = ring;
    return tlm;
}

DP_API void dp_tlm_destroy(dp_tlm *tlm) {
    if (!tlm) return;
    ring_destroy(tlm->ring);
    delete tlm;
}

DP_API dp_status dp_tlm_resize(dp_tlm *tlm, size_t capacity) {
    if (!tlm) return DP_ERR_INVALID;
    // A ring never shrinks: its unread records stay.
    if (capacity <= tlm->ring->capacity) return DP_OK;
    dp_tlm_ring *grown = ring_create(capacity);
    if (!grown) return DP_ERR_INVALID;
    ring_destroy(tlm->ring);
    tlm->ring = grown;
    return DP_OK;
}

DP_API void dp_tlm_set_stamp(dp_tlm *tlm, uint64_t stamp) {
    if (tlm) tlm->stamp = stamp;
}

DP_API size_t dp_tlm_capacity(const dp_tlm *tlm) {
    return tlm ? static_cast<size_t>(tlm->ring->capacity) : 0;
}

DP_API uint64_t dp_tlm_avail(const dp_tlm *tlm) {
    if (!tlm) return 0;
    const dp_tlm_ring *ring = tlm->ring;
    // On the producer's or the consumer's thread one of the two indices is
    // the caller's own and the difference is exact. A third thread sees the
    // two at different moments: loading read_idx first keeps write_idx at
    // least as large (no wrap to a huge count), and the clamp hides the
    // records that both sides moved on by in between.
    const uint64_t read_idx = ring->read_idx.load(std::memory_order_acquire);
    const uint64_t write_idx = ring->write_idx.load(std::memory_order_acquire);
    const uint64_t unread = write_idx - read_idx;
    return unread < ring->capacity ? unread : ring->capacity;
}

DP_API uint64_t dp_tlm_read_max_out(const dp_tlm *tlm) { return dp_tlm_avail(tlm); }

DP_API size_t dp_tlm_read(dp_tlm *tlm, size_t max, dp_tlm_record *dst, size_t dst_cap) {
    if (!tlm || !dst) return 0;
    dp_tlm_ring *ring = tlm->ring;
    const uint64_t write_idx = ring->write_idx.load(std::memory_order_acquire);
    const uint64_t read_idx = ring->read_idx.load(std::memory_order_relaxed);
    uint64_t count = write_idx - read_idx;
    if (max != 0 && count > max) count = max;
    if (count > dst_cap) count = dst_cap;
    if (count == 0) return 0;
    // count <= capacity <= slots, so the run ends inside the second view.
    std::memcpy(dst, ring->base + (read_idx & ring->mask) * DP_TLM_SLOT_BYTES,
                static_cast<size_t>(count) * DP_TLM_SLOT_BYTES);
    ring->read_idx.store(read_idx + count, std::memory_order_release);
    return static_cast<size_t>(count);
}

DP_API uint64_t dp_tlm_dropped(const dp_tlm *tlm) {
    return tlm ? tlm->ring->dropped.load(std::memory_order_relaxed) : 0;
}

DP_API uint64_t dp_tlm_emitted(const dp_tlm *tlm, int probe_id) {
    if (!tlm || probe_id < 0 || static_cast<uint32_t>(probe_id) >= tlm->nprobes) return 0;
    return tlm->probes[probe_id].emitted.load(std::memory_order_relaxed);
}

DP_API dp_tlm_stats_t dp_tlm_stats(const dp_tlm *tlm) {
    dp_tlm_stats_t stats{};
    if (!tlm) return stats;
    stats.dropped = dp_tlm_dropped(tlm);
    for (uint32_t id = 0; id < tlm->nprobes; ++id)
        stats.emitted += tlm->probes[id].emitted.load(std::memory_order_relaxed);
    stats.capacity = dp_tlm_capacity(tlm);
    stats.nprobes = tlm->nprobes;
    return stats;
}

/* -------------------------------------------------------------- probes -- */

DP_API int dp_tlm_probe(dp_tlm *tlm, const char *name, int decim) {
    if (!tlm || !name || !decim_valid(decim) || !name_fits(name)) return DP_ERR_INVALID;
    int id = find_probe(tlm, name);
    if (id >= 0) {
        // Re-registering changes the factor and restarts the phase; emitted stays.
        restart_decimation(&tlm->probes[id], static_cast<uint32_t>(decim));
        return id;
    }
    if (tlm->nprobes >= DP_TLM_MAX_PROBES) return DP_ERR_INVALID;
    dp_tlm_probe_entry *probe = &tlm->probes[tlm->nprobes];
    std::memset(probe->name, 0, sizeof probe->name);
    std::memcpy(probe->name, name, std::strlen(name));
    probe->emitted.store(0, std::memory_order_relaxed);
    restart_decimation(probe, static_cast<uint32_t>(decim));
    return static_cast<int>(tlm->nprobes++);
}

DP_API int dp_tlm_probe_id(const dp_tlm *tlm, const char *name) {
    if (!tlm || !name) return DP_ERR_INVALID;
    return find_probe(tlm, name);
}

DP_API dp_status dp_tlm_set_decim(dp_tlm *tlm, const char *name, int decim) {
    if (!tlm || !name || !decim_valid(decim)) return DP_ERR_INVALID;
    int id = find_probe(tlm, name);
    if (id < 0) return DP_ERR_INVALID;
    restart_decimation(&tlm->probes[id], static_cast<uint32_t>(decim));
    return DP_OK;
}

DP_API const char *dp_tlm_probe_name(const dp_tlm *tlm, int probe_id) {
    if (!tlm || probe_id < 0 || static_cast<uint32_t>(probe_id) >= tlm->nprobes) return nullptr;
    return tlm->probes[probe_id].name;
}

DP_API uint32_t dp_tlm_probe_count(const dp_tlm *tlm) { return tlm ? tlm->nprobes : 0; }

DP_API int dp_tlm_probe_id_at(const dp_tlm *tlm, size_t position) {
    if (!tlm || position >= tlm->nprobes) return DP_ERR_INVALID;
    return static_cast<int>(position);
}

DP_API size_t dp_tlm_block_bound(const dp_tlm *tlm, size_t n) {
    if (!tlm) return 0;
    size_t bound = 0;
    if (__builtin_mul_overflow(n, static_cast<size_t>(tlm->nprobes), &bound)) return SIZE_MAX;
    return bound;
}

DP_API dp_status dp_tlm_emit_checked(dp_tlm *tlm, uint32_t probe_id, double value) {
    if (!tlm || probe_id >= tlm->nprobes) return DP_ERR_INVALID;
    dp_tlm_probe_entry *probe = &tlm->probes[probe_id];
    // countdown < decim always, so the step cannot wrap.
    const uint32_t counted = probe->countdown + 1;
    if (counted < probe->decim) {
        probe->countdown = counted;
        return DP_OK;
    }
    // A refused record still uses up its turn, as if it had been written.
    // With decim 1 the phase stays 0: no store needed.
    if (probe->countdown != 0) probe->countdown = 0;
    if (ring_push(tlm->ring, make_record(tlm->stamp, static_cast<float>(value), probe_id)))
        probe->emitted.store(probe->emitted.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    return DP_OK;
}

/* --------------------------------------------------------------- demux -- */

namespace {

// Records usually come straight from a received message, whose payload the
// client places right after the subject: any address. Each record is copied
// out byte-wise, which compiles to plain loads and is defined at any
// alignment.
dp_tlm_record record_at(const dp_tlm_record *records, size_t i) {
    dp_tlm_record record;
    std::memcpy(&record, reinterpret_cast<const unsigned char *>(records) + i * sizeof record,
                sizeof record);
    return record;
}

}  // namespace

DP_API void dp_tlm_demux_counts(const dp_tlm_record *records, size_t n, uint64_t *counts,
                                size_t ncounts) {
    if (!counts || ncounts == 0) return;
    std::memset(counts, 0, ncounts * sizeof counts[0]);
    if (!records) return;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t probe = record_at(records, i).probe;
        if (probe < ncounts) ++counts[probe];
    }
}

DP_API void dp_tlm_demux(const dp_tlm_record *records, size_t n, float *const *values,
                         uint64_t *const *stamps, const size_t *caps, size_t nprobes) {
    if (!caps || nprobes == 0 || !records) return;
    const size_t probe_limit = nprobes < DP_TLM_MAX_PROBES ? nprobes : DP_TLM_MAX_PROBES;
    if (n == 0 || (!values && !stamps)) return;
    size_t written[DP_TLM_MAX_PROBES] = {};
    for (size_t i = 0; i < n; ++i) {
        const dp_tlm_record record = record_at(records, i);
        const size_t probe = record.probe;
        if (probe >= probe_limit) continue;
        const size_t slot = written[probe];
        if (slot >= caps[probe]) continue;
        if (values && values[probe]) values[probe][slot] = record.value;
        if (stamps && stamps[probe]) stamps[probe][slot] = record.stamp;
        written[probe] = slot + 1;
    }
}

}  // extern "C"

// Internal layout of a telemetry handle and its ring. Callers see both only
// as opaque pointers; the tests and benchmarks of this area include this file
// to look at the mapping itself.
#ifndef VANTREL_DP_TLM_RING_H
#define VANTREL_DP_TLM_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dataplane.h"

// Bytes of one ring slot: exactly one record.
constexpr size_t DP_TLM_SLOT_BYTES = sizeof(dp_tlm_record);
// The boundary that keeps the producer's and the consumer's words apart:
// two cache lines, since current x86 cores fetch lines in aligned pairs (the
// adjacent-line prefetchers), so a read of one line can take its neighbour
// away from the core that writes it.
constexpr size_t DP_TLM_CACHE_LINE = 64;
constexpr size_t DP_TLM_APART = 2 * DP_TLM_CACHE_LINE;

// The header of one ring. The record buffer it describes is mapped twice,
// back to back, at base and base + (mask + 1) * DP_TLM_SLOT_BYTES.
//
// The first three fields never change while the ring lives. Each counter
// below sits in a pair of cache lines of its own (write_idx shares its line
// with the producer's own read_idx_seen), so the producer's stores to
// write_idx do not evict the line the consumer stores read_idx into, and
// neither disturbs the read-mostly fields above.
struct dp_tlm_ring {
    unsigned char *base;
    uint64_t mask;      // slots - 1; slots is a power of two
    uint64_t capacity;  // as asked for, not rounded: the most unread records

    // Records ever written. Stored only by the producer.
    alignas(DP_TLM_APART) std::atomic<uint64_t> write_idx;
    // read_idx as the producer last loaded it; plain, since only the producer
    // touches it. The consumer only ever moves read_idx forward, so a ring
    // that had room by this value has at least that room now: the producer
    // loads read_idx (the consumer's line, which every read of the consumer
    // takes back) only when this value says the ring is full. Beside
    // write_idx, whose line the producer stores into on every emission anyway.
    uint64_t read_idx_seen;
    // Records ever consumed. Stored only by the consumer.
    alignas(DP_TLM_APART) std::atomic<uint64_t> read_idx;
    // Emissions refused by a full ring. Stored by the producer only, read anywhere.
    alignas(DP_TLM_APART) std::atomic<uint64_t> dropped;
};

struct dp_tlm_probe_entry {
    char name[DP_TLM_NAME_SIZE];    // NUL-terminated, at most 31 characters
    uint32_t decim;                 // one emission in decim is written; >= 1
    uint32_t countdown;             // emissions counted since the last written one
    std::atomic<uint64_t> emitted;  // written records; producer stores, anyone loads
};

// ring is read by both sides on every call; stamp and the probe table are
// written by the producer on every emission (countdown, emitted). Starting
// stamp outside the pair of lines that holds ring keeps those stores from
// evicting the consumer's copy of ring, and the consumer's reads of ring
// (with the neighbouring line the core fetches along) from taking the
// probe table away from the producer: with stamp on the very next line,
// emission under a polling consumer paid a line transfer per call for the
// emitted counter.
struct dp_tlm {
    dp_tlm_ring *ring;
    alignas(DP_TLM_APART) uint64_t stamp;  // copied into every record; see dp_tlm_set_stamp
    uint32_t nprobes;
    dp_tlm_probe_entry probes[DP_TLM_MAX_PROBES];
};

#endif  // VANTREL_DP_TLM_RING_H

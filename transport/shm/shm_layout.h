// Layout of one shared-memory ring: the object a writer creates under
// /dev/shm for one stream name and one frame kind. Readers map it read-only;
// nothing in it is trusted by a reader beyond what it checks itself.
//
//   +----------------------+ 0
//   | ShmRingHeader        |   geometry (fixed before the object is named),
//   |                      |   then the writer's counters, a line each
//   +----------------------+ desc_offset (one page)
//   | ShmBlockDesc [D]     |   block k lives in desc[k % D]: its place and length
//   +----------------------+ data_offset (page aligned)
//   | data region, C bytes |   frames (64-byte header + payload) at 64-byte
//   |                      |   aligned places; a frame never wraps the end
//   +----------------------+ object_bytes
//
// Positions in the data region are absolute byte counts since the writer
// started (place = pos % C). The writer is the only one who stores into the
// object; it never waits for a reader. A reader copies a block out and then
// checks that neither the descriptor nor the bytes were reused meanwhile
// (the seqlock pattern): a reused block is counted as lost, never handed out.
#ifndef VANTREL_SHM_LAYOUT_H
#define VANTREL_SHM_LAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dp_shm {

constexpr char kRingMagic[8] = {'V', 'T', 'R', 'L', 'S', 'H', 'M', '1'};
constexpr uint32_t kLayoutVersion = 1;
constexpr size_t kCacheLine = 64;
constexpr size_t kPageBytes = 4096;
constexpr uint64_t kFrameAlign = 64;
// A descriptor tag while the writer rewrites it: never a block index.
constexpr uint64_t kTagBusy = ~0ull;

// Writer states, in ShmRingHeader::state.
constexpr uint32_t kStateOpen = 0;
constexpr uint32_t kStateFinished = 1;  // drained: no more blocks will come
constexpr uint32_t kStateClosed = 2;    // destroyed: the object is being removed

struct ShmRingHeader {
    // Written by the writer before the object gets its name (rename or link
    // publishes it), never changed afterwards: plain fields.
    char magic[8];
    uint32_t layout_version;
    uint32_t kind;           // DP_KIND_SAMPLES or DP_KIND_TLM
    uint64_t object_bytes;   // size of the whole object
    uint64_t desc_offset;    // first descriptor
    uint64_t desc_count;     // D, a power of two
    uint64_t data_offset;    // first byte of the data region
    uint64_t data_bytes;     // C, a multiple of kFrameAlign
    uint64_t generation;     // unique per writer start; a restart makes a new one
    int64_t writer_pid;      // for the "writer pid N is live" refusal

    // Blocks published. Stored only by the writer, with release after the
    // block's descriptor tag, so that a reader who loads it with acquire
    // finds every descriptor below it written (or being rewritten: busy).
    alignas(kCacheLine) std::atomic<uint64_t> published;
    // Data bytes below this absolute position may be overwritten. Stored only
    // by the writer, relaxed, before a release fence that precedes the
    // overwrite: a reader whose copy saw an overwritten byte sees the new
    // tail after its own acquire fence, and drops the copy.
    alignas(kCacheLine) std::atomic<uint64_t> tail;
    // Futex word: the writer adds one after every publish (release) and
    // wakes the waiters; readers wait on the value they loaded. Relaxed
    // reads suffice for readers: published carries the ordering.
    alignas(kCacheLine) std::atomic<uint32_t> wake;
    // kStateOpen / kStateFinished / kStateClosed. Stored only by the writer
    // (release, after everything it published); read by readers with
    // acquire when they look for the end of a writer.
    std::atomic<uint32_t> state;
};

// One block's descriptor. Stored only by the writer: tag = kTagBusy
// (relaxed), release fence, pos and len (relaxed), the frame bytes, then tag
// = k (release). A reader loads tag with acquire, pos and len, copies, then
// after an acquire fence loads tag again: the same k twice means pos and len
// belonged to block k while it copied.
struct ShmBlockDesc {
    std::atomic<uint64_t> tag;  // block index k, or kTagBusy
    std::atomic<uint64_t> pos;  // absolute data position of the frame
    std::atomic<uint64_t> len;  // frame bytes: 64-byte header plus payload
    uint64_t reserved;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must be lock-free");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the futex word must be lock-free");
static_assert(sizeof(std::atomic<uint32_t>) == 4, "the futex word is 32 bits");
static_assert(sizeof(ShmRingHeader) <= kPageBytes, "the header fits its page");
static_assert(sizeof(ShmBlockDesc) == 32, "descriptors are 32 bytes");

}  // namespace dp_shm

#endif  // VANTREL_SHM_LAYOUT_H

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
// object. A reader copies a block out and then checks that neither the
// descriptor nor the bytes were reused meanwhile (the seqlock pattern): a
// reused block is counted as lost, never handed out.
//
// A lossless reader may instead hand out a view: a message that points into
// its read-only mapping of the ring. The block then stays in the reader's
// held span (ShmLosslessSlot::held_from) until the message is freed, and the
// writer never overwrites a held span, also after it cut the reader.
//
// The writer never waits for a default reader. A lossless reader
// (shm://NAME?lossless) owns a small object of its own beside the ring, a
// ShmLosslessSlot, at the ring's path + ".lossless.I": only that reader
// stores into it, the writer maps it read-only and does not overwrite a
// block the reader has not released, for at most the stall bound a time.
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

// Lossless readers a ring honours at once, each in its own slot object.
constexpr int kLosslessSlots = 4;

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
    // Data bytes below this absolute position may be overwritten (bytes in a
    // held span never are). Stored only by the writer, relaxed, before a
    // seq_cst fence that precedes the overwrite: a reader whose copy saw an
    // overwritten byte sees the new tail after its own acquire fence, and
    // drops the copy; the writer looks at the held spans after that fence.
    alignas(kCacheLine) std::atomic<uint64_t> tail;
    // Futex word: the writer adds one after every publish (release) and
    // wakes the waiters; readers wait on the value they loaded. Relaxed
    // reads suffice for readers: published carries the ordering.
    alignas(kCacheLine) std::atomic<uint32_t> wake;
    // kStateOpen / kStateFinished / kStateClosed. Stored only by the writer
    // (release, after everything it published); read by readers with
    // acquire when they look for the end of a writer.
    std::atomic<uint32_t> state;

    // Lossless readers (see ShmLosslessSlot). Both stored only by the
    // writer; zero in rings of writers that knew no lossless readers.
    // Non-zero while the writer waits for a lossless reader to release a
    // block: stored seq_cst before the writer's last look at the slots, and
    // loaded seq_cst by a reader after it stored a release, so that one of
    // the two always sees the other (the reader then wakes the writer).
    alignas(kCacheLine) std::atomic<uint32_t> lossless_waiting;
    // How often the writer stopped waiting for the reader of slot I (its
    // stall bound passed, or its release position named a block already
    // gone). Stored with release after the writer stopped honouring the
    // slot; the reader compares it with its own cuts_seen.
    alignas(kCacheLine) std::atomic<uint64_t> lossless_cuts[kLosslessSlots];
    // The inode of the slot object the writer watches at index I, 0 for
    // none (and in rings of writers that knew no zero-copy views). Stored
    // only by the writer: with release once it has mapped the slot, 0
    // before it lets the slot go. A reader hands out views into the ring
    // only while this names its own slot: only then does the writer keep
    // out of the slot's held span.
    alignas(kCacheLine) std::atomic<uint64_t> holds_watched[kLosslessSlots];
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

constexpr char kSlotMagic[8] = {'V', 'T', 'R', 'L', 'S', 'L', 'O', 'T'};
constexpr uint32_t kSlotLayoutVersion = 1;
// A slot's generation while its reader waits for a writer: a new writer
// honours it from its first block.
constexpr uint64_t kSlotAwaitingWriter = 0;

// A lossless reader's object, one page, at the ring's path + ".lossless.I"
// (I below kLosslessSlots). Made by the reader as the writer makes the ring
// (mode 0600, or 0660 for VANTREL_SHM_GROUP; laid out and OFD-locked under
// a temporary name, then linked to its name), so the writer finds it whole
// or not at all. The reader's lock is its liveness: the kernel drops it
// when the reader's process ends, and the writer then stops honouring the
// slot. The writer trusts nothing in it beyond its own checks: a slot of
// another user (or not group-shared at 0660) is never mapped, and whatever
// a slot says can hold the writer at most the stall bound per wait.
struct ShmLosslessSlot {
    // Written before the object gets its name, never changed: plain.
    char magic[8];
    uint32_t layout_version;
    uint32_t kind;      // the ring's kind
    int64_t reader_pid; // for the reasons and the curious

    // Every field below is stored only by the reader's process, under its
    // view lock (ViewHolds::lock, shm_ring.h): by the receiving thread, or
    // by whichever thread frees a view.
    // The ring generation it reads, kSlotAwaitingWriter, or kSlotHoldsOnly
    // once its handle is gone while views are held; stored with release after released and
    // cuts_seen, so a writer that loads it with acquire and finds its own
    // generation sees the release position that goes with it.
    alignas(kCacheLine) std::atomic<uint64_t> generation;
    // Blocks below this index the reader is done with: never past a block
    // a view holds since the last cut. Stored seq_cst after the reader's
    // last read of those blocks' bytes, then the reader loads
    // ShmRingHeader::lossless_waiting (seq_cst) to know whether to wake.
    std::atomic<uint64_t> released;
    // The writer's lossless_cuts of this slot that the reader has answered
    // (release); the writer honours the slot only while the two agree.
    std::atomic<uint64_t> cuts_seen;
    // Futex word: the reader adds one (release) and wakes the writer when it
    // released while the writer waits. The writer waits on the value it
    // loaded before its last look at released.
    alignas(kCacheLine) std::atomic<uint32_t> wake;

    // Zero-copy views (messages that point into the ring, see docs/shm.md).
    // Every block a view of this reader points at lies in the span
    // [held_from, held_from + data_bytes / kHoldSpanParts) of absolute data
    // positions of the ring whose generation is hold_generation. The writer
    // of that ring, while it watches the slot (holds_watched), never places
    // a frame over the span's bytes on a later lap (it goes around them),
    // cut or not, so a view's bytes never change while it is held.
    // hold_generation: stored with release after held_from = kNoHold, when
    // the reader follows a new ring. held_from: seq_cst before the reader's
    // seq_cst fence and its last look at the block's tag and the ring's
    // tail; the writer stores its tail, then a seq_cst fence, then loads
    // held_from (seq_cst): either the reader sees the new tail and hands out
    // no view, or the writer sees the hold and keeps off.
    alignas(kCacheLine) std::atomic<uint64_t> hold_generation;
    std::atomic<uint64_t> held_from;
};

// held_from of a reader that holds no view.
constexpr uint64_t kNoHold = ~0ull;
// A reader's views all lie within an eighth of the ring: with two such
// spans in the way a frame of a fifth of the ring still fits beside them.
constexpr uint64_t kHoldSpanParts = 8;
// A slot's generation once its reader's handle is gone while views of it
// are still held: no writer waits for its release position, every writer
// of the held ring still keeps off its span.
constexpr uint64_t kSlotHoldsOnly = ~0ull;

static_assert(sizeof(ShmLosslessSlot) <= kPageBytes, "a lossless slot fits one page");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must be lock-free");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the futex word must be lock-free");
static_assert(sizeof(std::atomic<uint32_t>) == 4, "the futex word is 32 bits");
static_assert(sizeof(ShmRingHeader) <= kPageBytes, "the header fits its page");
static_assert(sizeof(ShmBlockDesc) == 32, "descriptors are 32 bytes");

}  // namespace dp_shm

#endif  // VANTREL_SHM_LAYOUT_H

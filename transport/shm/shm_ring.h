// The shared-memory ring's writer and reader, and the names and settings
// they are made from. No dp_ctx here: shm_transport.cpp joins these to a
// handle. Internal: not installed.
#ifndef VANTREL_SHM_RING_H
#define VANTREL_SHM_RING_H

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include <cstddef>
#include <cstdint>

#include "core/create_error.h"
#include "core/endpoint_options.h"
#include "dataplane.h"
#include "transport/shm/shm_layout.h"

namespace dp_shm {

constexpr char kScheme[] = "shm://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
constexpr char kDirectory[] = "/dev/shm";
constexpr size_t kMaxNameLength = 200;
constexpr size_t kPathSize = 320;
// The endpoint option of a lossless subscriber: shm://NAME?lossless.
constexpr char kLosslessOption[] = "lossless";

constexpr uint64_t kDefaultObjectBytes = 256ull << 20;
constexpr uint64_t kMinObjectBytes = 1ull << 20;
constexpr uint64_t kMaxObjectBytes = 16ull << 30;
constexpr int64_t kDefaultStallMs = 250;
constexpr int64_t kMaxStallMs = 600000;
constexpr int64_t kDefaultSpinUs = 100;
constexpr int64_t kMaxSpinUs = 10000;

// ---- names and settings (shm_names.cpp) -------------------------------

// The name of an shm:// endpoint ("default" when empty) into name and the
// options after it ("shm://NAME?key[=value]&...", checked against the keys
// shm:// takes) into options; false with the reason written by
// dp_create_error_set.
bool parse_endpoint(const char *endpoint, char *name, size_t name_size,
                    dp_endpoint_options *options);
// The object of a name and kind: /dev/shm/vantrel.NAME.samples or .tlm.
void object_path(const char *name, int kind, char *path, size_t path_size);
// VANTREL_SHM_BYTES (decimal, 1 MiB to 16 GiB; unset: 256 MiB); false with
// the reason written.
bool object_bytes_setting(uint64_t *bytes);
// VANTREL_SHM_GROUP (a group name or gid): *has_group 0 when unset; false
// with the reason written when it names no group.
bool group_setting(int *has_group, gid_t *gid);
// VANTREL_SHM_STALL_MS (decimal, 1 to 600000; unset: kDefaultStallMs): how
// long a writer waits for a lossless reader before it goes on without it;
// false with the reason written.
bool stall_setting(int64_t *stall_ms);
// VANTREL_SHM_SPIN_US (decimal, 0 to 10000; unset: kDefaultSpinUs): the
// longest a receive spins before it sleeps on the futex; 0 on a machine of
// two cores or fewer, where a spinning reader takes the writer's core.
// false with the reason written.
bool spin_setting(int64_t *spin_ns);
// The object of lossless slot index of the ring at ring_path.
void slot_path(const char *ring_path, int index, char *path, size_t path_size);

// ---- who may open an object (shm_names.cpp) -------------------------------

// The objects a process accepts: its own (effective) uid's, and with
// VANTREL_SHM_GROUP those that group shares at mode 0660.
struct Access {
    uid_t uid = 0;
    int has_group = 0;
    gid_t gid = 0;
};

// This process's Access: its effective uid and VANTREL_SHM_GROUP; false with
// the reason written when the setting names no group.
bool access_setting(Access *access);
// Every open of an object at a ring's name: read-only or read-write, never
// following a symbolic link, never blocking (a FIFO there would wait for a
// peer forever), closed on exec.
int open_object(const char *path, bool writable);
// Is the open object at path one this process may use? It must be a regular
// file owned by access.uid that not every user may write, or one the
// configured group shares at exactly 0660. false with the reason in reason.
bool object_acceptable(const struct stat &info, const char *path, const Access &access,
                       char *reason, size_t reason_size);
// The reason for an open of path that failed with err: a symbolic link, an
// object of another user, or the error's own text.
void open_failure_reason(const char *path, int err, const Access &access, char *reason,
                         size_t reason_size);

// ---- geometry ------------------------------------------------------------

struct Geometry {
    uint64_t object_bytes;
    uint64_t desc_offset;
    uint64_t desc_count;
    uint64_t data_offset;
    uint64_t data_bytes;
};

// The layout of an object of this many bytes (kMinObjectBytes or more).
Geometry plan_geometry(uint64_t object_bytes);
// The largest frame (header plus payload) a ring of this geometry carries.
inline uint64_t max_frame_bytes(const Geometry &g) { return g.data_bytes / 4; }

// ---- writer (shm_writer.cpp) --------------------------------------------

// A lossless reader's slot as its writer sees it: mapped read-only.
struct LosslessPeer {
    int fd = -1;
    const ShmLosslessSlot *slot = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    // The slot's cut count whose answer the writer has checked: a release
    // position it takes up (first, or after a cut) must leave it a quarter of
    // the ring to go, so that no slot can make it wait more than once per
    // quarter ring.
    uint64_t checked_cuts = ~0ull;
};

struct Writer {
    int fd = -1;
    unsigned char *map = nullptr;
    Geometry geometry{};
    ShmRingHeader *header = nullptr;
    ShmBlockDesc *desc = nullptr;
    unsigned char *data = nullptr;
    uint64_t next_block = 0;  // block index of the next publish
    uint64_t head = 0;        // absolute data position after the last frame
    dev_t dev = 0;
    ino_t ino = 0;
    bool finished = false;
    char path[kPathSize] = {0};
    // Lossless readers (shm_lossless.cpp): the slots found, when they were
    // last looked for, and the stall bound.
    LosslessPeer peers[kLosslessSlots];
    Access access;  // whose slots the writer may map: the ring's own rules
    int64_t peers_scanned_ns = 0;
    int64_t stall_ns = kDefaultStallMs * 1000000;
    uint64_t cuts = 0;  // lossless readers the writer stopped waiting for
};

// Create the object (mode 0600, or 0660 with the group), reserve its bytes,
// lay it out, take the writer lock and give it its name, replacing a stale
// object of a writer that is gone. DP_OK, or a failure with the reason
// written ("writer pid N is live", no space, permission).
dp_status writer_open(Writer *w, const char *path, int kind, uint64_t object_bytes,
                      const Access &access);
// One frame: header and payload copied into the ring, published, waiters
// woken. DP_ERR_TOO_LARGE above a quarter of the ring; DP_ERR_CLOSED after
// writer_finish.
dp_status writer_publish(Writer *w, const dp_frame_header *hdr, const void *payload, size_t len);
// No more blocks: later publishes get DP_ERR_CLOSED.
void writer_finish(Writer *w);
// Mark closed, wake the readers, remove the name (if it is still ours),
// unmap and close (which drops the lock).
void writer_close(Writer *w);

// ---- reader (shm_reader.cpp) --------------------------------------------

// kRefused: an object this reader must not use (another user's, not a
// regular file, not fully allocated, or unopenable); kInvalid: one that breaks
// the layout. Both leave the reason in Reader::reason, and an object that was
// opened is remembered as ignored until the name holds another one.
enum class Attach { kAttached, kAbsent, kRefused, kStale, kInvalid };
enum class Liveness { kLive, kClosed, kDead };
// kBroken: the ring broke a rule no block can be skipped past (its published
// count went back); the reader has detached, with the reason in
// Reader::reason, and waits for the next object at the name.
// kCut: the writer stopped waiting for this lossless reader; the reader has
// skipped to a block the writer will not reach soon and counted the rest.
enum class Poll { kFrame, kEmpty, kBroken, kNoMemory, kCut };

// ---- zero-copy views (shm_views.cpp) -------------------------------------

// A reader's mapping of one ring, shared by the reader and every view into
// it: unmapped when the last of them lets it go.
struct RingMapping {
    std::atomic<int> refs;
    void *map;
    size_t bytes;
};
// NULL when out of memory; one reference, the caller's.
RingMapping *mapping_new(void *map, size_t bytes);
void mapping_ref(RingMapping *m);
void mapping_unref(RingMapping *m);

// Views a lossless reader holds at once: beyond that (or beyond its span)
// a receive copies.
constexpr int kHoldsPerReader = 8;

struct HeldBlock {
    bool used;
    uint64_t generation;  // of the ring it is in
    uint64_t block;       // its index
    uint64_t pos, end;    // absolute data positions
    uint64_t cuts;        // the slot's cut count when it was taken
};

// A lossless reader's slot object and the views into its rings, shared by
// the reader and every view: the slot stays claimed (and the writer keeps
// off the held span) until the last of them lets it go. Every store into
// the slot goes through here, under lock, from whichever thread.
struct ViewHolds {
    std::atomic<int> refs;
    pthread_mutex_t lock;
    int32_t owner_pid;  // a forked child's frees leave the slot alone
    ShmLosslessSlot *slot;
    int fd;
    uint64_t ino;
    char path[kPathSize];
    // Under lock: the ring the reader follows (header NULL while none), the
    // block it reads next and the cuts it has answered.
    const ShmRingHeader *header;
    uint64_t generation;
    uint64_t span_bytes;
    uint64_t next;
    uint64_t cuts;
    HeldBlock held[kHoldsPerReader];
};

// Reader: a hold of block k of the followed ring, [pos, end), published
// in the slot; -1 when the reader holds its bound or the span would grow
// past an eighth of the ring (the receive then copies).
int view_hold(ViewHolds *v, uint64_t k, uint64_t pos, uint64_t end);
// Any thread: the view's hold ends (the message is freed); one reference
// of v goes with it.
void view_release(ViewHolds *v, int hold);
// One reference of v goes (shm_lossless.cpp); the last removes the slot's
// name (while it is still this slot's) and lets it go.
void holds_unref(ViewHolds *v);
// Under v->lock: store the release position (blocks below next, but not
// past the oldest block held since the last cut) and the held span.
void holds_publish_locked(ViewHolds *v);

struct Reader {
    int fd = -1;
    const unsigned char *map = nullptr;
    size_t map_bytes = 0;
    Geometry geometry{};
    const ShmRingHeader *header = nullptr;
    const ShmBlockDesc *desc = nullptr;
    const unsigned char *data = nullptr;
    uint64_t next = 0;        // block index of the next receive
    // Blocks of the writer before the reader's start that it will never get
    // (it attached after they left the ring): counted at the next poll.
    uint64_t lost_before_start = 0;
    uint64_t seen_published = 0;  // the highest published count read
    uint64_t generation = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    // The last object given up on (dead or closed writer): not attached
    // again until the name holds another one.
    bool has_ignored = false;
    dev_t ignored_dev = 0;
    ino_t ignored_ino = 0;
    int last_errno = 0;       // of the last kRefused open
    char reason[DP_CREATE_ERROR_SIZE] = {0};  // of the last kRefused, kInvalid or kBroken
    // Copies thrown away because the writer reused the block while they
    // were made: what skipping ahead keeps rare.
    uint64_t wasted_copies = 0;
    // A lossless reader's own slot (shm_lossless.cpp), owned by views; NULL
    // for a default reader.
    ShmLosslessSlot *slot = nullptr;
    int slot_index = -1;
    ViewHolds *views = nullptr;
    RingMapping *mapping = nullptr;  // the reader's reference while attached
};

inline bool reader_attached(const Reader *r) { return r->map != nullptr; }

// Open and map the object under path if it is there, acceptable to access,
// and has a live writer. from_head: start at the writer's next block (a
// reader that arrives at a running stream); else at the oldest block still
// in the ring.
Attach reader_attach(Reader *r, const char *path, int kind, bool from_head, const Access &access);
// The same on an open descriptor (the reader takes it over): used by the
// fuzz check, which has no name. Liveness and ownership are not looked at;
// the geometry and the allocation of every page are.
Attach reader_attach_fd(Reader *r, int fd, int kind, bool from_head);
// Is the attached writer still there? Looks at its lock and its state.
Liveness reader_liveness(const Reader *r);
// Unmap and close; the object is remembered as given up on.
void reader_detach(Reader *r);
// A buffer for a block of `bytes` (NULL when out of memory), and its return
// (shm_buffers.cpp): a few returned buffers are kept for the next blocks.
unsigned char *frame_buffer_take(size_t bytes);
void frame_buffer_give(unsigned char *buffer);
// A count that grows whenever a name in kDirectory was made, renamed or
// removed since it was last read (shm_dir_watch.cpp): a ring found missing
// at a count is still missing while the count stays. kDirectoryUnwatched
// when the process cannot watch the directory: then nothing is known.
constexpr uint64_t kDirectoryUnwatched = 0;
uint64_t directory_changes();

// The next intact block: *frame of *len bytes. A copy from
// frame_buffer_take (the caller gives it back; *hold -1), or, when hold is
// given and the reader is lossless and may hold one more, a view into the
// ring under hold *hold (the caller ends it with view_release).
// Blocks overwritten before they could be copied whole, and blocks whose
// descriptor breaks the layout's rules, are skipped and added to *lost.
Poll reader_poll(Reader *r, unsigned char **frame, size_t *len, uint64_t *lost,
                 int *hold = nullptr);
// ---- lossless readers (shm_lossless.cpp) ---------------------------------

// A writer looks for new lossless slots at the first publish this long after
// its last look: a slot named earlier than that before a publish is honoured
// by it.
constexpr int64_t kPeerScanIntervalNs = 10 * 1000000;

// Reader: take a free slot of the ring at ring_path (a slot whose reader died
// is taken over), made as the writer makes a ring. false with the reason in
// r->reason when every slot is taken or none can be made.
bool lossless_claim(Reader *r, const char *ring_path, int kind, const Access &access);
// Reader, after claiming while a writer may run: wait until every publish
// of that writer looks at the slots first (one scan interval), so that the
// blocks from the reader's start on are honoured.
void lossless_await_scan();
// Reader: the slot follows the writer just attached, from r->next. from_head:
// what the slot answered of an earlier writer's cuts no longer matters.
void lossless_follow(Reader *r, bool from_head);
// Reader: no writer is read; a new one honours the slot from its first block.
void lossless_unfollow(Reader *r);
// Reader: blocks below r->next are done with; wakes a writer that waits.
void lossless_release(Reader *r);
// Reader: the writer cut it (its count is now cuts) and it goes on from
// r->next: the release position that answers it, then cuts_seen.
void lossless_answer_cut(Reader *r, uint64_t cuts);
// Reader: the handle's destroy. The slot is removed and let go once no
// view holds it any more.
void lossless_drop(Reader *r);

// Writer: look for new slots and forget those whose reader is gone; at most
// every few milliseconds unless force.
void peers_scan(Writer *w, bool force);
// Writer: before block k takes the data up to absolute position end, wait
// until every honoured lossless reader has released what it would
// overwrite, for at most the stall bound; readers still in the way then are
// cut (ShmRingHeader::lossless_cuts).
void peers_make_room(Writer *w, uint64_t k, uint64_t end);
// Writer: the first place from absolute position from on where a frame of
// room bytes fits before the end of the data region without touching a held
// span; false when the spans leave no such place.
bool place_around_holds(const Writer *w, uint64_t from, uint64_t room, uint64_t *pos);
// Writer, after its tail store and a seq_cst fence: does a held span touch
// [pos, end)?
bool holds_in_way(const Writer *w, uint64_t pos, uint64_t end);
// Writer: wait up to the stall bound for held spans to leave room for a
// frame of room bytes (readers that die let theirs go); false if none came.
bool wait_for_unheld_room(Writer *w, uint64_t room);
// Writer: let every slot go (the slots stay their readers').
void peers_close(Writer *w);
inline bool peers_any(const Writer *w) {
    for (const LosslessPeer &p : w->peers) {
        if (p.slot != nullptr) return true;
    }
    return false;
}

// The futex word and the value it holds now, for a wait.
inline const std::atomic<uint32_t> *reader_wake_word(const Reader *r) { return &r->header->wake; }

}  // namespace dp_shm

#endif  // VANTREL_SHM_RING_H

// Objects at a stream's name that are not a ring of ours: another user's
// ring (squatting the name and feeding frames), a FIFO, a symbolic link, a
// directory, a ring others may write, a sparse ring. Each is met by a reader
// at create, by a writer at create, and by a reader that finds it while it
// waits. The victim runs in a child with an alarm, so that a face that hangs
// (a FIFO's open) fails instead of wedging the suite.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "shm_test_util.h"
#include "transport/shm/shm_ring.h"

namespace {

using shm_test::ShmTest;
using shm_test::endpoint;
using shm_test::spawn;
using shm_test::unique_name;
using shm_test::wait_child;

enum class Squat {
    kForeignRing,       // another user's live ring at mode 0644, sending
    kForeignShared,     // another user's ring shared with our group at 0660
    kForeignSharedWrongMode,  // the same at 0664: not the mode the group setting makes
    kOwnWorldWritable,  // our own live ring, but mode 0666
    kOwnGroupShared,    // our own live ring shared with our group (0660), read without the setting
    kFifo,
    kSymlink,           // to a live ring of ours under another name
    kDirectory,
    kSparse,            // a valid header over holes, locked as a live writer
    kPunchedHole,       // our own live ring with a hole punched into its data
};

enum class Face { kReaderCreate, kWriterCreate, kReaderWaiting };

struct SquatCase {
    const char *label;
    Squat squat;
    bool needs_root;
    bool victim_shares_group;  // the victim sets VANTREL_SHM_GROUP to nobody's group
    const char *reader_reason;  // nullptr: the reader accepts the object and gets its frames
    const char *writer_reason;
};

void PrintTo(const SquatCase &c, std::ostream *out) { *out << c.label; }
void PrintTo(Face face, std::ostream *out) { *out << static_cast<int>(face); }

struct Nobody {
    uid_t uid;
    gid_t gid;
};

bool find_nobody(Nobody *out) {
    const struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) return false;
    out->uid = nobody->pw_uid;
    out->gid = nobody->pw_gid;
    return true;
}

// A header a reader accepts, for an object of bytes bytes, with nothing
// published; written with pwrite, so that the pages behind it stay holes.
bool write_valid_header(int fd, uint64_t bytes) {
    const dp_shm::Geometry g = dp_shm::plan_geometry(bytes);
    dp_shm::ShmRingHeader header;
    memset(static_cast<void *>(&header), 0, sizeof header);
    memcpy(header.magic, dp_shm::kRingMagic, sizeof header.magic);
    header.layout_version = dp_shm::kLayoutVersion;
    header.kind = DP_KIND_SAMPLES;
    header.object_bytes = g.object_bytes;
    header.desc_offset = g.desc_offset;
    header.desc_count = g.desc_count;
    header.data_offset = g.data_offset;
    header.data_bytes = g.data_bytes;
    header.generation = 1;
    header.writer_pid = getpid();
    return pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

bool hold_writer_lock(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The squatter's body: make the object, say so on ready, then feed frames
// (when it is a writer) until stop is closed. Exit 0, or where it failed.
int squat(const SquatCase &c, const std::string &name, const Nobody &nobody, int ready, int stop) {
    const std::string path = shm_test::object_path(name);
    dp_ctx *pub = nullptr;
    dp_ctx *target = nullptr;  // the symlink's target writer
    int held = -1;
    switch (c.squat) {
        case Squat::kForeignRing:
        case Squat::kForeignShared:
        case Squat::kForeignSharedWrongMode: {
            const bool shared = c.squat != Squat::kForeignRing;
            if (shared) setenv("VANTREL_SHM_GROUP", std::to_string(nobody.gid).c_str(), 1);
            if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) return 40;
            pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
            if (pub == nullptr) return 41;
            const mode_t mode = c.squat == Squat::kForeignRing ? 0644 : c.squat == Squat::kForeignShared ? 0660 : 0664;
            if (chmod(path.c_str(), mode) != 0) return 42;
            break;
        }
        case Squat::kOwnGroupShared:
            setenv("VANTREL_SHM_GROUP", std::to_string(getgid()).c_str(), 1);
            pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
            if (pub == nullptr) return 52;
            break;
        case Squat::kOwnWorldWritable:
        case Squat::kPunchedHole:
            pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
            if (pub == nullptr) return 43;
            if (c.squat == Squat::kOwnWorldWritable) {
                if (chmod(path.c_str(), 0666) != 0) return 44;
            } else {
                const int fd = open(path.c_str(), O_RDWR);
                // Far past the few blocks sent below, in the data region.
                if (fd < 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 << 20, 1 << 16) != 0) return 45;
                close(fd);
            }
            break;
        case Squat::kFifo:
            if (mkfifo(path.c_str(), 0600) != 0) return 46;
            break;
        case Squat::kSymlink: {
            const std::string other = name + "_target";
            target = dp_pub_create(endpoint(other).c_str(), DP_SAMPLE_CI8);
            if (target == nullptr) return 47;
            if (symlink(shm_test::object_path(other).c_str(), path.c_str()) != 0) return 48;
            pub = target;
            break;
        }
        case Squat::kDirectory:
            if (mkdir(path.c_str(), 0700) != 0) return 49;
            break;
        case Squat::kSparse:
            held = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (held < 0 || ftruncate(held, 4 << 20) != 0 || !write_valid_header(held, 4 << 20) ||
                !hold_writer_lock(held)) {
                return 50;
            }
            break;
    }
    if (write(ready, "r", 1) != 1) return 51;
    for (uint64_t seq = 0;; ++seq) {
        if (pub != nullptr) shm_test::send_pattern(pub, seq, 64);
        struct pollfd p = {stop, POLLIN, 0};
        if (poll(&p, 1, 20) != 0) break;
    }
    dp_pub_destroy(pub);
    if (held >= 0) close(held);
    return 0;
}

class ShmSquattedName : public ShmTest,
                        public ::testing::WithParamInterface<std::tuple<SquatCase, Face>> {};

// Exit codes of the victim: 0 as expected; 2 the create's answer was wrong;
// 3 the reason was; 4 a refused object's frames were received, or an
// accepted one's were not; 128 + SIGALRM: it hung.
int victim(const SquatCase &c, Face face, const std::string &name, const Nobody &nobody,
           int made, int go) {
    alarm(10);
    if (c.victim_shares_group) setenv("VANTREL_SHM_GROUP", std::to_string(nobody.gid).c_str(), 1);
    const char *reason = face == Face::kWriterCreate ? c.writer_reason : c.reader_reason;
    dp_ctx *early = nullptr;
    if (face == Face::kReaderWaiting) {
        early = dp_sub_create(endpoint(name).c_str());
        if (early == nullptr) return 2;
    }
    char byte = 0;
    if (write(made, "m", 1) != 1 || read(go, &byte, 1) != 1) return 5;
    if (face == Face::kWriterCreate) {
        dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        if (pub != nullptr) return 2;
        if (std::string(dp_last_create_error()).find(reason) == std::string::npos) {
            fprintf(stderr, "writer reason: %s\n", dp_last_create_error());
            return 3;
        }
        return 0;
    }
    dp_ctx *sub = early;
    if (face == Face::kReaderCreate) {
        sub = dp_sub_create(endpoint(name).c_str());
        if ((sub == nullptr) != (reason != nullptr)) {
            fprintf(stderr, "reader create: %s\n", dp_last_create_error());
            return 2;
        }
        if (sub == nullptr) {
            if (std::string(dp_last_create_error()).find(reason) == std::string::npos) {
                fprintf(stderr, "reader reason: %s\n", dp_last_create_error());
                return 3;
            }
            return 0;
        }
    }
    dp_sub_set_timeout(sub, reason != nullptr ? 400 : 3000);
    dp_msg *msg = nullptr;
    const dp_status got = dp_sub_recv(sub, &msg, nullptr);
    dp_msg_free(msg);
    const std::string why = dp_last_create_error();
    dp_sub_destroy(sub);
    if (reason == nullptr) return got == DP_OK ? 0 : 4;
    if (got != DP_ERR_TIMEOUT) {
        fprintf(stderr, "waiting reader got %d\n", got);
        return 4;
    }
    // The object is ignored, and why is kept for the caller.
    if (why.find(reason) == std::string::npos) {
        fprintf(stderr, "waiting reader reason: %s\n", why.c_str());
        return 3;
    }
    return 0;
}

TEST_P(ShmSquattedName, FaceRefusesTheObjectWithTheReason) {
    const SquatCase &c = std::get<0>(GetParam());
    const Face face = std::get<1>(GetParam());
    Nobody nobody{0, 0};
    if (c.needs_root || c.victim_shares_group) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
        if (!find_nobody(&nobody)) GTEST_SKIP() << "no user 'nobody' on this machine";
    }
    const std::string name = unique_name("squat");
    int made[2], go[2], ready[2], stop[2];
    ASSERT_EQ(pipe(made), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    signal(SIGPIPE, SIG_IGN);  // a victim that died early must fail the test, not kill it
    const pid_t victim_pid = spawn([&] { return victim(c, face, name, nobody, made[1], go[0]); });
    close(made[1]);
    close(go[0]);
    char byte = 0;
    EXPECT_EQ(read(made[0], &byte, 1), 1);
    const pid_t squatter = spawn([&] {
        close(stop[1]);
        return squat(c, name, nobody, ready[1], stop[0]);
    });
    close(stop[0]);
    close(ready[1]);
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_child(victim_pid), 0);
    close(stop[1]);
    EXPECT_EQ(wait_child(squatter), 0);
    // What the squatter left (a FIFO, a link, a directory, a sparse file).
    const std::string path = shm_test::object_path(name);
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    for (int fd : {made[0], go[1], ready[0]}) close(fd);
}

constexpr const char *kOwned = "is owned by uid";
constexpr const char *kLive = "is live";

INSTANTIATE_TEST_SUITE_P(
    Squatters, ShmSquattedName,
    ::testing::Combine(
        ::testing::Values(
            SquatCase{"foreign_ring", Squat::kForeignRing, true, false, kOwned, kOwned},
            // Sharing through the group is deliberate: accepted, and its
            // writer's lock is what stops a second writer.
            SquatCase{"foreign_shared_with_our_group", Squat::kForeignShared, true, true, nullptr, kLive},
            SquatCase{"foreign_group_wrong_mode", Squat::kForeignSharedWrongMode, true, true, kOwned, kOwned},
            SquatCase{"own_world_writable", Squat::kOwnWorldWritable, false, false, "others may write it", "others may write it"},
            // Group write is the share our own writer made: still ours.
            SquatCase{"own_shared_with_a_group", Squat::kOwnGroupShared, false, false, nullptr, kLive},
            SquatCase{"fifo", Squat::kFifo, false, false, "is a FIFO", "is a FIFO"},
            SquatCase{"symlink", Squat::kSymlink, false, false, "is a symbolic link", "is a symbolic link"},
            SquatCase{"directory", Squat::kDirectory, false, false, "is a directory", "Is a directory"},
            // The writer never reads the object it replaces; the lock stops it.
            SquatCase{"sparse", Squat::kSparse, false, false, "not fully allocated", kLive},
            SquatCase{"punched_hole", Squat::kPunchedHole, false, false, "not fully allocated", kLive}),
        ::testing::Values(Face::kReaderCreate, Face::kWriterCreate, Face::kReaderWaiting)),
    [](const ::testing::TestParamInfo<std::tuple<SquatCase, Face>> &info) {
        const Face face = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).label) +
               (face == Face::kReaderCreate ? "_reader_create"
                : face == Face::kWriterCreate ? "_writer_create"
                                              : "_reader_waiting");
    });

// ---- a sparse ring on a full tmpfs -------------------------------------------

// The conditions of the fault: a ring whose descriptor table is a hole, on a
// tmpfs with no room left, announcing one block. A page the reader touches
// there may need memory the tmpfs cannot give (a SIGBUS); the reader must
// refuse the object at create instead of mapping it.
class ShmSparse : public ShmTest {};

TEST_F(ShmSparse, RingOnAFullTmpfsIsRefusedInsteadOfASigbus) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs on /dev/shm";
    const pid_t child = spawn([] {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0) return 77;
        const char *path = "/dev/shm/vantrel.sparse.samples";
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, 4 << 20) != 0 || !write_valid_header(fd, 4 << 20)) return 2;
        const uint64_t one = 1;
        if (pwrite(fd, &one, sizeof one, offsetof(dp_shm::ShmRingHeader, published)) != sizeof one) return 3;
        if (!hold_writer_lock(fd)) return 4;
        // Fill what is left of the tmpfs.
        const int filler = open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
        if (filler < 0) return 5;
        static char page[4096];
        while (write(filler, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
        }
        dp_ctx *sub = dp_sub_create("shm://sparse");
        if (sub != nullptr) {
            dp_sub_set_timeout(sub, 200);
            dp_msg *msg = nullptr;
            dp_sub_recv(sub, &msg, nullptr);  // a SIGBUS, if it comes, comes here
            return 6;  // accepted: the reader is one fault away from dying
        }
        if (std::string(dp_last_create_error()).find("not fully allocated") == std::string::npos) {
            fprintf(stderr, "reason: %s\n", dp_last_create_error());
            return 7;
        }
        return 0;
    });
    const int status = wait_child(child);
    if (status == 77) GTEST_SKIP() << "cannot make a private mount namespace here";
    EXPECT_EQ(status, 0);
}

// ---- rings corrupted under a reader ------------------------------------------

enum class Corruption {
    kLengthBelowHeader,
    kLengthAboveQuarter,
    kFrameAcrossTheEnd,
    kTagOfAnEarlierBlock,
    kPublishedGoesBack,
    kFrameHeaderGarbage,
};

struct CorruptCase {
    const char *label;
    Corruption corruption;
    dp_status first;        // the first receive after the corruption
    uint64_t dropped;       // counted by then
};

void PrintTo(const CorruptCase &c, std::ostream *out) { *out << c.label; }

class ShmCorruptRing : public ShmTest, public ::testing::WithParamInterface<CorruptCase> {};

// Four blocks from a live writer in a child; the reader takes three, then
// the fourth's descriptor (or the published count, or its frame) is broken
// through a writable mapping, as a faulty or hostile writer would.
TEST_P(ShmCorruptRing, ReceiveHonoursItsTimeoutCountsAndTheNextWriterIsRead) {
    const CorruptCase &c = GetParam();
    const std::string name = unique_name("corrupt");
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = spawn([&] {
        dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        if (pub == nullptr) return 2;
        for (uint64_t seq = 0; seq < 4; ++seq) {
            if (shm_test::send_pattern(pub, seq, 256) != DP_OK) return 3;
        }
        if (write(ready[1], "r", 1) != 1) return 4;
        pause();  // until killed: a writer that stays live over its broken ring
        return 0;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    dp_sub_set_timeout(sub, 3000);
    for (uint64_t seq = 0; seq < 3; ++seq) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK);
        EXPECT_EQ(hdr.seq, seq);
        dp_msg_free(msg);
    }

    const int fd = open(shm_test::object_path(name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    void *view = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    unsigned char *object = static_cast<unsigned char *>(view);
    auto *header = reinterpret_cast<dp_shm::ShmRingHeader *>(object);
    auto *desc = reinterpret_cast<dp_shm::ShmBlockDesc *>(object + header->desc_offset);
    dp_shm::ShmBlockDesc &fourth = desc[3];
    switch (c.corruption) {
        case Corruption::kLengthBelowHeader: fourth.len.store(32); break;
        case Corruption::kLengthAboveQuarter: fourth.len.store(header->data_bytes / 4 + 64); break;
        case Corruption::kFrameAcrossTheEnd: fourth.pos.store(header->data_bytes - 64); break;
        case Corruption::kTagOfAnEarlierBlock: fourth.tag.store(1); break;
        case Corruption::kPublishedGoesBack: header->published.store(1); break;
        case Corruption::kFrameHeaderGarbage:
            memset(object + header->data_offset + fourth.pos.load(), 0x5A, 8);  // the magic
            break;
    }
    munmap(view, static_cast<size_t>(info.st_size));
    close(fd);

    dp_sub_set_timeout(sub, 300);
    dp_msg *msg = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dp_sub_recv(sub, &msg, nullptr), c.first);
    if (c.first == DP_ERR_TIMEOUT) {
        EXPECT_GE(shm_test::elapsed_ms_since(start), 300);
    }
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(dp_ctx_dropped(sub), c.dropped);
    // Whatever the first answer, the reader is not wedged: the next receive
    // waits its whole timeout.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(dp_sub_recv(sub, &msg, nullptr), DP_ERR_TIMEOUT);
    EXPECT_GE(shm_test::elapsed_ms_since(start), 300);
    EXPECT_EQ(dp_ctx_dropped(sub), c.dropped);

    // The broken ring's writer goes; a good one takes the name and is read.
    kill(writer, SIGKILL);
    EXPECT_EQ(wait_child(writer), 128 + SIGKILL);
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(shm_test::send_pattern(pub, 0, 256), DP_OK);
    dp_sub_set_timeout(sub, 3000);
    dp_frame_header hdr;
    dp_status got = DP_ERR_RECV;
    // One DP_ERR_RECV for the killed writer is what a dead writer gives.
    for (int i = 0; i < 2 && got == DP_ERR_RECV; ++i) got = dp_sub_recv(sub, &msg, &hdr);
    ASSERT_EQ(got, DP_OK);
    EXPECT_EQ(hdr.seq, 0u);
    EXPECT_EQ(shm_test::first_wrong_byte(0, dp_msg_data(msg), 256), -1);
    EXPECT_EQ(dp_ctx_reconnects(sub), 1u);
    dp_msg_free(msg);
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
    close(ready[0]);
    close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Corruptions, ShmCorruptRing,
    ::testing::Values(
        CorruptCase{"length_below_the_header", Corruption::kLengthBelowHeader, DP_ERR_TIMEOUT, 1},
        CorruptCase{"length_above_a_quarter", Corruption::kLengthAboveQuarter, DP_ERR_TIMEOUT, 1},
        CorruptCase{"frame_across_the_end", Corruption::kFrameAcrossTheEnd, DP_ERR_TIMEOUT, 1},
        CorruptCase{"tag_of_an_earlier_block", Corruption::kTagOfAnEarlierBlock, DP_ERR_TIMEOUT, 1},
        // Announced and never read: the fourth block.
        CorruptCase{"published_goes_back", Corruption::kPublishedGoesBack, DP_ERR_TIMEOUT, 1},
        // A whole block with a broken frame is the caller's to hear about,
        // once, as on NATS.
        CorruptCase{"frame_header_garbage", Corruption::kFrameHeaderGarbage, DP_ERR_INVALID, 0}),
    [](const ::testing::TestParamInfo<CorruptCase> &info) { return std::string(info.param.label); });

}  // namespace

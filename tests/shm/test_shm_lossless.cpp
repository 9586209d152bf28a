// Lossless readers (shm://NAME?lossless) in processes of their own: every
// block reaches a slow one intact; a stopped one holds the writer at most the
// stall bound, then the stream goes on and the reader hears of it once; a
// dead one, or a slot that is not a reader's of this user, never holds the
// writer; the slots are bounded and a dead reader's slot is taken over. And
// a default reader that the writer laps skips ahead instead of copying
// blocks it would throw away.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <thread>

#include "shm_test_util.h"
#include "transport/shm/shm_layout.h"
#include "vantrel/dataplane.hpp"
#include "transport/shm/shm_stats.h"

namespace {

using shm_test::endpoint;
using shm_test::elapsed_ms_since;
using shm_test::object_path;
using shm_test::ShmTest;
using shm_test::spawn;
using shm_test::unique_name;
using shm_test::wait_child;

std::string lossless(const std::string &name) { return endpoint(name) + "?lossless"; }

std::string slot_path(const std::string &name, int index) {
    return object_path(name) + ".lossless." + std::to_string(index);
}

// A child's lossless subscriber, made before the parent goes on: the child
// writes one byte on `ready` once its handle exists.
struct ReadyPipe {
    int fds[2] = {-1, -1};
    ReadyPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~ReadyPipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void signal() { EXPECT_EQ(write(fds[1], "r", 1), 1); }
    bool wait() {
        char byte;
        return read(fds[0], &byte, 1) == 1;
    }
};

// Receive to the end of stream: 0 when every block 0..blocks-1 came in order
// and intact with nothing dropped; otherwise what went wrong.
int read_every_block(dp_ctx *sub, uint64_t blocks, size_t bytes, int sleep_us) {
    dp_sub_set_timeout(sub, 20000);
    uint64_t expected = 0;
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status == DP_EOS) break;
        if (status != DP_OK) return 10 - status;
        const bool intact = hdr.seq == expected && dp_msg_size(msg) == bytes &&
                            shm_test::first_wrong_byte(hdr.seq, dp_msg_data(msg), bytes) < 0;
        dp_msg_free(msg);
        if (!intact) return 3;
        ++expected;
        if (sleep_us > 0) usleep(sleep_us);
    }
    if (expected != blocks) return 4;
    return dp_ctx_dropped(sub) == 0 ? 0 : 5;
}

class ShmLossless : public ShmTest {
protected:
    void SetUp() override {
        ShmTest::SetUp();
        setenv("VANTREL_SHM_BYTES", "1048576", 1);  // about 20 blocks of 48 KiB
        unsetenv("VANTREL_SHM_STALL_MS");
    }
    void TearDown() override {
        unsetenv("VANTREL_SHM_STALL_MS");
        ShmTest::TearDown();
    }
};

// The same through the C++ face: 0 when every block came in order, intact.
int read_every_block_cxx(const std::string &ep, uint64_t blocks, size_t bytes, int sleep_us,
                         ReadyPipe *ready) {
    vantrel::Subscriber sub(ep);
    ready->signal();
    sub.set_timeout(20000);
    uint64_t expected = 0;
    for (vantrel::Message block = sub.recv(); !block.end_of_stream(); block = sub.recv()) {
        if (block.header().seq != expected || block.size() != bytes ||
            shm_test::first_wrong_byte(expected, block.data(), bytes) >= 0) {
            return 3;
        }
        ++expected;
        usleep(sleep_us);
    }
    return expected == blocks && dp_ctx_dropped(sub.get()) == 0 ? 0 : 4;
}

// Where the lossless reader comes from (a running writer's head, or waiting
// for a writer that starts later, honoured from its first block) and the
// face it reads through.
struct OrderCase {
    const char *label;
    bool reader_first;
    bool cxx;
};

class ShmLosslessOrder : public ShmLossless, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ShmLosslessOrder, SlowReaderGetsEveryBlockOfARingItWouldBeLappedIn) {
    const std::string name = unique_name("every");
    const size_t bytes = 48 * 1024;
    const uint64_t blocks = 300;  // 15 laps of the ring
    dp_ctx *pub = nullptr;
    if (!GetParam().reader_first) {
        pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        ASSERT_NE(pub, nullptr) << dp_last_create_error();
    }
    ReadyPipe ready;
    const pid_t reader = spawn([&] {
        if (GetParam().cxx) {
            try {
                return read_every_block_cxx(lossless(name), blocks, bytes, 300, &ready);
            } catch (const vantrel::Error &) {
                return 2;
            }
        }
        dp_ctx *sub = dp_sub_create(lossless(name).c_str());
        if (sub == nullptr) return 2;
        ready.signal();
        const int result = read_every_block(sub, blocks, bytes, 300);
        dp_sub_destroy(sub);
        return result;
    });
    ASSERT_TRUE(ready.wait());
    if (pub == nullptr) {
        pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        ASSERT_NE(pub, nullptr) << dp_last_create_error();
    }
    for (uint64_t seq = 0; seq < blocks; ++seq) ASSERT_EQ(shm_test::send_pattern(pub, seq, bytes), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(pub), DP_OK);
    EXPECT_EQ(wait_child(reader), 0);
    EXPECT_EQ(dp_shm_writer_cuts(pub), 0u);
    dp_pub_destroy(pub);
    EXPECT_FALSE(shm_test::object_exists(slot_path(name, 0))) << "the reader's destroy removes its slot";
}

INSTANTIATE_TEST_SUITE_P(Orders, ShmLosslessOrder,
                         ::testing::Values(OrderCase{"writer_first", false, false},
                                           OrderCase{"reader_first", true, false},
                                           OrderCase{"cxx_writer_first", false, true}),
                         [](const ::testing::TestParamInfo<OrderCase> &info) {
                             return std::string(info.param.label);
                         });

// The longest one send took, in ms, over `blocks` sends.
int64_t slowest_send_ms(dp_ctx *pub, uint64_t first_seq, uint64_t blocks, size_t bytes) {
    int64_t slowest = 0;
    for (uint64_t seq = first_seq; seq < first_seq + blocks; ++seq) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(shm_test::send_pattern(pub, seq, bytes), DP_OK);
        slowest = std::max(slowest, elapsed_ms_since(start));
    }
    return slowest;
}

TEST_F(ShmLossless, StoppedReaderHoldsTheWriterAtMostTheStallBoundThenHearsOfItOnce) {
    constexpr int64_t kStallMs = 300;
    setenv("VANTREL_SHM_STALL_MS", std::to_string(kStallMs).c_str(), 1);
    const std::string name = unique_name("stopped");
    const size_t bytes = 48 * 1024;
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    // The reader reads one block, stops itself, and after SIGCONT reports
    // what its next receives give on a pipe: status, dropped, then the
    // sequence numbers of two intact blocks.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ReadyPipe ready;
    const pid_t reader = spawn([&] {
        dp_ctx *sub = dp_sub_create(lossless(name).c_str());
        if (sub == nullptr) return 2;
        dp_sub_set_timeout(sub, 5000);
        ready.signal();
        dp_msg *msg = nullptr;
        if (dp_sub_recv(sub, &msg, nullptr) != DP_OK) return 3;
        dp_msg_free(msg);
        raise(SIGSTOP);
        int64_t out[4] = {0, 0, -1, -1};
        out[0] = dp_sub_recv(sub, &msg, nullptr);
        out[1] = static_cast<int64_t>(dp_ctx_dropped(sub));
        for (int i = 2; i < 4; ++i) {
            dp_frame_header hdr;
            msg = nullptr;
            if (dp_sub_recv(sub, &msg, &hdr) != DP_OK) break;
            const bool intact = shm_test::first_wrong_byte(hdr.seq, dp_msg_data(msg), bytes) < 0;
            out[i] = intact ? static_cast<int64_t>(hdr.seq) : -2;
            dp_msg_free(msg);
        }
        if (write(report[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) return 4;
        dp_sub_destroy(sub);
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    ASSERT_EQ(shm_test::send_pattern(pub, 0, bytes), DP_OK);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, WUNTRACED), reader);
    ASSERT_TRUE(WIFSTOPPED(status));

    // Five laps past the stopped reader: one send waits for it (the stall
    // bound), none waits longer, and the rest go at memory speed.
    const auto start = std::chrono::steady_clock::now();
    const int64_t slowest = slowest_send_ms(pub, 1, 100, bytes);
    const int64_t total = elapsed_ms_since(start);
    EXPECT_GE(slowest, kStallMs - 20) << "the writer did not wait for its lossless reader";
    EXPECT_LT(slowest, kStallMs + 1000);
    EXPECT_LT(total, 2 * kStallMs + 1000) << "the writer waited for the stopped reader more than once";
    EXPECT_EQ(dp_shm_writer_cuts(pub), 1u);

    kill(reader, SIGCONT);
    int64_t out[4];
    ASSERT_EQ(read(report[0], out, sizeof out), static_cast<ssize_t>(sizeof out));
    EXPECT_EQ(out[0], DP_ERR_RECV) << "the first receive after the cut tells of it";
    EXPECT_GT(out[1], 0) << "what the reader skipped is counted";
    EXPECT_GE(out[2], 1) << "the stream goes on with intact blocks";
    EXPECT_GT(out[3], out[2]);
    ASSERT_EQ(dp_pub_send_eos(pub), DP_OK);
    EXPECT_EQ(wait_child(reader), 0);
    close(report[0]);
    close(report[1]);
    dp_pub_destroy(pub);
}

// Slots the writer must never wait for.
struct IgnoredSlotCase {
    const char *label;
    // Put something at the slot name of ring `name`; it stays until the
    // returned cleanup runs (a child's pid to kill, or -1).
    pid_t (*place)(const std::string &path);
};

// A well-formed slot that wants every block from the first, locked by this
// process (live while it lives); mode and owner as given. NULL on failure.
dp_shm::ShmLosslessSlot *make_live_slot(const std::string &path, mode_t mode, uid_t owner) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || posix_fallocate(fd, 0, 4096) != 0) return nullptr;
    void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return nullptr;
    auto *slot = new (map) dp_shm::ShmLosslessSlot();
    memcpy(slot->magic, dp_shm::kSlotMagic, sizeof slot->magic);
    slot->layout_version = dp_shm::kSlotLayoutVersion;
    slot->kind = DP_KIND_SAMPLES;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return nullptr;
    if (fchmod(fd, mode) != 0 || fchown(fd, owner, static_cast<gid_t>(-1)) != 0) return nullptr;
    return slot;
}

// The same, made by a child that holds its lock until killed.
pid_t place_slot(const std::string &path, mode_t mode, uid_t owner) {
    ReadyPipe ready;
    const pid_t child = spawn([&] {
        if (make_live_slot(path, mode, owner) == nullptr) return 2;
        ready.signal();
        pause();
        return 0;
    });
    EXPECT_TRUE(ready.wait());
    return child;
}

pid_t dead_reader(const std::string &path) {
    const pid_t child = place_slot(path, 0600, getuid());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}
pid_t other_users_slot(const std::string &path) { return place_slot(path, 0600, 65534); }
pid_t world_writable_slot(const std::string &path) { return place_slot(path, 0666, getuid()); }

class ShmIgnoredSlot : public ShmLossless, public ::testing::WithParamInterface<IgnoredSlotCase> {};

TEST_P(ShmIgnoredSlot, WriterNeverWaitsForIt) {
    if (GetParam().place == other_users_slot && geteuid() != 0) {
        GTEST_SKIP() << "giving a slot to another user needs root";
    }
    setenv("VANTREL_SHM_STALL_MS", "5000", 1);
    const std::string name = unique_name("ignored");
    const pid_t holder = GetParam().place(slot_path(name, 0));
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    const auto start = std::chrono::steady_clock::now();
    slowest_send_ms(pub, 0, 100, 48 * 1024);  // five laps
    EXPECT_LT(elapsed_ms_since(start), 2000) << "the writer waited for a slot it must ignore";
    EXPECT_EQ(dp_shm_writer_cuts(pub), 0u);
    dp_pub_destroy(pub);
    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    unlink(slot_path(name, 0).c_str());
}

INSTANTIATE_TEST_SUITE_P(Slots, ShmIgnoredSlot,
                         ::testing::Values(IgnoredSlotCase{"dead_reader", dead_reader},
                                           IgnoredSlotCase{"other_users", other_users_slot},
                                           IgnoredSlotCase{"world_writable", world_writable_slot}),
                         [](const ::testing::TestParamInfo<IgnoredSlotCase> &info) {
                             return std::string(info.param.label);
                         });

// A slot (of this user) that never reads and answers every cut at once with
// a release position the writer would reach at once: after the one wait its
// first position earned, the writer cuts it on the spot instead of waiting.
TEST_F(ShmLossless, SlotThatKeepsClaimingOldBlocksHoldsTheWriterOnlyOnce) {
    constexpr int64_t kStallMs = 300;
    setenv("VANTREL_SHM_STALL_MS", std::to_string(kStallMs).c_str(), 1);
    const std::string name = unique_name("claims");
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ReadyPipe ready;
    const std::string ring = object_path(name);
    const pid_t claimer = spawn([&] {
        const int ring_fd = open(ring.c_str(), O_RDONLY);
        const void *ring_map = mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, ring_fd, 0);
        if (ring_map == MAP_FAILED) return 2;
        const auto *header = static_cast<const dp_shm::ShmRingHeader *>(ring_map);
        dp_shm::ShmLosslessSlot *slot = make_live_slot(slot_path(name, 0), 0600, getuid());
        if (slot == nullptr) return 3;
        slot->generation.store(header->generation, std::memory_order_release);
        ready.signal();
        const auto *desc = reinterpret_cast<const dp_shm::ShmBlockDesc *>(
            static_cast<const unsigned char *>(ring_map) + header->desc_offset);
        for (;;) {
            // The oldest block still whole in the ring: the writer reaches
            // it with its next block or so.
            const uint64_t published = header->published.load(std::memory_order_acquire);
            const uint64_t tail = header->tail.load(std::memory_order_acquire);
            uint64_t oldest = published;
            while (oldest > 0 && published - oldest < header->desc_count - 1) {
                const dp_shm::ShmBlockDesc &d = desc[(oldest - 1) & (header->desc_count - 1)];
                if (d.tag.load(std::memory_order_acquire) != oldest - 1 ||
                    d.pos.load(std::memory_order_relaxed) < tail) {
                    break;
                }
                --oldest;
            }
            slot->released.store(oldest, std::memory_order_seq_cst);
            slot->cuts_seen.store(header->lossless_cuts[0].load(std::memory_order_acquire),
                                  std::memory_order_release);
            usleep(50);
        }
    });
    ASSERT_TRUE(ready.wait());
    usleep(20000);  // the writer's next publish looks for slots
    int stalls = 0;
    for (uint64_t seq = 0; seq < 100; ++seq) {  // five laps
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(shm_test::send_pattern(pub, seq, 48 * 1024), DP_OK);
        if (elapsed_ms_since(start) >= kStallMs / 2) ++stalls;
    }
    EXPECT_EQ(stalls, 1) << "the claiming slot held the writer more than once";
    EXPECT_GT(dp_shm_writer_cuts(pub), 1u) << "the writer did not cut the slot's claims";
    kill(claimer, SIGKILL);
    waitpid(claimer, nullptr, 0);
    dp_pub_destroy(pub);
    unlink(slot_path(name, 0).c_str());
}

TEST_F(ShmLossless, SlotsAreBoundedAndADeadReadersSlotIsTakenOver) {
    const std::string name = unique_name("slots");
    std::vector<dp_ctx *> subs;
    for (int i = 0; i < dp_shm::kLosslessSlots; ++i) {
        subs.push_back(dp_sub_create(lossless(name).c_str()));
        ASSERT_NE(subs.back(), nullptr) << dp_last_create_error();
    }
    EXPECT_EQ(dp_sub_create(lossless(name).c_str()), nullptr);
    EXPECT_NE(std::string(dp_last_create_error()).find("lossless reader slots"), std::string::npos)
        << dp_last_create_error();
    // A default reader needs no slot.
    dp_ctx *plain = dp_sub_create(endpoint(name).c_str());
    EXPECT_NE(plain, nullptr);
    dp_sub_destroy(plain);
    for (dp_ctx *sub : subs) dp_sub_destroy(sub);

    // A reader killed with its slot leaves it behind; the next one takes it.
    const pid_t killed = dead_reader(slot_path(name, 0));
    (void)killed;
    ASSERT_TRUE(shm_test::object_exists(slot_path(name, 0)));
    dp_ctx *next = dp_sub_create(lossless(name).c_str());
    ASSERT_NE(next, nullptr) << dp_last_create_error();
    EXPECT_FALSE(shm_test::object_exists(slot_path(name, 1))) << "slot 0 was free to take";
    dp_sub_destroy(next);
    EXPECT_FALSE(shm_test::object_exists(slot_path(name, 0)));
}

// Settings a create refuses, with the variable named in the reason.
struct SettingCase {
    const char *label;
    const char *variable;
    const char *value;
    bool publisher;  // whose create reads it
};

class ShmSettings : public ShmLossless, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(ShmSettings, CreateRefusesTheSettingByName) {
    const SettingCase &c = GetParam();
    setenv(c.variable, c.value, 1);
    const std::string ep = endpoint(unique_name("setting"));
    dp_ctx *ctx = c.publisher ? dp_pub_create(ep.c_str(), DP_SAMPLE_CI8) : dp_sub_create(ep.c_str());
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(std::string(dp_last_create_error()).find(c.variable), std::string::npos)
        << dp_last_create_error();
    dp_pub_destroy(ctx);
    unsetenv(c.variable);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ShmSettings,
    ::testing::Values(SettingCase{"stall_zero", "VANTREL_SHM_STALL_MS", "0", true},
                      SettingCase{"stall_above_ten_minutes", "VANTREL_SHM_STALL_MS", "600001", true},
                      SettingCase{"stall_with_unit", "VANTREL_SHM_STALL_MS", "250ms", true},
                      SettingCase{"spin_above_10ms", "VANTREL_SHM_SPIN_US", "10001", false},
                      SettingCase{"spin_negative", "VANTREL_SHM_SPIN_US", "-1", false}),
    [](const ::testing::TestParamInfo<SettingCase> &info) { return std::string(info.param.label); });

// The spin before a futex wait is bounded: a receive that waits on a quiet
// stream uses a small part of one core however long it waits.
TEST_F(ShmLossless, SpinOfAWaitingReceiveIsBoundedInCpu) {
    if (sysconf(_SC_NPROCESSORS_ONLN) <= 2) GTEST_SKIP() << "the spin is off on two cores or fewer";
    setenv("VANTREL_SHM_SPIN_US", "10000", 1);  // the largest spin there is
    const std::string name = unique_name("spin");
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    unsetenv("VANTREL_SHM_SPIN_US");
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub, 500);
    struct timespec cpu0, cpu1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    dp_msg *msg = nullptr;
    EXPECT_EQ(dp_sub_recv(sub, &msg, nullptr), DP_ERR_TIMEOUT);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 100.0) << "a 500 ms wait spun for most of it";
    dp_sub_destroy(sub);
    dp_pub_destroy(pub);
}

// A default reader lapped by a writer that never waits: every block is
// delivered intact or counted once, and copies thrown away after the copy
// stay rare because the reader skips ahead first.
TEST_F(ShmLossless, LappedDefaultReaderSkipsAheadInsteadOfWastingCopies) {
    const std::string name = unique_name("skip");
    const size_t bytes = 48 * 1024;
    const uint64_t blocks = 4000;
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    const pid_t writer = spawn([&] {
        dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        if (pub == nullptr) return 2;
        for (uint64_t seq = 0; seq < blocks; ++seq) {
            if (shm_test::send_pattern(pub, seq, bytes) != DP_OK) return 3;
        }
        dp_pub_send_eos(pub);
        dp_pub_destroy(pub);
        return 0;
    });
    dp_sub_set_timeout(sub, 10000);
    uint64_t received = 0, expected = 0, gaps = 0;
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status == DP_EOS) break;
        ASSERT_EQ(status, DP_OK);
        ASSERT_GE(hdr.seq, expected);
        ASSERT_LT(shm_test::first_wrong_byte(hdr.seq, dp_msg_data(msg), bytes), 0);
        gaps += hdr.seq - expected;
        expected = hdr.seq + 1;
        ++received;
        dp_msg_free(msg);
        usleep(100);  // slower than the writer
    }
    EXPECT_EQ(wait_child(writer), 0);
    EXPECT_EQ(received + gaps, blocks);
    EXPECT_EQ(dp_ctx_dropped(sub), gaps);
    EXPECT_GT(gaps, 0u) << "the writer never lapped the reader: the test shows nothing";
    // Without skipping ahead most copies of a lapped reader are thrown away.
    EXPECT_LE(dp_shm_wasted_copies(sub) * 20, received + 20)
        << dp_shm_wasted_copies(sub) << " wasted copies for " << received << " delivered";
    dp_sub_destroy(sub);
}

}  // namespace

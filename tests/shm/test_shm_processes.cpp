// Writers and readers in processes of their own: several readers at once, a
// reader the writer laps, writers that restart or are killed, readers killed
// while they hold blocks, other users, and a /dev/shm that is full.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <thread>

#include "shm_test_util.h"

namespace {

using shm_test::ShmTest;
using shm_test::endpoint;
using shm_test::spawn;
using shm_test::unique_name;
using shm_test::wait_child;

// Receive until end of stream, checking every block against the pattern of
// its sequence number. Exit codes: 0 fine, else what went wrong.
struct ReadResult {
    uint64_t received = 0;
    uint64_t gap_frames = 0;  // missing sequence numbers seen in the stream
    int failure = 0;          // 0: none
};

ReadResult read_to_end(dp_ctx *sub, size_t bytes, int slow_every, int slow_us) {
    ReadResult result;
    uint64_t expected_seq = 0;
    dp_sub_set_timeout(sub, 10000);
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status == DP_EOS) return result;
        if (status != DP_OK) {
            result.failure = 10 + (-status);
            return result;
        }
        if (hdr.seq < expected_seq) result.failure = 3;  // out of order or repeated
        result.gap_frames += hdr.seq - expected_seq;
        expected_seq = hdr.seq + 1;
        if (dp_msg_size(msg) != bytes) result.failure = 4;
        else if (shm_test::first_wrong_byte(hdr.seq, dp_msg_data(msg), bytes) >= 0) result.failure = 5;
        dp_msg_free(msg);
        ++result.received;
        if (result.failure != 0) return result;
        if (slow_every > 0 && result.received % slow_every == 0) usleep(slow_us);
    }
}

class ShmProcesses : public ShmTest {};

TEST_F(ShmProcesses, FourReadersInProcessesOfTheirOwnEachGetEveryBlockIntact) {
    setenv("VANTREL_SHM_BYTES", "67108864", 1);  // room for the whole run: nobody is lapped
    const std::string name = unique_name("four");
    const size_t bytes = 64 * 1024;
    const uint64_t blocks = 400;
    // Each reader reports on a pipe once its handle exists, so that the
    // writer starts only when all four are there.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(spawn([&] {
            close(ready[0]);
            dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
            if (sub == nullptr) return 2;
            if (write(ready[1], "r", 1) != 1) return 2;
            const ReadResult r = read_to_end(sub, bytes, 0, 0);
            const uint64_t dropped = dp_ctx_dropped(sub);
            dp_sub_destroy(sub);
            if (r.failure != 0) return r.failure;
            return r.received == blocks && r.gap_frames == 0 && dropped == 0 ? 0 : 6;
        }));
    }
    close(ready[1]);
    char byte;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    for (uint64_t seq = 0; seq < blocks; ++seq) ASSERT_EQ(shm_test::send_pattern(pub, seq, bytes), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(pub), DP_OK);
    for (pid_t pid : readers) EXPECT_EQ(wait_child(pid), 0);
    dp_pub_destroy(pub);
}

TEST_F(ShmProcesses, SlowReaderLosesOnlyWholeBlocksCountedExactly) {
    // 1 MiB ring, 48 KiB blocks: about 21 fit, and the writer (another
    // process, never waiting) laps a reader that sleeps after every block.
    setenv("VANTREL_SHM_BYTES", "1048576", 1);
    const std::string name = unique_name("slow");
    const size_t bytes = 48 * 1024;
    const uint64_t blocks = 3000;
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    const pid_t writer = spawn([&] {
        dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        if (pub == nullptr) return 2;
        for (uint64_t seq = 0; seq < blocks; ++seq) {
            if (shm_test::send_pattern(pub, seq, bytes) != DP_OK) return 3;
        }
        if (dp_pub_send_eos(pub) != DP_OK) return 4;
        dp_pub_destroy(pub);
        return 0;
    });
    const ReadResult r = read_to_end(sub, bytes, 1, 200);
    EXPECT_EQ(wait_child(writer), 0);
    EXPECT_EQ(r.failure, 0);
    // Every block was either delivered intact or counted as lost, once.
    EXPECT_EQ(r.received + r.gap_frames, blocks);
    EXPECT_EQ(dp_ctx_dropped(sub), r.gap_frames);
    EXPECT_GT(r.gap_frames, 0u) << "the writer never lapped the reader: the test shows nothing";
    EXPECT_GT(r.received, 0u);
    dp_sub_destroy(sub);
}

TEST_F(ShmProcesses, RestartedWriterIsANewGenerationFromSequenceZero) {
    const std::string name = unique_name("restart");
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub, 5000);
    for (int generation = 0; generation < 3; ++generation) {
        // The writer stays until the reader has its blocks, then ends
        // cleanly (drain, destroy) and the next one starts.
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t writer = spawn([&] {
            close(done[1]);
            dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
            if (pub == nullptr) return 2;
            for (uint64_t seq = 0; seq < 5; ++seq) {
                if (shm_test::send_pattern(pub, seq, 256) != DP_OK) return 3;
            }
            char byte;
            if (read(done[0], &byte, 1) != 1) return 4;
            dp_stream_drain(pub, 0);
            dp_pub_destroy(pub);
            return 0;
        });
        close(done[0]);
        for (uint64_t seq = 0; seq < 5; ++seq) {
            dp_msg *msg = nullptr;
            dp_frame_header hdr;
            ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK) << "generation " << generation;
            EXPECT_EQ(hdr.seq, seq);
            EXPECT_EQ(shm_test::first_wrong_byte(seq, dp_msg_data(msg), 256), -1);
            dp_msg_free(msg);
        }
        ASSERT_EQ(write(done[1], "d", 1), 1);
        close(done[1]);
        ASSERT_EQ(wait_child(writer), 0);
        EXPECT_EQ(dp_ctx_reconnects(sub), static_cast<uint64_t>(generation));
        EXPECT_FALSE(shm_test::object_exists(shm_test::object_path(name)));
    }
    EXPECT_EQ(dp_ctx_dropped(sub), 0u);
    dp_sub_destroy(sub);
}

TEST_F(ShmProcesses, WaitingReaderGetsAWriterThatSendsDrainsAndDestroysAtOnce) {
    const std::string name = unique_name("brief");
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    // The reader is already waiting in its receive when the writer comes.
    std::thread writer_starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const pid_t writer = spawn([&] {
            dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
            if (pub == nullptr) return 2;
            for (uint64_t seq = 0; seq < 3; ++seq) shm_test::send_pattern(pub, seq, 1024);
            dp_pub_send_eos(pub);
            dp_stream_drain(pub, 0);
            dp_pub_destroy(pub);
            return 0;
        });
        EXPECT_EQ(wait_child(writer), 0);
    });
    dp_sub_set_timeout(sub, 5000);
    for (uint64_t seq = 0; seq < 3; ++seq) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK) << "block " << seq;
        EXPECT_EQ(hdr.seq, seq);
        dp_msg_free(msg);
    }
    dp_msg *msg = nullptr;
    EXPECT_EQ(dp_sub_recv(sub, &msg, nullptr), DP_EOS);
    writer_starter.join();
    dp_sub_destroy(sub);
}

TEST_F(ShmProcesses, KilledWriterEndsTheWaitWithAReceiveErrorAndItsObjectIsReclaimed) {
    const std::string name = unique_name("killed");
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    const pid_t writer = spawn([&] {
        dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
        if (pub == nullptr) return 2;
        for (uint64_t seq = 0; seq < 3; ++seq) shm_test::send_pattern(pub, seq, 512);
        if (write(sent[1], "s", 1) != 1) return 3;
        pause();  // until killed, handle never destroyed
        return 0;
    });
    char byte;
    ASSERT_EQ(read(sent[0], &byte, 1), 1);
    // Blocks published before the death are delivered first.
    dp_sub_set_timeout(sub, 5000);
    for (uint64_t seq = 0; seq < 3; ++seq) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK);
        EXPECT_EQ(hdr.seq, seq);
        dp_msg_free(msg);
    }
    kill(writer, SIGKILL);
    EXPECT_EQ(wait_child(writer), 128 + SIGKILL);
    EXPECT_TRUE(shm_test::object_exists(shm_test::object_path(name)));  // left behind

    // Well inside this timeout: the wait looks at the writer's lock every
    // 100 ms.
    dp_sub_set_timeout(sub, 3000);
    dp_msg *msg = nullptr;
    EXPECT_EQ(dp_sub_recv(sub, &msg, nullptr), DP_ERR_RECV);
    EXPECT_EQ(dp_ctx_connected(sub), 0);

    // The handle stays valid; its next receive waits for a new writer, which
    // takes over the stale object.
    dp_sub_set_timeout(sub, 200);
    EXPECT_EQ(dp_sub_recv(sub, &msg, nullptr), DP_ERR_TIMEOUT);
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(shm_test::send_pattern(pub, 0, 512), DP_OK);
    dp_sub_set_timeout(sub, 3000);
    dp_frame_header hdr;
    ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK);
    EXPECT_EQ(hdr.seq, 0u);
    dp_msg_free(msg);
    EXPECT_EQ(dp_ctx_reconnects(sub), 1u);
    EXPECT_EQ(dp_ctx_connected(sub), 1);
    close(sent[0]);
    close(sent[1]);
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
}

TEST_F(ShmProcesses, ReaderKilledWhileHoldingBlocksLeavesTheWriterAndOtherReadersGoing) {
    const std::string name = unique_name("readerkill");
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr);
    int holding[2];
    ASSERT_EQ(pipe(holding), 0);
    const pid_t victim = spawn([&] {
        dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
        if (sub == nullptr) return 2;
        if (write(holding[1], "c", 1) != 1) return 2;
        dp_sub_set_timeout(sub, 5000);
        std::vector<dp_msg *> held;
        for (int i = 0; i < 8; ++i) {
            dp_msg *msg = nullptr;
            if (dp_sub_recv(sub, &msg, nullptr) != DP_OK) return 3;
            held.push_back(msg);
        }
        if (write(holding[1], "h", 1) != 1) return 2;
        pause();
        return 0;
    });
    char byte;
    ASSERT_EQ(read(holding[0], &byte, 1), 1);
    for (uint64_t seq = 0; seq < 8; ++seq) ASSERT_EQ(shm_test::send_pattern(pub, seq, 4096), DP_OK);
    ASSERT_EQ(read(holding[0], &byte, 1), 1);
    kill(victim, SIGKILL);
    EXPECT_EQ(wait_child(victim), 128 + SIGKILL);

    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    // Enough blocks to lap the 4 MiB ring several times: nothing waits for
    // the dead reader.
    for (uint64_t seq = 8; seq < 4000; ++seq) ASSERT_EQ(shm_test::send_pattern(pub, seq, 4096), DP_OK);
    ASSERT_EQ(shm_test::send_pattern(pub, 4000, 4096), DP_OK);
    dp_sub_set_timeout(sub, 3000);
    dp_msg *msg = nullptr;
    dp_frame_header hdr;
    // Joined at the running stream's next block (8); what the writer
    // overwrote since is counted as lost, and the oldest intact block comes.
    ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK);
    EXPECT_GT(hdr.seq, 8u);
    EXPECT_EQ(dp_ctx_dropped(sub), hdr.seq - 8);
    EXPECT_EQ(shm_test::first_wrong_byte(hdr.seq, dp_msg_data(msg), 4096), -1);
    dp_msg_free(msg);
    close(holding[0]);
    close(holding[1]);
    dp_sub_destroy(sub);
    dp_pub_destroy(pub);
}

// ---- other users -----------------------------------------------------------

struct AccessCase {
    const char *label;
    bool writer_shares_with_group;  // VANTREL_SHM_GROUP = the reader's group
    bool reader_in_group;           // the reader's gid is that group
    bool refused;
};

class ShmAccess : public ShmTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ShmAccess, ReaderOfAnotherUserIsLetInOnlyThroughTheGroup) {
    const AccessCase &c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
    const struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";
    const uid_t reader_uid = nobody->pw_uid;
    const gid_t shared_gid = nobody->pw_gid;
    const gid_t other_gid = shared_gid == 1 ? 2 : 1;

    const std::string name = unique_name("access");
    if (c.writer_shares_with_group) setenv("VANTREL_SHM_GROUP", std::to_string(shared_gid).c_str(), 1);
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    struct stat info;
    ASSERT_EQ(stat(shm_test::object_path(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.writer_shares_with_group ? 0660u : 0600u);
    if (c.writer_shares_with_group) {
        EXPECT_EQ(info.st_gid, shared_gid);
    }

    const pid_t reader = spawn([&] {
        const gid_t gid = c.reader_in_group ? shared_gid : other_gid;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(reader_uid) != 0) return 20;
        dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
        if (sub == nullptr) {
            return std::string(dp_last_create_error()).find("Permission denied") != std::string::npos ? 1 : 21;
        }
        dp_sub_set_timeout(sub, 3000);
        dp_msg *msg = nullptr;
        // The parent keeps sending until this reader has had time to get one.
        dp_frame_header hdr;
        const dp_status got = dp_sub_recv(sub, &msg, &hdr);
        dp_msg_free(msg);
        dp_sub_destroy(sub);
        return got == DP_OK ? 0 : 22;
    });
    // Give the reader time to attach, then keep sending until it has one.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shm_test::send_pattern(pub, static_cast<uint64_t>(i), 64);
    }
    EXPECT_EQ(wait_child(reader), c.refused ? 1 : 0);
    dp_pub_destroy(pub);
}

INSTANTIATE_TEST_SUITE_P(
    Users, ShmAccess,
    ::testing::Values(AccessCase{"owner_only", false, true, true},
                      AccessCase{"group_member", true, true, false},
                      AccessCase{"not_in_the_group", true, false, true}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return std::string(info.param.label); });

// ---- a full /dev/shm ---------------------------------------------------------

TEST_F(ShmProcesses, FullDevShmFailsTheCreateWithAReasonAndLeavesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs on /dev/shm";
    // A private mount namespace with a 2 MiB tmpfs on /dev/shm, in a child,
    // so that the machine's /dev/shm is never touched.
    const pid_t child = spawn([] {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=2m,mode=1777") != 0) return 77;
        setenv("VANTREL_SHM_BYTES", "4194304", 1);
        dp_ctx *pub = dp_pub_create("shm://full", DP_SAMPLE_CI8);
        if (pub != nullptr) return 2;
        const std::string reason = dp_last_create_error();
        if (reason.find("cannot reserve") == std::string::npos ||
            reason.find("No space left") == std::string::npos) {
            fprintf(stderr, "reason: %s\n", reason.c_str());
            return 3;
        }
        // Nothing left behind, and a ring that fits still works.
        if (rmdir("/dev/shm") == 0) return 4;
        int leftovers = 0;
        if (FILE *ls = popen("ls -A /dev/shm", "r")) {
            char line[256];
            while (fgets(line, sizeof line, ls) != nullptr) ++leftovers;
            pclose(ls);
        }
        if (leftovers != 0) return 5;
        setenv("VANTREL_SHM_BYTES", "1048576", 1);
        pub = dp_pub_create("shm://full", DP_SAMPLE_CI8);
        if (pub == nullptr) return 6;
        dp_pub_destroy(pub);
        return 0;
    });
    const int status = wait_child(child);
    if (status == 77) GTEST_SKIP() << "cannot make a private mount namespace here";
    EXPECT_EQ(status, 0);
}

}  // namespace

// Zero-copy views of lossless readers, with the writer in a process of its
// own: a lossless reader's messages point into its mapping of the ring and
// a default reader's do not; beyond its bound of views a reader gets
// copies; a view's bytes never change while it is held, also after the
// writer cut its stopped reader and went around it, and after the handle's
// destroy, with the views freed from another thread in any order; a send
// that held spans leave no place for fails rather than write over one.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>
#include <vector>

#include "shm_test_util.h"
#include "transport/shm/shm_layout.h"
#include "transport/shm/shm_ring.h"
#include "transport/shm/shm_stats.h"
#include "vantrel/dataplane.hpp"

namespace {

using shm_test::endpoint;
using shm_test::first_wrong_byte;
using shm_test::object_exists;
using shm_test::object_path;
using shm_test::send_pattern;
using shm_test::ShmTest;
using shm_test::spawn;
using shm_test::unique_name;
using shm_test::wait_child;

constexpr size_t kBlockBytes = 8 * 1024;

// Does p lie in this process's mapping of the object at path?
bool in_mapping_of(const void *p, const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) == std::string::npos) continue;
        unsigned long low = 0, high = 0;
        if (sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2 && at >= low && at < high) return true;
    }
    return false;
}

// A writer in a child process: blocks 0..count-1 of the pattern once go
// reads a byte, then a drain. 0 when every send succeeded.
struct WriterChild {
    int go[2] = {-1, -1};
    pid_t pid = -1;
    WriterChild(const std::string &name, uint64_t count, size_t bytes) {
        EXPECT_EQ(pipe(go), 0);
        pid = spawn([&] {
            dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
            if (pub == nullptr) return 2;
            char byte;
            if (read(go[0], &byte, 1) != 1) return 3;
            for (uint64_t seq = 0; seq < count; ++seq) {
                if (send_pattern(pub, seq, bytes) != DP_OK) return 4;
            }
            dp_stream_drain(pub, 1000);
            dp_pub_destroy(pub);
            return 0;
        });
    }
    void start() { EXPECT_EQ(write(go[1], "g", 1), 1); }
    int finish() {
        close(go[0]);
        close(go[1]);
        return wait_child(pid);
    }
};

class ShmViews : public ShmTest {
protected:
    void SetUp() override {
        ShmTest::SetUp();
        setenv("VANTREL_SHM_BYTES", "1048576", 1);
        setenv("VANTREL_SHM_STALL_MS", "100", 1);
    }
    void TearDown() override {
        unsetenv("VANTREL_SHM_STALL_MS");
        ShmTest::TearDown();
    }
};

dp_msg *receive(dp_ctx *sub, uint64_t seq) {
    dp_msg *msg = nullptr;
    dp_frame_header hdr;
    if (dp_sub_recv(sub, &msg, &hdr) != DP_OK) return nullptr;
    EXPECT_EQ(hdr.seq, seq);
    EXPECT_EQ(first_wrong_byte(seq, dp_msg_data(msg), kBlockBytes), -1) << "block " << seq;
    return msg;
}

struct ViewCase {
    const char *label;
    const char *options;
    int views;  // of the first blocks held at once, how many point into the ring
};

class ShmViewsWhere : public ShmViews, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ShmViewsWhere, HeldMessagesPointIntoTheRingUpToTheBound) {
    const std::string name = unique_name("where");
    constexpr uint64_t kHeld = dp_shm::kHoldsPerReader + 4;
    dp_ctx *sub = dp_sub_create((endpoint(name) + GetParam().options).c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub, 10000);
    WriterChild writer(name, kHeld + 1, kBlockBytes);
    writer.start();
    std::vector<dp_msg *> held;
    for (uint64_t seq = 0; seq < kHeld; ++seq) {
        dp_msg *msg = receive(sub, seq);
        ASSERT_NE(msg, nullptr);
        held.push_back(msg);
    }
    int views = 0;
    for (dp_msg *msg : held) views += in_mapping_of(dp_msg_data(msg), object_path(name)) ? 1 : 0;
    EXPECT_EQ(views, GetParam().views);
    for (dp_msg *msg : held) dp_msg_free(msg);
    // With the holds given back, the next block is a view again.
    dp_msg *next = receive(sub, kHeld);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(in_mapping_of(dp_msg_data(next), object_path(name)), GetParam().views > 0);
    dp_msg_free(next);
    EXPECT_EQ(dp_ctx_dropped(sub), 0u);
    dp_sub_destroy(sub);
    EXPECT_EQ(writer.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ShmViewsWhere,
    ::testing::Values(ViewCase{"lossless", "?lossless", dp_shm::kHoldsPerReader},
                      ViewCase{"default", "", 0}),
    [](const ::testing::TestParamInfo<ViewCase> &info) { return std::string(info.param.label); });

// The reader stops itself holding a view of block 0; the writer waits the
// stall bound, cuts it and laps the ring many times around the held span.
TEST_F(ShmViews, HeldViewKeepsItsBytesThroughACutOfItsStoppedReader) {
    const std::string name = unique_name("cut");
    constexpr uint64_t kBlocks = 600;  // about five laps
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t reader = spawn([&] {
        dp_ctx *sub = dp_sub_create((endpoint(name) + "?lossless").c_str());
        if (sub == nullptr) return 2;
        if (write(ready[1], "r", 1) != 1) return 3;
        dp_sub_set_timeout(sub, 10000);
        dp_msg *view = nullptr;
        dp_frame_header hdr;
        if (dp_sub_recv(sub, &view, &hdr) != DP_OK || hdr.seq != 0) return 4;
        if (!in_mapping_of(dp_msg_data(view), object_path(name))) return 5;
        raise(SIGSTOP);
        if (first_wrong_byte(0, dp_msg_data(view), kBlockBytes) != -1) return 6;
        dp_msg *next = nullptr;
        if (dp_sub_recv(sub, &next, &hdr) != DP_ERR_RECV) return 7;  // told of the cut once
        dp_msg_free(view);
        dp_sub_destroy(sub);
        return 0;
    });
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(send_pattern(pub, 0, kBlockBytes), DP_OK);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, WUNTRACED), reader);
    ASSERT_TRUE(WIFSTOPPED(status));
    for (uint64_t seq = 1; seq < kBlocks; ++seq) ASSERT_EQ(send_pattern(pub, seq, kBlockBytes), DP_OK);
    EXPECT_EQ(dp_shm_writer_cuts(pub), 1u);
    kill(reader, SIGCONT);
    EXPECT_EQ(wait_child(reader), 0);
    dp_pub_destroy(pub);
    close(ready[0]);
    close(ready[1]);
}

// Views outlive the handle: the slot stays claimed, the writer (which no
// longer waits for the reader) keeps off them, and another thread frees
// them newest first; the last one removes the slot.
TEST_F(ShmViews, ViewsOutliveTheHandleAndAreFreedFromAnotherThread) {
    const std::string name = unique_name("outlive");
    constexpr uint64_t kHeld = 4;
    constexpr uint64_t kBlocks = 600;
    dp_ctx *sub = dp_sub_create((endpoint(name) + "?lossless").c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub, 10000);
    WriterChild first(name, kHeld, kBlockBytes);
    first.start();
    std::vector<dp_msg *> held;
    for (uint64_t seq = 0; seq < kHeld; ++seq) {
        dp_msg *msg = receive(sub, seq);
        ASSERT_NE(msg, nullptr);
        ASSERT_TRUE(in_mapping_of(dp_msg_data(msg), object_path(name)));
        held.push_back(msg);
    }
    ASSERT_EQ(first.finish(), 0);
    dp_sub_destroy(sub);
    const std::string slot = object_path(name) + ".lossless.0";
    EXPECT_TRUE(object_exists(slot)) << "held views keep the slot claimed";
    // A second writer of the name laps its own ring: the views are of the
    // first one's, which stays mapped.
    WriterChild second(name, kBlocks, kBlockBytes);
    second.start();
    EXPECT_EQ(second.finish(), 0);
    std::thread freer([&] {
        for (size_t i = held.size(); i-- > 0;) {
            EXPECT_EQ(first_wrong_byte(i, dp_msg_data(held[i]), kBlockBytes), -1) << "view " << i;
            dp_msg_free(held[i]);
        }
    });
    freer.join();
    EXPECT_FALSE(object_exists(slot)) << "the last view's free removes the slot";
}

// The writer of the held ring itself goes on after the handle's destroy
// without waiting for it, and never over its views.
TEST_F(ShmViews, WriterGoesAroundViewsOfADestroyedHandle) {
    const std::string name = unique_name("around");
    constexpr uint64_t kBlocks = 600;
    dp_ctx *sub = dp_sub_create((endpoint(name) + "?lossless").c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub, 10000);
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(send_pattern(pub, 0, kBlockBytes), DP_OK);
    ASSERT_EQ(send_pattern(pub, 1, kBlockBytes), DP_OK);
    dp_msg *a = receive(sub, 0);
    dp_msg *b = receive(sub, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    dp_sub_destroy(sub);
    const auto started = std::chrono::steady_clock::now();
    for (uint64_t seq = 2; seq < kBlocks; ++seq) ASSERT_EQ(send_pattern(pub, seq, kBlockBytes), DP_OK);
    EXPECT_LT(shm_test::elapsed_ms_since(started), 100 * 1000);  // not one stall per lap forever
    EXPECT_EQ(dp_shm_writer_cuts(pub), 0u) << "a destroyed reader is not waited for";
    std::thread freer([&] {
        dp_msg_free(a);  // oldest first, this time
        EXPECT_EQ(first_wrong_byte(1, dp_msg_data(b), kBlockBytes), -1);
        dp_msg_free(b);
    });
    freer.join();
    dp_pub_destroy(pub);
}

// Held spans of readers whose handles are gone may leave no place for a
// frame: four readers each hold a view of every other one of eight
// eighth-ring blocks, so no gap between their spans takes a quarter-ring
// frame. The writer then fails that send (after the stall bound) instead
// of writing over a view, and sends it once two views are freed.
TEST_F(ShmViews, SendFailsWhenHeldSpansLeaveNoPlaceAndNoViewChanges) {
    const std::string name = unique_name("full");
    const dp_shm::Geometry g = dp_shm::plan_geometry(1 << 20);
    const uint64_t align = dp_shm::kFrameAlign;
    const size_t small = (g.data_bytes / 8 - align) / align * align - DP_FRAME_HEADER_SIZE;
    const size_t large = dp_shm::max_frame_bytes(g) / align * align - DP_FRAME_HEADER_SIZE;
    constexpr int kReaders = dp_shm::kLosslessSlots;
    constexpr uint64_t kBlocks = 2 * kReaders;
    dp_ctx *subs[kReaders];
    for (dp_ctx *&sub : subs) {
        sub = dp_sub_create((endpoint(name) + "?lossless").c_str());
        ASSERT_NE(sub, nullptr) << dp_last_create_error();
        dp_sub_set_timeout(sub, 2000);
    }
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    for (uint64_t seq = 0; seq < kBlocks; ++seq) ASSERT_EQ(send_pattern(pub, seq, small), DP_OK);
    // Reader i keeps block 2i, a view, and lets the others go.
    dp_msg *held[kReaders] = {};
    for (int i = 0; i < kReaders; ++i) {
        for (uint64_t seq = 0; seq < kBlocks; ++seq) {
            dp_msg *msg = nullptr;
            dp_frame_header hdr;
            ASSERT_EQ(dp_sub_recv(subs[i], &msg, &hdr), DP_OK);
            ASSERT_EQ(hdr.seq, seq);
            if (seq == 2u * i) {
                held[i] = msg;
            } else {
                dp_msg_free(msg);
            }
        }
        ASSERT_TRUE(in_mapping_of(dp_msg_data(held[i]), object_path(name))) << "reader " << i;
        dp_sub_destroy(subs[i]);
    }
    EXPECT_EQ(send_pattern(pub, kBlocks, large), DP_ERR_SEND) << "no place was left, yet the send went out";
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(first_wrong_byte(2u * i, dp_msg_data(held[i]), small), -1) << "view " << i;
    }
    // The first two spans freed leave half the ring between the others.
    dp_msg_free(held[0]);
    dp_msg_free(held[1]);
    EXPECT_EQ(send_pattern(pub, kBlocks + 1, large), DP_OK);
    for (int i = 2; i < kReaders; ++i) {
        EXPECT_EQ(first_wrong_byte(2u * i, dp_msg_data(held[i]), small), -1) << "view " << i;
        dp_msg_free(held[i]);
    }
    dp_pub_destroy(pub);
}

// The C++ face: Messages moved out of a Subscriber's scope are views that
// outlive it while a writer in another process laps the ring.
TEST_F(ShmViews, CxxMessagesOutliveTheirSubscriber) {
    const std::string name = unique_name("cxx");
    std::vector<vantrel::Message> kept;
    WriterChild writer(name, 600, kBlockBytes);
    {
        vantrel::Subscriber sub(endpoint(name) + "?lossless");
        sub.set_timeout(10000);
        writer.start();
        for (int i = 0; i < 2; ++i) kept.push_back(sub.recv());
    }
    for (const vantrel::Message &m : kept) {
        EXPECT_TRUE(in_mapping_of(m.data(), object_path(name)));
    }
    EXPECT_EQ(writer.finish(), 0);
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].header().seq, i);
        EXPECT_EQ(first_wrong_byte(i, kept[i].data(), kBlockBytes), -1) << "message " << i;
    }
}

}  // namespace

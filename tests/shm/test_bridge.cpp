// vantrel-bridge as a real program between a real nats-server and real
// shared-memory rings: frames arrive with the sender's own headers, end of
// stream ends a --once run, and the exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include <nats/nats.h>

#include <cstring>

#include "nats_server.h"
#include "shm_test_util.h"

namespace {

using shm_test::endpoint;
using shm_test::unique_name;

// Runs the bridge program as a child process with its output captured through a pipe, then
// compares what it forwards, prints and exits with against expectations. The forwarding tests
// subscribe at the destination first, start the bridge, and only then publish at the source, so
// that each stage is listening before the one feeding it sends. Output gathers in one string
// across the waiting calls, so the checks after the exit search everything read since the start.
// The NATS server is held in a static that the tests of a suite share, while endpoint names and
// ring sizes are chosen test by test.
struct Bridge {
    pid_t pid = -1;
    int err_fd = -1;  // the bridge's stdout and stderr
    std::string seen;

    // True means the fork succeeded, not that the program ran: a failed exec shows up later, as
    // exit status 127 from wait_exit().
    bool start(const std::vector<std::string> &args) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return false;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], 1);
            dup2(pipe_fds[1], 2);
            // Descriptors 1 and 2 now hold the write end and survive the exec, so the pipe reaches
            // end of file when the bridge is gone.
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(DP_BRIDGE_PROGRAM));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(DP_BRIDGE_PROGRAM, argv.data());
            // _exit leaves without running the exit handlers or flushing the stdio buffers this
            // child inherited from the test process.
            _exit(127);
        }
        // The parent must drop its own copy of the write end; otherwise read() would never see end
        // of file and both waiting methods would block for good.
        close(pipe_fds[1]);
        err_fd = pipe_fds[0];
        return pid > 0;
    }
    // Read the bridge's stderr until text shows up (or it ends).
    bool wait_for(const std::string &text) {
        char buffer[512];
        // The whole of seen is searched each time, so text split over two reads is still found,
        // and text that arrived during an earlier call returns at once without reading.
        while (seen.find(text) == std::string::npos) {
            const ssize_t n = read(err_fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Drains the pipe to its end before reaping, because a child blocked on a full pipe would
    // never exit. It closes the descriptor and collects the child, so call it once, after any
    // wait_for().
    int wait_exit() {
        char buffer[512];
        ssize_t n;
        while ((n = read(err_fd, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
        close(err_fd);
        return shm_test::wait_child(pid);
    }
};

class BridgeTest : public shm_test::ShmTest {
public:
    // Runs once for each suite built on this fixture; the teardown resets the pointer, so the next
    // suite starts a server of its own.
    static void SetUpTestSuite() {
        server_ = dp_test::start_server_or_null();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

protected:
    void SetUp() override {
        shm_test::ShmTest::SetUp();
        // Must follow the base SetUp(), which sets 4 MiB. The bridge inherits this environment
        // when it is forked, so both processes see the same 64 MiB.
        setenv("VANTREL_SHM_BYTES", "67108864", 1);  // 8 MiB blocks travel whole
        // A fatal failure here keeps the test body from running, so the bodies use server_ without
        // checking it.
        ASSERT_NE(server_, nullptr) << "nats-server did not start";
    }
    static dp_test::NatsServer *server_;
};
dp_test::NatsServer *BridgeTest::server_ = nullptr;

// Blocks of these sizes, the last two above NATS's 1 MiB max payload: the
// NATS side fragments and joins them, the shm side carries them whole.
const size_t kBlockBytes[] = {64, 4096, 1 << 20, 8 << 20};

// Expects a fresh publisher, whose numbering starts at 0. It returns void because the ASSERT
// macros need that.
void send_blocks(dp_ctx *pub) {
    uint64_t seq = 0;
    for (size_t bytes : kBlockBytes) {
        // A different stamp for each block, 1000 to 1003, lets the receiver tell the sender's
        // header from one stamped along the way.
        dp_ctx_set_timestamp_ns(pub, 1000 + seq);
        ASSERT_EQ(shm_test::send_pattern(pub, seq, bytes), DP_OK);
        ++seq;
    }
    ASSERT_EQ(dp_pub_send_eos(pub), DP_OK);
}

void expect_blocks(dp_ctx *sub) {
    dp_sub_set_timeout(sub, 10000);
    uint64_t seq = 0;
    for (size_t bytes : kBlockBytes) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK) << "block " << seq;
        EXPECT_EQ(hdr.seq, seq);
        EXPECT_EQ(hdr.timestamp_ns, 1000 + seq);
        EXPECT_EQ(hdr.sample_rate, 1e6);
        // Fatal on purpose: the pattern check below reads this many bytes from the message.
        ASSERT_EQ(dp_msg_size(msg), bytes);
        EXPECT_EQ(shm_test::first_wrong_byte(seq, dp_msg_data(msg), bytes), -1);
        dp_msg_free(msg);
        ++seq;
    }
    dp_msg *msg = nullptr;
    dp_frame_header hdr;
    EXPECT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_EOS);
    // The end-of-stream frame takes the next number after the blocks: four blocks use 0 to 3, so
    // it carries 4.
    EXPECT_EQ(hdr.seq, seq);
}

struct Direction {
    const char *label;
    bool from_shm;
};

class BridgeDirections : public BridgeTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(BridgeDirections, FramesArriveWithTheSendersHeadersAndEndOfStreamEndsOnce) {
    const std::string name = unique_name("bridge");
    const std::string shm_ep = endpoint(name);
    const std::string nats_ep = server_->endpoint(name);
    const std::string &src = GetParam().from_shm ? shm_ep : nats_ep;
    const std::string &dst = GetParam().from_shm ? nats_ep : shm_ep;

    dp_ctx *sub = dp_sub_create(dst.c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    Bridge bridge;
    ASSERT_TRUE(bridge.start({"--once", src, dst}));
    // Core NATS keeps nothing for later subscribers, so publishing before the bridge has
    // subscribed would lose the first blocks.
    ASSERT_TRUE(bridge.wait_for("forwarding")) << bridge.seen;
    dp_ctx *pub = dp_pub_create(src.c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    send_blocks(pub);
    expect_blocks(sub);
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.seen;
    EXPECT_NE(bridge.seen.find("end of stream forwarded"), std::string::npos) << bridge.seen;
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
}

INSTANTIATE_TEST_SUITE_P(Directions, BridgeDirections,
                         ::testing::Values(Direction{"shm_to_nats", true}, Direction{"nats_to_shm", false}),
                         [](const ::testing::TestParamInfo<Direction> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // labels must too.
                             return std::string(info.param.label);
                         });

struct ExitCase {
    const char *label;
    std::vector<std::string> args;
    int interrupt_after_ms;  // SIGINT once it forwards; 0: none
    int expected;
    const char *says;
};

class BridgeExits : public BridgeTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(BridgeExits, ExitStatusAndMessage) {
    const ExitCase &c = GetParam();
    std::vector<std::string> args;
    // Copied, since the parameter is const. The parameters are built before any server runs, so
    // NATS stands for its address until now: "NATS/bridge_idle" becomes the server's URL followed
    // by "/bridge_idle".
    for (std::string a : c.args) {
        const size_t at = a.find("NATS");
        if (at != std::string::npos) a.replace(at, 4, server_->url());
        args.push_back(a);
    }
    Bridge bridge;
    ASSERT_TRUE(bridge.start(args));
    if (c.interrupt_after_ms > 0) {
        ASSERT_TRUE(bridge.wait_for("forwarding")) << bridge.seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.interrupt_after_ms));
        kill(bridge.pid, SIGINT);
    }
    // This has to come before the search below, as it reads the rest of the output into seen.
    EXPECT_EQ(bridge.wait_exit(), c.expected) << bridge.seen;
    EXPECT_NE(bridge.seen.find(c.says), std::string::npos) << bridge.seen;
}

// The 130 of ctrl_c is 128 + 2, the number of SIGINT; the usage errors expect 2 and get no signal.
INSTANTIATE_TEST_SUITE_P(
    Exits, BridgeExits,
    ::testing::Values(
        ExitCase{"no_arguments", {}, 0, 2, "need SRC and DST"},
        ExitCase{"unknown_option", {"--fast", "shm://a", "shm://b"}, 0, 2, "unknown option"},
        ExitCase{"three_endpoints", {"shm://a", "shm://b", "shm://c"}, 0, 2, "one source"},
        // A refused name or option is a usage error.
        ExitCase{"bad_source", {"shm://a/b", "shm://c"}, 0, 2, "cannot subscribe"},
        ExitCase{"source_options", {"shm://a?frobnicate", "shm://c"}, 0, 2,
                 "cannot subscribe to the source: unknown endpoint option 'frobnicate' for shm://"},
        ExitCase{"ctrl_c", {"shm://bridge_idle", "NATS/bridge_idle"}, 150, 130, "forwarding"}),
    [](const ::testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.label); });

// The banner shows the endpoints without their user info (the server takes
// any, having no authorization of its own).
TEST_F(BridgeExits, BannerShowsNoUserInfo) {
    // Cuts the scheme off the server's URL and puts it back with user info in front of the host.
    const std::string with_password =
        "nats://u:S3cret@" + server_->url().substr(strlen("nats://")) + "/bridge_pw";
    Bridge bridge;
    ASSERT_TRUE(bridge.start({"shm://bridge_pw", with_password}));
    ASSERT_TRUE(bridge.wait_for("forwarding")) << bridge.seen;
    kill(bridge.pid, SIGINT);
    EXPECT_EQ(bridge.wait_exit(), 130) << bridge.seen;
    EXPECT_NE(bridge.seen.find("to nats://***@127.0.0.1:"), std::string::npos) << bridge.seen;
    // Checked after the exit, so it covers all the output and not just the banner.
    EXPECT_EQ(bridge.seen.find("S3cret"), std::string::npos) << bridge.seen;
}

// TEST_F on a parameterized fixture works as long as the body does not call GetParam().
TEST_F(BridgeExits, HelpShowsAnExampleAndSucceeds) {
    Bridge bridge;
    ASSERT_TRUE(bridge.start({"--help"}));
    EXPECT_EQ(bridge.wait_exit(), 0);
    EXPECT_NE(bridge.seen.find("Example: vantrel-bridge shm://"), std::string::npos) << bridge.seen;
}

// nats to shm: what the bridge cannot forward or the source refused is
// skipped, reported once per kind and counted in the summary; every other
// block arrives.
struct SkipCase {
    const char *label;
    const char *shm_bytes;            // the destination ring's size
    int hostile_claims;               // fragments claiming 256 MiB, published raw
    std::vector<size_t> blocks;       // sent in this order, seq 0, 1, ...
    std::vector<size_t> arriving;     // indices into blocks that reach the ring
    const char *reported;             // said once
    const char *summary;
};

class BridgeSkips : public BridgeTest, public ::testing::WithParamInterface<SkipCase> {};

// One fragment of a block that claims 256 MiB: refused by the subscriber.
std::vector<uint8_t> claim_fragment() {
    dp_frame_header hdr;
    // Zeroes the fields not set below, and any padding, before the header is copied out as raw
    // bytes.
    std::memset(&hdr, 0, sizeof hdr);
    std::memcpy(hdr.magic, "DPSTREAM", 8);
    std::memcpy(hdr.host_rep, "EEEI", 4);
    hdr.sample_type = DP_SAMPLE_CF32;
    hdr.kind = DP_KIND_SAMPLES;
    hdr.version = 2;
    hdr.flags = DP_FLAG_FRAGMENT;
    // Agrees with the two samples of 8 bytes each, so the header is consistent in itself; the
    // excessive size is claimed only in the fragment info.
    hdr.payload_len = 16;
    hdr.seq = 99;
    hdr.num_samples = 2;
    const dp_frag_info info{0, 1, 256ull << 20, 0};
    // Laid out as header, fragment info, then 16 payload bytes of 0x11.
    std::vector<uint8_t> bytes(sizeof hdr + sizeof info + 16, 0x11);
    std::memcpy(bytes.data(), &hdr, sizeof hdr);
    std::memcpy(bytes.data() + sizeof hdr, &info, sizeof info);
    return bytes;
}

// Counts overlapping matches too, since the search resumes one character after each hit.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_P(BridgeSkips, SkipsCountsAndGoesOn) {
    const SkipCase &c = GetParam();
    // Replaces the size from SetUp(), and must come before the bridge starts, because a child gets
    // its environment at the fork.
    setenv("VANTREL_SHM_BYTES", c.shm_bytes, 1);
    const std::string name = unique_name("bridge_skip");
    const std::string shm_ep = endpoint(name);
    const std::string nats_ep = server_->endpoint(name);
    dp_ctx *sub = dp_sub_create(shm_ep.c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    Bridge bridge;
    ASSERT_TRUE(bridge.start({"--once", "--quiet", nats_ep, shm_ep}));
    // --quiet: no banner; the subscription stands once a frame gets through.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dp_ctx *pub = dp_pub_create(nats_ep.c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    // A plain client connection, so that the handmade bytes go out exactly as built.
    natsConnection *raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server_->url().c_str()), NATS_OK);
    const std::vector<uint8_t> claim = claim_fragment();
    for (int i = 0; i < c.hostile_claims; ++i) {
        ASSERT_EQ(natsConnection_Publish(raw, ("iq." + name + ".CF32").c_str(), claim.data(),
                                         static_cast<int>(claim.size())),
                  NATS_OK);
    }
    // Waits for the server's answer, so the claims have reached it before the first real block is
    // sent on the other connection.
    ASSERT_EQ(natsConnection_FlushTimeout(raw, 2000), NATS_OK);
    // The bridge's writer makes the ring with the first block it forwards;
    // the reader joins it then.
    uint64_t seq = 0;
    // Blocks that will be skipped use up a number as well, so a block's sequence number is also
    // its index in blocks.
    for (size_t bytes : c.blocks) ASSERT_EQ(shm_test::send_pattern(pub, seq++, bytes), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(pub), DP_OK);
    ASSERT_EQ(dp_pub_flush(pub, 5000), DP_OK);
    dp_sub_set_timeout(sub, 10000);
    for (size_t index : c.arriving) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK) << "block " << index << "; " << bridge.seen;
        // The bridge keeps the sender's numbers and leaves gaps: with blocks 1 and 3 too large,
        // the reader sees 0 and then 2.
        EXPECT_EQ(hdr.seq, index);
        ASSERT_EQ(dp_msg_size(msg), c.blocks[index]);
        EXPECT_EQ(shm_test::first_wrong_byte(index, dp_msg_data(msg), c.blocks[index]), -1);
        dp_msg_free(msg);
    }
    dp_msg *end = nullptr;
    EXPECT_EQ(dp_sub_recv(sub, &end, nullptr), DP_EOS);
    dp_sub_destroy(sub);
    // Skipped blocks are losses: the bridge goes on, and its exit says so.
    EXPECT_EQ(bridge.wait_exit(), 1) << bridge.seen;
    // Exactly one report although three claims or two large blocks were skipped; the full number
    // appears in the summary checked next.
    EXPECT_EQ(occurrences(bridge.seen, c.reported), 1u) << bridge.seen;
    EXPECT_NE(bridge.seen.find(c.summary), std::string::npos) << bridge.seen;
    natsConnection_Destroy(raw);
    dp_pub_destroy(pub);
}

// In the second case the ring is 1 MiB, so both 4 MiB blocks are skipped while those of 64 and
// 4096 bytes pass. In the first, the three claims are refused and both real blocks arrive.
INSTANTIATE_TEST_SUITE_P(
    Skips, BridgeSkips,
    ::testing::Values(
        SkipCase{"claims_from_the_source", "67108864", 3, {64, 4096}, {0, 1},
                 "skipping frames the source refused", "3 refused by the source"},
        SkipCase{"blocks_too_large_for_the_ring", "1048576", 0, {64, 4u << 20, 4096, 4u << 20}, {0, 2},
                 "skipping blocks too large for the destination", "2 too large for the destination"}),
    [](const ::testing::TestParamInfo<SkipCase> &info) { return std::string(info.param.label); });

}  // namespace

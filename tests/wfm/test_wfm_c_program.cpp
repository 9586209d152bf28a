// The shared object used by a plain C program that does not link libpython:
// the program is started against a real server, and a raw NATS subscriber
// checks the frames it sent.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "nats_server.h"

namespace {

// Runs the program with one argument; returns its exit status, or -1 when it
// did not exit normally (a crash stays in the child).
int run_program(const std::string &path, const std::string &arg) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct RawSubscriber {
    natsConnection *conn = nullptr;
    natsSubscription *sub = nullptr;
    ~RawSubscriber() {
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(conn);
    }
};

TEST(WfmCProgram, SendsThroughTheSharedObjectWithoutPython) {
    dp_test::NatsServer server;
    ASSERT_TRUE(server.start()) << server.log_text();
    const std::string name = "cprog";

    RawSubscriber raw;
    ASSERT_EQ(natsConnection_ConnectTo(&raw.conn, server.url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_SubscribeSync(&raw.sub, raw.conn, ("iq." + name + ".>").c_str()),
              NATS_OK);
    ASSERT_EQ(natsConnection_Flush(raw.conn), NATS_OK);

    ASSERT_EQ(run_program(WFM_C_SENDER_PATH, server.endpoint(name)), 0);

    natsMsg *msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&msg, raw.sub, 5000), NATS_OK);
    EXPECT_STREQ(natsMsg_GetSubject(msg), ("iq." + name + ".CI16").c_str());
    ASSERT_EQ(natsMsg_GetDataLength(msg), DP_FRAME_HEADER_SIZE + 16);
    dp_frame_header hdr;
    std::memcpy(&hdr, natsMsg_GetData(msg), sizeof hdr);
    EXPECT_EQ(std::memcmp(hdr.magic, "DPSTREAM", 8), 0);
    EXPECT_EQ(hdr.sample_type, DP_SAMPLE_CI16);
    EXPECT_EQ(hdr.kind, DP_KIND_SAMPLES);
    EXPECT_EQ(hdr.num_samples, 4u);
    EXPECT_EQ(hdr.payload_len, 16u);
    EXPECT_EQ(hdr.sample_rate, 250000.0);
    EXPECT_EQ(hdr.center_freq, 433.92e6);
    std::vector<int16_t> samples(8);
    std::memcpy(samples.data(), natsMsg_GetData(msg) + DP_FRAME_HEADER_SIZE, 16);
    EXPECT_EQ(samples, (std::vector<int16_t>{16384, -8192, 32767, -32768, 0, 0, 4096, 2048}));
    natsMsg_Destroy(msg);

    ASSERT_EQ(natsSubscription_NextMsg(&msg, raw.sub, 5000), NATS_OK);
    EXPECT_STREQ(natsMsg_GetSubject(msg), ("iq." + name + ".EOS").c_str());
    std::memcpy(&hdr, natsMsg_GetData(msg), sizeof hdr);
    EXPECT_EQ(hdr.kind, DP_KIND_EOS);
    natsMsg_Destroy(msg);
}

}  // namespace

// A subscriber attaches to the rings of its name in whatever order their
// writers (in another process) make them, before or after the subscriber:
// a ring whose writer is there when a receive hands out a block of the
// other ring is attached in that receive, so that its frames are not lost
// when its writer destroys it while the caller is away.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "shm_test_util.h"

namespace {

using shm_test::ShmTest;
using shm_test::endpoint;
using shm_test::spawn;
using shm_test::unique_name;
using shm_test::wait_child;

struct Order {
    const char *label;
    bool telemetry_first;  // which ring the writer process makes first
    int before_reader;     // how many of the two it makes before the subscriber
};

const Order kOrders[] = {
    {"SamplesFirstBothAfterTheReader", false, 0},
    {"TelemetryFirstBothAfterTheReader", true, 0},
    {"SamplesBeforeTheReaderTelemetryAfter", false, 1},
    {"TelemetryBeforeTheReaderSamplesAfter", true, 1},
    {"BothBeforeTheReader", false, 2},
};

bool put(int fd, char c) { return write(fd, &c, 1) == 1; }
bool get(int fd, char want) {
    char c = 0;
    return read(fd, &c, 1) == 1 && c == want;
}

class ShmAttachOrder : public ShmTest, public ::testing::WithParamInterface<Order> {};

TEST_P(ShmAttachOrder, EveryRingsFramesArriveThoughTheWriterDestroysBothAfterTheFirstReceive) {
    const Order order = GetParam();
    const std::string name = unique_name("attach");
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const dp_tlm_record records[2] = {{7, 0.5f, 1, 0}, {8, 1.5f, 2, 0}};
    const int16_t iq[4] = {1, -1, 2, -2};

    const pid_t writer = spawn([&] {
        dp_ctx *rings[2] = {nullptr, nullptr};  // in the order they are made
        auto make = [&](int i) {
            const bool tlm = (i == 0) == order.telemetry_first;
            rings[i] = tlm ? dp_pub_create_tlm(endpoint(name).c_str())
                           : dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16);
            return rings[i] != nullptr;
        };
        for (int i = 0; i < order.before_reader; ++i) {
            if (!make(i)) return 2;
        }
        if (!put(to_parent[1], 'a') || !get(to_child[0], 'b')) return 3;
        for (int i = order.before_reader; i < 2; ++i) {
            if (!make(i)) return 2;
        }
        for (dp_ctx *ring : rings) {
            const bool tlm = ring == rings[order.telemetry_first ? 0 : 1];
            const dp_status sent = tlm ? dp_pub_send_tlm16(ring, records, 2, 10.0, 0.0)
                                       : dp_pub_send_ci16(ring, iq, 2, 1e3, 0);
            if (sent != DP_OK) return 4;
            if (!tlm && dp_pub_send_eos(ring) != DP_OK) return 4;
        }
        if (!put(to_parent[1], 'c') || !get(to_child[0], 'd')) return 3;
        // Both names go before the subscriber's next receive.
        for (dp_ctx *ring : rings) dp_pub_destroy(ring);
        return 0;
    });
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(get(to_parent[0], 'a'));
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub, 2000);
    ASSERT_TRUE(put(to_child[1], 'b'));
    ASSERT_TRUE(get(to_parent[0], 'c'));

    bool saw_tlm = false, saw_samples = false, saw_eos = false;
    auto take = [&]() {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status == DP_EOS) saw_eos = true;
        if (status != DP_OK) return status;
        if (hdr.kind == DP_KIND_TLM) {
            saw_tlm = dp_msg_size(msg) == sizeof records &&
                      memcmp(dp_msg_data(msg), records, sizeof records) == 0;
        } else {
            saw_samples = dp_msg_size(msg) == sizeof iq && memcmp(dp_msg_data(msg), iq, sizeof iq) == 0;
        }
        dp_msg_free(msg);
        return status;
    };
    EXPECT_EQ(take(), DP_OK);
    ASSERT_TRUE(put(to_child[1], 'd'));
    EXPECT_EQ(wait_child(writer), 0);
    EXPECT_FALSE(shm_test::object_exists(shm_test::object_path(name, false)));
    EXPECT_FALSE(shm_test::object_exists(shm_test::object_path(name, true)));
    // The samples ring's end of stream may come before the telemetry frame.
    for (int i = 0; i < 3 && !(saw_tlm && saw_eos); ++i) {
        const dp_status status = take();
        if (status != DP_OK && status != DP_EOS) {
            ADD_FAILURE() << "receive " << i << ": " << dp_strerror(status);
            break;
        }
    }
    EXPECT_TRUE(saw_tlm) << "the telemetry frame was lost";
    EXPECT_TRUE(saw_samples) << "the samples frame was lost";
    EXPECT_TRUE(saw_eos);
    dp_sub_destroy(sub);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Orders, ShmAttachOrder, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order> &info) {
                             return std::string(info.param.label);
                         });

// A receive looks up a missing ring's name again only after the directory
// changed, as a watch on it tells. These are the ways that watch could miss
// a ring: it must never keep a subscriber from one that was named.

dp_status receive_one(dp_ctx *sub, int timeout_ms) {
    dp_msg *msg = nullptr;
    dp_sub_set_timeout(sub, timeout_ms);
    const dp_status status = dp_sub_recv(sub, &msg, nullptr);
    if (msg != nullptr) dp_msg_free(msg);
    return status;
}

// Receives that find nothing, so that the subscriber knows its rings are missing.
void find_nothing(dp_ctx *sub) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(receive_one(sub, 5), DP_ERR_TIMEOUT);
}

// A writer of the name's samples ring that has published one block.
dp_ctx *publish_one(const std::string &name) {
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16);
    const int16_t iq[4] = {1, -1, 2, -2};
    if (pub != nullptr && dp_pub_send_ci16(pub, iq, 2, 1e3, 0) != DP_OK) {
        dp_pub_destroy(pub);
        return nullptr;
    }
    return pub;
}

TEST(ShmMissingRing, ARingNamedAfterTheReaderLookedIsFoundEvenWhenAForkedChildLooksToo) {
    const std::string name = unique_name("watch_fork");
    const std::string other = unique_name("watch_fork_child");
    dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    find_nothing(sub);
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    // The child inherits the parent's watch: were the two to share it, the
    // child's looks would take the events of the parent's ring.
    const pid_t child = spawn([&] {
        dp_ctx *own = dp_sub_create(endpoint(other).c_str());
        if (own == nullptr) return 2;
        if (!get(go[0], 'g')) return 3;
        for (int i = 0; i < 3; ++i) {
            if (receive_one(own, 5) != DP_ERR_TIMEOUT) return 4;
        }
        dp_sub_destroy(own);
        return put(done[1], 'd') ? 0 : 3;
    });
    ASSERT_GT(child, 0);
    dp_ctx *pub = publish_one(name);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_TRUE(put(go[1], 'g'));
    ASSERT_TRUE(get(done[0], 'd'));
    EXPECT_EQ(wait_child(child), 0);
    // Its first look must find it: a longer wait could be saved by some
    // other program's object coming or going in the directory meanwhile.
    EXPECT_EQ(receive_one(sub, 1), DP_OK) << "the ring named after the reader looked was not found";
    dp_sub_destroy(sub);
    dp_pub_destroy(pub);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST(ShmMissingRing, AProcessThatCannotWatchTheDirectoryLooksOnEveryReceive) {
    const std::string name = unique_name("watch_none");
    int named[2], blind_done[2];
    ASSERT_EQ(pipe(named), 0);
    ASSERT_EQ(pipe(blind_done), 0);
    // A fresh child makes its watch at its first look: with no descriptor
    // left then, it has none, and must still find the ring it later looked
    // for in vain.
    const pid_t child = spawn([&] {
        dp_ctx *sub = dp_sub_create(endpoint(name).c_str());
        if (sub == nullptr) return 2;
        // A low limit keeps the filling short.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 6;
        limit.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 6;
        std::vector<int> taken;
        for (int fd; (fd = dup(named[0])) >= 0;) taken.push_back(fd);
        if (errno != EMFILE) return 6;
        const dp_status blind = receive_one(sub, 5);
        for (int fd : taken) close(fd);
        if (blind != DP_ERR_TIMEOUT) return 3;
        // With descriptors again, a look that finds the ring missing.
        if (receive_one(sub, 5) != DP_ERR_TIMEOUT) return 3;
        if (!put(blind_done[1], 'b') || !get(named[0], 'n')) return 4;
        const dp_status status = receive_one(sub, 1);
        dp_sub_destroy(sub);
        return status == DP_OK ? 0 : 5;
    });
    ASSERT_GT(child, 0);
    // The child's first receive comes before the ring, its second after it.
    ASSERT_TRUE(get(blind_done[0], 'b'));
    dp_ctx *pub = publish_one(name);
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_TRUE(put(named[1], 'n'));
    EXPECT_EQ(wait_child(child), 0) << "3: a receive without the ring did not time out; "
                                       "5: the ring was not found; 6: no descriptors could be filled";
    dp_pub_destroy(pub);
    for (int fd : {named[0], named[1], blind_done[0], blind_done[1]}) close(fd);
}

}  // namespace

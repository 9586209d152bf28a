// A subscriber attaches to the rings of its name in whatever order their
// writers (in another process) make them, before or after the subscriber:
// a ring whose writer is there when a receive hands out a block of the
// other ring is attached in that receive, so that its frames are not lost
// when its writer destroys it while the caller is away.
#include <unistd.h>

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

}  // namespace

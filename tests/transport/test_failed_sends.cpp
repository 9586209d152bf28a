// dp_pub_failed on both transports: every send past its argument checks that
// returned an error is counted once, whatever the kind of send; a send its
// argument checks refuse is not. Failures are made by draining first (later
// sends give DP_ERR_CLOSED on either transport).
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::unique_name;

struct SendKind {
    const char *label;
    dp_status (*send)(dp_ctx *pub);
};

const float kSamples[4] = {1, 2, 3, 4};

dp_status typed(dp_ctx *pub) { return dp_pub_send_cf32(pub, kSamples, 2, 1, 2); }
dp_status eos(dp_ctx *pub) { return dp_pub_send_eos(pub); }
dp_status frame(dp_ctx *pub) {
    dp_frame_header hdr{};
    memcpy(hdr.magic, "DPSTREAM", 8);
    memcpy(hdr.host_rep, "EEEI", 4);
    hdr.version = DP_FRAME_VERSION;
    hdr.kind = DP_KIND_SAMPLES;
    hdr.sample_type = DP_SAMPLE_CF32;
    hdr.num_samples = 2;
    hdr.payload_len = sizeof kSamples;
    return dp_pub_send_frame(pub, &hdr, kSamples, sizeof kSamples);
}

const SendKind kKinds[] = {{"typed", typed}, {"eos", eos}, {"frame", frame}};

class FailedSends : public transport_test::ServerSuite<0>,
                    public ::testing::WithParamInterface<std::tuple<bool, SendKind>> {};

TEST_P(FailedSends, CountsEverySendThatFailedPastItsChecks) {
    const bool shm = std::get<0>(GetParam());
    const SendKind &kind = std::get<1>(GetParam());
    const std::string name = unique_name("failed");
    const std::string endpoint = shm ? "shm://" + name : this->endpoint(name);
    transport_test::Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    EXPECT_EQ(kind.send(pub.get()), DP_OK);
    EXPECT_EQ(dp_pub_failed(pub.get()), 0u);
    // Refused by the argument checks: not a failed send.
    EXPECT_EQ(dp_pub_send_cf32(pub.get(), nullptr, 2, 1, 2), DP_ERR_INVALID);
    EXPECT_EQ(dp_pub_failed(pub.get()), 0u);

    ASSERT_EQ(dp_stream_drain(pub.get(), 0), DP_OK);
    for (uint64_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(kind.send(pub.get()), DP_ERR_CLOSED);
        EXPECT_EQ(dp_pub_failed(pub.get()), n);
    }
    EXPECT_EQ(dp_pub_failed(nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedSends,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kKinds)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, SendKind>> &info) {
                             return std::string(std::get<0>(info.param) ? "shm_" : "nats_") +
                                    std::get<1>(info.param).label;
                         });

}  // namespace

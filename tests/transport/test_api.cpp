// The exported role API: argument checks come first, every typed send is
// wired to its own sample type, creates refuse bad types without connecting,
// and the interrupt entry points forward unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::elapsed_ms_since;
using transport_test::frag_of;
using transport_test::Handle;
using transport_test::header_of;
using transport_test::next_raw;
using transport_test::RawClient;
using transport_test::RawMsg;
using transport_test::subscribed;
using transport_test::unique_name;

class ApiTest : public transport_test::ServerSuite<0> {};

// Every typed send, as a function taking untyped samples.
using TypedSend = dp_status (*)(dp_ctx *, const void *, size_t, double, double);

template <typename Sample, dp_status (*Send)(dp_ctx *, const Sample *, size_t, double, double)>
dp_status untyped(dp_ctx *ctx, const void *samples, size_t n, double fs, double fc) {
    return Send(ctx, static_cast<const Sample *>(samples), n, fs, fc);
}

struct SendCase {
    const char *label;
    TypedSend send;
    dp_sample_type type;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const SendCase &c, std::ostream *os) {
    *os << c.label;
}

#define DP_SEND_CASE(family, suffix, sample, TYPE) \
    SendCase { #family "_" #suffix, untyped<sample, dp_##family##_send_##suffix>, TYPE }

const SendCase kSends[] = {
    DP_SEND_CASE(pub, ci8, int8_t, DP_SAMPLE_CI8),     DP_SEND_CASE(pub, ci16, int16_t, DP_SAMPLE_CI16),
    DP_SEND_CASE(pub, ci32, int32_t, DP_SAMPLE_CI32),  DP_SEND_CASE(pub, cf32, float, DP_SAMPLE_CF32),
    DP_SEND_CASE(pub, cf64, double, DP_SAMPLE_CF64),   DP_SEND_CASE(push, ci8, int8_t, DP_SAMPLE_CI8),
    DP_SEND_CASE(push, ci16, int16_t, DP_SAMPLE_CI16), DP_SEND_CASE(push, ci32, int32_t, DP_SAMPLE_CI32),
    DP_SEND_CASE(push, cf32, float, DP_SAMPLE_CF32),   DP_SEND_CASE(push, cf64, double, DP_SAMPLE_CF64),
    DP_SEND_CASE(req, ci8, int8_t, DP_SAMPLE_CI8),     DP_SEND_CASE(req, ci16, int16_t, DP_SAMPLE_CI16),
    DP_SEND_CASE(req, ci32, int32_t, DP_SAMPLE_CI32),  DP_SEND_CASE(req, cf32, float, DP_SAMPLE_CF32),
    DP_SEND_CASE(req, cf64, double, DP_SAMPLE_CF64),   DP_SEND_CASE(rep, ci8, int8_t, DP_SAMPLE_CI8),
    DP_SEND_CASE(rep, ci16, int16_t, DP_SAMPLE_CI16),  DP_SEND_CASE(rep, ci32, int32_t, DP_SAMPLE_CI32),
    DP_SEND_CASE(rep, cf32, float, DP_SAMPLE_CF32),    DP_SEND_CASE(rep, cf64, double, DP_SAMPLE_CF64),
};
#undef DP_SEND_CASE

class TypedSends : public ApiTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(TypedSends, EveryFamilyIsOneOperationOnAnyHandle) {
    const SendCase &c = GetParam();
    const std::string name = unique_name("typed");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    // A publisher whatever the family's name: the role decides.
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr);
    const double samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // enough bytes for 2 elements of any type

    EXPECT_EQ(c.send(nullptr, samples, 2, 1, 2), DP_ERR_INVALID);
    EXPECT_EQ(c.send(pub.get(), nullptr, 2, 1, 2), DP_ERR_INVALID);
    EXPECT_EQ(c.send(pub.get(), samples, 0, 1, 2), DP_ERR_INVALID);
    ASSERT_EQ(c.send(pub.get(), samples, 2, 1e3, 2e3), DP_OK);

    RawMsg msg = next_raw(watch);
    ASSERT_TRUE(msg);
    const std::string type_name = dp_sample_type_str(c.type);
    EXPECT_EQ(std::string(natsMsg_GetSubject(msg.get())), "iq." + name + "." + type_name);
    const dp_frame_header hdr = header_of(msg.get());
    EXPECT_EQ(hdr.sample_type, c.type);
    EXPECT_EQ(hdr.seq, 0u);
    EXPECT_EQ(hdr.num_samples, 2u);
    EXPECT_EQ(hdr.payload_len, 2 * dp_sample_size(c.type));
    EXPECT_EQ(std::memcmp(natsMsg_GetData(msg.get()) + 64, samples, hdr.payload_len), 0);
}

INSTANTIATE_TEST_SUITE_P(All, TypedSends, ::testing::ValuesIn(kSends),
                         [](const ::testing::TestParamInfo<SendCase> &info) {
                             return std::string(info.param.label);
                         });

TEST(NullArguments, RefusedBeforeAnyWork) {
    const uint8_t bytes[4] = {};
    dp_msg *out = nullptr;
    size_t len = 0;
    dp_frame_header hdr;
    EXPECT_EQ(dp_pub_send_tlm16(nullptr, nullptr, 1, 0, 0), DP_ERR_INVALID);
    EXPECT_EQ(dp_pub_send_eos(nullptr), DP_ERR_INVALID);
    EXPECT_EQ(dp_req_send(nullptr, bytes, 4), DP_ERR_INVALID);
    EXPECT_EQ(dp_rep_send(nullptr, bytes, 4), DP_ERR_INVALID);
    for (auto recv : {dp_req_recv, dp_rep_recv}) EXPECT_EQ(recv(nullptr, &out, &len), DP_ERR_INVALID);
    for (auto recv : {dp_sub_recv, dp_pull_recv, dp_req_recv_signal, dp_rep_recv_signal})
        EXPECT_EQ(recv(nullptr, &out, &hdr), DP_ERR_INVALID);
    EXPECT_EQ(dp_pub_flush(nullptr, 0), DP_ERR_INVALID);
    EXPECT_EQ(dp_stream_drain(nullptr, 0), DP_ERR_INVALID);
    EXPECT_EQ(dp_ctx_delete_stream(nullptr), DP_ERR_INVALID);
    EXPECT_STREQ(dp_ctx_last_error(nullptr), "");
    dp_ctx_set_timestamp_ns(nullptr, 5);
    for (auto set : {dp_sub_set_timeout, dp_pull_set_timeout, dp_req_set_timeout, dp_rep_set_timeout})
        set(nullptr, 10);
    nats_set_recv_timeout(nullptr, 10);
    for (auto destroy : {dp_pub_destroy, dp_sub_destroy, dp_push_destroy, dp_pull_destroy,
                         dp_req_destroy, dp_rep_destroy})
        destroy(nullptr);
    for (auto create : {dp_pub_create_tlm, dp_sub_create, dp_pull_create, dp_req_create, dp_rep_create})
        EXPECT_EQ(create(nullptr), nullptr);
    EXPECT_EQ(dp_pub_create(nullptr, DP_SAMPLE_CF32), nullptr);
    EXPECT_EQ(dp_push_create(nullptr, DP_SAMPLE_CF32), nullptr);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ApiTest, ReceiveChecksItsOutsBeforeWaiting) {
    Handle sub(dp_sub_create(endpoint(unique_name("outs")).c_str()));
    Handle req(dp_req_create(endpoint(unique_name("outs")).c_str()));
    ASSERT_TRUE(sub && req);
    dp_sub_set_timeout(sub.get(), 3000);
    dp_req_set_timeout(req.get(), 3000);
    dp_msg *out = nullptr;
    size_t len = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dp_sub_recv(sub.get(), nullptr, nullptr), DP_ERR_INVALID);
    EXPECT_EQ(dp_req_recv(req.get(), &out, nullptr), DP_ERR_INVALID);
    EXPECT_EQ(dp_req_recv(req.get(), nullptr, &len), DP_ERR_INVALID);
    EXPECT_LT(elapsed_ms_since(start), 2000);
    const uint8_t bytes[1] = {1};
    EXPECT_EQ(dp_req_send(req.get(), bytes, 0), DP_ERR_INVALID);
    EXPECT_EQ(dp_req_send(req.get(), nullptr, 1), DP_ERR_INVALID);
}

TEST_F(ApiTest, FrameReceiveWithoutHeaderOut) {
    const std::string name = unique_name("nohdr");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    dp_sub_set_timeout(sub.get(), 2000);
    const float samples[2] = {0.5f, -0.5f};
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples, 1, 1, 2), DP_OK);
    dp_msg *out = nullptr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_OK);
    EXPECT_EQ(dp_msg_size(out), 8u);
    EXPECT_DOUBLE_EQ(dp_msg_mean_power(out), 0.5);
    dp_msg_free(out);
}

TEST_F(ApiTest, TimestampOverrideIsOneShot) {
    const std::string name = unique_name("stamp");
    RawClient raw(url());
    natsSubscription *watch = raw.subscribe("iq." + name + ".>");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    dp_ctx_set_timestamp_ns(pub.get(), 777);
    EXPECT_EQ(pub->ts_override_ns, 777u);
    EXPECT_EQ(pub->ts_override_set, 1);
    ASSERT_EQ(dp_pub_send_eos(pub.get()), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(pub.get()), DP_OK);
    RawMsg first = next_raw(watch), second = next_raw(watch);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(header_of(first.get()).timestamp_ns, 777u);
    EXPECT_NE(header_of(second.get()).timestamp_ns, 777u);
    EXPECT_EQ(pub->ts_override_set, 0);
}

TEST_F(ApiTest, TimeoutSettersStoreTheValueUnchanged) {
    Handle sub(dp_sub_create(endpoint(unique_name("settimeout")).c_str()));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->recv_timeout_ms, -1);
    const struct {
        void (*set)(dp_ctx *, int32_t);
        int32_t value;
    } cases[] = {{dp_sub_set_timeout, 0}, {dp_pull_set_timeout, 250}, {dp_req_set_timeout, -7},
                 {dp_rep_set_timeout, 2147483647}};
    for (const auto &c : cases) {
        c.set(sub.get(), c.value);
        EXPECT_EQ(sub->recv_timeout_ms, c.value);
    }
}

using transport_test::SilentListener;

TEST(CreateTypes, InvalidSampleTypesAreRefusedWithoutConnecting) {
    SilentListener listener;
    for (dp_sample_type type : {0u, 0x1234u, DP_SAMPLE_CF32 + 65536u, 0x4A43u /* 'C','J' */}) {
        EXPECT_EQ(dp_pub_create(listener.endpoint().c_str(), type), nullptr);
        EXPECT_EQ(dp_push_create(listener.endpoint().c_str(), type), nullptr);
    }
    EXPECT_FALSE(listener.was_contacted());
}

TEST_F(ApiTest, ScalarSampleTypesMakeHandles) {
    const std::string name = unique_name("scalar");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_SF32));
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_SI8));
    EXPECT_NE(pub, nullptr);
    EXPECT_NE(push, nullptr);
}

// Open descriptors of this process (sockets of connections included).
size_t open_descriptors() {
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

// Every role's destroy releases a handle of any other role: each handle's
// connection socket is closed again (and, under LeakSanitizer, nothing of
// the role's own objects is left).
TEST_F(ApiTest, EveryDestroyReleasesEveryRole) {
    const std::string name = unique_name("destroy");
    // The client library's own descriptors come with its first connection.
    dp_pub_destroy(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    const size_t before = open_descriptors();

    struct CrossDestroy {
        dp_ctx *handle;
        void (*destroy)(dp_ctx *);
    };
    const CrossDestroy cases[] = {
        {dp_sub_create(endpoint(name).c_str()), dp_pub_destroy},
        {dp_pull_create(endpoint(name).c_str()), dp_sub_destroy},
        {dp_req_create(endpoint(name).c_str()), dp_push_destroy},
        {dp_rep_create(endpoint(name).c_str()), dp_pull_destroy},
        {dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32), dp_req_destroy},
        {dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32), dp_rep_destroy},
    };
    for (const CrossDestroy &c : cases) EXPECT_NE(c.handle, nullptr) << dp_last_create_error();
    EXPECT_GE(open_descriptors(), before + 6) << "each handle holds a connection";
    for (const CrossDestroy &c : cases) c.destroy(c.handle);
    // The client closes a socket in its reader thread: allow it a moment.
    const auto start = std::chrono::steady_clock::now();
    while (open_descriptors() > before && elapsed_ms_since(start) < 5000) usleep(10000);
    EXPECT_LE(open_descriptors(), before);
}

TEST(InterruptForwarding, EntryPointsActOnTheSharedState) {
    dp_stream_resume();
    EXPECT_EQ(dp_stream_interrupted(), 0);
    dp_stream_interrupt();
    EXPECT_EQ(dp_stream_interrupted(), 1);
    EXPECT_EQ(dp_interrupted(), 1);
    dp_stream_resume();
    EXPECT_EQ(dp_interrupted(), 0);

    dp_stream_set_interrupt_latency_ms(37);
    EXPECT_EQ(dp_stream_interrupt_latency_ms(), 37u);
    EXPECT_EQ(dp_interrupt_latency_ms(), 37u);
    dp_stream_set_interrupt_latency_ms(0);
    EXPECT_EQ(dp_stream_interrupt_latency_ms(), DP_INTERRUPT_DEFAULT_LATENCY_MS);

    ASSERT_EQ(dp_stream_interrupt_on_signal(SIGUSR2), DP_OK);
    EXPECT_EQ(dp_stream_restore_signal(SIGUSR2), DP_OK);
    EXPECT_EQ(dp_stream_restore_signal(SIGUSR2), DP_ERR_INVALID);
}

}  // namespace

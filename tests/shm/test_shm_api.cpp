// shm:// through the role API in one process: round trips of every type and
// kind, the calls whose behaviour differs from NATS, create failures, and
// receive timeouts and interrupts.
#include <sys/stat.h>

#include <cmath>
#include <thread>

#include "shm_test_util.h"

namespace {

using shm_test::Handles;
using shm_test::ShmTest;
using shm_test::endpoint;
using shm_test::unique_name;

// ---- round trips ------------------------------------------------------------

struct TypedCase {
    const char *label;
    dp_sample_type type;
};

class ShmRoundTrip : public ShmTest, public ::testing::WithParamInterface<TypedCase> {};

dp_status send_as(dp_ctx *pub, dp_sample_type type, const void *data, size_t n) {
    switch (type) {
        case DP_SAMPLE_CI8: return dp_pub_send_ci8(pub, static_cast<const int8_t *>(data), n, 2.5e6, 433e6);
        case DP_SAMPLE_CI16: return dp_pub_send_ci16(pub, static_cast<const int16_t *>(data), n, 2.5e6, 433e6);
        case DP_SAMPLE_CI32: return dp_pub_send_ci32(pub, static_cast<const int32_t *>(data), n, 2.5e6, 433e6);
        case DP_SAMPLE_CF32: return dp_pub_send_cf32(pub, static_cast<const float *>(data), n, 2.5e6, 433e6);
        default: return dp_pub_send_cf64(pub, static_cast<const double *>(data), n, 2.5e6, 433e6);
    }
}

TEST_P(ShmRoundTrip, BlockArrivesWithItsHeaderAndAccessors) {
    const TypedCase &c = GetParam();
    const std::string name = unique_name("rt");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr) << dp_last_create_error();
    h.pub = dp_pub_create(endpoint(name).c_str(), c.type);
    ASSERT_NE(h.pub, nullptr) << dp_last_create_error();
    EXPECT_EQ(h.pub->conn, nullptr);
    EXPECT_EQ(h.pub->transport, &dp_shm_transport);

    const size_t n = 1000;
    const size_t bytes = n * dp_sample_size(c.type);
    const std::vector<uint8_t> block = shm_test::pattern_block(7, bytes);
    // Integer types: keep floats finite by sending small integers.
    std::vector<uint8_t> payload = block;
    if (c.type == DP_SAMPLE_CF32) {
        float *f = reinterpret_cast<float *>(payload.data());
        for (size_t i = 0; i < 2 * n; ++i) f[i] = static_cast<float>(block[i]) - 128.0f;
    } else if (c.type == DP_SAMPLE_CF64) {
        double *d = reinterpret_cast<double *>(payload.data());
        for (size_t i = 0; i < 2 * n; ++i) d[i] = static_cast<double>(block[i]) - 128.0;
    }
    dp_ctx_set_timestamp_ns(h.pub, 123456789);
    ASSERT_EQ(send_as(h.pub, c.type, payload.data(), n), DP_OK);
    ASSERT_EQ(send_as(h.pub, c.type, payload.data(), n), DP_OK);

    dp_sub_set_timeout(h.sub, 2000);
    for (uint64_t seq = 0; seq < 2; ++seq) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(h.sub, &msg, &hdr), DP_OK);
        EXPECT_EQ(hdr.seq, seq);
        EXPECT_EQ(hdr.kind, DP_KIND_SAMPLES);
        EXPECT_EQ(hdr.sample_type, c.type);
        EXPECT_EQ(hdr.num_samples, n);
        EXPECT_EQ(hdr.payload_len, bytes);
        EXPECT_EQ(hdr.sample_rate, 2.5e6);
        EXPECT_EQ(hdr.center_freq, 433e6);
        if (seq == 0) {
            EXPECT_EQ(hdr.timestamp_ns, 123456789u);
        }
        EXPECT_EQ(dp_msg_kind(msg), DP_KIND_SAMPLES);
        EXPECT_EQ(dp_msg_sample_type(msg), c.type);
        EXPECT_EQ(dp_msg_num_samples(msg), n);
        ASSERT_EQ(dp_msg_size(msg), bytes);
        EXPECT_EQ(memcmp(dp_msg_data(msg), payload.data(), bytes), 0);
        EXPECT_EQ(dp_msg_mean_power(msg), dp_mean_power(c.type, payload.data(), n));
        EXPECT_EQ(std::string(dp_msg_stream_name(msg)), name);
        dp_msg_free(msg);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ShmRoundTrip,
                         ::testing::Values(TypedCase{"ci8", DP_SAMPLE_CI8},
                                           TypedCase{"ci16", DP_SAMPLE_CI16},
                                           TypedCase{"ci32", DP_SAMPLE_CI32},
                                           TypedCase{"cf32", DP_SAMPLE_CF32},
                                           TypedCase{"cf64", DP_SAMPLE_CF64}),
                         [](const ::testing::TestParamInfo<TypedCase> &info) {
                             return std::string(info.param.label);
                         });

class ShmKinds : public ShmTest {};

TEST_F(ShmKinds, TelemetryAndSamplesOfOneNameReachOneSubscriberAndEndOfStreamEnds) {
    const std::string name = unique_name("kinds");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr) << dp_last_create_error();
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16);
    ASSERT_NE(h.pub, nullptr) << dp_last_create_error();
    dp_ctx *tlm = dp_pub_create_tlm(endpoint(name).c_str());
    ASSERT_NE(tlm, nullptr) << dp_last_create_error();

    dp_tlm_record records[3] = {{1, 0.5f, 2, 0}, {2, 1.5f, 3, 0}, {3, 2.5f, 4, 0}};
    ASSERT_EQ(dp_pub_send_tlm16(tlm, records, 3, 10.0, 0.0), DP_OK);
    const int16_t iq[4] = {1, -1, 2, -2};
    ASSERT_EQ(dp_pub_send_ci16(h.pub, iq, 2, 1e3, 0), DP_OK);
    // Each ring carries its own kind only.
    EXPECT_EQ(dp_pub_send_tlm16(h.pub, records, 3, 1, 0), DP_ERR_INVALID);
    EXPECT_EQ(dp_pub_send_ci16(tlm, iq, 2, 1, 0), DP_ERR_INVALID);

    dp_sub_set_timeout(h.sub, 2000);
    bool saw_tlm = false, saw_samples = false;
    for (int i = 0; i < 2; ++i) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(h.sub, &msg, &hdr), DP_OK);
        if (hdr.kind == DP_KIND_TLM) {
            saw_tlm = true;
            EXPECT_EQ(dp_msg_num_samples(msg), 3u);
            ASSERT_EQ(dp_msg_size(msg), sizeof records);
            EXPECT_EQ(memcmp(dp_msg_data(msg), records, sizeof records), 0);
        } else {
            saw_samples = true;
            ASSERT_EQ(dp_msg_size(msg), sizeof iq);
            EXPECT_EQ(memcmp(dp_msg_data(msg), iq, sizeof iq), 0);
        }
        dp_msg_free(msg);
    }
    EXPECT_TRUE(saw_tlm);
    EXPECT_TRUE(saw_samples);

    ASSERT_EQ(dp_pub_send_eos(h.pub), DP_OK);
    dp_msg *msg = reinterpret_cast<dp_msg *>(1);
    dp_frame_header hdr;
    EXPECT_EQ(dp_sub_recv(h.sub, &msg, &hdr), DP_EOS);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(hdr.kind, DP_KIND_EOS);
    EXPECT_EQ(hdr.seq, 1u);
    dp_pub_destroy(tlm);
}

// The end of stream on one ring comes after what the other ring had
// published when the subscriber came to it, as on NATS once the publisher
// of the other kind has flushed: a consumer that stops at the end (record,
// a bridge with --once) loses none of it.
struct EndCase {
    const char *label;
    bool telemetry_ends;  // which publisher sends the end of stream
    int telemetry;        // frames of each kind sent before it, telemetry first
    int samples;
};

class ShmEndOrder : public ShmTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShmEndOrder, EndOfStreamComesAfterTheOtherRingsEarlierFrames) {
    const EndCase &c = GetParam();
    const std::string name = unique_name("end");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr) << dp_last_create_error();
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16);
    ASSERT_NE(h.pub, nullptr) << dp_last_create_error();
    dp_ctx *tlm = dp_pub_create_tlm(endpoint(name).c_str());
    ASSERT_NE(tlm, nullptr) << dp_last_create_error();
    const dp_tlm_record record = {1, 0.5f, 2, 0};
    const int16_t iq[4] = {1, -1, 2, -2};
    for (int i = 0; i < c.telemetry; ++i) ASSERT_EQ(dp_pub_send_tlm16(tlm, &record, 1, 10.0, 0.0), DP_OK);
    for (int i = 0; i < c.samples; ++i) ASSERT_EQ(dp_pub_send_ci16(h.pub, iq, 2, 1e3, 0), DP_OK);
    ASSERT_EQ(dp_pub_send_eos(c.telemetry_ends ? tlm : h.pub), DP_OK);

    dp_sub_set_timeout(h.sub, 2000);
    int telemetry = 0, samples = 0;
    for (int i = 0; i <= c.telemetry + c.samples; ++i) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status got = dp_sub_recv(h.sub, &msg, &hdr);
        if (got == DP_EOS) break;
        ASSERT_EQ(got, DP_OK) << "receive " << i;
        ++(hdr.kind == DP_KIND_TLM ? telemetry : samples);
        dp_msg_free(msg);
    }
    EXPECT_EQ(telemetry, c.telemetry);
    EXPECT_EQ(samples, c.samples);
    dp_pub_destroy(tlm);
}

INSTANTIATE_TEST_SUITE_P(Ends, ShmEndOrder,
                         ::testing::Values(EndCase{"SamplesEndAfterTelemetry", false, 4, 1},
                                           EndCase{"TelemetryEndsAfterSamples", true, 1, 4},
                                           EndCase{"SamplesEndWithNoTelemetry", false, 0, 3}),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(ShmKinds, ForwardedFrameKeepsTheCallersHeaderAndLeavesTheHandlesSequence) {
    const std::string name = unique_name("fwd");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(h.sub, nullptr);
    ASSERT_NE(h.pub, nullptr);
    const float iq[4] = {1, 2, 3, 4};
    dp_frame_header header;
    size_t bytes = 0;
    dp_ctx other{};
    other.kind = DP_KIND_SAMPLES;
    other.seq = 41;
    ASSERT_EQ(dp_frame_build_samples(&other, DP_SAMPLE_CF32, iq, 2, 5e6, 1e9, &header, &bytes), DP_OK);
    header.timestamp_ns = 777;
    ASSERT_EQ(dp_pub_send_frame(h.pub, &header, iq, bytes), DP_OK);
    ASSERT_EQ(dp_pub_send_cf32(h.pub, iq, 2, 1, 1), DP_OK);  // the handle's own seq: 0

    dp_sub_set_timeout(h.sub, 2000);
    dp_msg *msg = nullptr;
    dp_frame_header got;
    ASSERT_EQ(dp_sub_recv(h.sub, &msg, &got), DP_OK);
    EXPECT_EQ(memcmp(&got, &header, sizeof header), 0);
    dp_msg_free(msg);
    ASSERT_EQ(dp_sub_recv(h.sub, &msg, &got), DP_OK);
    EXPECT_EQ(got.seq, 0u);
    dp_msg_free(msg);
}

// ---- forwarded headers that are refused ------------------------------------

struct ForwardCase {
    const char *label;
    void (*spoil)(dp_frame_header *hdr);
    size_t len;  // payload bytes passed (the good header describes 16)
    dp_status expected;
};

class ShmForwardRefusal : public ShmTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ShmForwardRefusal, BrokenHeaderIsRefusedOnBothTransports) {
    const ForwardCase &c = GetParam();
    Handles h;
    h.pub = dp_pub_create(endpoint(unique_name("fwdbad")).c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(h.pub, nullptr);
    dp_ctx builder{};
    builder.kind = DP_KIND_SAMPLES;
    const float iq[4] = {1, 2, 3, 4};
    dp_frame_header header;
    size_t bytes = 0;
    ASSERT_EQ(dp_frame_build_samples(&builder, DP_SAMPLE_CF32, iq, 2, 1, 1, &header, &bytes), DP_OK);
    c.spoil(&header);
    EXPECT_EQ(dp_pub_send_frame(h.pub, &header, iq, c.len), c.expected);
    // The same check runs before any transport: a NATS handle is never reached.
    dp_ctx nats_handle{};
    nats_handle.role = DP_ROLE_PUB;
    EXPECT_EQ(dp_pub_send_frame(&nats_handle, &header, iq, c.len), c.expected == DP_OK ? DP_ERR_INVALID : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ShmForwardRefusal,
    ::testing::Values(
        ForwardCase{"magic", [](dp_frame_header *h) { h->magic[0] = 'X'; }, 16, DP_ERR_INVALID},
        ForwardCase{"version", [](dp_frame_header *h) { h->version = 1; }, 16, DP_ERR_INVALID},
        ForwardCase{"fragment_flag", [](dp_frame_header *h) { h->flags = DP_FLAG_FRAGMENT; }, 16, DP_ERR_INVALID},
        ForwardCase{"length_mismatch", [](dp_frame_header *) {}, 8, DP_ERR_INVALID},
        ForwardCase{"count_mismatch", [](dp_frame_header *h) { h->num_samples = 3; }, 16, DP_ERR_INVALID},
        ForwardCase{"bad_type", [](dp_frame_header *h) { h->sample_type = 0x1234; }, 16, DP_ERR_INVALID},
        ForwardCase{"eos_with_payload", [](dp_frame_header *h) { h->kind = DP_KIND_EOS; }, 16, DP_ERR_INVALID}),
    [](const ::testing::TestParamInfo<ForwardCase> &info) { return std::string(info.param.label); });

// ---- calls that behave their own way on shm ----------------------------------

struct CallCase {
    const char *label;
    bool on_publisher;  // else on the subscriber
    dp_status (*call)(dp_ctx *ctx);
    dp_status expected;
};

dp_status drain_then_send(dp_ctx *ctx) {
    if (dp_stream_drain(ctx, 0) != DP_OK) return DP_ERR_INIT;
    const int8_t iq[2] = {1, 2};
    return dp_pub_send_ci8(ctx, iq, 1, 1, 1);
}

dp_status ack_a_received_block(dp_ctx *sub) {
    // The subscriber's writer was made by the test before the call.
    dp_msg *msg = nullptr;
    dp_sub_set_timeout(sub, 2000);
    const dp_status got = dp_sub_recv(sub, &msg, nullptr);
    if (got != DP_OK) return got;
    const dp_status acked = dp_msg_ack(msg);
    dp_msg_free(msg);
    return acked;
}

dp_status connected_after_receive(dp_ctx *sub) {
    dp_msg *msg = nullptr;
    dp_sub_set_timeout(sub, 2000);
    const dp_status got = dp_sub_recv(sub, &msg, nullptr);
    dp_msg_free(msg);
    return got == DP_OK ? static_cast<dp_status>(dp_ctx_connected(sub)) : got;
}

dp_status nats_send_signal_on(dp_ctx *ctx) {
    dp_frame_header header;
    dp_frame_build_eos(ctx, &header);
    return nats_send_signal(ctx, &header, nullptr, 0);
}
dp_status nats_recv_signal_on(dp_ctx *ctx) {
    dp_msg *msg = nullptr;
    return nats_recv_signal(ctx, &msg, nullptr);
}
dp_status nats_recv_raw_on(dp_ctx *ctx) {
    dp_msg *msg = nullptr;
    size_t len = 0;
    return nats_recv_raw(ctx, &msg, &len);
}
dp_status raw_recv_on(dp_ctx *ctx) {
    dp_msg *msg = nullptr;
    size_t len = 0;
    return dp_rep_recv(ctx, &msg, &len);
}
dp_status frame_recv_on(dp_ctx *ctx) {
    dp_msg *msg = nullptr;
    return dp_sub_recv(ctx, &msg, nullptr);
}
dp_status typed_send_on(dp_ctx *ctx) {
    const int8_t iq[2] = {1, 2};
    return dp_pub_send_ci8(ctx, iq, 1, 1, 1);
}
dp_status oversized_send(dp_ctx *ctx) {
    // A quarter of the 4 MiB test ring, plus the header, is one byte pair too many.
    std::vector<int8_t> block(ctx->max_payload);
    return dp_pub_send_ci8(ctx, block.data(), block.size() / 2, 1, 1);
}
dp_status largest_whole_send(dp_ctx *ctx) {
    std::vector<int8_t> block(ctx->max_payload - DP_FRAME_HEADER_SIZE);
    return dp_pub_send_ci8(ctx, block.data(), block.size() / 2, 1, 1);
}

class ShmCalls : public ShmTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(ShmCalls, CallGivesItsShmAnswer) {
    const CallCase &c = GetParam();
    const std::string name = unique_name("calls");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(h.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(h.pub, nullptr) << dp_last_create_error();
    if (!c.on_publisher) {
        ASSERT_EQ(typed_send_on(h.pub), DP_OK);
    }
    EXPECT_EQ(c.call(c.on_publisher ? h.pub : h.sub), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ShmCalls,
    ::testing::Values(
        CallCase{"flush", true, [](dp_ctx *c) { return dp_pub_flush(c, 0); }, DP_OK},
        CallCase{"drain", true, [](dp_ctx *c) { return dp_stream_drain(c, 100); }, DP_OK},
        CallCase{"send_after_drain", true, drain_then_send, DP_ERR_CLOSED},
        CallCase{"eos_after_drain", true, [](dp_ctx *c) { dp_stream_drain(c, 0); return dp_pub_send_eos(c); }, DP_ERR_CLOSED},
        CallCase{"ack", false, ack_a_received_block, DP_ERR_SEND},
        CallCase{"delete_stream", true, dp_ctx_delete_stream, DP_ERR_INVALID},
        CallCase{"raw_send", true, [](dp_ctx *c) { return dp_req_send(c, "x", 1); }, DP_ERR_INVALID},
        CallCase{"raw_recv", false, raw_recv_on, DP_ERR_INVALID},
        CallCase{"recv_on_publisher", true, frame_recv_on, DP_ERR_INVALID},
        CallCase{"send_on_subscriber", false, typed_send_on, DP_ERR_INVALID},
        CallCase{"eos_on_subscriber", false, dp_pub_send_eos, DP_ERR_INVALID},
        CallCase{"above_a_quarter_of_the_ring", true, oversized_send, DP_ERR_TOO_LARGE},
        CallCase{"a_quarter_of_the_ring", true, largest_whole_send, DP_OK},
        CallCase{"nats_send_signal", true, nats_send_signal_on, DP_ERR_INVALID},
        CallCase{"nats_send_raw", true, [](dp_ctx *c) { return nats_send_raw(c, "x", 1); }, DP_ERR_INVALID},
        CallCase{"nats_flush", true, [](dp_ctx *c) { return nats_flush(c, 10); }, DP_ERR_INVALID},
        CallCase{"nats_drain", true, [](dp_ctx *c) { return nats_drain(c, 10); }, DP_ERR_INVALID},
        CallCase{"nats_recv_signal", false, nats_recv_signal_on, DP_ERR_INVALID},
        CallCase{"nats_recv_raw", false, nats_recv_raw_on, DP_ERR_INVALID},
        CallCase{"nats_delete_stream", true, nats_delete_stream, DP_ERR_INVALID},
        CallCase{"connected_writer", true, [](dp_ctx *c) { return static_cast<dp_status>(dp_ctx_connected(c)); }, 1},
        CallCase{"connected_reader", false, connected_after_receive, 1}),
    [](const ::testing::TestParamInfo<CallCase> &info) { return std::string(info.param.label); });

TEST_F(ShmCalls, NatsCtxDestroyReleasesTheHandleAndRemovesTheObject) {
    const std::string name = unique_name("natsdestroy");
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr);
    ASSERT_TRUE(shm_test::object_exists(shm_test::object_path(name)));
    nats_ctx_destroy(pub);
    free(pub);
    EXPECT_FALSE(shm_test::object_exists(shm_test::object_path(name)));
    // The name is free again at once.
    pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    EXPECT_NE(pub, nullptr) << dp_last_create_error();
    dp_pub_destroy(pub);
}

TEST_F(ShmCalls, ReaderWithoutWriterIsNotConnectedUntilOneStarts) {
    const std::string name = unique_name("conn");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr);
    EXPECT_EQ(dp_ctx_connected(h.sub), 0);
    h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_EQ(typed_send_on(h.pub), DP_OK);
    dp_sub_set_timeout(h.sub, 2000);
    dp_msg *msg = nullptr;
    ASSERT_EQ(dp_sub_recv(h.sub, &msg, nullptr), DP_OK);
    dp_msg_free(msg);
    EXPECT_EQ(dp_ctx_connected(h.sub), 1);
    EXPECT_EQ(dp_ctx_reconnects(h.sub), 0u);
}

// ---- create failures ---------------------------------------------------------

struct CreateCase {
    const char *label;
    dp_ctx *(*create)(const char *endpoint);
    const char *endpoint;  // "%s" is replaced by a fresh name
    const char *bytes_setting;
    const char *reason;    // a piece of dp_last_create_error()
};

class ShmCreateFailure : public ShmTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ShmCreateFailure, CreateGivesNullWithTheReason) {
    const CreateCase &c = GetParam();
    std::string ep = c.endpoint;
    const size_t at = ep.find("%s");
    if (at != std::string::npos) ep.replace(at, 2, unique_name("cf"));
    if (c.bytes_setting != nullptr) setenv("VANTREL_SHM_BYTES", c.bytes_setting, 1);
    dp_ctx *ctx = c.create(ep.c_str());
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(std::string(dp_last_create_error()).find(c.reason), std::string::npos)
        << dp_last_create_error();
    dp_pub_destroy(ctx);
}

dp_ctx *create_pub(const char *ep) { return dp_pub_create(ep, DP_SAMPLE_CI16); }
dp_ctx *create_push(const char *ep) { return dp_push_create(ep, DP_SAMPLE_CI16); }

INSTANTIATE_TEST_SUITE_P(
    Creates, ShmCreateFailure,
    ::testing::Values(
        CreateCase{"push", create_push, "shm://%s", nullptr, "publishers and subscribers only"},
        CreateCase{"pull", dp_pull_create, "shm://%s", nullptr, "publishers and subscribers only"},
        CreateCase{"req", dp_req_create, "shm://%s", nullptr, "publishers and subscribers only"},
        CreateCase{"rep", dp_rep_create, "shm://%s", nullptr, "publishers and subscribers only"},
        CreateCase{"slash", create_pub, "shm://a/b", nullptr, "'/'"},
        // The scheme is matched as written: anything else is NATS's to refuse.
        CreateCase{"upper_case_scheme", dp_sub_create, "SHM://%s", nullptr, "is not of the form nats://"},
        // The stream-name rules of every transport apply.
        CreateCase{"dot_dot", dp_sub_create, "shm://a..b", nullptr, "empty token"},
        CreateCase{"space", create_pub, "shm://a b", nullptr, "space or control character"},
        CreateCase{"wildcard_subscriber", dp_sub_create, "shm://a.*", nullptr, "wildcard token"},
        // A '?' starts the options; shm:// knows one, for subscribers.
        CreateCase{"question_mark_pub", create_pub, "shm://%s?b", nullptr,
                   "unknown endpoint option 'b' for shm:// endpoints (known: lossless)"},
        CreateCase{"question_mark_sub", dp_sub_create, "shm://%s?b", nullptr,
                   "unknown endpoint option 'b' for shm:// endpoints (known: lossless)"},
        CreateCase{"lossless_pub", create_pub, "shm://%s?lossless", nullptr,
                   "endpoint option 'lossless' is for shm:// subscribers"},
        CreateCase{"lossless_with_value", dp_sub_create, "shm://%s?lossless=1", nullptr,
                   "lossless"},
        CreateCase{"too_long", create_pub, "shm://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr, "longer than"},
        CreateCase{"bytes_below_1MiB", create_pub, "shm://%s", "1048575", "VANTREL_SHM_BYTES"},
        CreateCase{"bytes_above_16GiB", create_pub, "shm://%s", "17179869185", "VANTREL_SHM_BYTES"},
        CreateCase{"bytes_not_decimal", create_pub, "shm://%s", "4M", "VANTREL_SHM_BYTES"},
        CreateCase{"bad_type", [](const char *ep) { return dp_pub_create(ep, 0x1234); }, "shm://%s", nullptr, "invalid sample type"}),
    [](const ::testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.label); });

TEST_F(ShmCreateFailure, SecondLiveWriterOfOneKindIsRefusedWithTheFirstsPid) {
    const std::string name = unique_name("twice");
    dp_ctx *first = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16);
    ASSERT_NE(first, nullptr);
    dp_ctx *second = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(std::string(dp_last_create_error()).find("writer pid " + std::to_string(getpid()) + " is live"),
              std::string::npos)
        << dp_last_create_error();
    // The telemetry writer of the same name owns a ring of its own.
    dp_ctx *tlm = dp_pub_create_tlm(endpoint(name).c_str());
    EXPECT_NE(tlm, nullptr) << dp_last_create_error();
    dp_pub_destroy(tlm);
    dp_pub_destroy(second);
    dp_pub_destroy(first);
    EXPECT_FALSE(shm_test::object_exists(shm_test::object_path(name)));
}

TEST_F(ShmCreateFailure, WriterObjectHasOwnerOnlyModeAndItsReservedSize) {
    const std::string name = unique_name("mode");
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16);
    ASSERT_NE(pub, nullptr);
    struct stat info;
    ASSERT_EQ(stat(shm_test::object_path(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 4194304);
    EXPECT_GE(static_cast<uint64_t>(info.st_blocks) * 512, 4194304u);  // reserved, not sparse
    dp_pub_destroy(pub);
}

// ---- timeouts and interrupts -------------------------------------------------

struct WaitCase {
    const char *label;
    int32_t timeout_ms;
    bool writer;          // a live writer that sends nothing
    bool interrupt_first; // pending before the receive
    int interrupt_after_ms;  // from another thread; 0: none
    dp_status expected;
    int64_t at_least_ms;
};

class ShmWaits : public ShmTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ShmWaits, ReceiveEndsAsTheTimeoutAndTheFlagSay) {
    const WaitCase &c = GetParam();
    const std::string name = unique_name("wait");
    Handles h;
    h.sub = dp_sub_create(endpoint(name).c_str());
    ASSERT_NE(h.sub, nullptr);
    if (c.writer) h.pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    dp_sub_set_timeout(h.sub, c.timeout_ms);
    if (c.interrupt_first) dp_stream_interrupt();
    std::thread interrupter;
    if (c.interrupt_after_ms > 0) {
        interrupter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.interrupt_after_ms));
            dp_stream_interrupt();
        });
    }
    const auto start = std::chrono::steady_clock::now();
    dp_msg *msg = nullptr;
    EXPECT_EQ(dp_sub_recv(h.sub, &msg, nullptr), c.expected);
    EXPECT_GE(shm_test::elapsed_ms_since(start), c.at_least_ms);
    EXPECT_EQ(msg, nullptr);
    if (interrupter.joinable()) interrupter.join();
    dp_stream_resume();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ShmWaits,
    ::testing::Values(
        WaitCase{"zero_is_one_ms", 0, true, false, 0, DP_ERR_TIMEOUT, 1},
        WaitCase{"timeout_with_idle_writer", 150, true, false, 0, DP_ERR_TIMEOUT, 150},
        WaitCase{"timeout_without_writer", 150, false, false, 0, DP_ERR_TIMEOUT, 150},
        WaitCase{"timeout_above_the_latency", 350, true, false, 0, DP_ERR_TIMEOUT, 350},
        WaitCase{"pending_interrupt", -1, true, true, 0, DP_ERR_INTERRUPTED, 0},
        WaitCase{"interrupt_while_waiting", -1, true, false, 120, DP_ERR_INTERRUPTED, 100},
        WaitCase{"interrupt_without_writer", -1, false, false, 120, DP_ERR_INTERRUPTED, 100},
        WaitCase{"interrupt_before_timeout", 5000, true, false, 120, DP_ERR_INTERRUPTED, 100}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.label); });

}  // namespace

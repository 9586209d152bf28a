// The telemetry sink against a real nats-server: frames are watched on the
// wire by a plain nats.c subscriber and decoded with dp_frame_parse and the
// demultiplexers.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"
#include "nats_server.h"

namespace {

constexpr uint32_t kProbes = 3;

struct Frame {
    dp_frame_header header{};
    int has_frag = -1;
    std::vector<dp_tlm_record> records;
};

// A subscriber outside the library, so the test sees exactly what went out.
class WireWatcher {
public:
    bool open(const std::string &url, const std::string &subject) {
        if (natsConnection_ConnectTo(&conn_, url.c_str()) != NATS_OK) return false;
        if (natsConnection_SubscribeSync(&sub_, conn_, subject.c_str()) != NATS_OK) return false;
        if (natsSubscription_SetPendingLimits(sub_, -1, -1) != NATS_OK) return false;
        // The server knows the subscription once the flush returns.
        return natsConnection_Flush(conn_) == NATS_OK;
    }
    ~WireWatcher() {
        natsSubscription_Destroy(sub_);
        natsConnection_Destroy(conn_);
    }

    // The next message parsed as a telemetry frame; false on timeout or a
    // message that is not a valid frame.
    bool next(Frame *frame, int timeout_ms = 5000) {
        natsMsg *msg = nullptr;
        if (natsSubscription_NextMsg(&msg, sub_, timeout_ms) != NATS_OK) return false;
        dp_frag_info frag{};
        const void *payload = nullptr;
        size_t payload_len = 0;
        const dp_status parsed =
            dp_frame_parse(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)),
                           &frame->header, &frag, &frame->has_frag, &payload, &payload_len);
        if (parsed == DP_OK) {
            frame->records.resize(payload_len / sizeof(dp_tlm_record));
            if (payload_len) std::memcpy(frame->records.data(), payload, payload_len);
        }
        natsMsg_Destroy(msg);
        return parsed == DP_OK && payload_len % sizeof(dp_tlm_record) == 0;
    }

private:
    natsConnection *conn_ = nullptr;
    natsSubscription *sub_ = nullptr;
};

struct SinkCloser {
    void operator()(dp_tlm_sink *sink) const { dp_tlm_sink_close(sink); }
};
struct TlmDestroyer {
    void operator()(dp_tlm *tlm) const { dp_tlm_destroy(tlm); }
};
using SinkPtr = std::unique_ptr<dp_tlm_sink, SinkCloser>;
using TlmPtr = std::unique_ptr<dp_tlm, TlmDestroyer>;

// A handle with kProbes probes holding count records: record i has stamp i,
// value i and probe i % kProbes.
TlmPtr filled_ring(size_t capacity, uint64_t count) {
    TlmPtr tlm(dp_tlm_create(capacity));
    if (!tlm) return tlm;
    for (uint32_t p = 0; p < kProbes; ++p) dp_tlm_probe(tlm.get(), ("p" + std::to_string(p)).c_str(), 1);
    for (uint64_t i = 0; i < count; ++i) {
        dp_tlm_set_stamp(tlm.get(), i);
        dp_tlm_emit_checked(tlm.get(), static_cast<uint32_t>(i % kProbes), static_cast<double>(i));
    }
    return tlm;
}

// Telemetry needs core NATS only.
dp_test::NatsServerOptions core_nats_options() {
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    return options;
}

class TlmSink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = dp_test::start_server_or_null(core_nats_options()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "nats-server did not start";
        name_ = std::string("tlm_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::string endpoint() const { return server_->endpoint(name_); }
    std::string subject() const { return "iq." + name_ + ".TLM16"; }

    static dp_test::NatsServer *server_;
    std::string name_;
};

dp_test::NatsServer *TlmSink::server_ = nullptr;

/* ---------------------------------------------------------------- open -- */

TEST_F(TlmSink, OpenWithoutAUsablePublisherGivesNull) {
    const std::string no_server = "nats://127.0.0.1:" + std::to_string(dp_test::free_loopback_port()) + "/x";
    const char *endpoints[] = {nullptr, "", "tcp://127.0.0.1:4222/x", "NATS://127.0.0.1:4222/x",
                               no_server.c_str()};
    for (const char *e : endpoints) {
        dp_tlm_sink *sink = dp_tlm_sink_open(e);
        EXPECT_EQ(sink, nullptr) << (e ? e : "(null)");
        dp_tlm_sink_close(sink);
    }
}

TEST_F(TlmSink, NullSinkAndNullHandle) {
    TlmPtr tlm = filled_ring(64, 5);
    ASSERT_NE(tlm, nullptr);
    EXPECT_EQ(dp_tlm_sink_pump(nullptr, tlm.get()), DP_ERR_INVALID);
    EXPECT_EQ(dp_tlm_avail(tlm.get()), 5u) << "a refused pump leaves the ring alone";
    EXPECT_EQ(dp_tlm_sink_sent(nullptr), 0u);
    dp_tlm_sink_close(nullptr);

    SinkPtr sink(dp_tlm_sink_open(endpoint().c_str()));
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(dp_tlm_sink_sent(sink.get()), 0u);
    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), nullptr), 0) << "a null handle reads as empty";
    EXPECT_EQ(dp_tlm_sink_sent(sink.get()), 0u);
}

/* ---------------------------------------------------------------- pump -- */

// An empty pump sends nothing: the next frame on the wire is the first one
// the publisher ever built.
TEST_F(TlmSink, EmptyRingSendsNothing) {
    WireWatcher wire;
    ASSERT_TRUE(wire.open(server_->url(), subject()));
    SinkPtr sink(dp_tlm_sink_open(endpoint().c_str()));
    ASSERT_NE(sink, nullptr);
    TlmPtr tlm = filled_ring(64, 0);
    ASSERT_NE(tlm, nullptr);

    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), tlm.get()), 0);
    EXPECT_EQ(dp_tlm_sink_sent(sink.get()), 0u);

    ASSERT_EQ(dp_tlm_emit_checked(tlm.get(), 1, 2.5), DP_OK);
    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), tlm.get()), 1);
    Frame frame;
    ASSERT_TRUE(wire.next(&frame));
    EXPECT_EQ(frame.header.seq, 0u);
    ASSERT_EQ(frame.records.size(), 1u);
    EXPECT_EQ(frame.records[0].probe, 1u);
    EXPECT_EQ(frame.records[0].value, 2.5f);
    EXPECT_FALSE(wire.next(&frame, 200)) << "one frame only";
}

// 1100 records go out as 512, 512 and 76 in order, as telemetry frames with
// zero rate and frequency; demultiplexed they give every probe its records.
TEST_F(TlmSink, PumpSendsFullBatchesThenTheRest) {
    WireWatcher wire;
    ASSERT_TRUE(wire.open(server_->url(), subject()));
    SinkPtr sink(dp_tlm_sink_open(endpoint().c_str()));
    ASSERT_NE(sink, nullptr);
    TlmPtr tlm = filled_ring(2000, 1100);
    ASSERT_NE(tlm, nullptr);
    ASSERT_EQ(dp_tlm_avail(tlm.get()), 1100u);

    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), tlm.get()), 1100);
    EXPECT_EQ(dp_tlm_sink_sent(sink.get()), 1100u);
    EXPECT_EQ(dp_tlm_avail(tlm.get()), 0u);

    const size_t expected_sizes[] = {512, 512, 76};
    std::vector<dp_tlm_record> all;
    for (size_t f = 0; f < 3; ++f) {
        Frame frame;
        ASSERT_TRUE(wire.next(&frame)) << "frame " << f;
        const dp_frame_header &h = frame.header;
        EXPECT_EQ(h.kind, DP_KIND_TLM);
        EXPECT_EQ(h.sample_type, 0u);
        EXPECT_EQ(frame.has_frag, 0);
        EXPECT_EQ(h.seq, f);
        EXPECT_EQ(h.sample_rate, 0.0);
        EXPECT_EQ(h.center_freq, 0.0);
        EXPECT_EQ(h.num_samples, expected_sizes[f]);
        EXPECT_EQ(h.payload_len, expected_sizes[f] * DP_TLM_ELEMENT_SIZE);
        ASSERT_EQ(frame.records.size(), expected_sizes[f]);

        uint64_t counts[kProbes];
        dp_tlm_demux_counts(frame.records.data(), frame.records.size(), counts, kProbes);
        const uint64_t first = all.size();
        for (uint32_t p = 0; p < kProbes; ++p) {
            uint64_t expected = 0;
            for (uint64_t i = first; i < first + expected_sizes[f]; ++i) expected += (i % kProbes == p);
            EXPECT_EQ(counts[p], expected) << "frame " << f << " probe " << p;
        }
        all.insert(all.end(), frame.records.begin(), frame.records.end());
    }
    Frame extra;
    EXPECT_FALSE(wire.next(&extra, 200)) << "three frames only";

    // Probe p holds records p, p + 3, p + 6 ... with value and stamp alike.
    std::vector<std::vector<float>> values(kProbes, std::vector<float>(400));
    std::vector<std::vector<uint64_t>> stamps(kProbes, std::vector<uint64_t>(400));
    float *value_ptrs[kProbes];
    uint64_t *stamp_ptrs[kProbes];
    size_t caps[kProbes];
    for (uint32_t p = 0; p < kProbes; ++p) {
        value_ptrs[p] = values[p].data();
        stamp_ptrs[p] = stamps[p].data();
        caps[p] = values[p].size();
    }
    dp_tlm_demux(all.data(), all.size(), value_ptrs, stamp_ptrs, caps, kProbes);
    for (uint32_t p = 0; p < kProbes; ++p) {
        for (uint64_t k = 0; p + kProbes * k < 1100; ++k) {
            ASSERT_EQ(stamps[p][k], p + kProbes * k) << "probe " << p << " record " << k;
            ASSERT_EQ(values[p][k], static_cast<float>(p + kProbes * k));
        }
    }
}

// The sink keeps no handle between pumps: it drains whichever it is given,
// and sent adds up over pumps.
TEST_F(TlmSink, SentGrowsOverPumpsOfDifferentHandles) {
    WireWatcher wire;
    ASSERT_TRUE(wire.open(server_->url(), subject()));
    SinkPtr sink(dp_tlm_sink_open(endpoint().c_str()));
    ASSERT_NE(sink, nullptr);
    TlmPtr first = filled_ring(600, 600);
    TlmPtr second = filled_ring(10, 10);
    ASSERT_TRUE(first && second);

    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), first.get()), 600);
    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), second.get()), 10);
    EXPECT_EQ(dp_tlm_sink_pump(sink.get(), first.get()), 0);
    EXPECT_EQ(dp_tlm_sink_sent(sink.get()), 610u);

    const size_t expected_sizes[] = {512, 88, 10};
    for (size_t f = 0; f < 3; ++f) {
        Frame frame;
        ASSERT_TRUE(wire.next(&frame)) << "frame " << f;
        EXPECT_EQ(frame.header.seq, f);
        EXPECT_EQ(frame.records.size(), expected_sizes[f]);
    }
}

// With the server gone the publisher buffers frames while it reconnects,
// until its reconnect buffer is full and a send fails. That send ends the
// pump with its status; the batches before it count in sent, the failed one
// is gone from the ring, and the rest stays in the ring.
TEST_F(TlmSink, FailedSendEndsThePumpAndLosesOnlyItsBatch) {
    dp_test::NatsServer own_server(core_nats_options());
    ASSERT_TRUE(own_server.start());
    SinkPtr sink(dp_tlm_sink_open(own_server.endpoint(name_).c_str()));
    ASSERT_NE(sink, nullptr);
    // Twice the publisher's 8 MiB reconnect buffer in 8 KiB frames.
    constexpr uint64_t kRecords = uint64_t{1} << 20;
    TlmPtr tlm = filled_ring(kRecords, kRecords);
    ASSERT_NE(tlm, nullptr);
    ASSERT_EQ(dp_tlm_avail(tlm.get()), kRecords);

    own_server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the client see it

    const int result = dp_tlm_sink_pump(sink.get(), tlm.get());
    EXPECT_TRUE(result == DP_ERR_SEND || result == DP_ERR_CLOSED || result == DP_ERR_NOMEM)
        << "pump returned " << result;
    const uint64_t sent = dp_tlm_sink_sent(sink.get());
    EXPECT_GE(sent, uint64_t{DP_TLM_SINK_BATCH}) << "the failure came after a good send";
    EXPECT_EQ(sent % DP_TLM_SINK_BATCH, 0u);
    EXPECT_EQ(dp_tlm_avail(tlm.get()), kRecords - sent - DP_TLM_SINK_BATCH);

    // What is left is the run right after the lost batch.
    dp_tlm_record next;
    ASSERT_EQ(dp_tlm_read(tlm.get(), 1, &next, 1), 1u);
    EXPECT_EQ(next.stamp, sent + DP_TLM_SINK_BATCH);
}

}  // namespace

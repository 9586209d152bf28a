// Blocks out and back on every transport: each sample type and the
// telemetry kind at sizes from one element to more than a NATS message
// holds, byte for byte; the header fields a block carries; sequence
// numbers, timestamps, the end of the stream, and where a late subscriber
// starts.
#include <algorithm>
#include <set>

#include "contract_test.h"
#include "frame_builder.h"

namespace contract {
namespace {

constexpr double kRate = 2.5e6;
constexpr double kCentre = 433.92e6;

struct TypeCase {
    const char *label;
    dp_sample_type type;
};
const TypeCase kTypes[] = {{"ci8", DP_SAMPLE_CI8},
                           {"ci16", DP_SAMPLE_CI16},
                           {"ci32", DP_SAMPLE_CI32},
                           {"cf32", DP_SAMPLE_CF32},
                           {"cf64", DP_SAMPLE_CF64}};

// Payload sizes in bytes: one element, a block that every message holds
// whole, and one above the test server's max payload (not a whole number of
// fragments, so the last one is short).
struct SizeCase {
    const char *label;
    size_t bytes;  // rounded down to whole elements; at least one
};
const SizeCase kSizes[] = {{"one_element", 1},
                           {"whole", 4000},
                           {"above_a_message", 2 * dp_test::kNatsTestMaxPayload + 7000}};

struct BlockCase {
    std::string label;
    dp_sample_type type;  // 0: telemetry
    size_t elements;
};

std::vector<BlockCase> block_cases() {
    std::vector<BlockCase> cases;
    for (const TypeCase &t : kTypes) {
        for (const SizeCase &s : kSizes) {
            const size_t element = dp_sample_size(t.type);
            cases.push_back({std::string(t.label) + "_" + s.label, t.type,
                             std::max<size_t>(1, s.bytes / element)});
        }
    }
    for (const SizeCase &s : kSizes) {
        cases.push_back({std::string("tlm16_") + s.label, 0,
                         std::max<size_t>(1, s.bytes / DP_TLM_ELEMENT_SIZE)});
    }
    return cases;
}

class RoundTrip : public ContractCaseTest<BlockCase> {};

// Two blocks of different bytes, so that a receiver handing out the first
// block's buffer again, or one block's bytes under the other's header,
// does not pass.
TEST_P(RoundTrip, BlocksArriveExactlyWithTheirHeaderAndAccessors) {
    const BlockCase &c = test_case();
    const bool telemetry = c.type == 0;
    Stream s = open_stream(transport(), "rt", c.type);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    const size_t element = telemetry ? DP_TLM_ELEMENT_SIZE : dp_sample_size(c.type);
    const size_t bytes = c.elements * element;

    std::vector<std::vector<uint8_t>> sent;
    for (uint64_t seq = 0; seq < 2; ++seq) {
        if (telemetry) {
            const std::vector<dp_tlm_record> records = telemetry_block(c.elements, seq);
            sent.emplace_back(reinterpret_cast<const uint8_t *>(records.data()),
                              reinterpret_cast<const uint8_t *>(records.data()) + bytes);
            ASSERT_EQ(dp_pub_send_tlm16(s.pub.get(), records.data(), c.elements, kRate, kCentre), DP_OK)
                << dp_ctx_last_error(s.pub.get());
        } else {
            sent.push_back(sample_block(c.type, c.elements, seq));
            ASSERT_EQ(send_typed(s.pub.get(), c.type, sent.back().data(), c.elements, kRate, kCentre), DP_OK)
                << dp_ctx_last_error(s.pub.get());
        }
    }
    const uint32_t fragments = fragments_for(bytes, element, s.pub->max_payload);

    dp_sub_set_timeout(s.sub.get(), 5000);
    for (uint64_t seq = 0; seq < 2; ++seq) {
        SCOPED_TRACE("block " + std::to_string(seq));
        Received r = receive(s.sub.get());
        ASSERT_EQ(r.status, DP_OK);
        ASSERT_NE(r.msg, nullptr);
        const dp_msg *msg = r.msg.get();
        ASSERT_EQ(dp_msg_size(msg), bytes);
        EXPECT_EQ(std::memcmp(dp_msg_data(msg), sent[seq].data(), bytes), 0);
        EXPECT_EQ(dp_msg_num_samples(msg), c.elements);
        EXPECT_EQ(dp_msg_kind(msg), telemetry ? DP_KIND_TLM : DP_KIND_SAMPLES);
        EXPECT_EQ(dp_msg_sample_type(msg), c.type);
        EXPECT_EQ(dp_msg_fragment_count(msg), fragments);
        if (telemetry) {
            EXPECT_EQ(dp_msg_mean_power(msg), 0.0);
        } else {
            EXPECT_DOUBLE_EQ(dp_msg_mean_power(msg), dp_mean_power(c.type, sent[seq].data(), c.elements));
        }

        // The header of the whole block, however it travelled.
        EXPECT_EQ(std::memcmp(r.hdr.magic, "DPSTREAM", 8), 0);
        EXPECT_EQ(std::memcmp(r.hdr.host_rep, "EEEI", 4), 0);
        EXPECT_EQ(r.hdr.version, DP_FRAME_VERSION);
        EXPECT_EQ(r.hdr.flags, 0);
        EXPECT_EQ(r.hdr.kind, telemetry ? DP_KIND_TLM : DP_KIND_SAMPLES);
        EXPECT_EQ(r.hdr.sample_type, c.type);
        EXPECT_EQ(r.hdr.seq, seq);
        EXPECT_EQ(r.hdr.payload_len, bytes);
        EXPECT_EQ(r.hdr.num_samples, c.elements);
        EXPECT_EQ(r.hdr.sample_rate, kRate);
        EXPECT_EQ(r.hdr.center_freq, kCentre);
    }
}

DP_CONTRACT_TABLE_ON(RoundTrip, dp_test::transports(), block_cases());

class StreamOrder : public ContractTest {};

// Sequence numbers count every frame a handle builds, the end of stream
// included; an armed timestamp goes on the next frame only, the others carry
// the wall clock at their send.
TEST_P(StreamOrder, SequenceFromZeroAndTimestampsArmedOrTakenAtTheSend) {
    Stream s = open_stream(transport(), "seq", DP_SAMPLE_CI16);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    const int16_t iq[4] = {1, -2, 3, -4};
    constexpr uint64_t kArmed = 1234567890123456789ull;

    std::vector<std::pair<uint64_t, uint64_t>> clock_around;  // before, after each send
    for (int i = 0; i < 4; ++i) {
        if (i == 1) dp_ctx_set_timestamp_ns(s.pub.get(), kArmed);
        const uint64_t before = dp_get_timestamp_ns();
        ASSERT_EQ(dp_pub_send_ci16(s.pub.get(), iq, 2, kRate, kCentre), DP_OK);
        clock_around.emplace_back(before, dp_get_timestamp_ns());
    }
    ASSERT_EQ(dp_pub_send_eos(s.pub.get()), DP_OK);

    dp_sub_set_timeout(s.sub.get(), 5000);
    for (uint64_t seq = 0; seq < 4; ++seq) {
        SCOPED_TRACE("block " + std::to_string(seq));
        Received r = receive(s.sub.get());
        ASSERT_EQ(r.status, DP_OK);
        EXPECT_EQ(r.hdr.seq, seq);
        if (seq == 1) {
            EXPECT_EQ(r.hdr.timestamp_ns, kArmed);
        } else {
            EXPECT_GE(r.hdr.timestamp_ns, clock_around[seq].first);
            EXPECT_LE(r.hdr.timestamp_ns, clock_around[seq].second);
        }
    }
    Received end = receive(s.sub.get());
    EXPECT_EQ(end.status, DP_EOS);
    EXPECT_EQ(end.hdr.seq, 4u);
}

// The end of the stream: DP_EOS with the message out emptied and the
// header of an end-of-stream frame, from a samples or a telemetry
// publisher.
TEST_P(StreamOrder, EndOfStreamEndsTheReceiveWithItsHeader) {
    for (dp_sample_type type : {DP_SAMPLE_CF32, dp_sample_type{0}}) {
        SCOPED_TRACE(type == 0 ? "telemetry publisher" : "samples publisher");
        Stream s = open_stream(transport(), "eos", type);
        ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
        ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
        ASSERT_EQ(dp_pub_send_eos(s.pub.get()), DP_OK);
        dp_sub_set_timeout(s.sub.get(), 5000);
        Received r = receive(s.sub.get());
        EXPECT_EQ(r.status, DP_EOS);
        EXPECT_FALSE(r.msg_untouched);
        EXPECT_EQ(r.msg, nullptr);
        EXPECT_EQ(r.hdr.kind, DP_KIND_EOS);
        EXPECT_EQ(r.hdr.sample_type, 0);
        EXPECT_EQ(r.hdr.payload_len, 0u);
        EXPECT_EQ(r.hdr.num_samples, 0u);
        EXPECT_EQ(r.hdr.seq, 0u);
    }
}

// A subscriber made while the publisher runs starts with the publisher's
// next block, not with one sent before it existed.
TEST_P(StreamOrder, LateSubscriberStartsAtTheNextBlock) {
    const std::string name = dp_test::unique_name("late");
    Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8));
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    const int8_t iq[2] = {5, -5};
    ASSERT_EQ(dp_pub_send_ci8(pub.get(), iq, 1, kRate, kCentre), DP_OK);
    ASSERT_EQ(dp_pub_flush(pub.get(), 5000), DP_OK);
    Handle sub = subscriber(endpoint(name));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_send_ci8(pub.get(), iq, 1, kRate, kCentre), DP_OK);
    dp_sub_set_timeout(sub.get(), 5000);
    Received r = receive(sub.get());
    ASSERT_EQ(r.status, DP_OK);
    EXPECT_EQ(r.hdr.seq, 1u);
}

// A samples publisher and a telemetry publisher of one name reach one
// subscriber, each block with its own kind.
TEST_P(StreamOrder, SamplesAndTelemetryOfOneNameReachOneSubscriber) {
    Stream s = open_stream(transport(), "kinds", DP_SAMPLE_CI16);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    Handle tlm(dp_pub_create_tlm(s.endpoint.c_str()));
    ASSERT_NE(tlm, nullptr) << dp_last_create_error();
    const std::vector<dp_tlm_record> records = telemetry_block(3, 9);
    const int16_t iq[2] = {7, -7};
    ASSERT_EQ(dp_pub_send_tlm16(tlm.get(), records.data(), records.size(), 0.0, 0.0), DP_OK);
    ASSERT_EQ(dp_pub_send_ci16(s.pub.get(), iq, 1, kRate, kCentre), DP_OK);

    dp_sub_set_timeout(s.sub.get(), 5000);
    std::set<int> kinds;
    for (int i = 0; i < 2; ++i) {
        Received r = receive(s.sub.get());
        ASSERT_EQ(r.status, DP_OK);
        kinds.insert(dp_msg_kind(r.msg.get()));
        if (dp_msg_kind(r.msg.get()) == DP_KIND_TLM) {
            ASSERT_EQ(dp_msg_size(r.msg.get()), records.size() * sizeof(dp_tlm_record));
            EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), records.data(), dp_msg_size(r.msg.get())), 0);
        } else {
            ASSERT_EQ(dp_msg_size(r.msg.get()), sizeof iq);
            EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), iq, sizeof iq), 0);
        }
    }
    EXPECT_EQ(kinds, (std::set<int>{DP_KIND_SAMPLES, DP_KIND_TLM}));
}

// A send of the other kind is refused before it builds a frame: the
// handle's next frame still has sequence number 0.
TEST_P(StreamOrder, SendOfTheOtherKindUsesNoSequenceNumber) {
    const std::vector<dp_tlm_record> records = telemetry_block(2, 1);
    const int16_t iq[2] = {1, 1};
    for (dp_sample_type type : {DP_SAMPLE_CI16, dp_sample_type{0}}) {
        SCOPED_TRACE(type == 0 ? "telemetry publisher" : "samples publisher");
        Stream s = open_stream(transport(), "otherkind", type);
        ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
        ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
        if (type == 0) {
            EXPECT_EQ(dp_pub_send_ci16(s.pub.get(), iq, 1, kRate, kCentre), DP_ERR_INVALID);
            ASSERT_EQ(dp_pub_send_tlm16(s.pub.get(), records.data(), 2, 0.0, 0.0), DP_OK);
        } else {
            EXPECT_EQ(dp_pub_send_tlm16(s.pub.get(), records.data(), 2, 0.0, 0.0), DP_ERR_INVALID);
            ASSERT_EQ(dp_pub_send_ci16(s.pub.get(), iq, 1, kRate, kCentre), DP_OK);
        }
        dp_sub_set_timeout(s.sub.get(), 5000);
        Received r = receive(s.sub.get());
        ASSERT_EQ(r.status, DP_OK);
        EXPECT_EQ(r.hdr.seq, 0u);
        EXPECT_EQ(r.hdr.kind, type == 0 ? DP_KIND_TLM : DP_KIND_SAMPLES);
    }
}

// A forwarded frame keeps the caller's header, and the handle's own
// sequence number and armed timestamp stay for its next typed send.
TEST_P(StreamOrder, ForwardedFrameKeepsTheCallersHeader) {
    Stream s = open_stream(transport(), "fwd", DP_SAMPLE_CF32);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    const std::vector<uint8_t> block = sample_block(DP_SAMPLE_CF32, 3, 4);
    dp_frame_header forwarded = dp_test::make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 41, 3, 8);
    forwarded.payload_len = static_cast<uint32_t>(block.size());
    forwarded.timestamp_ns = 777;
    forwarded.sample_rate = 5e6;
    forwarded.center_freq = 1e9;
    dp_ctx_set_timestamp_ns(s.pub.get(), 999);
    ASSERT_EQ(dp_pub_send_frame(s.pub.get(), &forwarded, block.data(), block.size()), DP_OK);
    ASSERT_EQ(dp_pub_send_cf32(s.pub.get(), reinterpret_cast<const float *>(block.data()), 3, 1, 1), DP_OK);

    dp_sub_set_timeout(s.sub.get(), 5000);
    Received first = receive(s.sub.get());
    ASSERT_EQ(first.status, DP_OK);
    EXPECT_EQ(std::memcmp(&first.hdr, &forwarded, sizeof forwarded), 0);
    ASSERT_EQ(dp_msg_size(first.msg.get()), block.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(first.msg.get()), block.data(), block.size()), 0);
    Received second = receive(s.sub.get());
    ASSERT_EQ(second.status, DP_OK);
    EXPECT_EQ(second.hdr.seq, 0u);
    EXPECT_EQ(second.hdr.timestamp_ns, 999u);
}

// The largest block a message carries whole arrives whole.
TEST_P(StreamOrder, LargestWholeBlockArrivesWhole) {
    Stream s = open_stream(transport(), "largest", DP_SAMPLE_CI8);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    const size_t elements = static_cast<size_t>(s.pub->max_payload - DP_FRAME_HEADER_SIZE) / 2;
    const std::vector<uint8_t> block = sample_block(DP_SAMPLE_CI8, elements, 3);
    ASSERT_EQ(dp_pub_send_ci8(s.pub.get(), reinterpret_cast<const int8_t *>(block.data()), elements, 1, 1), DP_OK);
    dp_sub_set_timeout(s.sub.get(), 5000);
    Received r = receive(s.sub.get());
    ASSERT_EQ(r.status, DP_OK);
    EXPECT_EQ(dp_msg_fragment_count(r.msg.get()), 0u);
    ASSERT_EQ(dp_msg_size(r.msg.get()), block.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), block.data(), block.size()), 0);
}

DP_CONTRACT_ON(StreamOrder, dp_test::transports());

// One element more than the largest whole block: fragments where the
// transport has them, else refused as too large with the stream unharmed.
class AboveTheLargestMessage : public ContractTest {
protected:
    void SetUp() override {
        ContractTest::SetUp();
        if (HasFatalFailure()) return;
        s_ = open_stream(transport(), "above", DP_SAMPLE_CI8);
        ASSERT_NE(s_.sub, nullptr) << dp_last_create_error();
        ASSERT_NE(s_.pub, nullptr) << dp_last_create_error();
        elements_ = static_cast<size_t>(s_.pub->max_payload - DP_FRAME_HEADER_SIZE) / 2 + 1;
        block_ = sample_block(DP_SAMPLE_CI8, elements_, 8);
        dp_sub_set_timeout(s_.sub.get(), 5000);
    }
    dp_status send_block() {
        return dp_pub_send_ci8(s_.pub.get(), reinterpret_cast<const int8_t *>(block_.data()), elements_, 1, 1);
    }
    Stream s_;
    size_t elements_ = 0;
    std::vector<uint8_t> block_;
};

class AboveTheLargestMessageFragments : public AboveTheLargestMessage {};

TEST_P(AboveTheLargestMessageFragments, BlockTravelsInTwoFragmentsAndArrivesJoined) {
    ASSERT_EQ(send_block(), DP_OK) << dp_ctx_last_error(s_.pub.get());
    Received r = receive(s_.sub.get());
    ASSERT_EQ(r.status, DP_OK);
    EXPECT_EQ(dp_msg_fragment_count(r.msg.get()), 2u);
    ASSERT_EQ(dp_msg_size(r.msg.get()), block_.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), block_.data(), block_.size()), 0);
    EXPECT_EQ(r.hdr.num_samples, elements_);
}

DP_CONTRACT_ON(AboveTheLargestMessageFragments, dp_test::transports_with(dp_test::kFragments));

class AboveTheLargestMessageRefused : public AboveTheLargestMessage {};

TEST_P(AboveTheLargestMessageRefused, SendIsTooLargeAndTheNextBlockArrives) {
    EXPECT_EQ(send_block(), DP_ERR_TOO_LARGE);
    const int8_t iq[2] = {1, 2};
    ASSERT_EQ(dp_pub_send_ci8(s_.pub.get(), iq, 1, 1, 1), DP_OK);
    Received r = receive(s_.sub.get());
    ASSERT_EQ(r.status, DP_OK);
    ASSERT_EQ(dp_msg_size(r.msg.get()), sizeof iq);
    EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), iq, sizeof iq), 0);
}

DP_CONTRACT_ON(AboveTheLargestMessageRefused, dp_test::transports_without(dp_test::kFragments));

}  // namespace
}  // namespace contract

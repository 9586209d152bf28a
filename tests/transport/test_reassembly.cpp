// Frame validation and reassembly fed with client messages made in memory,
// without a server: the receive path takes its messages from a source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "transport/nats/nats_internal.h"
#include "transport_test_util.h"

namespace {

using transport_test::cf32_fragment;
using transport_test::fragment_frame;
using transport_test::make_header;
using transport_test::Msg;
using transport_test::pattern_bytes;
using transport_test::whole_frame;

// natsMsg_Create works without a connection, but releasing a message needs
// the client library to be open.
class OpenClientLibrary : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(nats_Open(-1), NATS_OK); }
};
const ::testing::Environment *const kOpenClientLibrary =
    ::testing::AddGlobalTestEnvironment(new OpenClientLibrary);

struct Wire {
    std::vector<uint8_t> bytes;
    std::string reply;  // empty: none
};

// Hands out the queued messages in order, then `end_status`.
struct QueueSource {
    std::vector<Wire> queue;
    size_t taken = 0;
    dp_status end_status = DP_ERR_TIMEOUT;

    static dp_status next(void *state, natsMsg **msg) {
        QueueSource *self = static_cast<QueueSource *>(state);
        if (self->taken >= self->queue.size()) return self->end_status;
        const Wire &wire = self->queue[self->taken++];
        const natsStatus status =
            natsMsg_Create(msg, "iq.test.CF32", wire.reply.empty() ? nullptr : wire.reply.c_str(),
                           reinterpret_cast<const char *>(wire.bytes.data()),
                           static_cast<int>(wire.bytes.size()));
        return status == NATS_OK ? DP_OK : DP_ERR_NOMEM;
    }
};

class FakeHandle {
public:
    explicit FakeHandle(dp_role role = DP_ROLE_SUB) {
        std::memset(&ctx_, 0, sizeof ctx_);
        ctx_.role = role;
        ctx_.recv_timeout_ms = -1;
    }
    ~FakeHandle() {
        free(ctx_.reply_to);
        dp_nats::discard_partial_block(&ctx_);
        // A frame kept for the next receive belongs to the handle.
        if (ctx_.carried_msg != nullptr) natsMsg_Destroy(ctx_.carried_msg);
    }
    dp_ctx *get() { return &ctx_; }

private:
    dp_ctx ctx_;
};

dp_status receive(FakeHandle &handle, QueueSource &source, dp_msg **out, dp_frame_header *hdr) {
    const dp_nats::MessageSource from{QueueSource::next, &source};
    return dp_nats::recv_frame_from(handle.get(), from, out, hdr);
}

// A 40-byte CF32 block (5 elements) cut into fragments of 16 bytes: 16, 16, 8.
const std::vector<uint8_t> kBlock = pattern_bytes(40);
constexpr size_t kChunk = 16;

std::vector<uint8_t> frag(uint32_t index, uint64_t seq = 7) {
    return cf32_fragment(seq, kBlock, kChunk, index);
}

struct ReassemblyCase {
    const char *name;
    std::vector<std::vector<uint8_t>> messages;
    dp_status expected;
    size_t consumed;  // messages the receive took from the source
    std::vector<uint8_t> payload;  // expected block on DP_OK
    uint16_t sample_type = DP_SAMPLE_CF32;
    size_t element_bytes = 8;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const ReassemblyCase &c, std::ostream *os) {
    *os << c.name;
}

class Reassembly : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(Reassembly, JoinsOrRefusesTheBlock) {
    const ReassemblyCase &c = GetParam();
    QueueSource source;
    for (const auto &bytes : c.messages) source.queue.push_back({bytes, ""});
    FakeHandle handle;
    dp_msg *out = reinterpret_cast<dp_msg *>(&source);  // must stay as set on failure
    dp_frame_header hdr;
    const dp_status status = receive(handle, source, &out, &hdr);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(source.taken, c.consumed);
    if (status != DP_OK) {
        EXPECT_EQ(out, reinterpret_cast<dp_msg *>(&source));
        return;
    }
    Msg msg(out);
    ASSERT_EQ(dp_msg_size(out), c.payload.size());
    if (!c.payload.empty()) {
        EXPECT_EQ(std::memcmp(dp_msg_data(out), c.payload.data(), c.payload.size()), 0);
    }
    EXPECT_EQ(out->backing, DP_MSG_HEAP);
    EXPECT_EQ(dp_msg_num_samples(out), c.payload.size() / c.element_bytes);
    EXPECT_EQ(dp_msg_sample_type(out), c.sample_type);
    EXPECT_EQ(dp_msg_kind(out), DP_KIND_SAMPLES);
    EXPECT_EQ(dp_msg_ack(out), DP_OK);
    EXPECT_EQ(hdr.flags & DP_FLAG_FRAGMENT, 0);
    EXPECT_EQ(hdr.payload_len, c.payload.size());
    EXPECT_EQ(hdr.num_samples, c.payload.size() / c.element_bytes);
}

std::vector<uint8_t> with_gap() {
    std::vector<uint8_t> block(16, 0);
    const std::vector<uint8_t> head = pattern_bytes(4, 1), tail = pattern_bytes(4, 9);
    std::memcpy(block.data(), head.data(), 4);
    std::memcpy(block.data() + 12, tail.data(), 4);
    return block;
}

std::vector<uint8_t> garbage() { return std::vector<uint8_t>(100, 0x5a); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    ::testing::Values(
        ReassemblyCase{"in_order", {frag(0), frag(1), frag(2)}, DP_OK, 3, kBlock},
        ReassemblyCase{"reversed", {frag(2), frag(1), frag(0)}, DP_OK, 3, kBlock},
        ReassemblyCase{"repeat_ignored", {frag(0), frag(0), frag(1), frag(2)}, DP_OK, 4, kBlock},
        ReassemblyCase{"foreign_seq_mid_block", {frag(0), frag(1, 8), frag(2)}, DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"whole_frame_mid_block",
                       {frag(0), whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 7, 1, 8),
                                             pattern_bytes(8)),
                        frag(1)},
                       DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"garbage_mid_block", {frag(0), garbage()}, DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"source_fails_mid_block", {frag(0), frag(1)}, DP_ERR_TIMEOUT, 2, {}},
        // Values only a broken or hostile sender produces.
        ReassemblyCase{"total_over_32_bits", {fragment_frame(1, 0, 1, 0x100000000ull, 0, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"total_near_64_bit_max",
                       {fragment_frame(1, 0, 1, 0xFFFFFFFFFFFFFFF8ull, 0, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"count_above_elements", {fragment_frame(1, 0, 6, 40, 0, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"count_huge", {fragment_frame(1, 0, 0xFFFFFFFFu, 40, 0, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"count_equal_to_elements",
                       {fragment_frame(1, 0, 5, 40, 0, std::vector<uint8_t>(kBlock.begin(), kBlock.begin() + 8)),
                        fragment_frame(1, 1, 5, 40, 8, std::vector<uint8_t>(kBlock.begin() + 8, kBlock.begin() + 16)),
                        fragment_frame(1, 2, 5, 40, 16, std::vector<uint8_t>(kBlock.begin() + 16, kBlock.begin() + 24)),
                        fragment_frame(1, 3, 5, 40, 24, std::vector<uint8_t>(kBlock.begin() + 24, kBlock.begin() + 32)),
                        fragment_frame(1, 4, 5, 40, 32, std::vector<uint8_t>(kBlock.begin() + 32, kBlock.end()))},
                       DP_OK, 5, kBlock},
        ReassemblyCase{"empty_block_one_fragment", {fragment_frame(1, 0, 1, 0, 0, {})}, DP_OK, 1, {}},
        ReassemblyCase{"empty_block_two_fragments", {fragment_frame(1, 0, 2, 0, 0, {})}, DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"count_zero", {fragment_frame(1, 0, 0, 40, 0, pattern_bytes(8))}, DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"total_not_whole_elements", {fragment_frame(1, 0, 2, 41, 0, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"fragment_past_total", {fragment_frame(1, 0, 2, 16, 12, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"offset_wraps", {fragment_frame(1, 0, 2, 16, 0xFFFFFFFFFFFFFFFCull, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"index_not_below_count", {fragment_frame(1, 2, 2, 16, 0, pattern_bytes(8))},
                       DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"later_fragment_other_count",
                       {fragment_frame(1, 0, 2, 16, 0, pattern_bytes(8)), fragment_frame(1, 1, 3, 16, 8, pattern_bytes(8))},
                       DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"uncovered_bytes_zero_filled",
                       {fragment_frame(1, 0, 2, 16, 0, pattern_bytes(4, 1), DP_SAMPLE_CI16, 4),
                        fragment_frame(1, 1, 2, 16, 12, pattern_bytes(4, 9), DP_SAMPLE_CI16, 4)},
                       DP_OK, 2, with_gap(), DP_SAMPLE_CI16, 4}),
    [](const ::testing::TestParamInfo<ReassemblyCase> &info) { return std::string(info.param.name); });

TEST(ReassemblyHeader, CarriesTheBlocksHeaderWithFragmentFieldsReplaced) {
    QueueSource source;
    source.queue = {{frag(1), ""}, {frag(0), ""}, {frag(2), ""}};
    FakeHandle handle;
    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(receive(handle, source, &out, &hdr), DP_OK);
    Msg msg(out);
    const dp_frame_header sent = make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 7, 0, 8);
    EXPECT_EQ(hdr.seq, 7u);
    EXPECT_EQ(hdr.timestamp_ns, sent.timestamp_ns);
    EXPECT_EQ(hdr.sample_rate, sent.sample_rate);
    EXPECT_EQ(hdr.center_freq, sent.center_freq);
    EXPECT_EQ(hdr.flags, 0);
    EXPECT_EQ(hdr.payload_len, 40u);
    EXPECT_EQ(hdr.num_samples, 5u);
    EXPECT_EQ(out->data_offset, 0u);
    EXPECT_EQ(out->buf_len, 40u);
}

TEST(ReassemblyReply, ReplierKeepsTheReplySubjectOfTheFirstFragmentReceived) {
    QueueSource source;
    source.queue = {{frag(2), "reply.first"}, {frag(0), "reply.second"}, {frag(1), "reply.third"}};
    FakeHandle handle(DP_ROLE_REP);
    dp_msg *out = nullptr;
    ASSERT_EQ(receive(handle, source, &out, nullptr), DP_OK);
    Msg msg(out);
    ASSERT_NE(handle.get()->reply_to, nullptr);
    EXPECT_STREQ(handle.get()->reply_to, "reply.first");
}

TEST(ReassemblyReply, MessageWithoutReplySubjectClearsTheStoredOne) {
    QueueSource source;
    source.queue = {{whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 1, 1, 8), pattern_bytes(8)), ""}};
    FakeHandle handle(DP_ROLE_REP);
    handle.get()->reply_to = strdup("reply.old");
    dp_msg *out = nullptr;
    ASSERT_EQ(receive(handle, source, &out, nullptr), DP_OK);
    Msg msg(out);
    EXPECT_EQ(handle.get()->reply_to, nullptr);
}

TEST(WholeFrame, ReferencesTheClientMessageWithoutCopy) {
    QueueSource source;
    const std::vector<uint8_t> payload = pattern_bytes(80);
    source.queue = {{whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 3, 10, 8), payload), ""}};
    FakeHandle handle;
    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(receive(handle, source, &out, &hdr), DP_OK);
    Msg msg(out);
    EXPECT_EQ(out->backing, DP_MSG_NATS);
    EXPECT_EQ(out->data_offset, 64u);
    EXPECT_EQ(dp_msg_size(out), 80u);
    EXPECT_EQ(dp_msg_num_samples(out), 10u);
    EXPECT_EQ(dp_msg_data(out),
              natsMsg_GetData(static_cast<natsMsg *>(out->ref)) + DP_FRAME_HEADER_SIZE);
    EXPECT_EQ(std::memcmp(dp_msg_data(out), payload.data(), payload.size()), 0);
    EXPECT_EQ(hdr.seq, 3u);
    // The client branches give the same answers as the generic accessors.
    EXPECT_EQ(nats_msg_data(out), dp_msg_data(out));
    EXPECT_EQ(nats_msg_size(out), dp_msg_size(out));
}

TEST(EndOfStream, GivesEosNullMessageAndItsHeader) {
    QueueSource source;
    source.queue = {{whole_frame(make_header(DP_KIND_EOS, 0, 4, 0, 0), {}), ""}};
    FakeHandle handle;
    dp_msg *out = reinterpret_cast<dp_msg *>(&source);
    dp_frame_header hdr;
    EXPECT_EQ(receive(handle, source, &out, &hdr), DP_EOS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hdr.kind, DP_KIND_EOS);
    EXPECT_EQ(hdr.seq, 4u);
}

TEST(Garbage, ShortOrWrongMagicIsInvalid) {
    for (const auto &bytes : {std::vector<uint8_t>(10, 1), garbage()}) {
        QueueSource source;
        source.queue = {{bytes, ""}};
        FakeHandle handle;
        dp_msg *out = nullptr;
        EXPECT_EQ(receive(handle, source, &out, nullptr), DP_ERR_INVALID);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(NullMessage, AccessorsGiveTheirNeutralValues) {
    EXPECT_EQ(dp_msg_data(nullptr), nullptr);
    EXPECT_EQ(dp_msg_size(nullptr), 0u);
    EXPECT_EQ(dp_msg_num_samples(nullptr), 0u);
    EXPECT_EQ(dp_msg_sample_type(nullptr), DP_SAMPLE_CF64);
    EXPECT_EQ(dp_msg_kind(nullptr), 0);
    EXPECT_EQ(dp_msg_ack(nullptr), DP_ERR_INVALID);
    EXPECT_EQ(dp_msg_mean_power(nullptr), 0.0);
    dp_msg_free(nullptr);
    EXPECT_EQ(nats_msg_data(nullptr), nullptr);
    EXPECT_EQ(nats_msg_size(nullptr), 0u);
    EXPECT_EQ(nats_msg_ack(nullptr), DP_ERR_INVALID);
    nats_msg_free(nullptr);
}

TEST(HeapMessage, ClientBranchesBehaveAsTheGenericAccessors) {
    QueueSource source;
    source.queue = {{frag(0), ""}, {frag(1), ""}, {frag(2), ""}};
    FakeHandle handle;
    dp_msg *out = nullptr;
    ASSERT_EQ(receive(handle, source, &out, nullptr), DP_OK);
    EXPECT_EQ(nats_msg_data(out), dp_msg_data(out));
    EXPECT_EQ(nats_msg_size(out), 40u);
    EXPECT_EQ(nats_msg_ack(out), DP_OK);
    nats_msg_free(out);  // releases the heap block like dp_msg_free
}

struct PowerCase {
    const char *name;
    uint16_t kind;
    uint16_t sample_type;
    std::vector<int16_t> components;
    double expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const PowerCase &c, std::ostream *os) {
    *os << c.name;
}

class MessagePower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(MessagePower, MeasuresSampleMessagesOnly) {
    const PowerCase &c = GetParam();
    std::vector<uint8_t> payload(c.components.size() * sizeof(int16_t));
    std::memcpy(payload.data(), c.components.data(), payload.size());
    const size_t element = c.kind == DP_KIND_TLM ? 16 : 4;
    QueueSource source;
    source.queue = {{whole_frame(make_header(c.kind, c.sample_type, 1, payload.size() / element, element),
                                 payload),
                     ""}};
    FakeHandle handle;
    dp_msg *out = nullptr;
    ASSERT_EQ(receive(handle, source, &out, nullptr), DP_OK);
    Msg msg(out);
    EXPECT_DOUBLE_EQ(dp_msg_mean_power(out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessagePower,
    ::testing::Values(PowerCase{"ci16_quarter_scale", DP_KIND_SAMPLES, DP_SAMPLE_CI16, {16384, 0}, 0.25},
                      PowerCase{"ci16_full_scale", DP_KIND_SAMPLES, DP_SAMPLE_CI16, {-32768, 0, 0, -32768}, 1.0},
                      PowerCase{"telemetry", DP_KIND_TLM, 0, {1000, 2000, 3000, 4000, 5, 6, 7, 8}, 0.0}),
    [](const ::testing::TestParamInfo<PowerCase> &info) { return std::string(info.param.name); });

}  // namespace

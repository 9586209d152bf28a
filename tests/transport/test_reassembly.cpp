// Frame validation and reassembly fed with client messages made in memory,
// without a server: the receive path takes its messages from a source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/partial_blocks.h"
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
    // A fatal failure here keeps googletest from running the tests, so none of them releases a
    // message with the library closed.
    void SetUp() override { ASSERT_EQ(nats_Open(-1), NATS_OK); }
};
// Registration happens during static initialisation, because an environment has to be added before
// RUN_ALL_TESTS. The constant exists only to make that call run; googletest owns the environment
// and deletes it.
const ::testing::Environment *const kOpenClientLibrary =
    ::testing::AddGlobalTestEnvironment(new OpenClientLibrary);

// One message as the client would deliver it. The tests fill it by position, as in {bytes, ""} or
// {bytes, "", subject}, so reordering the fields would change what those lists mean.
struct Wire {
    std::vector<uint8_t> bytes;
    std::string reply;  // empty: none
    // Messages that name no subject share this one, so their fragments count as one stream.
    std::string subject = "iq.test.CF32";
};

// Hands out the queued messages in order, then `end_status`.
struct QueueSource {
    std::vector<Wire> queue;
    // Goes up by one for each message asked for and stays put once the queue is empty. The tests
    // compare it with the number of messages a receive should have used.
    size_t taken = 0;
    // What the source answers when it runs dry. A block still short of fragments at that point
    // makes the receive end with this status.
    dp_status end_status = DP_ERR_TIMEOUT;

    // Static because the receive path calls it through a plain function pointer; `state` carries
    // the QueueSource that receive() put into the MessageSource.
    static dp_status next(void *state, natsMsg **msg) {
        QueueSource *self = static_cast<QueueSource *>(state);
        if (self->taken >= self->queue.size()) return self->end_status;
        const Wire &wire = self->queue[self->taken++];
        // An empty reply is passed as null so that the message has no reply subject at all, which
        // the replier tests depend on.
        const natsStatus status =
            natsMsg_Create(msg, wire.subject.c_str(), wire.reply.empty() ? nullptr : wire.reply.c_str(),
                           reinterpret_cast<const char *>(wire.bytes.data()),
                           static_cast<int>(wire.bytes.size()));
        return status == NATS_OK ? DP_OK : DP_ERR_NOMEM;
    }
};

// A handle without a connection: just the context fields the receive path needs, in memory owned
// by the test. One instance serves several receives in a row, so blocks begun in one call can be
// finished in a later one.
class FakeHandle {
public:
    explicit FakeHandle(dp_role role = DP_ROLE_SUB) {
        // Starting from all zeroes leaves reply_to and carried_msg null, so the destructor can run
        // even when no receive ever stored anything. It also leaves partial_limit_bytes at zero
        // until a test sets it.
        std::memset(&ctx_, 0, sizeof ctx_);
        ctx_.role = role;
        ctx_.recv_timeout_ms = -1;
    }
    // Several cases end with blocks still open, for example source_fails_mid_block after two of
    // three fragments. What the receive path stored in the context is released here, since this
    // context is never passed to one of the library's destroy functions.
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

// Runs one receive on the queue. A single call may take several messages, as it goes on until it
// has something to hand out or a status to return. The MessageSource only points at `source`,
// which must outlive the call. `hdr` may be null.
dp_status receive(FakeHandle &handle, QueueSource &source, dp_msg **out, dp_frame_header *hdr) {
    const dp_nats::MessageSource from{QueueSource::next, &source};
    return dp_nats::recv_frame_from(handle.get(), from, out, hdr);
}

// A 40-byte CF32 block (5 elements) cut into fragments of 16 bytes: 16, 16, 8.
const std::vector<uint8_t> kBlock = pattern_bytes(40);
// Two elements of 8 bytes, so every cut falls on an element boundary. Index 0 covers bytes 0 to
// 15, index 1 bytes 16 to 31 and index 2 the last element, bytes 32 to 39.
constexpr size_t kChunk = 16;

// Fragments made with the default sequence number belong to one block. Passing another number
// gives the same bytes as part of a different block, as in frag(1, 8).
std::vector<uint8_t> frag(uint32_t index, uint64_t seq = 7) {
    return cf32_fragment(seq, kBlock, kChunk, index);
}

// One receive on one subject. The fields after `consumed` describe the joined block and are
// compared only when DP_OK is expected, because the test returns early on any other status.
struct ReassemblyCase {
    const char *name;
    std::vector<std::vector<uint8_t>> messages;
    dp_status expected;
    // Shows where the receive stopped. In foreign_seq_mid_block it is 2 of 3: the offending frame
    // is taken and ends the call, and the last fragment stays in the queue.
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

// Feeds a case's messages to one fresh handle and makes a single receive. A refused block must be
// counted and explained, and must leave the caller's pointer alone; a joined one must look like a
// single unfragmented block.
TEST_P(Reassembly, JoinsOrRefusesTheBlock) {
    const ReassemblyCase &c = GetParam();
    QueueSource source;
    for (const auto &bytes : c.messages) source.queue.push_back({bytes, ""});
    FakeHandle handle;
    // Only the address matters, as a recognisable non-null value. Starting from null would hide a
    // receive that clears the pointer on failure.
    dp_msg *out = reinterpret_cast<dp_msg *>(&source);  // must stay as set on failure
    dp_frame_header hdr;
    const dp_status status = receive(handle, source, &out, &hdr);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(source.taken, c.consumed);
    // Receives count what they refuse and never write the last-error text.
    EXPECT_STREQ(handle.get()->last_error, "");
    // A timeout is left out on purpose: running out of messages is a failed receive but not a
    // refused frame.
    if (status == DP_ERR_INVALID) {
        EXPECT_GE(dp_ctx_refused(handle.get()), 1u);
        EXPECT_STRNE(dp_ctx_last_refusal(handle.get()), "");
    }
    if (status != DP_OK) {
        EXPECT_EQ(out, reinterpret_cast<dp_msg *>(&source));
        return;
    }
    // A repeated fragment does not count as a refusal: repeat_ignored takes four messages and
    // still expects zero here.
    EXPECT_EQ(dp_ctx_refused(handle.get()), 0u);
    // Wrapped only after the failure return above. Before that `out` may still hold the address of
    // `source`, which must never be released as a message.
    Msg msg(out);
    ASSERT_EQ(dp_msg_size(out), c.payload.size());
    // An empty vector may give a null data pointer, and memcmp must not be given null even for
    // zero bytes. The case empty_block_one_fragment gets here with no payload.
    if (!c.payload.empty()) {
        EXPECT_EQ(std::memcmp(dp_msg_data(out), c.payload.data(), c.payload.size()), 0);
    }
    // A block made from fragments has storage of its own, even when a single fragment completes
    // it. A whole frame keeps the client's message instead, see the WholeFrame test.
    EXPECT_EQ(out->backing, DP_MSG_HEAP);
    EXPECT_EQ(dp_msg_num_samples(out), c.payload.size() / c.element_bytes);
    EXPECT_EQ(dp_msg_sample_type(out), c.sample_type);
    EXPECT_EQ(dp_msg_kind(out), DP_KIND_SAMPLES);
    EXPECT_EQ(dp_msg_ack(out), DP_OK);
    // The header handed out describes the joined block, not the last fragment: for kBlock
    // payload_len is 40 and num_samples 40 / 8 = 5, with the fragment flag cleared.
    EXPECT_EQ(hdr.flags & DP_FLAG_FRAGMENT, 0);
    EXPECT_EQ(hdr.payload_len, c.payload.size());
    EXPECT_EQ(hdr.num_samples, c.payload.size() / c.element_bytes);
}

// Longer than the 64-byte frame header, so it is refused for its content and not for its length.
std::vector<uint8_t> garbage() { return std::vector<uint8_t>(100, 0x5a); }

// The leading numbers of fragment_frame are sequence, index, count, total bytes and offset. In
// count_above_elements 40 / 8 gives 5 elements, too few for 6 fragments. In offset_wraps the
// offset plus 8 overflows 64 bits to 4, which would pass a plain sum check against the total of
// 16. In uncovered_bytes_refused both fragments arrive, covering bytes 0 to 3 and 12 to 15, yet
// bytes 4 to 11 are missing, so counting fragments alone is not enough. one_fragment_claims_4_gib
// fits 32 bits, but its only fragment brings 16 bytes.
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
        // Bytes no fragment covered are never handed out.
        ReassemblyCase{"uncovered_bytes_refused",
                       {fragment_frame(1, 0, 2, 16, 0, pattern_bytes(4, 1), DP_SAMPLE_CI16, 4),
                        fragment_frame(1, 1, 2, 16, 12, pattern_bytes(4, 9), DP_SAMPLE_CI16, 4)},
                       DP_ERR_INVALID, 2, {}, DP_SAMPLE_CI16, 4},
        ReassemblyCase{"one_fragment_claims_4_gib",
                       {fragment_frame(1, 0, 1, 0xFFFFFFF8ull, 0, pattern_bytes(16))}, DP_ERR_INVALID, 1, {}},
        ReassemblyCase{"later_fragment_other_total",
                       {frag(0), fragment_frame(7, 1, 3, 48, 16, pattern_bytes(16))}, DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"later_fragment_other_type",
                       {frag(0), fragment_frame(7, 1, 3, 40, 16, pattern_bytes(16), DP_SAMPLE_CI16, 4)},
                       DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"later_fragment_off_element_boundary",
                       {frag(0), fragment_frame(7, 1, 3, 40, 20, pattern_bytes(16))}, DP_ERR_INVALID, 2, {}},
        ReassemblyCase{"later_fragment_overlaps",
                       {frag(0), fragment_frame(7, 1, 3, 40, 8, pattern_bytes(16))}, DP_ERR_INVALID, 2, {}}),
    [](const ::testing::TestParamInfo<ReassemblyCase> &info) { return std::string(info.param.name); });

// Blocks are joined per subject: frames of another subject (telemetry on
// the same name, another stream under a wildcard) leave a block alone.
struct Step {
    std::string subject;
    std::vector<uint8_t> bytes;
};

// The outcome of one receive. After an error only the status is compared, so such entries carry
// zeroes for the rest.
struct Received {
    dp_status status;
    uint64_t seq;          // of the frame or block handed out
    uint64_t bytes;        // its payload size
};

// A run of messages over several subjects and the receives they lead to. The receives have to use
// up all steps, which the test checks at the end.
struct SubjectCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<Received> receives;  // in order, until the source runs dry
    // Counts blocks given up as well as frames refused with an error, so it can exceed the number
    // of failing receives: ninth_stream_gives_up_the_longest_waiting expects 2 although its only
    // receive succeeds.
    uint64_t refused;
    // Zero does not mean a limit of no bytes: the cases that leave it so still hold partial
    // blocks, up to eight at once.
    uint64_t partial_limit_bytes = 0;
};

void PrintTo(const SubjectCase &c, std::ostream *os) { *os << c.name; }

class BlocksPerSubject : public ::testing::TestWithParam<SubjectCase> {};

// Makes as many receives as the case lists on one handle, so partial blocks have to survive from
// one call to the next. In telemetry_between_fragments the first receive takes fragment 0, sets it
// aside and returns the telemetry frame that follows.
TEST_P(BlocksPerSubject, KeepsOneBlockPerSubject) {
    const SubjectCase &c = GetParam();
    QueueSource source;
    for (const Step &step : c.steps) source.queue.push_back({step.bytes, "", step.subject});
    FakeHandle handle;
    handle.get()->partial_limit_bytes = c.partial_limit_bytes;
    for (size_t i = 0; i < c.receives.size(); ++i) {
        dp_msg *out = nullptr;
        dp_frame_header hdr;
        const dp_status status = receive(handle, source, &out, &hdr);
        // Fatal, because each receive continues where the last one stopped in the queue; after one
        // wrong status the later expectations would no longer line up.
        ASSERT_EQ(status, c.receives[i].status) << "receive " << i;
        if (status != DP_OK) continue;
        Msg msg(out);
        EXPECT_EQ(hdr.seq, c.receives[i].seq) << "receive " << i;
        EXPECT_EQ(dp_msg_size(out), c.receives[i].bytes) << "receive " << i;
    }
    // Proves that no step was left unread, so each frame of the case really went through the
    // receive path.
    EXPECT_EQ(source.taken, source.queue.size());
    EXPECT_EQ(dp_ctx_refused(handle.get()), c.refused) << dp_ctx_last_refusal(handle.get());
    // The refusal text is empty exactly when nothing was refused, so giving up a block has to
    // leave a reason too, even if the receive itself returns DP_OK.
    EXPECT_EQ(c.refused == 0, std::string(dp_ctx_last_refusal(handle.get())).empty());
    EXPECT_STREQ(handle.get()->last_error, "");
}

// A complete frame, so a receive can hand it out at once while a block on another subject is still
// waiting for fragments.
std::vector<uint8_t> tlm_frame(uint64_t seq) {
    return whole_frame(make_header(DP_KIND_TLM, 0, seq, 1, 16), pattern_bytes(16));
}

// The first fragment of a block of 40 bytes on stream `n` of a wildcard.
Step first_of(int n) { return Step{"iq.s" + std::to_string(n) + ".CF32", frag(0, 100 + n)}; }

// Thirteen messages: a first fragment for each of s0 to s8, numbered 100 to 108, then the other
// two for s0 and for s8. Fragment 0 of s0 is lost with its block, so fragments 1 and 2 cannot
// complete it. One receive therefore takes all thirteen and returns only block 108. The blocks
// left open are released by FakeHandle.
std::vector<Step> nine_streams_then_the_first_completes() {
    std::vector<Step> steps;
    for (int n = 0; n < 9; ++n) steps.push_back(first_of(n));
    steps.push_back({"iq.s0.CF32", frag(1, 100)});
    steps.push_back({"iq.s0.CF32", frag(2, 100)});
    steps.push_back({"iq.s8.CF32", frag(1, 108)});
    steps.push_back({"iq.s8.CF32", frag(2, 108)});
    return steps;
}

// The two subjects differ only in their last token, so cases that mix them show that the whole
// subject, not just the stream name, keeps blocks apart.
const std::string kSamples = "iq.test.CF32";
const std::string kTelemetry = "iq.test.TLM16";

// Blocks come out in the order they complete: in two_streams_interleaved b ends before a, so
// sequence 2 precedes 1. Each held fragment costs its bytes plus the overhead, here O. The first
// byte limit is 40 + 3O, just enough for one whole block. With one fragment of a and two of b the
// sum would be 48 + 3O, so a is given up, and b then fills the limit exactly and completes. The
// last limit, 16 + O, holds one fragment; the second would need 32 + 2O and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlocksPerSubject,
    ::testing::Values(
        SubjectCase{"telemetry_between_fragments",
                    {{kSamples, frag(0)}, {kTelemetry, tlm_frame(1)}, {kSamples, frag(1)},
                     {kTelemetry, tlm_frame(2)}, {kSamples, frag(2)}},
                    {{DP_OK, 1, 16}, {DP_OK, 2, 16}, {DP_OK, 7, 40}},
                    0},
        SubjectCase{"two_streams_interleaved",
                    {{"iq.a.CF32", frag(0, 1)}, {"iq.b.CF32", frag(0, 2)}, {"iq.a.CF32", frag(1, 1)},
                     {"iq.b.CF32", frag(1, 2)}, {"iq.b.CF32", frag(2, 2)}, {"iq.a.CF32", frag(2, 1)}},
                    {{DP_OK, 2, 40}, {DP_OK, 1, 40}},
                    0},
        SubjectCase{"fragmented_telemetry_and_samples",
                    {{kSamples, frag(0)},
                     {kTelemetry, fragment_frame(3, 0, 2, 32, 0, pattern_bytes(16), 0, 16, DP_KIND_TLM)},
                     {kSamples, frag(1)},
                     {kTelemetry, fragment_frame(3, 1, 2, 32, 16, pattern_bytes(16), 0, 16, DP_KIND_TLM)},
                     {kSamples, frag(2)}},
                    {{DP_OK, 3, 32}, {DP_OK, 7, 40}},
                    0},
        // Within one subject a frame of another block still ends the block.
        SubjectCase{"same_subject_other_block_ends_it",
                    {{kSamples, frag(0)}, {kSamples, frag(0, 8)}, {kSamples, frag(1, 8)}, {kSamples, frag(2, 8)}},
                    {{DP_ERR_INVALID, 0, 0}, {DP_OK, 8, 40}},
                    1},
        SubjectCase{"garbage_on_another_subject_leaves_the_block",
                    {{kSamples, frag(0)}, {kTelemetry, std::vector<uint8_t>(100, 0x5a)}, {kSamples, frag(1)},
                     {kSamples, frag(2)}},
                    {{DP_ERR_INVALID, 0, 0}, {DP_OK, 7, 40}},
                    1},
        // Eight blocks at once; the ninth gives up the longest waiting one.
        SubjectCase{"ninth_stream_gives_up_the_longest_waiting",
                    nine_streams_then_the_first_completes(),
                    // s0 is given up; its fragment 1 then starts a block of
                    // its own, which gives up s1; s8 completes.
                    {{DP_OK, 108, 40}},
                    2},
        // The byte limit: a second block that would pass it gives up the
        // first; a block that alone would pass it is refused.
        SubjectCase{"byte_limit_gives_up_the_other_block",
                    {{"iq.a.CF32", frag(0, 1)}, {"iq.b.CF32", frag(0, 2)}, {"iq.b.CF32", frag(1, 2)},
                     {"iq.b.CF32", frag(2, 2)}},
                    {{DP_OK, 2, 40}},
                    1, 2 * (16 + DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES) + 8 + DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES},
        SubjectCase{"byte_limit_refuses_a_block_alone_above_it",
                    {{kSamples, frag(0)}, {kSamples, frag(1)}},
                    {{DP_ERR_INVALID, 0, 0}},
                    1, 16 + DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES}),
    [](const ::testing::TestParamInfo<SubjectCase> &info) { return std::string(info.param.name); });

// The middle fragment arrives first, so the header fields must come out right whichever fragment
// opened the block.
TEST(ReassemblyHeader, CarriesTheBlocksHeaderWithFragmentFieldsReplaced) {
    QueueSource source;
    source.queue = {{frag(1), ""}, {frag(0), ""}, {frag(2), ""}};
    FakeHandle handle;
    dp_msg *out = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(receive(handle, source, &out, &hdr), DP_OK);
    Msg msg(out);
    // Stands for the values every fragment carries. Its sample count of 0 is not compared; the
    // joined header's count must come from the 40 bytes.
    const dp_frame_header sent = make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 7, 0, 8);
    EXPECT_EQ(hdr.seq, 7u);
    EXPECT_EQ(hdr.timestamp_ns, sent.timestamp_ns);
    EXPECT_EQ(hdr.sample_rate, sent.sample_rate);
    EXPECT_EQ(hdr.center_freq, sent.center_freq);
    EXPECT_EQ(hdr.flags, 0);
    EXPECT_EQ(hdr.payload_len, 40u);
    EXPECT_EQ(hdr.num_samples, 5u);
    // The joined buffer holds the payload alone, with no frame header in front, unlike a whole
    // frame, whose data starts at offset 64.
    EXPECT_EQ(out->data_offset, 0u);
    EXPECT_EQ(out->buf_len, 40u);
}

// First means first to arrive, not index 0: fragment 2 comes in first, so its reply subject is
// kept and those of the later fragments are ignored.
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

// A stale reply subject would send the next reply to an earlier requester, so a message without
// one has to clear it.
TEST(ReassemblyReply, MessageWithoutReplySubjectClearsTheStoredOne) {
    QueueSource source;
    source.queue = {{whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 1, 1, 8), pattern_bytes(8)), ""}};
    FakeHandle handle(DP_ROLE_REP);
    // Allocated with strdup because the handle owns this string and it is released with free.
    handle.get()->reply_to = strdup("reply.old");
    dp_msg *out = nullptr;
    ASSERT_EQ(receive(handle, source, &out, nullptr), DP_OK);
    Msg msg(out);
    EXPECT_EQ(handle.get()->reply_to, nullptr);
}

// Checks that the payload pointer lies inside the client's own message, directly after the header.
// The data therefore lives only as long as that message, which `out` holds through its ref.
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
    // Starts non-null so that the test can see the pointer being cleared. End of stream sets it to
    // null, whereas a failed receive leaves it as it was.
    dp_msg *out = reinterpret_cast<dp_msg *>(&source);
    dp_frame_header hdr;
    EXPECT_EQ(receive(handle, source, &out, &hdr), DP_EOS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hdr.kind, DP_KIND_EOS);
    EXPECT_EQ(hdr.seq, 4u);
}

// Ten bytes cannot hold a frame header; the hundred bytes of garbage can, but do not begin with
// the magic. Each input gets its own handle, so neither refusal affects the other.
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

// Every accessor accepts null. The sample type given for null is DP_SAMPLE_CF64, a real type, so a
// caller cannot use it to detect a missing message.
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

// Here `out` is deliberately not wrapped in Msg: nats_msg_free at the end already releases the
// block, and a second owner would free it twice.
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
    // A telemetry record takes 16 bytes and a CI16 element 4, two components of 2 bytes each.
    // Dividing the payload by this gives the count in the header, for example 8 / 4 = 2 elements
    // for ci16_full_scale.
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

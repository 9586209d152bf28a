// What only some transports have, declared as capabilities of the
// transport parameter: each suite here runs on the transports that have
// its capability, and its counterpart on those that lack it.
#include <string>

#include "contract_test.h"
#include "frame_builder.h"

namespace contract {
namespace {

using dp_test::transports_with;
using dp_test::transports_without;

const int16_t kIq[4] = {100, -100, 200, -200};

// A header as the senders build it (sequence number 5), without time, rate
// or frequency.
dp_frame_header frame_header(uint16_t kind, uint16_t type, uint64_t count, size_t element_bytes) {
    // The three fields below are overwritten after make_header, so the table of forwarded frames
    // holds fixed values there, whatever the builder put in.
    dp_frame_header hdr = dp_test::make_header(kind, type, 5, count, element_bytes);
    hdr.timestamp_ns = 0;
    hdr.sample_rate = 0;
    hdr.center_freq = 0;
    return hdr;
}

// A create of a role the transport lacks gives NULL and says why.
void expect_refused(dp_ctx *created, const char *role) {
    // These are EXPECTs and not ASSERTs, so that the destroy below still runs when a create
    // succeeds against expectation. In the expected case it gets NULL, which it ignores. The
    // reason text has to be read before the next create, because a later create changes it.
    EXPECT_EQ(created, nullptr) << role;
    EXPECT_STRNE(dp_last_create_error(), "") << role;
    dp_pub_destroy(created);
}

// ---- request/reply -------------------------------------------------------

class RequestReply : public ContractTest {};

// A request frame reaches the replier, whose raw answer reaches the
// requester's inbox.
TEST_P(RequestReply, RequestFrameAndRawReplyMakeTheRoundTrip) {
    // The replier is created and flushed before the requester exists, so that it is in place by
    // the time the request goes out. A unique name keeps the exchange apart from other tests.
    const std::string name = dp_test::unique_name("rr");
    Handle rep(dp_rep_create(endpoint(name).c_str()));
    ASSERT_NE(rep, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_flush(rep.get(), 5000), DP_OK);
    Handle req(dp_req_create(endpoint(name).c_str()));
    ASSERT_NE(req, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_flush(req.get(), 5000), DP_OK);
    // Nobody has asked yet: nobody to answer.
    EXPECT_EQ(dp_rep_send(rep.get(), "x", 1), DP_ERR_SEND);
    // An end of stream from a replier needs a requester to go to as well. The status is
    // DP_ERR_SEND and not DP_ERR_INVALID, since the role may make this call but has no addressee
    // yet.
    EXPECT_EQ(dp_pub_send_eos(rep.get()), DP_ERR_SEND);

    // The last two arguments are the sample rate and the centre frequency. Only the rate is
    // checked on arrival, and 1e6 is exact in a double, so plain equality will do.
    ASSERT_EQ(dp_req_send_ci16(req.get(), kIq, 2, 1e6, 2e6), DP_OK);
    dp_rep_set_timeout(rep.get(), 5000);
    dp_msg *request = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_rep_recv_signal(rep.get(), &request, &hdr), DP_OK);
    // The holder takes the message over at once. A failing ASSERT returns from the test, and the
    // request must be freed on that path too. The raw pointer stays usable as long as the holder
    // lives.
    Msg held(request);
    ASSERT_EQ(dp_msg_size(request), sizeof kIq);
    EXPECT_EQ(std::memcmp(dp_msg_data(request), kIq, sizeof kIq), 0);
    EXPECT_EQ(hdr.sample_rate, 1e6);

    const char answer[] = "done";
    // sizeof counts the terminating zero, so five bytes travel: four letters and the zero. The
    // length check and the comparison below use the same five.
    ASSERT_EQ(dp_rep_send(rep.get(), answer, sizeof answer), DP_OK);
    dp_req_set_timeout(req.get(), 5000);
    dp_msg *reply = nullptr;
    size_t len = 0;
    ASSERT_EQ(dp_req_recv(req.get(), &reply, &len), DP_OK);
    Msg reply_held(reply);
    ASSERT_EQ(len, sizeof answer);
    EXPECT_EQ(std::memcmp(dp_msg_data(reply), answer, sizeof answer), 0);
    // A raw reply has bytes but no frame header, so kind and sample count stay 0 although its
    // length is 5.
    EXPECT_EQ(dp_msg_kind(reply), 0);
    EXPECT_EQ(dp_msg_num_samples(reply), 0u);
}

DP_CONTRACT_ON(RequestReply, transports_with(dp_test::kRequestReply));

class NoRequestReply : public ContractTest {};

// One endpoint serves both calls. Each create runs as an argument, just before the helper reads
// the error text, so each reason belongs to its own create.
TEST_P(NoRequestReply, RequesterAndReplierCreatesAreRefused) {
    const std::string ep = endpoint(dp_test::unique_name("norr"));
    expect_refused(dp_req_create(ep.c_str()), "requester");
    expect_refused(dp_rep_create(ep.c_str()), "replier");
}

DP_CONTRACT_ON(NoRequestReply, transports_without(dp_test::kRequestReply));

// ---- work queue ----------------------------------------------------------

class WorkQueue : public ContractTest {};

// Item and end marker are both sent before the first receive, so the puller has to get them in the
// order they were pushed: the item first, then DP_EOS.
TEST_P(WorkQueue, PushedItemReachesThePullerAndIsAcknowledged) {
    const std::string name = dp_test::unique_name("wq");
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(push, nullptr) << dp_last_create_error();
    Handle pull(dp_pull_create(endpoint(name).c_str()));
    ASSERT_NE(pull, nullptr) << dp_last_create_error();
    // Rate and frequency of 1 are only filler here, as the test looks at the payload alone.
    ASSERT_EQ(dp_push_send_ci16(push.get(), kIq, 2, 1, 1), DP_OK) << dp_ctx_last_error(push.get());
    ASSERT_EQ(dp_pub_send_eos(push.get()), DP_OK);

    dp_pull_set_timeout(pull.get(), 5000);
    dp_msg *item = nullptr;
    // The header argument is optional: a null pointer in its place still gives DP_OK.
    ASSERT_EQ(dp_pull_recv(pull.get(), &item, nullptr), DP_OK);
    Msg held(item);
    ASSERT_EQ(dp_msg_size(item), sizeof kIq);
    EXPECT_EQ(std::memcmp(dp_msg_data(item), kIq, sizeof kIq), 0);
    // The acknowledgement needs a live message, so it comes while the holder still owns it. The
    // next receive may reuse the variable item, because the holder has its own copy of the
    // pointer.
    EXPECT_EQ(dp_msg_ack(item), DP_OK);
    EXPECT_EQ(dp_pull_recv(pull.get(), &item, nullptr), DP_EOS);
    // Deleting the stream goes through the push handle, which must still be open. Plain publishers
    // and subscribers get DP_ERR_INVALID from the same call.
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
}

DP_CONTRACT_ON(WorkQueue, transports_with(dp_test::kWorkQueue));

class NoWorkQueue : public ContractTest {};

TEST_P(NoWorkQueue, PushAndPullCreatesAreRefused) {
    const std::string ep = endpoint(dp_test::unique_name("nowq"));
    expect_refused(dp_push_create(ep.c_str(), DP_SAMPLE_CI16), "push");
    expect_refused(dp_pull_create(ep.c_str()), "pull");
}

DP_CONTRACT_ON(NoWorkQueue, transports_without(dp_test::kWorkQueue));

// ---- raw receives on a subscriber ---------------------------------------

class RawReceive : public ContractTest {};

// The frame comes out unparsed: header and payload, as a message without
// kind or count.
TEST_P(RawReceive, SubscriberHandsOutTheFramesBytes) {
    Stream s = open_stream(transport(), "raw", DP_SAMPLE_CI16);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_send_ci16(s.pub.get(), kIq, 2, 1, 1), DP_OK);
    // The subscriber is used through the replier's calls here, for the timeout as well as for the
    // raw receive.
    dp_rep_set_timeout(s.sub.get(), 5000);
    dp_msg *raw = nullptr;
    size_t len = 0;
    ASSERT_EQ(dp_rep_recv(s.sub.get(), &raw, &len), DP_OK);
    Msg held(raw);
    // The length covers the whole frame, so it is the header size plus the 8 payload bytes. A
    // frame receive would report the payload alone.
    ASSERT_EQ(len, DP_FRAME_HEADER_SIZE + sizeof kIq);
    ASSERT_EQ(dp_msg_size(raw), len);
    // Eight bytes are compared, which leaves out the literal's terminating zero. The frame starts
    // with this mark.
    EXPECT_EQ(std::memcmp(dp_msg_data(raw), "DPSTREAM", 8), 0);
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t *>(dp_msg_data(raw)) + DP_FRAME_HEADER_SIZE, kIq, sizeof kIq), 0);
    EXPECT_EQ(dp_msg_kind(raw), 0);
    EXPECT_EQ(dp_msg_num_samples(raw), 0u);
    // Samples went out as CI16, but the raw message was not parsed and does not know that. It
    // gives DP_SAMPLE_CF64, the same answer a null message gives.
    EXPECT_EQ(dp_msg_sample_type(raw), DP_SAMPLE_CF64);
}

DP_CONTRACT_ON(RawReceive, transports_with(dp_test::kRawReceive));

class NoRawReceive : public ContractTest {};

TEST_P(NoRawReceive, RawReceiveOnASubscriberIsInvalid) {
    Stream s = open_stream(transport(), "noraw", DP_SAMPLE_CI16);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_send_ci16(s.pub.get(), kIq, 2, 1, 1), DP_OK);
    dp_msg *raw = nullptr;
    size_t len = 0;
    // Both raw calls are tried with a block already sent. The refusal must neither hand out a
    // message nor use up the block, which the frame receive at the end still has to find.
    EXPECT_EQ(dp_req_recv(s.sub.get(), &raw, &len), DP_ERR_INVALID);
    EXPECT_EQ(dp_rep_recv(s.sub.get(), &raw, &len), DP_ERR_INVALID);
    EXPECT_EQ(raw, nullptr);
    // The block is still there for a frame receive.
    dp_sub_set_timeout(s.sub.get(), 5000);
    EXPECT_EQ(receive(s.sub.get()).status, DP_OK);
}

DP_CONTRACT_ON(NoRawReceive, transports_without(dp_test::kRawReceive));

// ---- pending limits ------------------------------------------------------

class PendingLimits : public ContractTest {};

TEST_P(PendingLimits, SubscriberTakesLimitsAndNoLimit) {
    Handle sub = subscriber(endpoint(dp_test::unique_name("limits")));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    // The second limit is 1 << 20, or 1,048,576.
    EXPECT_EQ(dp_sub_set_pending_limits(sub.get(), 10, 1 << 20), DP_OK);
    // A pair of -1 means no limit. Zero does not: the wrong-input table expects it to be refused
    // on every transport.
    EXPECT_EQ(dp_sub_set_pending_limits(sub.get(), -1, -1), DP_OK);
}

DP_CONTRACT_ON(PendingLimits, transports_with(dp_test::kPendingLimits));

class NoPendingLimits : public ContractTest {};

TEST_P(NoPendingLimits, SubscriberRefusesLimits) {
    Handle sub = subscriber(endpoint(dp_test::unique_name("nolimits")));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    // Both a real limit and the pair of -1 are refused, so the answer depends on the transport and
    // not on the values.
    EXPECT_EQ(dp_sub_set_pending_limits(sub.get(), 10, 1 << 20), DP_ERR_INVALID);
    EXPECT_EQ(dp_sub_set_pending_limits(sub.get(), -1, -1), DP_ERR_INVALID);
}

DP_CONTRACT_ON(NoPendingLimits, transports_without(dp_test::kPendingLimits));

// ---- forwarding frames of the other kind ----------------------------------

// A samples frame forwarded by a telemetry publisher, and a telemetry frame
// by a samples publisher.
struct ForwardCase {
    const char *label;
    dp_sample_type publisher_type;  // 0: telemetry publisher
    dp_frame_header hdr;
    // Payload length in bytes, which has to agree with the count and element size given to
    // frame_header.
    size_t len;
};
// Both frames are consistent in themselves: 2 samples of 4 bytes make 8, and 1 record of 16 bytes
// makes 16. Only the kind differs from what the publisher was made for, so nothing else can decide
// the outcome.
const ForwardCase kForwards[] = {
    {"samples_on_telemetry_publisher", 0, frame_header(DP_KIND_SAMPLES, DP_SAMPLE_CI16, 2, 4), 8},
    {"telemetry_on_samples_publisher", DP_SAMPLE_CI16, frame_header(DP_KIND_TLM, 0, 1, 16), 16},
};
// Long enough for the larger case. The samples frame uses the first 8 bytes, 9 down to 2. The
// telemetry frame uses all 16, of which the last seven are zero.
alignas(16) const uint8_t kPayload[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

class ForwardsAnyKind : public ContractCaseTest<ForwardCase> {};

TEST_P(ForwardsAnyKind, FrameOfTheOtherKindIsForwardedAsItIs) {
    const ForwardCase &c = test_case();
    Stream s = open_stream(transport(), "anykind", c.publisher_type);
    ASSERT_NE(s.sub, nullptr) << dp_last_create_error();
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    ASSERT_EQ(dp_pub_send_frame(s.pub.get(), &c.hdr, kPayload, c.len), DP_OK);
    dp_sub_set_timeout(s.sub.get(), 5000);
    Received r = receive(s.sub.get());
    ASSERT_EQ(r.status, DP_OK);
    // The comparison covers the whole header, so sequence number 5 and the zero time, rate and
    // frequency must arrive as given. A publisher that put its own number or time into a forwarded
    // frame would fail here.
    EXPECT_EQ(std::memcmp(&r.hdr, &c.hdr, sizeof c.hdr), 0);
    // The size is asserted first, so that the comparison below does not read past a shorter
    // message.
    ASSERT_EQ(dp_msg_size(r.msg.get()), c.len);
    EXPECT_EQ(std::memcmp(dp_msg_data(r.msg.get()), kPayload, c.len), 0);
}

DP_CONTRACT_TABLE_ON(ForwardsAnyKind, transports_with(dp_test::kForwardsAnyKind), kForwards);

class ForwardsOwnKindOnly : public ContractCaseTest<ForwardCase> {};

TEST_P(ForwardsOwnKindOnly, FrameOfTheOtherKindIsRefused) {
    const ForwardCase &c = test_case();
    Stream s = open_stream(transport(), "ownkind", c.publisher_type);
    ASSERT_NE(s.pub, nullptr) << dp_last_create_error();
    // The same table is accepted by transports that forward any kind, so DP_ERR_INVALID here
    // answers the kind and not a malformed frame.
    EXPECT_EQ(dp_pub_send_frame(s.pub.get(), &c.hdr, kPayload, c.len), DP_ERR_INVALID);
}

DP_CONTRACT_TABLE_ON(ForwardsOwnKindOnly, transports_without(dp_test::kForwardsAnyKind), kForwards);

}  // namespace
}  // namespace contract

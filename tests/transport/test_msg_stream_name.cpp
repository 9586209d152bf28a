// The stream a received message names, against a real server: the subject's
// NAME for subscribers (on wildcards too) and pull handles, whatever dots
// and type-like tokens the name holds; the fragments' subject for a joined
// block; the handle's own name for request and reply handles.
#include <cstring>
#include <string>
#include <vector>

#include "transport_test_util.h"

namespace transport_test {
namespace {

class StreamName : public ServerSuite<0> {};

// Every '%' of a pattern becomes the test's own prefix.
std::string with_prefix(const std::string &pattern, const std::string &prefix) {
    std::string text;
    for (char c : pattern) {
        if (c == '%') {
            text += prefix;
        } else {
            text += c;
        }
    }
    return text;
}

dp_status receive(dp_ctx *ctx, Msg *msg, dp_frame_header *hdr = nullptr) {
    dp_msg *out = nullptr;
    const dp_status status = dp_sub_recv(ctx, &out, hdr);
    msg->reset(out);
    return status;
}

std::vector<uint8_t> cf32_frame(uint64_t seq) {
    return whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, seq, 2, 8), pattern_bytes(16));
}

struct SubjectCase {
    const char *label;
    const char *subscribed;  // the subscriber's name
    const char *subject;     // where the frame is published
    const char *expected;
};
void PrintTo(const SubjectCase &c, std::ostream *os) { *os << c.label; }

class StreamNameOfSubject : public StreamName, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(StreamNameOfSubject, IsTheNameBetweenPrefixAndTypeToken) {
    const SubjectCase &c = GetParam();
    const std::string prefix = unique_name("sn");
    Handle sub(subscribed(dp_sub_create(endpoint(with_prefix(c.subscribed, prefix)).c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub.get(), 2000);
    RawClient raw(url());
    ASSERT_TRUE(raw.publish(with_prefix(c.subject, prefix), cf32_frame(1)));
    Msg msg;
    ASSERT_EQ(receive(sub.get(), &msg), DP_OK);
    EXPECT_EQ(std::string(dp_msg_stream_name(msg.get())), with_prefix(c.expected, prefix));
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, StreamNameOfSubject,
    ::testing::Values(
        SubjectCase{"own_name", "%", "iq.%.CF32", "%"},
        SubjectCase{"wildcard_token", "%.*", "iq.%.east.CF32", "%.east"},
        SubjectCase{"longer_name_under_the_subscription", "%", "iq.%.b.c.CI16", "%.b.c"},
        SubjectCase{"type_like_token_inside_the_name", "%", "iq.%.CF32.x.CI8", "%.CF32.x"},
        SubjectCase{"token_after_the_type_token", "%", "iq.%.CF32.extra", "%"},
        SubjectCase{"telemetry_token", "%", "iq.%.TLM16", "%"},
        SubjectCase{"untyped_forwarded_frame", "%", "iq.%.UNKNOWN", "%"},
        SubjectCase{"no_type_token_drops_the_last", "%", "iq.%.x.y", "%.x"}),
    [](const auto &info) { return std::string(info.param.label); });

// Publishers of two streams, one subscriber on every stream ("*"): each
// block names the stream it came from.
TEST_F(StreamName, WildcardSubscriberTellsTwoStreamsApart) {
    const std::string east = unique_name("east"), west = unique_name("west");
    Handle sub(subscribed(dp_sub_create(endpoint("*").c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    Handle east_pub(dp_pub_create(endpoint(east).c_str(), DP_SAMPLE_CI16));
    Handle west_pub(dp_pub_create(endpoint(west).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(east_pub, nullptr);
    ASSERT_NE(west_pub, nullptr);
    const int16_t east_iq[2] = {1, 1}, west_iq[4] = {2, 2, 2, 2};
    ASSERT_EQ(dp_pub_send_ci16(east_pub.get(), east_iq, 1, 1e6, 0), DP_OK);
    ASSERT_EQ(dp_pub_send_ci16(west_pub.get(), west_iq, 2, 1e6, 0), DP_OK);
    ASSERT_EQ(dp_pub_flush(east_pub.get(), 2000), DP_OK);
    ASSERT_EQ(dp_pub_flush(west_pub.get(), 2000), DP_OK);

    dp_sub_set_timeout(sub.get(), 2000);
    int seen = 0;
    for (int i = 0; i < 2; ++i) {
        Msg msg;
        ASSERT_EQ(receive(sub.get(), &msg), DP_OK);
        const std::string name = dp_msg_stream_name(msg.get());
        // The element count tells which publisher sent the block.
        const std::string expected = dp_msg_num_samples(msg.get()) == 1 ? east : west;
        EXPECT_EQ(name, expected);
        seen |= name == east ? 1 : name == west ? 2 : 0;
    }
    EXPECT_EQ(seen, 3);
}

struct JoinedCase {
    const char *label;
    size_t extra_name_bytes;  // beyond the prefix, so that long names are covered
};
void PrintTo(const JoinedCase &c, std::ostream *os) { *os << c.label; }

class JoinedStreamName : public StreamName, public ::testing::WithParamInterface<JoinedCase> {};

// The fragment that completes a block is gone by the time the block is
// handed out; the block still names the subject its fragments came on.
TEST_P(JoinedStreamName, JoinedBlockNamesItsFragmentsStream) {
    const std::string prefix = unique_name("joined");
    const std::string stream = prefix + "." + std::string(GetParam().extra_name_bytes, 'n');
    Handle sub(subscribed(dp_sub_create(endpoint(prefix + ".*").c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub.get(), 2000);
    RawClient raw(url());
    const std::vector<uint8_t> block = pattern_bytes(40);
    for (uint32_t index = 0; index < 3; ++index) {
        ASSERT_TRUE(raw.publish("iq." + stream + ".CF32", cf32_fragment(3, block, 16, index)));
    }
    Msg msg;
    ASSERT_EQ(receive(sub.get(), &msg), DP_OK);
    ASSERT_EQ(dp_msg_fragment_count(msg.get()), 3u);
    EXPECT_EQ(std::string(dp_msg_stream_name(msg.get())), stream);
    ASSERT_EQ(dp_msg_size(msg.get()), block.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(msg.get()), block.data(), block.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, JoinedStreamName,
                         ::testing::Values(JoinedCase{"short", 4}, JoinedCase{"long", 150}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(StreamName, PullItemNamesItsWorkStream) {
    const std::string name = unique_name("sn_work");
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    Handle pull(dp_pull_create(endpoint(name).c_str()));
    ASSERT_NE(push, nullptr) << dp_last_create_error();
    ASSERT_NE(pull, nullptr) << dp_last_create_error();
    const float iq[2] = {1, 2};
    ASSERT_EQ(dp_push_send_cf32(push.get(), iq, 1, 1, 1), DP_OK);
    dp_pull_set_timeout(pull.get(), 5000);
    dp_msg *out = nullptr;
    ASSERT_EQ(dp_pull_recv(pull.get(), &out, nullptr), DP_OK);
    Msg msg(out);
    EXPECT_EQ(std::string(dp_msg_stream_name(msg.get())), name);
    EXPECT_EQ(dp_msg_ack(msg.get()), DP_OK);
    dp_ctx_delete_stream(push.get());
}

struct ExchangeCase {
    const char *label;
    const char *name;  // '%' is the test's prefix
    bool frames;       // a frame request and reply, else raw bytes
};
void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.label; }

class ExchangeStreamName : public StreamName, public ::testing::WithParamInterface<ExchangeCase> {};

// Request and reply arrive on the replier's name and the requester's inbox:
// both sides name the handle, also when the handle's name looks like a
// subscriber's subject.
TEST_P(ExchangeStreamName, BothSidesNameTheHandle) {
    const ExchangeCase &c = GetParam();
    const std::string name = with_prefix(c.name, unique_name("sn_rr"));
    Handle rep(subscribed(dp_rep_create(endpoint(name).c_str())));
    Handle req(subscribed(dp_req_create(endpoint(name).c_str())));
    ASSERT_NE(rep, nullptr) << dp_last_create_error();
    ASSERT_NE(req, nullptr) << dp_last_create_error();
    dp_rep_set_timeout(rep.get(), 2000);
    dp_req_set_timeout(req.get(), 2000);
    const float iq[2] = {1, 2};
    dp_msg *out = nullptr;
    size_t len = 0;

    ASSERT_EQ(c.frames ? dp_req_send_cf32(req.get(), iq, 1, 1, 1) : dp_req_send(req.get(), "ping", 4),
              DP_OK);
    ASSERT_EQ(c.frames ? dp_rep_recv_signal(rep.get(), &out, nullptr) : dp_rep_recv(rep.get(), &out, &len),
              DP_OK);
    Msg request(out);
    EXPECT_EQ(std::string(dp_msg_stream_name(request.get())), name);

    ASSERT_EQ(c.frames ? dp_rep_send_cf32(rep.get(), iq, 1, 1, 1) : dp_rep_send(rep.get(), "pong", 4),
              DP_OK);
    ASSERT_EQ(c.frames ? dp_req_recv_signal(req.get(), &out, nullptr) : dp_req_recv(req.get(), &out, &len),
              DP_OK);
    Msg reply(out);
    EXPECT_EQ(std::string(dp_msg_stream_name(reply.get())), name);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ExchangeStreamName,
                         ::testing::Values(ExchangeCase{"raw", "%", false},
                                           ExchangeCase{"frames", "%", true},
                                           ExchangeCase{"name_like_a_subject", "iq.%.CF32", false}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(StreamNameOfNothing, NullMessageNamesNoStream) {
    ASSERT_NE(dp_msg_stream_name(nullptr), nullptr);
    EXPECT_STREQ(dp_msg_stream_name(nullptr), "");
}

}  // namespace
}  // namespace transport_test

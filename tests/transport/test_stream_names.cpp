// Stream names that would not reach the subjects a peer listens on (a space
// cuts the subject, CR/LF would inject protocol lines, an empty token or a
// wildcard makes an invalid or catch-all subject, a long name is cut in the
// JetStream names) or that could not be written in an endpoint (a '?' starts
// its options) are refused at create in every role, with the reason in
// dp_last_create_error; a subscriber keeps its wildcards.
#include <ostream>
#include <string>
#include <vector>

#include "core/stream_names.h"
#include "transport_test_util.h"

namespace {

using transport_test::Handle;
using transport_test::unique_name;

struct NameCase {
    const char *label;
    std::string name;
    bool wildcards_allowed;
    const char *refusal;  // part of the reason; nullptr: accepted
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

const NameCase kNameCases[] = {
    {"plain", "radio1", false, nullptr},
    {"dotted", "site.rx1.iq", false, nullptr},
    {"punctuation", "a/b-c_d:e", false, nullptr},
    {"star_inside_token", "a*b.c>d", false, nullptr},
    {"longest", std::string(200, 'n'), false, nullptr},
    {"star_token_for_subscriber", "*", true, nullptr},
    {"tail_token_for_subscriber", "site.>", true, nullptr},
    {"space", "has space", false, "space or control character (0x20) at byte 3"},
    {"carriage_return", "a\rb", true, "(0x0d) at byte 1"},
    {"line_feed", "a\nPUB x 1", true, "(0x0a) at byte 1"},
    {"tab", "\tx", false, "(0x09) at byte 0"},
    {"delete", "x\x7f", true, "(0x7f) at byte 1"},
    {"utf8_bytes", "caf\xc3\xa9", false, nullptr},
    {"equals_and_ampersand", "a=b&c", false, nullptr},
    {"question_mark", "a?b", true, "'?' at byte 1 ('?' starts the endpoint's options)"},
    {"question_mark_at_start", "?", true, "'?' at byte 0"},
    {"empty", "", true, "stream name is empty"},
    {"double_dot", "a..b", true, "empty token at byte 2"},
    {"leading_dot", ".a", true, "empty token at byte 0"},
    {"trailing_dot", "a.", true, "empty token at byte 2"},
    {"too_long", std::string(201, 'n'), true, "longer than 200 bytes"},
    {"star_token", "*", false, "wildcard token '*' at byte 0"},
    {"tail_token", "site.>", false, "wildcard token '>' at byte 5"},
    {"middle_star_token", "a.*.b", false, "wildcard token '*' at byte 2"},
    {"tilde_inside_token", "a~b.c~", false, nullptr},
    {"tilde_token", "a.~0", false, "token starting with '~' at byte 2"},
    {"tilde_token_first", "~x.y", false, "token starting with '~' at byte 0"},
    {"tilde_token_for_subscriber", "a.~1.b", true, "token starting with '~' at byte 2"},
    {"tilde_alone", "~", true, "reserved for stripes"},
};

class StreamNameCheck : public ::testing::TestWithParam<NameCase> {};

TEST_P(StreamNameCheck, AcceptsOrRefusesWithTheReason) {
    const NameCase &c = GetParam();
    char reason[256] = "untouched";
    const bool accepted = dp_stream_name_check(c.name.c_str(), c.wildcards_allowed, reason, sizeof reason);
    if (c.refusal == nullptr) {
        EXPECT_TRUE(accepted) << reason;
        EXPECT_STREQ(reason, "untouched");
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_NE(std::string(reason).find(c.refusal), std::string::npos) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, StreamNameCheck, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

TEST(StreamNameCheckArguments, NullNameAndNullReasonAreSafe) {
    EXPECT_FALSE(dp_stream_name_check(nullptr, true, nullptr, 0));
    EXPECT_FALSE(dp_stream_name_check("a b", false, nullptr, 0));
    char tiny[8];
    EXPECT_FALSE(dp_stream_name_check("a b", false, tiny, sizeof tiny));
    EXPECT_EQ(std::string(tiny), "stream ");
}

// Every create, against a real server so that a refusal is the check's and
// not a failed connection.
struct Role {
    const char *label;
    dp_ctx *(*create)(const char *endpoint);
    bool wildcards_allowed;
};

dp_ctx *create_pub(const char *ep) { return dp_pub_create(ep, DP_SAMPLE_CF32); }
dp_ctx *create_push(const char *ep) { return dp_push_create(ep, DP_SAMPLE_CI16); }

const Role kRoles[] = {
    {"pub", create_pub, false},          {"pub_tlm", dp_pub_create_tlm, false},
    {"sub", dp_sub_create, true},        {"push", create_push, false},
    {"pull", dp_pull_create, false},     {"req", dp_req_create, false},
    {"rep", dp_rep_create, false},
};

// Names that must be refused by some role (the accepted ones are covered by
// the check's table and by the live tests below). A '>' token is left to the
// check's table: a subscriber's subject "iq.<name>.>" cannot hold one before
// its end, and the client refuses it.
struct RefusedName {
    const char *label;
    std::string name;
    bool subscriber_keeps_it;
    const char *refusal;
};

const RefusedName kRefused[] = {
    {"space", "has space", false, "space or control character"},
    {"line_feed", "x\r\nPING", false, "space or control character"},
    {"double_dot", "a..b", false, "empty token"},
    {"trailing_dot", "a.b.", false, "empty token"},
    {"too_long", std::string(201, 'n'), false, "longer than 200 bytes"},
    {"star_token", "*", true, "wildcard token"},
    {"middle_star_token", "x.*.y", true, "wildcard token"},
    {"tilde_token", "x.~2", false, "reserved for stripes"},
    // In an endpoint the '?' starts the options, which no transport knows yet.
    {"question_mark", "a?b", false, "unknown endpoint option 'b' for nats:// endpoints"},
};

void PrintTo(const Role &r, std::ostream *os) { *os << r.label; }
void PrintTo(const RefusedName &n, std::ostream *os) { *os << n.label; }

class StreamNamesPerRole
    : public transport_test::ServerSuite<0>,
      public ::testing::WithParamInterface<std::tuple<Role, RefusedName>> {};

TEST_P(StreamNamesPerRole, CreateRefusesOrKeepsTheName) {
    const Role &role = std::get<0>(GetParam());
    const RefusedName &name = std::get<1>(GetParam());
    const std::string ep = endpoint(name.name);
    Handle handle(role.create(ep.c_str()));
    if (role.wildcards_allowed && name.subscriber_keeps_it) {
        EXPECT_NE(handle, nullptr) << dp_last_create_error();
        EXPECT_STREQ(dp_last_create_error(), "");
    } else {
        EXPECT_EQ(handle, nullptr);
        EXPECT_NE(std::string(dp_last_create_error()).find(name.refusal), std::string::npos)
            << dp_last_create_error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, StreamNamesPerRole, ::testing::Combine(::testing::ValuesIn(kRoles), ::testing::ValuesIn(kRefused)),
    [](const ::testing::TestParamInfo<std::tuple<Role, RefusedName>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

class StreamNamesLive : public transport_test::ServerSuite<0> {};

// The fault the check mends: a publisher on "has space" used to send every
// block to subject "iq.has" with DP_OK; now neither side can be made.
TEST_F(StreamNamesLive, NameWithSpaceCannotMakeAPublisherThatSendsNowhere) {
    Handle pub(dp_pub_create(endpoint("has space").c_str(), DP_SAMPLE_CF32));
    EXPECT_EQ(pub, nullptr);
    Handle sub(dp_sub_create(endpoint("has space").c_str()));
    EXPECT_EQ(sub, nullptr);
}

// The longest accepted name works end to end, in the work queue too, whose
// JetStream names it must fit whole.
TEST_F(StreamNamesLive, LongestNameCarriesFramesInEveryPattern) {
    const std::string stem = unique_name("long");
    const std::string name = stem + std::string(200 - stem.size(), 'n');
    ASSERT_EQ(name.size(), 200u);
    const std::string ep = endpoint(name);
    Handle sub(transport_test::subscribed(dp_sub_create(ep.c_str())));
    Handle pub(dp_pub_create(ep.c_str(), DP_SAMPLE_CF32));
    Handle push(dp_push_create(ep.c_str(), DP_SAMPLE_CF32));
    Handle pull(dp_pull_create(ep.c_str()));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    ASSERT_NE(push, nullptr) << dp_last_create_error();
    ASSERT_NE(pull, nullptr) << dp_last_create_error();
    const std::vector<float> block(64, 0.5f);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), block.data(), 32, 1.0, 0.0), DP_OK);
    ASSERT_EQ(dp_push_send_cf32(push.get(), block.data(), 32, 1.0, 0.0), DP_OK);
    dp_sub_set_timeout(sub.get(), 5000);
    dp_pull_set_timeout(pull.get(), 5000);
    dp_msg *msg = nullptr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &msg, nullptr), DP_OK);
    EXPECT_EQ(dp_msg_num_samples(msg), 32u);
    dp_msg_free(msg);
    ASSERT_EQ(dp_pull_recv(pull.get(), &msg, nullptr), DP_OK);
    EXPECT_EQ(dp_msg_num_samples(msg), 32u);
    EXPECT_EQ(dp_msg_ack(msg), DP_OK);
    dp_msg_free(msg);
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
}

// "nats://host:port/*" still subscribes to every stream.
TEST_F(StreamNamesLive, StarSubscriberReceivesEveryStream) {
    Handle sub(transport_test::subscribed(dp_sub_create(endpoint("*").c_str())));
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    dp_sub_set_timeout(sub.get(), 5000);
    for (const std::string &name : {unique_name("first"), unique_name("second")}) {
        Handle pub(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI16));
        ASSERT_NE(pub, nullptr);
        const int16_t samples[4] = {1, 2, 3, 4};
        ASSERT_EQ(dp_pub_send_ci16(pub.get(), samples, 2, 1.0, 0.0), DP_OK);
        dp_msg *msg = nullptr;
        ASSERT_EQ(dp_sub_recv(sub.get(), &msg, nullptr), DP_OK) << name;
        EXPECT_EQ(dp_msg_num_samples(msg), 2u);
        dp_msg_free(msg);
    }
}

}  // namespace

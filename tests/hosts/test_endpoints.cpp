// Endpoint grammar beyond one server: server lists and tls://, their
// failures at create with a reason, percent-decoded user info, and secrets
// kept out of every reason.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "hosts_test_util.h"

namespace {

using hosts_test::round_trip;

struct BadEndpoint {
    const char *label;
    std::string endpoint;
    const char *reason;  // a piece of dp_last_create_error
};

void PrintTo(const BadEndpoint &c, std::ostream *out) { *out << c.label; }

std::vector<BadEndpoint> bad_endpoints() {
    const std::string long_list = "nats://" + std::string(250, 'a') + ":1," +
                                  std::string(250, 'b') + ":2/x";  // 505 characters
    return {
        {"empty_middle", "nats://127.0.0.1:1,,127.0.0.1:2/x", "empty server"},
        {"empty_last", "nats://127.0.0.1:1,/x", "empty server"},
        {"empty_first", "nats://,127.0.0.1:1/x", "empty server"},
        {"userinfo_only_member", "nats://127.0.0.1:1,u:p@/x", "empty server"},
        {"tls_without_server", "tls:///x", "empty server"},
        {"upper_case_tls", "TLS://127.0.0.1:1/x", "is not of the form"},
        {"upper_case_nats_list", "NATS://127.0.0.1:1,127.0.0.1:2/x", "is not of the form"},
        {"list_over_504", long_list, "over 504 characters"},
        {"tls_over_504", "tls://" + std::string(505, 'a') + "/x", "over 504 characters"},
        {"bad_escape", "nats://u:s3cr%zzet@127.0.0.1:1,127.0.0.1:2/x", "two hex digits"},
        {"cut_escape", "tls://u:s3cret%4@127.0.0.1:1/x", "two hex digits"},
        {"mixed_userinfo", "nats://u:s3cretA@127.0.0.1:1,u:s3cretB@127.0.0.1:2/x",
         "different user info"},
    };
}

class BadEndpointRefused : public ::testing::TestWithParam<BadEndpoint> {};

TEST_P(BadEndpointRefused, CreateFailsWithTheReasonAndNoSecret) {
    const BadEndpoint &c = GetParam();
    dp_ctx *ctx = dp_sub_create(c.endpoint.c_str());
    EXPECT_EQ(ctx, nullptr);
    dp_sub_destroy(ctx);
    const std::string reason = dp_last_create_error();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find("s3cr"), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadEndpointRefused, ::testing::ValuesIn(bad_endpoints()),
                         [](const auto &info) { return std::string(info.param.label); });

// A list of exactly 504 characters is a list, not a form error: it fails
// only at connect (nobody listens there).
TEST(EndpointLimits, ListOfExactly504CharactersReachesTheConnect) {
    const std::string list = std::string(250, 'a') + ":1," + std::string(249, 'b') + ":2";
    ASSERT_EQ(list.size(), 504u);
    dp_ctx *ctx = dp_pub_create(("nats://" + list + "/x").c_str(), DP_SAMPLE_CF32);
    EXPECT_EQ(ctx, nullptr);
    // The reason is cut to fit after the long endpoint; what matters is that
    // it is no form error, which would come first.
    const std::string reason = dp_last_create_error();
    EXPECT_EQ(reason.find("over 504 characters"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("endpoint is not of the form"), std::string::npos) << reason;
    EXPECT_EQ(reason.rfind("nats://aaaa", 0), 0u) << reason;
}

class ServerLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dp_test::NatsServerOptions options;
        options.jetstream = false;
        // A user and password that need percent-encoding in a URL.
        options.extra_config =
            "authorization { user: \"dp user\", password: \"p@ss:w%rd,/x\" }\n";
        server_ = dp_test::start_server_or_null(options);
        dead_port_ = dp_test::free_loopback_port();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr) << "nats-server did not start"; }
    static std::string live() { return "127.0.0.1:" + std::to_string(server_->port()); }
    static std::string dead() { return "127.0.0.1:" + std::to_string(dead_port_); }

    static dp_test::NatsServer *server_;
    static int dead_port_;
};
dp_test::NatsServer *ServerLists::server_ = nullptr;
int ServerLists::dead_port_ = 0;

constexpr char kEncodedUserInfo[] = "dp%20user:p%40ss%3Aw%25rd%2C%2Fx@";

TEST_F(ServerLists, ListTriesTheNextServerWhenTheFirstIsDown) {
    std::string why;
    EXPECT_TRUE(round_trip("nats://" + std::string(kEncodedUserInfo) + dead() + "," + live() +
                               "/lists_next",
                           &why))
        << why;
}

TEST_F(ServerLists, UserInfoOnEveryMemberIsDecodedOnce) {
    std::string why;
    const std::string info = kEncodedUserInfo;
    EXPECT_TRUE(round_trip("nats://" + info + dead() + "," + info + live() + "/lists_every", &why))
        << why;
}

TEST_F(ServerLists, WrongDecodedPasswordFailsWithoutShowingIt) {
    dp_ctx *ctx =
        dp_sub_create(("nats://dp%20user:Wr0ngPw%21@" + dead() + "," + live() + "/x").c_str());
    EXPECT_EQ(ctx, nullptr);
    dp_sub_destroy(ctx);
    const std::string reason = dp_last_create_error();
    EXPECT_NE(reason.find("Authorization"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Wr0ngPw"), std::string::npos) << reason;
    EXPECT_NE(reason.find("***@"), std::string::npos) << reason;
}

// A '?' in the server part belongs to it: only the part after the name's
// '/' holds options, so a password with '?' (and '=' and '&') still
// connects, written raw or percent-encoded, on one server and in a list.
class QuestionMarkPassword : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dp_test::NatsServerOptions options;
        options.jetstream = false;
        options.extra_config = "authorization { user: \"dp\", password: \"Qm?s3cr=1&x\" }\n";
        server_ = dp_test::start_server_or_null(options);
        dead_port_ = dp_test::free_loopback_port();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr) << "nats-server did not start"; }

    static dp_test::NatsServer *server_;
    static int dead_port_;
};
dp_test::NatsServer *QuestionMarkPassword::server_ = nullptr;
int QuestionMarkPassword::dead_port_ = 0;

struct QuestionMarkCase {
    const char *label;
    const char *endpoint;  // {live} and {dead}: servers; {name}: a fresh name
    const char *refusal;   // nullptr: the round trip works
};

void PrintTo(const QuestionMarkCase &c, std::ostream *out) { *out << c.label; }

const QuestionMarkCase kQuestionMarkCases[] = {
    {"single_raw", "nats://dp:Qm?s3cr=1&x@{live}/{name}", nullptr},
    {"single_raw_default_name", "nats://dp:Qm?s3cr=1&x@{live}", nullptr},
    {"list_raw", "nats://dp:Qm?s3cr=1&x@{dead},{live}/{name}", nullptr},
    {"list_encoded", "nats://dp:Qm%3Fs3cr%3D1%26x@{dead},{live}/{name}", nullptr},
    {"single_with_options", "nats://dp:Qm?s3cr=1&x@{live}/{name}?lossless",
     "unknown endpoint option 'lossless' for nats:// endpoints"},
    {"list_with_options", "nats://dp:Qm?s3cr=1&x@{dead},{live}/{name}?stripes=4",
     "unknown endpoint option 'stripes' for nats:// endpoints"},
    {"wrong_password_with_question_mark", "nats://dp:Qm?wr0ng@{live}/{name}", "Authorization"},
};

class QuestionMarkPasswordCases : public QuestionMarkPassword,
                                  public ::testing::WithParamInterface<QuestionMarkCase> {};

TEST_P(QuestionMarkPasswordCases, ConnectsOrFailsWithTheReasonAndNoSecret) {
    const QuestionMarkCase &c = GetParam();
    std::string endpoint = c.endpoint;
    const std::pair<std::string, std::string> fills[] = {
        {"{live}", "127.0.0.1:" + std::to_string(server_->port())},
        {"{dead}", "127.0.0.1:" + std::to_string(dead_port_)},
        {"{name}", std::string("qm_") + c.label},
    };
    for (const auto &fill : fills) {
        const size_t at = endpoint.find(fill.first);
        if (at != std::string::npos) endpoint.replace(at, fill.first.size(), fill.second);
    }
    if (c.refusal == nullptr) {
        std::string why;
        EXPECT_TRUE(round_trip(endpoint, &why)) << why;
        return;
    }
    dp_ctx *ctx = dp_sub_create(endpoint.c_str());
    EXPECT_EQ(ctx, nullptr);
    dp_sub_destroy(ctx);
    const std::string reason = dp_last_create_error();
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
    EXPECT_EQ(reason.find("s3cr"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("wr0ng"), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuestionMarkPasswordCases, ::testing::ValuesIn(kQuestionMarkCases),
                         [](const auto &info) { return std::string(info.param.label); });

// Every member of the list serves reconnects: with the first server gone
// for good, the handles carry on through the second.
TEST(ServerListReconnect, HandlesMoveToTheOtherMemberAndReportIt) {
    const int route_a = dp_test::free_loopback_port();
    const int route_b = dp_test::free_loopback_port();
    dp_test::NatsServerOptions a_options;
    a_options.jetstream = false;
    a_options.cluster_name = "lists";
    a_options.cluster_port = route_a;
    a_options.route_ports = {route_b};
    dp_test::NatsServerOptions b_options = a_options;
    b_options.cluster_port = route_b;
    b_options.route_ports = {route_a};
    dp_test::NatsServer a(a_options), b(b_options);
    ASSERT_TRUE(a.start() && b.start());
    const std::string endpoint = "nats://127.0.0.1:" + std::to_string(a.port()) + ",127.0.0.1:" +
                                 std::to_string(b.port()) + "/lists_reconnect";
    dp_ctx *sub = dp_sub_create(endpoint.c_str());
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    ASSERT_NE(sub, nullptr) << dp_last_create_error();
    ASSERT_NE(pub, nullptr) << dp_last_create_error();
    EXPECT_EQ(dp_ctx_connected(pub), 1);
    a.kill_hard();
    EXPECT_TRUE(hosts_test::eventually([&] { return dp_ctx_reconnects(pub) >= 1; }, 5000));
    EXPECT_TRUE(hosts_test::eventually([&] { return dp_ctx_reconnects(sub) >= 1; }, 5000));
    EXPECT_EQ(dp_ctx_connected(pub), 1);
    dp_sub_set_timeout(sub, 200);
    const float samples[4] = {1, 2, 3, 4};
    // The subscription is re-sent after the reconnect: send until one arrives.
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        ASSERT_EQ(dp_pub_send_cf32(pub, samples, 2, 1e6, 0), DP_OK);
        dp_msg *msg = nullptr;
        dp_frame_header header;
        arrived = dp_sub_recv(sub, &msg, &header) == DP_OK;
        dp_msg_free(msg);
    }
    EXPECT_TRUE(arrived);
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
}

struct RedactionCase {
    const char *label;
    const char *endpoint;
    const char *secret;
};

void PrintTo(const RedactionCase &c, std::ostream *out) { *out << c.label; }

const RedactionCase kRedactions[] = {
    {"tls", "tls://u:Sec4et@127.0.0.1:1/x", "Sec4et"},
    {"tls_token", "tls://Tok3nXY@127.0.0.1:1/x", "Tok3nXY"},
    {"list_first", "nats://u:Sec4et@127.0.0.1:1,127.0.0.1:2/x", "Sec4et"},
    {"list_every", "nats://u:Sec4et@127.0.0.1:1,u:Sec4et@127.0.0.1:2/x", "Sec4et"},
    {"list_mistyped", "nats://127.0.0.1:1,u:Sec4et/x", "Sec4et"},
};

class FailedCreateRedacts : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(FailedCreateRedacts, ReasonShowsNoUserInfo) {
    dp_ctx *ctx = dp_pub_create(GetParam().endpoint, DP_SAMPLE_CF32);
    EXPECT_EQ(ctx, nullptr);
    dp_pub_destroy(ctx);
    const std::string reason = dp_last_create_error();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find(GetParam().secret), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedCreateRedacts, ::testing::ValuesIn(kRedactions),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

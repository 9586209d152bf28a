// Endpoint grammar beyond one server: server lists and tls://, their
// failures at create with a reason, percent-decoded user info, and secrets
// kept out of every reason.
#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hosts_test_util.h"

namespace {

using hosts_test::round_trip;

// The reason a subscriber create gives, which must fail.
std::string refusal_of(const std::string &endpoint) {
    dp_ctx *ctx = dp_sub_create(endpoint.c_str());
    EXPECT_EQ(ctx, nullptr) << endpoint;
    dp_sub_destroy(ctx);
    return dp_last_create_error();
}

// text with the first appearance of each placeholder replaced.
std::string filled(std::string text,
                   const std::vector<std::pair<std::string, std::string>> &fills) {
    for (const auto &fill : fills) {
        const size_t at = text.find(fill.first);
        if (at != std::string::npos) text.replace(at, fill.first.size(), fill.second);
    }
    return text;
}

// A round trip when refusal is NULL; else a create that fails with the
// refusal in its reason and none of the secrets.
void expect_round_trip_or_refusal(const std::string &endpoint, const char *refusal,
                                  const std::vector<const char *> &secrets) {
    if (refusal == nullptr) {
        std::string why;
        EXPECT_TRUE(round_trip(endpoint, &why)) << why;
        return;
    }
    const std::string reason = refusal_of(endpoint);
    EXPECT_NE(reason.find(refusal), std::string::npos) << reason;
    for (const char *secret : secrets) {
        EXPECT_EQ(reason.find(secret), std::string::npos) << reason;
    }
}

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
    const std::string reason = refusal_of(c.endpoint);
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
    const std::string reason =
        refusal_of("nats://dp%20user:Wr0ngPw%21@" + dead() + "," + live() + "/x");
    EXPECT_NE(reason.find("Authorization"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Wr0ngPw"), std::string::npos) << reason;
    EXPECT_NE(reason.find("***@"), std::string::npos) << reason;
}

// Percent-encoded user info means the same on one server as in a list: it
// is decoded before it reaches the server, and a %00 (which would end the
// secret early, so that a cut-off password could connect) is refused.
struct EscapedCase {
    const char *label;
    const char *endpoint;  // {info}: the encoded user info; {live}, {dead}: servers
    const char *refusal;   // nullptr: the round trip works
};

void PrintTo(const EscapedCase &c, std::ostream *out) { *out << c.label; }

const EscapedCase kEscapedCases[] = {
    {"single", "nats://{info}{live}/esc_single", nullptr},
    {"single_default_name", "nats://{info}{live}", nullptr},
    {"list", "nats://{info}{dead},{live}/esc_list", nullptr},
    {"single_wrong_password", "nats://dp%20user:p%40ss%3Aw%25rd%2C%2Fy@{live}/x",
     "Authorization"},
    {"single_raw_percent_is_no_escape", "nats://dp%20user:50%zz@{live}/x",
     "two hex digits"},
    {"single_nul_after_password", "nats://dp%20user:p%40ss%3Aw%25rd%2C%2Fx%00tail@{live}/x",
     "%00 (NUL)"},
    {"list_nul_after_password", "nats://dp%20user:p%40ss%3Aw%25rd%2C%2Fx%00@{dead},{live}/x",
     "%00 (NUL)"},
    {"single_nul_in_user", "nats://dp%00:p%40ss%3Aw%25rd%2C%2Fx@{live}/x", "%00 (NUL)"},
    {"list_nul_token", "nats://p%00x@{dead},{live}/x", "%00 (NUL)"},
};

class EscapedUserInfo : public ServerLists, public ::testing::WithParamInterface<EscapedCase> {};

TEST_P(EscapedUserInfo, DecodedAlikeOrRefusedWithTheReasonAndNoSecret) {
    const EscapedCase &c = GetParam();
    const std::string endpoint =
        filled(c.endpoint, {{"{info}", kEncodedUserInfo}, {"{live}", live()}, {"{dead}", dead()}});
    expect_round_trip_or_refusal(endpoint, c.refusal, {"p%40ss", "p@ss", "rd%2C", "rd,"});
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapedUserInfo, ::testing::ValuesIn(kEscapedCases),
                         [](const auto &info) { return std::string(info.param.label); });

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
    {"list_with_options", "nats://dp:Qm?s3cr=1&x@{dead},{live}/{name}?lanes=4",
     "unknown endpoint option 'lanes' for nats:// endpoints"},
    {"wrong_password_with_question_mark", "nats://dp:Qm?wr0ng@{live}/{name}", "Authorization"},
};

class QuestionMarkPasswordCases : public QuestionMarkPassword,
                                  public ::testing::WithParamInterface<QuestionMarkCase> {};

TEST_P(QuestionMarkPasswordCases, ConnectsOrFailsWithTheReasonAndNoSecret) {
    const QuestionMarkCase &c = GetParam();
    const std::string endpoint =
        filled(c.endpoint, {{"{live}", "127.0.0.1:" + std::to_string(server_->port())},
                            {"{dead}", "127.0.0.1:" + std::to_string(dead_port_)},
                            {"{name}", std::string("qm_") + c.label}});
    expect_round_trip_or_refusal(endpoint, c.refusal, {"s3cr", "wr0ng"});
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

// Secrets with the bytes that end or split an endpoint's parts, raw and
// percent-encoded, in every place an endpoint may carry one: no create's
// reason shows any piece of them. Each piece between the special bytes is a
// distinct word, so that a secret shown only in part is caught too.
struct SecretCase {
    const char *label;
    std::string secret;
};

void PrintTo(const SecretCase &c, std::ostream *out) { *out << c.label; }

std::vector<SecretCase> secret_cases() {
    return {
        {"slash", "Kqv3/Jmw8"},
        {"at_sign", "Kqv3@Jmw8"},
        {"percent", "Kqv3%Jmw8"},
        {"comma", "Kqv3,Jmw8"},
        {"question_mark", "Kqv3?Jmw8"},
        {"binary", std::string("Kqv3\xff\x01\xfeJmw8")},
        {"all", "Kqv3/@%,?Jmw8/Tzr5"},
    };
}

std::string percent_encode(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The words of the secret (its runs of letters and digits) and its encoded form.
std::vector<std::string> secret_pieces(const std::string &secret) {
    std::vector<std::string> pieces{secret, percent_encode(secret)};
    std::string word;
    for (const unsigned char c : secret + " ") {
        if (isalnum(c)) {
            word += static_cast<char>(c);
        } else if (!word.empty()) {
            pieces.push_back(word);
            word.clear();
        }
    }
    return pieces;
}

std::vector<std::string> endpoints_with(const std::string &secret) {
    const std::string dead = "127.0.0.1:" + std::to_string(dp_test::free_loopback_port());
    const std::string other = "127.0.0.1:" + std::to_string(dp_test::free_loopback_port());
    const std::string encoded = percent_encode(secret);
    std::vector<std::string> endpoints = {
        "nats://alice:" + secret + "@" + dead + "/sec",
        "nats://alice:" + encoded + "@" + dead + "/sec",
        "nats://" + encoded + "@" + dead + "/sec",
        "nats://alice:" + encoded + "@" + dead + ",alice:" + encoded + "@" + other + "/sec",
        "nats://" + other + ",alice:" + encoded + "@" + dead + "/sec",
        "nats://alice:" + secret + "@" + dead + "," + other + "/sec",
        "tls://alice:" + encoded + "@" + dead + "/sec",
    };
    // A raw ',' in a token before any '/' reads as a list whose first member
    // is a host: write it %2C.
    const size_t comma = secret.find(',');
    if (comma == std::string::npos || secret.find('/') < comma) {
        endpoints.push_back("nats://" + secret + "@" + dead + "/sec");
        endpoints.push_back("tls://" + secret + "@" + dead + "/sec");
    }
    // A mistyped "user:secret" without '@'. With an '@' in the secret it
    // reads as user info and a host; without a name, "secret/more" reads as
    // a secret and the name "more": both are endpoints of their own.
    if (secret.find('@') == std::string::npos) {
        endpoints.push_back("nats://alice:" + secret + "/sec");
        endpoints.push_back("nats://" + other + ",alice:" + secret + "/sec");
        if (secret.find('/') == std::string::npos) endpoints.push_back("nats://alice:" + secret);
    }
    return endpoints;
}

class SecretsInEndpoints : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretsInEndpoints, NoCreateReasonShowsAnyPieceOfThem) {
    const std::string &secret = GetParam().secret;
    const std::vector<std::string> pieces = secret_pieces(secret);
    for (const std::string &endpoint : endpoints_with(secret)) {
        const char *text = endpoint.c_str();
        struct Create {
            const char *role;
            std::function<bool()> fails;
        };
        const Create creates[] = {
            {"pub", [&] { dp_ctx *c = dp_pub_create(text, DP_SAMPLE_CF32); dp_pub_destroy(c); return c == nullptr; }},
            {"pub_tlm", [&] { dp_ctx *c = dp_pub_create_tlm(text); dp_pub_destroy(c); return c == nullptr; }},
            {"sub", [&] { dp_ctx *c = dp_sub_create(text); dp_sub_destroy(c); return c == nullptr; }},
            {"push", [&] { dp_ctx *c = dp_push_create(text, DP_SAMPLE_CI16); dp_push_destroy(c); return c == nullptr; }},
            {"pull", [&] { dp_ctx *c = dp_pull_create(text); dp_pull_destroy(c); return c == nullptr; }},
            {"req", [&] { dp_ctx *c = dp_req_create(text); dp_req_destroy(c); return c == nullptr; }},
            {"rep", [&] { dp_ctx *c = dp_rep_create(text); dp_rep_destroy(c); return c == nullptr; }},
        };
        for (const Create &create : creates) {
            EXPECT_TRUE(create.fails()) << create.role << " " << percent_encode(endpoint);
            const std::string reason = dp_last_create_error();
            EXPECT_FALSE(reason.empty()) << create.role;
            for (const std::string &piece : pieces) {
                EXPECT_EQ(reason.find(piece), std::string::npos)
                    << create.role << ": '" << piece << "' in: " << reason;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretsInEndpoints, ::testing::ValuesIn(secret_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

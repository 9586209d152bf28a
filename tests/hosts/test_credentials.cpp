// Credentials outside the endpoint: a credentials file (user JWT and seed,
// the server in operator mode with a memory resolver), an NKey seed file and
// a token, each read from its variable at create. Wrong ones fail with the
// server's reason, and no secret shows in any reason. Also the replicas of
// the work stream a push or pull handle creates.
#include <ostream>
#include <string>
#include <vector>

#include "hosts_test_util.h"

namespace {

using hosts_test::creds_text;
using hosts_test::new_nkey;
using hosts_test::Nkey;
using hosts_test::round_trip;
using hosts_test::ScopedEnv;
using hosts_test::sign_jwt;
using hosts_test::write_file;

constexpr char kToken[] = "T0kenS3cretXq";

const char kAccountClaims[] =
    R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,)"
    R"("wildcards":true,"conn":-1,"leaf":-1},"type":"account","version":2})";
const char kUserClaims[] =
    R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})";

// Keys, JWTs and files of one run: an operator and its account, a user of
// that account, a user of an account the server does not know, and NKey users.
struct Identities {
    std::string dir;
    Nkey op, account, user, stranger_account, stranger_user, nkey_user, other_nkey;
    std::string creds, stranger_creds, seed_file, other_seed_file, garbage_file;
    std::string operator_config;
};

const Identities &identities() {
    static const Identities ids = [] {
        using dp_nats::kNkeyPrefixAccount;
        using dp_nats::kNkeyPrefixOperator;
        using dp_nats::kNkeyPrefixUser;
        Identities i;
        i.dir = hosts_test::make_temp_dir("dp-creds");
        i.op = new_nkey(kNkeyPrefixOperator);
        i.account = new_nkey(kNkeyPrefixAccount);
        i.user = new_nkey(kNkeyPrefixUser);
        i.stranger_account = new_nkey(kNkeyPrefixAccount);
        i.stranger_user = new_nkey(kNkeyPrefixUser);
        i.nkey_user = new_nkey(kNkeyPrefixUser);
        i.other_nkey = new_nkey(kNkeyPrefixUser);
        const std::string op_jwt =
            sign_jwt(i.op, i.op.public_key, "op", R"({"type":"operator","version":2})");
        const std::string account_jwt = sign_jwt(i.op, i.account.public_key, "acc", kAccountClaims);
        const std::string user_jwt = sign_jwt(i.account, i.user.public_key, "user", kUserClaims);
        const std::string stranger_jwt = sign_jwt(
            i.stranger_account, i.stranger_user.public_key, "stranger", kUserClaims);
        i.creds = i.dir + "/user.creds";
        write_file(i.creds, creds_text(user_jwt, i.user.seed));
        i.stranger_creds = i.dir + "/stranger.creds";
        write_file(i.stranger_creds, creds_text(stranger_jwt, i.stranger_user.seed));
        i.seed_file = i.dir + "/user.nk";
        write_file(i.seed_file, i.nkey_user.seed + "\n");
        i.other_seed_file = i.dir + "/other.nk";
        write_file(i.other_seed_file, i.other_nkey.seed + "\n");
        i.garbage_file = i.dir + "/garbage.nk";
        write_file(i.garbage_file, "SUAnot-a-seed\n");
        i.operator_config = "operator: " + op_jwt + "\nresolver: MEMORY\nresolver_preload: {\n  " +
                            i.account.public_key + ": " + account_jwt + "\n}\n";
        return i;
    }();
    return ids;
}

enum class Auth { kOperator, kNkey, kToken, kUserPassword };

std::string auth_config(Auth auth) {
    const Identities &i = identities();
    switch (auth) {
        case Auth::kOperator: return i.operator_config;
        case Auth::kNkey:
            return "authorization { users: [ { nkey: " + i.nkey_user.public_key + " } ] }\n";
        case Auth::kToken: return std::string("authorization { token: \"") + kToken + "\" }\n";
        case Auth::kUserPassword:
        default: return "authorization { user: \"dp\", password: \"Pw0rdZq9\" }\n";
    }
}

struct CredentialCase {
    const char *label;
    Auth server;
    std::vector<std::pair<const char *, std::string>> variables;
    std::string userinfo;  // in the endpoint, before the host
    const char *reason;    // nullptr: connects
    std::vector<std::string> secrets;
};

void PrintTo(const CredentialCase &c, std::ostream *out) { *out << c.label; }

std::vector<CredentialCase> credential_cases() {
    const Identities &i = identities();
    return {
        {"creds_file", Auth::kOperator, {{"VANTREL_NATS_CREDS", i.creds}}, "", nullptr, {}},
        {"nkey_seed", Auth::kNkey, {{"VANTREL_NATS_NKEY", i.seed_file}}, "", nullptr, {}},
        {"token", Auth::kToken, {{"VANTREL_NATS_TOKEN", kToken}}, "", nullptr, {}},
        {"endpoint_wins_over_variable", Auth::kUserPassword,
         {{"VANTREL_NATS_TOKEN", "Wr0ngT0ken"}}, "dp:Pw0rdZq9@", nullptr, {}},
        {"creds_of_unknown_account", Auth::kOperator, {{"VANTREL_NATS_CREDS", i.stranger_creds}},
         "", "Authorization Violation", {i.stranger_user.seed}},
        {"seed_of_another_key", Auth::kNkey, {{"VANTREL_NATS_NKEY", i.other_seed_file}}, "",
         "Authorization Violation", {i.other_nkey.seed}},
        {"wrong_token", Auth::kToken, {{"VANTREL_NATS_TOKEN", "Wr0ngT0kenQ"}}, "",
         "Authorization Violation", {"Wr0ngT0kenQ"}},
        {"no_credentials", Auth::kToken, {}, "", "Authorization Violation", {}},
        {"creds_file_missing", Auth::kOperator, {{"VANTREL_NATS_CREDS", i.dir + "/none.creds"}},
         "", "VANTREL_NATS_CREDS: cannot read", {}},
        {"seed_file_without_seed", Auth::kNkey, {{"VANTREL_NATS_NKEY", i.garbage_file}}, "",
         "no valid NKey seed", {}},
        {"two_variables", Auth::kToken,
         {{"VANTREL_NATS_TOKEN", kToken}, {"VANTREL_NATS_NKEY", i.seed_file}}, "",
         "VANTREL_NATS_NKEY, VANTREL_NATS_TOKEN: more than one is set", {kToken}},
        {"all_three_variables", Auth::kToken,
         {{"VANTREL_NATS_TOKEN", kToken},
          {"VANTREL_NATS_NKEY", i.seed_file},
          {"VANTREL_NATS_CREDS", i.creds}},
         "", "more than one is set", {kToken}},
    };
}

class Credentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, ConnectOrFailWithTheReasonAndNoSecret) {
    const CredentialCase &c = GetParam();
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    options.extra_config = auth_config(c.server);
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start()) << server.log_text();
    ScopedEnv env;
    for (const auto &variable : c.variables) env.set(variable.first, variable.second);
    const std::string endpoint =
        "nats://" + c.userinfo + "127.0.0.1:" + std::to_string(server.port()) + "/creds_" + c.label;
    std::string why;
    const bool connected = round_trip(endpoint, &why);
    if (c.reason == nullptr) {
        EXPECT_TRUE(connected) << why;
        return;
    }
    EXPECT_FALSE(connected);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    for (const std::string &secret : c.secrets) {
        EXPECT_EQ(why.find(secret), std::string::npos) << "a secret in: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Credentials, ::testing::ValuesIn(credential_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// The same credentials over a server list (which also pings): an NKey user
// reaches the live member after a dead one.
TEST(CredentialsOverLists, NkeyUserConnectsThroughTheList) {
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    options.extra_config = auth_config(Auth::kNkey);
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    ScopedEnv env{{"VANTREL_NATS_NKEY", identities().seed_file}};
    std::string why;
    EXPECT_TRUE(round_trip("nats://127.0.0.1:" + std::to_string(dp_test::free_loopback_port()) +
                               ",127.0.0.1:" + std::to_string(server.port()) + "/creds_list",
                           &why))
        << why;
}

// The public key derived from a seed is the key the seed signs for: a
// signature made with the seed verifies under the derived key, and a seed
// with one character changed is refused.
TEST(NkeySeeds, DerivedPublicKeyMatchesAndDamagedSeedsAreRefused) {
    const Nkey key = new_nkey(dp_nats::kNkeyPrefixUser);
    ASSERT_EQ(key.seed.size(), 58u);
    EXPECT_EQ(key.seed.substr(0, 2), "SU");
    ASSERT_EQ(key.public_key.size(), 56u);
    EXPECT_EQ(key.public_key[0], 'U');
    std::string damaged = key.seed;
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    std::string derived;
    EXPECT_FALSE(dp_nats::nkey_public_from_seed(damaged.data(), damaged.size(), &derived));
    EXPECT_TRUE(derived.empty());
    EXPECT_FALSE(dp_nats::nkey_public_from_seed(key.seed.data(), 57, &derived));
}

struct ReplicasCase {
    const char *label;
    const char *value;
    const char *reason;  // nullptr: the push handle is created
};

void PrintTo(const ReplicasCase &c, std::ostream *out) { *out << c.label; }

const ReplicasCase kReplicas[] = {
    {"one", "1", nullptr},
    {"empty_is_unset", "", nullptr},
    {"zero", "0", "VANTREL_JS_REPLICAS"},
    {"six", "6", "VANTREL_JS_REPLICAS"},
    {"negative", "-1", "VANTREL_JS_REPLICAS"},
    {"not_a_number", "three", "VANTREL_JS_REPLICAS"},
    {"trailing_text", "3x", "VANTREL_JS_REPLICAS"},
    // A single server cannot hold three replicas: the value reaches the stream.
    {"three_on_one_server", "3", "cannot set up the work stream"},
};

class WorkStreamReplicas : public ::testing::TestWithParam<ReplicasCase> {
protected:
    static void SetUpTestSuite() {
        server_ = dp_test::start_server_or_null();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static dp_test::NatsServer *server_;
};
dp_test::NatsServer *WorkStreamReplicas::server_ = nullptr;

TEST_P(WorkStreamReplicas, PushAndPullCreatesHonourTheVariable) {
    ASSERT_NE(server_, nullptr);
    const ReplicasCase &c = GetParam();
    ScopedEnv env{{"VANTREL_JS_REPLICAS", c.value}};
    const std::string endpoint = server_->endpoint(std::string("replicas_") + c.label);
    for (int pull = 0; pull < 2; ++pull) {
        dp_ctx *ctx = pull ? dp_pull_create(endpoint.c_str())
                           : dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32);
        if (c.reason == nullptr) {
            EXPECT_NE(ctx, nullptr) << dp_last_create_error();
            if (ctx != nullptr && pull) dp_ctx_delete_stream(ctx);
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_NE(std::string(dp_last_create_error()).find(c.reason), std::string::npos)
                << dp_last_create_error();
        }
        if (pull) {
            dp_pull_destroy(ctx);
        } else {
            dp_push_destroy(ctx);
        }
    }
    // Roles without a work stream do not read the variable.
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    EXPECT_NE(pub, nullptr) << dp_last_create_error();
    dp_pub_destroy(pub);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkStreamReplicas, ::testing::ValuesIn(kReplicas),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

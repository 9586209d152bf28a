// Servers that require a user and a password: credentials in the endpoint
// ('nats://user:pass@host:port/name') connect every role; wrong ones make
// every create fail; and the password shows up neither in a handle's
// last-error text nor in anything printed while creates and sends fail.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "faults_test_util.h"

namespace {

using faults_test::block_defect;
using faults_test::block_for_seq;
using faults_test::Clock;
using faults_test::elapsed_ms_since;
using faults_test::eventually;
using faults_test::Handle;
using faults_test::Msg;
using faults_test::process_resources;
using faults_test::report;
using faults_test::unique_name;
using transport_test::subscribed;

constexpr char kUser[] = "dp_user";
constexpr char kPassword[] = "Pw7Qz3xK9vLq";
constexpr char kLeakProbeFlag[] = "--faults-leak-probe";

std::string endpoint_with(const std::string &userinfo, int port, const std::string &name) {
    return "nats://" + userinfo + "127.0.0.1:" + std::to_string(port) + "/" + name;
}

std::string good_userinfo() { return std::string(kUser) + ":" + kPassword + "@"; }

struct Creator {
    const char *role;
    dp_ctx *(*create)(const char *endpoint);
};

const Creator kCreators[] = {
    {"pub", [](const char *e) { return dp_pub_create(e, DP_SAMPLE_CF32); }},
    {"pub_tlm", [](const char *e) { return dp_pub_create_tlm(e); }},
    {"sub", [](const char *e) { return dp_sub_create(e); }},
    {"push", [](const char *e) { return dp_push_create(e, DP_SAMPLE_CF32); }},
    {"pull", [](const char *e) { return dp_pull_create(e); }},
    {"req", [](const char *e) { return dp_req_create(e); }},
    {"rep", [](const char *e) { return dp_rep_create(e); }},
};

struct WrongCredentials {
    const char *label;
    std::string userinfo;  // what goes between "nats://" and the host
};

// Test listings name the case, not its bytes.
void PrintTo(const WrongCredentials &c, std::ostream *out) { *out << c.label; }

std::vector<WrongCredentials> wrong_credentials() {
    return {{"wrong_password", std::string(kUser) + ":Wrong" + kPassword + "@"},
            {"wrong_user", std::string("intruder:") + kPassword + "@"},
            {"no_credentials", ""},
            {"user_without_password", std::string(kUser) + "@"},
            {"password_as_token", std::string(kPassword) + "@"}};
}

// Every failure this can provoke on live handles, in this process: the texts
// the handles were left with. Shared by the test and the child probe.
struct ProvokedFailures {
    std::vector<std::string> texts;  // "role: last error", non-empty ones only
    int failures = 0;
};

void note(ProvokedFailures *out, const char *role, dp_status status, dp_ctx *ctx) {
    if (status != DP_OK) ++out->failures;
    const std::string text = dp_ctx_last_error(ctx);
    if (!text.empty()) out->texts.push_back(std::string(role) + ": " + text);
}

// Failures on a connected server: messages over its max payload, a push to a
// deleted stream, deleting it twice.
ProvokedFailures provoke_connected_failures(int port) {
    ProvokedFailures out;
    const std::string endpoint = endpoint_with(good_userinfo(), port, unique_name("leak"));
    Handle rep(subscribed(dp_rep_create(endpoint.c_str())));
    Handle req(subscribed(dp_req_create(endpoint.c_str())));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    if (rep == nullptr || req == nullptr || push == nullptr) return out;

    const std::vector<uint8_t> oversized(2 * 1024 * 1024, 0x5a);
    note(&out, "req", dp_req_send(req.get(), oversized.data(), oversized.size()), req.get());
    const uint8_t request[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (dp_req_send(req.get(), request, sizeof request) == DP_OK) {
        dp_rep_set_timeout(rep.get(), 5000);
        dp_msg *raw = nullptr;
        size_t len = 0;
        if (dp_rep_recv(rep.get(), &raw, &len) == DP_OK) {
            dp_msg_free(raw);
            note(&out, "rep", dp_rep_send(rep.get(), oversized.data(), oversized.size()), rep.get());
        }
    }
    note(&out, "push", dp_ctx_delete_stream(push.get()), push.get());
    const std::vector<float> samples = block_for_seq(0, 16);
    note(&out, "push", dp_push_send_cf32(push.get(), samples.data(), 16, 1, 2), push.get());
    note(&out, "push", dp_ctx_delete_stream(push.get()), push.get());
    return out;
}

bool contains_password(const std::string &text) {
    return text.find(kPassword) != std::string::npos;
}

// The child side of CapturedOutput: failing creates and failing sends with
// the real password in every endpoint, printing only a summary of its own.
int run_leak_probe(int port) {
    int refused = 0;
    for (const WrongCredentials &wrong : wrong_credentials()) {
        // The real password in the user's place, too: it must not echo back.
        for (const std::string &userinfo : {wrong.userinfo, std::string(kPassword) + ":" + kPassword + "@"}) {
            for (const Creator &creator : kCreators) {
                dp_ctx *ctx = creator.create(endpoint_with(userinfo, port, "probe").c_str());
                if (ctx == nullptr) {
                    ++refused;
                    // Printed so that the parent's scan of the output covers
                    // the reason too; it must say something.
                    std::printf("create error: %s\n", dp_last_create_error());
                    if (dp_last_create_error()[0] == '\0') std::printf("create error missing\n");
                } else {
                    dp_pub_destroy(ctx);
                }
            }
        }
    }
    // The right password against a port where nobody listens, and in an
    // endpoint without host, where the client takes it for the port.
    const int dead_port = dp_test::free_loopback_port();
    const std::string host_missing = std::string("nats://") + kUser + ":" + kPassword;
    for (const Creator &creator : kCreators) {
        if (creator.create(endpoint_with(good_userinfo(), dead_port, "probe").c_str()) == nullptr) {
            ++refused;
            std::printf("create error: %s\n", dp_last_create_error());
        }
        if (creator.create(host_missing.c_str()) == nullptr) {
            ++refused;
            std::printf("create error: %s\n", dp_last_create_error());
        }
    }
    const ProvokedFailures failures = provoke_connected_failures(port);
    std::printf("leak probe: %d creates refused, %d failures provoked\n", refused, failures.failures);
    return 0;
}

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dp_stream_resume();
        dp_test::NatsServerOptions options;
        options.user = kUser;
        options.password = kPassword;
        server_ = std::make_unique<dp_test::NatsServer>(options);
        ASSERT_TRUE(server_->start());
    }
    std::string good_endpoint(const std::string &name) const {
        return endpoint_with(good_userinfo(), server_->port(), name);
    }
    std::unique_ptr<dp_test::NatsServer> server_;
};

TEST_F(AccessTest, RightCredentialsConnectEveryRoleAndStream) {
    const std::string endpoint = good_endpoint(unique_name("access"));
    for (const Creator &creator : kCreators) {
        Handle ctx(creator.create(endpoint.c_str()));
        EXPECT_NE(ctx, nullptr) << creator.role;
    }

    Handle sub(subscribed(dp_sub_create(endpoint.c_str())));
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    Handle tlm(dp_pub_create_tlm(endpoint.c_str()));
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(tlm, nullptr);
    dp_sub_set_timeout(sub.get(), 5000);
    const std::vector<float> samples = block_for_seq(0, 256);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples.data(), 256, 1e6, 1e8), DP_OK);
    dp_msg *raw = nullptr;
    dp_frame_header hdr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &raw, &hdr), DP_OK);
    Msg block(raw);
    EXPECT_EQ(block_defect(block.get(), hdr, 256), "");
    const dp_tlm_record records[2] = {{1, 0.5f, 3, 0}, {2, 0.25f, 4, 0}};
    ASSERT_EQ(dp_pub_send_tlm16(tlm.get(), records, 2, 0.0, 0.0), DP_OK);
    ASSERT_EQ(dp_sub_recv(sub.get(), &raw, &hdr), DP_OK);
    Msg telemetry(raw);
    EXPECT_EQ(dp_msg_kind(telemetry.get()), DP_KIND_TLM);
    ASSERT_EQ(dp_msg_size(telemetry.get()), sizeof records);
    EXPECT_EQ(std::memcmp(dp_msg_data(telemetry.get()), records, sizeof records), 0);

    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    Handle pull(dp_pull_create(endpoint.c_str()));
    ASSERT_NE(push, nullptr);
    ASSERT_NE(pull, nullptr);
    ASSERT_EQ(dp_push_send_cf32(push.get(), samples.data(), 256, 1e6, 1e8), DP_OK);
    dp_pull_set_timeout(pull.get(), 5000);
    ASSERT_EQ(dp_pull_recv(pull.get(), &raw, &hdr), DP_OK);
    Msg item(raw);
    EXPECT_EQ(block_defect(item.get(), hdr, 256), "");
    EXPECT_EQ(dp_msg_ack(item.get()), DP_OK);
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);

    Handle rep(subscribed(dp_rep_create(endpoint.c_str())));
    Handle req(subscribed(dp_req_create(endpoint.c_str())));
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(req, nullptr);
    dp_rep_set_timeout(rep.get(), 5000);
    dp_req_set_timeout(req.get(), 5000);
    const char question[] = "ping";
    ASSERT_EQ(dp_req_send(req.get(), question, sizeof question), DP_OK);
    size_t len = 0;
    ASSERT_EQ(dp_rep_recv(rep.get(), &raw, &len), DP_OK);
    Msg asked(raw);
    EXPECT_EQ(len, sizeof question);
    const char answer[] = "pong";
    ASSERT_EQ(dp_rep_send(rep.get(), answer, sizeof answer), DP_OK);
    ASSERT_EQ(dp_req_recv(req.get(), &raw, &len), DP_OK);
    Msg answered(raw);
    ASSERT_EQ(len, sizeof answer);
    EXPECT_EQ(std::memcmp(dp_msg_data(answered.get()), answer, len), 0);
}

class WrongCredentialsRefused : public AccessTest,
                                public ::testing::WithParamInterface<WrongCredentials> {};

TEST_P(WrongCredentialsRefused, EveryCreateReturnsNullAndLeavesNothingBehind) {
    const WrongCredentials &wrong = GetParam();
    const std::string endpoint = endpoint_with(wrong.userinfo, server_->port(), unique_name("denied"));
    // Warm up the client library's own threads before counting.
    EXPECT_EQ(kCreators[0].create(endpoint.c_str()), nullptr);
    const auto before = process_resources();
    const auto started = Clock::now();
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        for (const Creator &creator : kCreators) {
            dp_ctx *ctx = creator.create(endpoint.c_str());
            EXPECT_EQ(ctx, nullptr) << creator.role << " connected with " << wrong.label;
            dp_pub_destroy(ctx);
        }
    }
    const int64_t took_ms = elapsed_ms_since(started);
    const auto after = process_resources();
    EXPECT_EQ(after.open_fds, before.open_fds);
    EXPECT_EQ(after.threads, before.threads);
    report("refused", std::string("credentials ") + wrong.label + ": " +
                          std::to_string(kRounds * 7) + " creates of all seven roles refused in " +
                          std::to_string(took_ms) + " ms, fds " + std::to_string(before.open_fds) +
                          " -> " + std::to_string(after.open_fds) + ", threads " +
                          std::to_string(before.threads) + " -> " + std::to_string(after.threads));
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongCredentialsRefused, ::testing::ValuesIn(wrong_credentials()),
                         [](const ::testing::TestParamInfo<WrongCredentials> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(AccessTest, PasswordNeverAppearsInTheLastErrorText) {
    ProvokedFailures failures = provoke_connected_failures(server_->port());
    EXPECT_GE(failures.failures, 4);

    // Handles that live through an outage and then meet other credentials.
    const std::string endpoint = good_endpoint(unique_name("leak_restart"));
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    Handle req(dp_req_create(endpoint.c_str()));
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(push, nullptr);
    ASSERT_NE(req, nullptr);

    server_->stop();
    // The reconnect buffer (8 MiB) fills and the publisher is refused.
    const std::vector<float> big = block_for_seq(1, 8192);  // 64 KiB
    dp_status status = DP_OK;
    for (int i = 0; i < 1000 && status == DP_OK; ++i)
        status = dp_pub_send_cf32(pub.get(), big.data(), 8192, 1, 2);
    EXPECT_EQ(status, DP_ERR_SEND);
    note(&failures, "pub", status, pub.get());

    server_->set_credentials(kUser, "Another1Password");
    ASSERT_TRUE(server_->start());
    // Turned away on reconnect, the client gives the connection up.
    const bool closed = eventually(10000, [&] {
        return natsConnection_IsClosed(pub->conn) && natsConnection_IsClosed(push->conn) &&
               natsConnection_IsClosed(req->conn);
    });
    const std::vector<float> small = block_for_seq(2, 16);
    note(&failures, "pub", dp_pub_send_cf32(pub.get(), small.data(), 16, 1, 2), pub.get());
    note(&failures, "push", dp_push_send_cf32(push.get(), small.data(), 16, 1, 2), push.get());
    note(&failures, "push", dp_ctx_delete_stream(push.get()), push.get());
    note(&failures, "req", dp_req_send(req.get(), small.data(), 16), req.get());

    EXPECT_FALSE(failures.texts.empty());
    for (const std::string &text : failures.texts) {
        EXPECT_FALSE(contains_password(text)) << text;
        std::printf("last error seen: %s\n", text.c_str());
    }
    report("last_error", "password check: " + std::to_string(failures.failures) +
                             " failures provoked (connections closed after the credential change: " +
                             (closed ? "yes" : "no") + "), " + std::to_string(failures.texts.size()) +
                             " error texts, none holds the password");
}

// The client keeps one last-error text per thread and does not write one for
// every failure. A create that failed on a mistyped endpoint leaves the
// password in it ("invalid port '<password>'" when the host is missing);
// later failures on the same thread that bring no text of their own must not
// pass that on.
struct MistypedEndpoint {
    const char *label;
    std::string endpoint;
    std::string secret;  // what of the password the client's text repeats
};

// Test listings name the case, not its bytes.
void PrintTo(const MistypedEndpoint &c, std::ostream *out) { *out << c.label; }

class MistypedEndpointThenFailures : public AccessTest,
                                     public ::testing::WithParamInterface<MistypedEndpoint> {};

TEST_P(MistypedEndpointThenFailures, LaterErrorTextsDoNotCarryThePassword) {
    const MistypedEndpoint &c = GetParam();
    const std::string endpoint = good_endpoint(unique_name("stale"));
    Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    ASSERT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);

    ProvokedFailures failures;
    const std::vector<float> samples = block_for_seq(0, 16);
    for (const Creator &creator : kCreators) {
        ASSERT_EQ(creator.create(c.endpoint.c_str()), nullptr) << creator.role;
        // Nobody listens on the deleted stream's subjects, and it is gone.
        note(&failures, creator.role, dp_push_send_cf32(push.get(), samples.data(), 16, 1, 2), push.get());
        note(&failures, creator.role, dp_ctx_delete_stream(push.get()), push.get());
    }
    EXPECT_EQ(failures.failures, 14);
    for (const std::string &text : failures.texts)
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    report("stale_" + std::string(c.label),
           std::string("mistyped endpoint (") + c.label + "): " + std::to_string(failures.failures) +
               " later failures, texts like \"" + (failures.texts.empty() ? "" : failures.texts.front()) +
               "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MistypedEndpointThenFailures,
    ::testing::Values(
        MistypedEndpoint{"host_missing", std::string("nats://") + kUser + ":" + kPassword, kPassword},
        MistypedEndpoint{"slash_in_password",
                         std::string("nats://") + kUser + ":Qx8/" + kPassword + "@127.0.0.1:1/n",
                         "'Qx8'"}),
    [](const ::testing::TestParamInfo<MistypedEndpoint> &info) { return std::string(info.param.label); });

// Whatever the library or the client prints while creates and sends fail.
// A child process does the failing, so that its stdout and stderr can be
// read whole.
TEST_F(AccessTest, PasswordNeverAppearsInWhatFailingCallsPrint) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::string port = std::to_string(server_->port());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        char *argv[] = {const_cast<char *>("faults_access"), const_cast<char *>(kLeakProbeFlag),
                        const_cast<char *>(port.c_str()), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(pipe_fds[1]);

    std::string output;
    const auto started = Clock::now();
    bool eof = false;
    while (!eof && elapsed_ms_since(started) < 60000) {
        pollfd readable{pipe_fds[0], POLLIN, 0};
        if (poll(&readable, 1, 200) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        if (got <= 0) {
            eof = true;
        } else {
            output.append(chunk, static_cast<size_t>(got));
        }
    }
    close(pipe_fds[0]);
    if (!eof) kill(child, SIGKILL);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);

    ASSERT_TRUE(eof) << "the probe did not finish";
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << output;
    const size_t summary = output.find("leak probe: ");
    ASSERT_NE(summary, std::string::npos) << output;
    // 5 wrong credentials x 2 spellings x 7 roles, 7 against a dead port and
    // 7 without host.
    EXPECT_NE(output.find("84 creates refused"), std::string::npos) << output;
    EXPECT_FALSE(contains_password(output)) << output;
    EXPECT_EQ(output.find("create error missing"), std::string::npos) << output;
    EXPECT_NE(output.find("create error: nats://***@127.0.0.1:"), std::string::npos) << output;
    report("printed", "child probe output (" + std::to_string(output.size()) + " bytes): " +
                          output.substr(summary, output.find('\n', summary) - summary) +
                          "; the password is not in it");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], kLeakProbeFlag) == 0) return run_leak_probe(std::atoi(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

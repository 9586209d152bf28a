// What a failure says, through the C API: a create error gives its reason
// once, without the client's source locations and with the endpoint's
// userinfo hidden; a work-queue handle on a server without JetStream says so
// and how to turn it on; a request nobody serves says why its receive failed
// through dp_req_no_responders, without touching the last-error text.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::unique_name;

// A forked child leaves its copies of the parent's client objects unreleased
// on purpose; LeakSanitizer (when built in) must not count them at its exit.
volatile int g_in_forked_child = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return g_in_forked_child;
}

namespace {

size_t occurrences(const std::string &text, const std::string &piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

enum class Server { kNone, kWithoutJetStream };

struct TextCase {
    const char *label;
    Server server;
    const char *userinfo;  // put before the host, "" for none
    dp_ctx *(*create)(const char *endpoint);
    const char *what;      // the failed step
    const char *reason;    // said exactly once
};

dp_ctx *make_pub(const char *e) { return dp_pub_create(e, DP_SAMPLE_CF32); }
dp_ctx *make_sub(const char *e) { return dp_sub_create(e); }
dp_ctx *make_push(const char *e) { return dp_push_create(e, DP_SAMPLE_CI16); }
dp_ctx *make_pull(const char *e) { return dp_pull_create(e); }

const TextCase kTextCases[] = {
    {"no_server_pub", Server::kNone, "", make_pub, "cannot connect",
     "No server available for connection"},
    {"no_server_sub_with_password", Server::kNone, "radio:s3cret@", make_sub, "cannot connect",
     "No server available for connection"},
    {"no_jetstream_push", Server::kWithoutJetStream, "", make_push,
     "cannot set up the work stream", "the server has no JetStream (start nats-server with -js"},
    {"no_jetstream_pull", Server::kWithoutJetStream, "", make_pull,
     "cannot set up the work stream's pull consumer", "the server has no JetStream (start nats-server with -js"},
};

class CreateErrorTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(CreateErrorTexts, GiveTheReasonOnceWithoutSourceLocations) {
    const TextCase &c = GetParam();
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    int port = 0;
    if (c.server == Server::kWithoutJetStream) {
        ASSERT_TRUE(server.start());
        port = server.port();
    } else {
        port = dp_test::free_loopback_port();
    }
    const std::string name = unique_name("texts");
    const std::string endpoint =
        std::string("nats://") + c.userinfo + "127.0.0.1:" + std::to_string(port) + "/" + name;
    dp_ctx *ctx = c.create(endpoint.c_str());
    EXPECT_EQ(ctx, nullptr);
    dp_pub_destroy(ctx);
    const std::string text = dp_last_create_error();
    const std::string shown = std::string("nats://") + (c.userinfo[0] != '\0' ? "***@" : "") +
                              "127.0.0.1:" + std::to_string(port) + "/" + name;
    EXPECT_EQ(text.rfind(shown + ": " + c.what + ": ", 0), 0u) << text;
    EXPECT_EQ(occurrences(text, c.reason), 1u) << text;
    EXPECT_EQ(text.find(".c:"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(" -- "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateErrorTexts, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase> &info) {
                             return std::string(info.param.label);
                         });

class NoResponders : public transport_test::ServerSuite<0> {};

TEST_F(NoResponders, ARequestNobodyServesSaysWhyAndLeavesTheLastErrorAlone) {
    const std::string endpoint = this->endpoint(unique_name("noresp"));
    transport_test::Handle req(transport_test::subscribed(dp_req_create(endpoint.c_str())));
    ASSERT_NE(req, nullptr) << dp_last_create_error();
    dp_req_set_timeout(req.get(), 5000);
    EXPECT_EQ(dp_req_no_responders(req.get()), 0);

    ASSERT_EQ(dp_req_send(req.get(), "ping", 4), DP_OK);
    dp_msg *msg = nullptr;
    size_t len = 0;
    EXPECT_EQ(dp_req_recv(req.get(), &msg, &len), DP_ERR_RECV);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(dp_req_no_responders(req.get()), 1);
    EXPECT_STREQ(dp_ctx_last_error(req.get()), "");

    // Once a replier serves the name, the reason goes with the next receive.
    transport_test::Handle rep(transport_test::subscribed(dp_rep_create(endpoint.c_str())));
    ASSERT_NE(rep, nullptr);
    dp_rep_set_timeout(rep.get(), 5000);
    ASSERT_EQ(dp_req_send(req.get(), "ping", 4), DP_OK);
    ASSERT_EQ(dp_rep_recv(rep.get(), &msg, &len), DP_OK);
    dp_msg_free(msg);
    ASSERT_EQ(dp_rep_send(rep.get(), "pong", 4), DP_OK);
    ASSERT_EQ(dp_req_recv(req.get(), &msg, &len), DP_OK);
    dp_msg_free(msg);
    EXPECT_EQ(dp_req_no_responders(req.get()), 0);

    // Other handles never report it.
    EXPECT_EQ(dp_req_no_responders(rep.get()), 0);
    EXPECT_EQ(dp_req_no_responders(nullptr), 0);
}

// A child of fork that uses, then destroys, its copy of the parent's
// subscriber and exits normally costs the parent nothing: the child's calls
// are refused and its destroy leaves the parent's connection alone, so the
// parent's next block still arrives.
class ForkedChild : public transport_test::ServerSuite<0> {};

enum class ChildExit { kNormal, kImmediate };

struct ForkCase {
    const char *label;
    bool shm;
    ChildExit exit;
};

class ForkedChildCases : public ForkedChild, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkedChildCases, LeavesTheParentsSubscriptionInPlace) {
    // On shm:// the parent's writer owns the ring's name: a destroy in the
    // child that released it would unlink the ring under the parent.
    const std::string name = unique_name("fork");
    const std::string endpoint = GetParam().shm ? "shm://" + name : this->endpoint(name);
    dp_ctx *sub = transport_test::subscribed(dp_sub_create(endpoint.c_str()));
    ASSERT_NE(sub, nullptr);
    transport_test::Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(pub, nullptr);
    dp_sub_set_timeout(sub, 5000);
    const float samples[4] = {1, 2, 3, 4};
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples, 2, 1, 2), DP_OK);
    dp_msg *msg = nullptr;
    ASSERT_EQ(dp_sub_recv(sub, &msg, nullptr), DP_OK);
    dp_msg_free(msg);
    EXPECT_EQ(dp_ctx_other_process(sub), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_in_forked_child = 1;
        // Exit codes tell the parent which check failed.
        int code = 0;
        dp_msg *got = nullptr;
        if (dp_ctx_other_process(sub) != 1) code = 10;
        if (code == 0 && dp_sub_recv(sub, &got, nullptr) != DP_ERR_INVALID) code = 11;
        if (code == 0 && dp_pub_send_cf32(pub.get(), samples, 2, 1, 2) != DP_ERR_INVALID) code = 12;
        if (code == 0 && dp_pub_flush(pub.get(), 100) != DP_ERR_INVALID) code = 13;
        if (code == 0 && dp_stream_drain(pub.get(), 100) != DP_ERR_INVALID) code = 14;
        if (code == 0 && dp_pub_failed(pub.get()) != 0) code = 15;
        dp_sub_destroy(sub);
        dp_pub_destroy(pub.release());
        if (GetParam().exit == ChildExit::kNormal) exit(code);  // atexit handlers and all
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(dp_ctx_connected(sub), 1);
    ASSERT_EQ(dp_pub_send_cf32(pub.get(), samples, 2, 1, 2), DP_OK);
    dp_frame_header hdr;
    ASSERT_EQ(dp_sub_recv(sub, &msg, &hdr), DP_OK);
    EXPECT_EQ(hdr.seq, 1u);
    dp_msg_free(msg);
    EXPECT_EQ(dp_ctx_reconnects(sub), 0u);
    dp_sub_destroy(sub);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChildCases,
                         ::testing::Values(ForkCase{"nats_exit", false, ChildExit::kNormal},
                                           ForkCase{"nats_underscore_exit", false, ChildExit::kImmediate},
                                           ForkCase{"shm_exit", true, ChildExit::kNormal}),
                         [](const ::testing::TestParamInfo<ForkCase> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace

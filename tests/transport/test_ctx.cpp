// Handles: endpoint parsing, the subjects and JetStream objects of each role,
// fresh-handle state, and deletion of the work stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "transport/nats/nats_internal.h"
#include "transport/transport.h"
#include "transport_test_util.h"

namespace {

using transport_test::Handle;
using transport_test::RawClient;
using transport_test::unique_name;

class CtxTest : public transport_test::ServerSuite<0> {};

using transport_test::SilentListener;

TEST(EndpointRefused, WrongSchemeFailsWithoutConnecting) {
    SilentListener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string server = "127.0.0.1:" + std::to_string(listener.port());
    for (const std::string &endpoint : {"NATS://" + server + "/x", "tcp://" + server + "/x",
                                       server + "/x", "nats:/" + server + "/x", std::string()}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(nats_ctx_create(DP_ROLE_PUB, endpoint.c_str(), DP_KIND_SAMPLES, DP_SAMPLE_CF32),
                  nullptr);
        EXPECT_EQ(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32), nullptr);
        EXPECT_EQ(dp_sub_create(endpoint.c_str()), nullptr);
    }
    EXPECT_EQ(nats_ctx_create(DP_ROLE_SUB, nullptr, DP_KIND_SAMPLES, DP_SAMPLE_CF64), nullptr);
    EXPECT_FALSE(listener.was_contacted());
}

struct CreateErrorCase {
    const char *label;
    std::string endpoint;
    const char *expected;  // a piece of dp_last_create_error()
};

void PrintTo(const CreateErrorCase &c, std::ostream *os) { *os << c.label; }

class CreateError : public ::testing::TestWithParam<CreateErrorCase> {};

TEST_P(CreateError, FailedCreateSaysWhyAndSuccessEmptiesIt) {
    const CreateErrorCase &c = GetParam();
    EXPECT_EQ(dp_sub_create(c.endpoint.c_str()), nullptr);
    const std::string reason = dp_last_create_error();
    EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
    EXPECT_LT(reason.size(), 256u);
    EXPECT_EQ(reason.find("s3cret"), std::string::npos) << reason;
    // Another thread's slot is its own.
    std::string other = "unset";
    std::thread([&] { other = dp_last_create_error(); }).join();
    EXPECT_EQ(other, "");
}

std::string dead_server() { return "127.0.0.1:" + std::to_string(dp_test::free_loopback_port()); }

INSTANTIATE_TEST_SUITE_P(
    Endpoints, CreateError,
    ::testing::Values(
        CreateErrorCase{"wrong_scheme", "tcp://127.0.0.1:4222/x", "is not of the form nats://"},
        CreateErrorCase{"server_part_too_long", "nats://" + std::string(600, 'h') + "/x",
                        "over 504 characters"},
        CreateErrorCase{"nobody_listens", "nats://u:s3cret@" + dead_server() + "/x",
                        "nats://***@127.0.0.1:"},
        CreateErrorCase{"password_read_as_port", "nats://user:s3cret/x", "cannot connect"},
        CreateErrorCase{"empty", "", "is not of the form"}),
    [](const ::testing::TestParamInfo<CreateErrorCase> &info) { return info.param.label; });

TEST(CreateErrorText, NullEndpointAndBadTypeAreNamed) {
    EXPECT_EQ(dp_sub_create(nullptr), nullptr);
    EXPECT_STREQ(dp_last_create_error(), "endpoint is NULL");
    EXPECT_EQ(dp_pub_create("nats://127.0.0.1:1/x", 0x1234u), nullptr);
    EXPECT_STREQ(dp_last_create_error(), "invalid sample type 0x1234");
}

TEST_F(CtxTest, SuccessfulCreateEmptiesTheCreateError) {
    EXPECT_EQ(dp_sub_create(nullptr), nullptr);
    ASSERT_STRNE(dp_last_create_error(), "");
    Handle ctx(dp_sub_create(endpoint(unique_name("ok")).c_str()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(dp_last_create_error(), "");
}

TEST(EndpointRefused, NoServerListeningGivesNull) {
    const int port = dp_test::free_loopback_port();
    ASSERT_GT(port, 0);
    const std::string endpoint = "nats://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(dp_sub_create(endpoint.c_str()), nullptr);
    EXPECT_EQ(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32), nullptr);
}

struct NameCase {
    const char *label;
    const char *path;      // what follows the server part
    const char *expected;  // the handle's name
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const NameCase &c, std::ostream *os) {
    *os << c.label;
}

class EndpointName : public CtxTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(EndpointName, NameIsEverythingAfterTheFirstSlash) {
    const NameCase &c = GetParam();
    const std::string endpoint = url() + c.path;
    Handle rep(dp_rep_create(endpoint.c_str()));
    ASSERT_NE(rep, nullptr);
    EXPECT_STREQ(rep->name, c.expected);
    // A replier serves the bare name.
    EXPECT_STREQ(natsSubscription_GetSubject(rep->sub), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointName,
                         ::testing::Values(NameCase{"plain", "/radio1", "radio1"},
                                           NameCase{"no_slash", "", "default"},
                                           NameCase{"empty_after_slash", "/", "default"},
                                           NameCase{"nested", "/a/b", "a/b"},
                                           NameCase{"dotted", "/a.b", "a.b"}),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(CtxTest, ServerPartOf504CharactersIsAcceptedAnd505Refused) {
    // A user name pads the server part; a server without authorisation
    // ignores it.
    const std::string host = "@127.0.0.1:" + std::to_string(server_->port());
    const std::string user_504(504 - host.size() - 2, 'u');
    const std::string server_504 = user_504 + ":p" + host;
    ASSERT_EQ(server_504.size(), 504u);
    Handle accepted(dp_pub_create(("nats://" + server_504 + "/x").c_str(), DP_SAMPLE_CF32));
    EXPECT_NE(accepted, nullptr);
    const std::string server_505 = "u" + server_504;
    EXPECT_EQ(dp_pub_create(("nats://" + server_505 + "/x").c_str(), DP_SAMPLE_CF32), nullptr);
    EXPECT_EQ(dp_pub_create(("nats://" + server_505).c_str(), DP_SAMPLE_CF32), nullptr);
}

TEST_F(CtxTest, FreshHandleState) {
    Handle pub(dp_pub_create(endpoint(unique_name("fresh")).c_str(), DP_SAMPLE_CI16));
    ASSERT_NE(pub, nullptr);
    EXPECT_STREQ(dp_ctx_last_error(pub.get()), "");
    EXPECT_EQ(pub->recv_timeout_ms, -1);
    EXPECT_EQ(pub->seq, 0u);
    EXPECT_EQ(pub->max_payload, 1048576);
    EXPECT_EQ(pub->kind, DP_KIND_SAMPLES);
    EXPECT_EQ(pub->sample_type, static_cast<int32_t>(DP_SAMPLE_CI16));
    EXPECT_EQ(pub->sub, nullptr);
    EXPECT_EQ(pub->js, nullptr);

    Handle tlm(dp_pub_create_tlm(endpoint(unique_name("fresh")).c_str()));
    ASSERT_NE(tlm, nullptr);
    EXPECT_EQ(tlm->kind, DP_KIND_TLM);
    EXPECT_EQ(tlm->sample_type, 0);
}

// A handle of the exported nats_ctx_create carries the NATS table like one of
// dp_sub_create, so every role call reaches its transport through it.
TEST_F(CtxTest, HandleOfNatsCtxCreateAnswersEveryRoleCall) {
    dp_ctx *sub = nats_ctx_create(DP_ROLE_SUB, endpoint(unique_name("direct")).c_str(),
                                  DP_KIND_SAMPLES, DP_SAMPLE_CF64);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->transport, &dp_nats_transport);
    dp_sub_set_timeout(sub, 30);
    EXPECT_EQ(sub->recv_timeout_ms, 30);
    dp_msg *out = nullptr;
    EXPECT_EQ(dp_recv_frame_slice(sub, &out, nullptr, 10), DP_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dp_sub_recv(sub, &out, nullptr), DP_ERR_TIMEOUT);
    EXPECT_EQ(dp_ctx_connected(sub), 1);
    EXPECT_EQ(dp_ctx_dropped(sub), 0u);
    EXPECT_EQ(dp_sub_set_pending_limits(sub, 10, 1000), DP_OK);
    dp_sub_destroy(sub);
}

TEST_F(CtxTest, RoleSubjects) {
    const std::string name = unique_name("subjects");
    Handle sub(dp_sub_create(endpoint(name).c_str()));
    Handle req(dp_req_create(endpoint(name).c_str()));
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(std::string(natsSubscription_GetSubject(sub->sub)), "iq." + name + ".>");
    ASSERT_NE(req->inbox, nullptr);
    EXPECT_STREQ(natsSubscription_GetSubject(req->sub), req->inbox);
}

struct SanitiseCase {
    const char *name;
    const char *stream;
    const char *durable;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const SanitiseCase &c, std::ostream *os) {
    *os << c.name;
}

class Sanitising : public ::testing::TestWithParam<SanitiseCase> {};

TEST_P(Sanitising, JetStreamNamesReplaceSpaceStarDotAndGreater) {
    char stream[dp_nats::kJetStreamNameSize];
    char durable[dp_nats::kJetStreamNameSize];
    dp_nats::format_stream_name(stream, sizeof stream, GetParam().name);
    dp_nats::format_durable_name(durable, sizeof durable, GetParam().name);
    EXPECT_STREQ(stream, GetParam().stream);
    EXPECT_STREQ(durable, GetParam().durable);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sanitising,
                         ::testing::Values(SanitiseCase{"radio1", "DP_WORK_radio1", "DP_PULL_radio1"},
                                           SanitiseCase{"a.b", "DP_WORK_a_b", "DP_PULL_a_b"},
                                           SanitiseCase{"a b*c>", "DP_WORK_a_b_c_", "DP_PULL_a_b_c_"},
                                           SanitiseCase{"a/b-c", "DP_WORK_a/b-c", "DP_PULL_a/b-c"}));

TEST(SanitisingLength, LongNamesAreCutToTheBuffer) {
    const std::string name(400, 'n');
    char stream[dp_nats::kJetStreamNameSize];
    dp_nats::format_stream_name(stream, sizeof stream, name.c_str());
    EXPECT_EQ(std::strlen(stream), dp_nats::kJetStreamNameSize - 1);
}

struct StreamInfo {
    explicit StreamInfo(jsCtx *js, const std::string &name) {
        status = js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr);
    }
    ~StreamInfo() { jsStreamInfo_Destroy(info); }
    natsStatus status;
    jsStreamInfo *info = nullptr;
};

struct ConsumerInfo {
    ConsumerInfo(jsCtx *js, const std::string &stream, const std::string &durable) {
        status = js_GetConsumerInfo(&info, js, stream.c_str(), durable.c_str(), nullptr, nullptr);
    }
    ~ConsumerInfo() { jsConsumerInfo_Destroy(info); }
    natsStatus status;
    jsConsumerInfo *info = nullptr;
};

TEST_F(CtxTest, WorkStreamAndPullConsumerSettings) {
    // A dot in the name shows that subjects keep it while the JetStream
    // names replace it.
    const std::string stem = unique_name("work");
    const std::string name = stem + ".b";
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    Handle pull(dp_pull_create(endpoint(name).c_str()));
    ASSERT_NE(push, nullptr);
    ASSERT_NE(pull, nullptr);
    EXPECT_NE(push->js, nullptr);
    EXPECT_EQ(push->sub, nullptr);

    RawClient raw(url());
    ASSERT_TRUE(raw.connected());
    StreamInfo stream(raw.js(), "DP_WORK_" + stem + "_b");
    ASSERT_EQ(stream.status, NATS_OK);
    const jsStreamConfig *config = stream.info->Config;
    ASSERT_EQ(config->SubjectsLen, 1);
    EXPECT_EQ(std::string(config->Subjects[0]), "work." + name + ".>");
    EXPECT_EQ(config->Retention, js_WorkQueuePolicy);
    EXPECT_EQ(config->MaxAge, 3600LL * 1000000000LL);
    EXPECT_EQ(config->Storage, js_FileStorage);
    EXPECT_EQ(config->Replicas, 1);

    ConsumerInfo consumer(raw.js(), "DP_WORK_" + stem + "_b", "DP_PULL_" + stem + "_b");
    ASSERT_EQ(consumer.status, NATS_OK);
    const jsConsumerConfig *cc = consumer.info->Config;
    EXPECT_STREQ(cc->Durable, ("DP_PULL_" + stem + "_b").c_str());
    EXPECT_EQ(std::string(cc->FilterSubject), "work." + name + ".>");
    EXPECT_EQ(cc->AckPolicy, js_AckExplicit);
    EXPECT_EQ(cc->AckWait, 5LL * 1000000000LL);
    EXPECT_EQ(cc->MaxAckPending, 1000);

    // A second consumer process shares the durable.
    Handle second_pull(dp_pull_create(endpoint(name).c_str()));
    EXPECT_NE(second_pull, nullptr);
}

TEST_F(CtxTest, WildcardCharactersStayInSubjectsButNotInStreamNames) {
    // nats-server refuses subjects with a space, so that part of the
    // sanitising is only checked in the table above.
    const std::string stem = unique_name("odd");
    const std::string name = stem + ".b*c>";
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    Handle pull(dp_pull_create(endpoint(name).c_str()));
    ASSERT_NE(push, nullptr);
    ASSERT_NE(pull, nullptr);
    RawClient raw(url());
    StreamInfo stream(raw.js(), "DP_WORK_" + stem + "_b_c_");
    ASSERT_EQ(stream.status, NATS_OK);
    EXPECT_EQ(std::string(stream.info->Config->Subjects[0]), "work." + name + ".>");
    ConsumerInfo consumer(raw.js(), "DP_WORK_" + stem + "_b_c_", "DP_PULL_" + stem + "_b_c_");
    EXPECT_EQ(consumer.status, NATS_OK);
}

TEST_F(CtxTest, ExistingStreamWithOtherConfigurationIsUsed) {
    const std::string name = unique_name("existing");
    RawClient raw(url());
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const std::string stream_name = "DP_WORK_" + name;
    const std::string subject = "work." + name + ".>";
    const char *subjects[1] = {subject.c_str()};
    config.Name = stream_name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_MemoryStorage;  // differs from what a push handle asks for
    ASSERT_EQ(js_AddStream(nullptr, raw.js(), &config, nullptr, nullptr), NATS_OK);

    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    StreamInfo stream(raw.js(), stream_name);
    ASSERT_EQ(stream.status, NATS_OK);
    EXPECT_EQ(stream.info->Config->Storage, js_MemoryStorage);
}

TEST_F(CtxTest, DeleteStreamRefusedWithoutJetStream) {
    const std::string name = unique_name("nodelete");
    Handle handles[] = {Handle(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32)),
                        Handle(dp_sub_create(endpoint(name).c_str())),
                        Handle(dp_req_create(endpoint(name).c_str())),
                        Handle(dp_rep_create(endpoint(name).c_str()))};
    for (Handle &handle : handles) {
        ASSERT_NE(handle, nullptr);
        std::strcpy(handle->last_error, "earlier text");
        EXPECT_EQ(dp_ctx_delete_stream(handle.get()), DP_ERR_INVALID);
        EXPECT_STREQ(dp_ctx_last_error(handle.get()), "earlier text");
    }
    EXPECT_EQ(dp_ctx_delete_stream(nullptr), DP_ERR_INVALID);
    EXPECT_EQ(nats_delete_stream(nullptr), DP_ERR_INVALID);
}

TEST_F(CtxTest, DeleteStreamThenAgainReportsTheClientsReason) {
    const std::string name = unique_name("delete");
    Handle push(dp_push_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_OK);
    EXPECT_STREQ(dp_ctx_last_error(push.get()), "");

    RawClient raw(url());
    StreamInfo gone(raw.js(), "DP_WORK_" + name);
    EXPECT_NE(gone.status, NATS_OK);

    // The client's status for deleting a missing stream, for comparison.
    const natsStatus missing = js_DeleteStream(raw.js(), ("DP_WORK_" + name).c_str(), nullptr, nullptr);
    ASSERT_NE(missing, NATS_OK);
    EXPECT_EQ(dp_ctx_delete_stream(push.get()), DP_ERR_INVALID);
    const std::string text = dp_ctx_last_error(push.get());
    const std::string status_text = natsStatus_GetText(missing);
    EXPECT_EQ(text.compare(0, status_text.size(), status_text), 0) << text;
    EXPECT_LT(text.size(), size_t{DP_LAST_ERROR_SIZE});
}

TEST_F(CtxTest, DeleteStreamFromPullHandle) {
    const std::string name = unique_name("pulldelete");
    Handle pull(dp_pull_create(endpoint(name).c_str()));
    ASSERT_NE(pull, nullptr);
    EXPECT_EQ(dp_ctx_delete_stream(pull.get()), DP_OK);
}

}  // namespace

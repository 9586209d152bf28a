// Endpoint options through every create. An option the transport does not
// know is refused at create, before any connection, with the reason in
// dp_last_create_error; the same endpoint without its options makes the
// handle, so the refusal is the options' and not the endpoint's. nats:// and
// tls:// know reconnect_buffer=BYTES, checked here too.
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "transport_test_util.h"

namespace {

using transport_test::unique_name;

// A create of one kind: true when it made a handle (released at once).
struct Create {
    const char *label;
    bool takes_shm;  // shm:// carries publishers and subscribers only
    bool (*made)(const char *endpoint);
};

template <dp_ctx *(*F)(const char *)>
bool made_by(const char *endpoint) {
    dp_ctx *ctx = F(endpoint);
    dp_pub_destroy(ctx);
    return ctx != nullptr;
}

template <dp_ctx *(*F)(const char *, dp_sample_type), dp_sample_type T>
bool made_typed(const char *endpoint) {
    dp_ctx *ctx = F(endpoint, T);
    dp_pub_destroy(ctx);
    return ctx != nullptr;
}

bool made_tlm_sink(const char *endpoint) {
    dp_tlm_sink *sink = dp_tlm_sink_open(endpoint);
    dp_tlm_sink_close(sink);
    return sink != nullptr;
}

bool made_wfm_sink(const char *endpoint) {
    wfm_stream_sink *sink = wfm_stream_sink_open(endpoint, WFM_STYPE_CI16);
    wfm_stream_sink_close(sink);
    return sink != nullptr;
}

// The transport's own create, exported and callable without the role API.
bool made_by_nats_ctx_create(const char *endpoint) {
    dp_ctx *ctx = nats_ctx_create(DP_ROLE_SUB, endpoint, DP_KIND_SAMPLES, DP_SAMPLE_CF32);
    if (ctx == nullptr) return false;
    nats_ctx_destroy(ctx);
    free(ctx);
    return true;
}

const Create kCreates[] = {
    {"pub", true, made_typed<dp_pub_create, DP_SAMPLE_CF32>},
    {"pub_tlm", true, made_by<dp_pub_create_tlm>},
    {"sub", true, made_by<dp_sub_create>},
    {"push", false, made_typed<dp_push_create, DP_SAMPLE_CI16>},
    {"pull", false, made_by<dp_pull_create>},
    {"req", false, made_by<dp_req_create>},
    {"rep", false, made_by<dp_rep_create>},
    {"tlm_sink", true, made_tlm_sink},
    {"wfm_sink", true, made_wfm_sink},
    {"nats_ctx_create", false, made_by_nats_ctx_create},
};

struct OptionEndpoint {
    const char *label;
    const char *endpoint;  // {server}: the suite's server; {name}: a fresh name
    const char *reason;    // a piece of dp_last_create_error
    bool stripped_connects;  // the text before the '?' makes a handle here
};

const OptionEndpoint kOptionEndpoints[] = {
    {"flag", "nats://{server}/{name}?lossless",
     "unknown endpoint option 'lossless' for nats:// endpoints", true},
    {"values", "nats://{server}/{name}?lanes=4&reconnect_buffer=1048576",
     "unknown endpoint option 'lanes' for nats:// endpoints", true},
    {"default_name", "nats://{server}/?lanes=4", "unknown endpoint option 'lanes'", true},
    {"server_list", "nats://{server},{server}/{name}?lanes=4",
     "unknown endpoint option 'lanes' for nats:// endpoints", true},
    {"tls", "tls://{server}/{name}?lossless", "unknown endpoint option 'lossless' for tls://",
     false},
    {"double_ampersand", "nats://{server}/{name}?a&&b", "endpoint option 2 is empty", true},
    {"trailing_ampersand", "nats://{server}/{name}?a&", "endpoint option 2 is empty", true},
    {"second_question_mark", "nats://{server}/{name}?a?b", "a second '?'", true},
    {"nothing_after_question_mark", "nats://{server}/{name}?", "no options after it", true},
    {"empty_key", "nats://{server}/{name}?=1", "has no key before its '='", true},
    {"shm_flag", "shm://{name}?frobnicate",
     "unknown endpoint option 'frobnicate' for shm:// endpoints (known: lossless)", true},
    // The default object is not made here: other programs may use it.
    {"shm_default_name", "shm://?frobnicate", "unknown endpoint option 'frobnicate' for shm://",
     false},
    {"shm_double_ampersand", "shm://{name}?a&&b", "endpoint option 2 is empty", true},
    {"shm_second_question_mark", "shm://{name}?stripes=4?x", "a second '?'", true},
    {"shm_slash_in_an_option", "shm://{name}?x=/y", "unknown endpoint option 'x' for shm://",
     true},
};

bool is_shm(const OptionEndpoint &e) { return std::string(e.endpoint).rfind("shm://", 0) == 0; }

using OptionCase = std::tuple<Create, OptionEndpoint>;

std::vector<OptionCase> option_cases() {
    std::vector<OptionCase> cases;
    for (const Create &create : kCreates) {
        for (const OptionEndpoint &e : kOptionEndpoints) {
            if (!is_shm(e) || create.takes_shm) cases.emplace_back(create, e);
        }
    }
    return cases;
}

void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << std::get<0>(c).label << "_" << std::get<1>(c).label;
}

class EndpointOptionsRefused : public transport_test::ServerSuite<0>,
                               public ::testing::WithParamInterface<OptionCase> {};

TEST_P(EndpointOptionsRefused, EveryCreateRefusesWithTheReason) {
    const Create &create = std::get<0>(GetParam());
    const OptionEndpoint &e = std::get<1>(GetParam());
    std::string endpoint = e.endpoint;
    const std::string server = url().substr(strlen("nats://"));
    for (size_t at; (at = endpoint.find("{server}")) != std::string::npos;) {
        endpoint.replace(at, 8, server);
    }
    const size_t name_at = endpoint.find("{name}");
    if (name_at != std::string::npos) endpoint.replace(name_at, 6, unique_name("opt"));

    EXPECT_FALSE(create.made(endpoint.c_str()));
    const std::string reason = dp_last_create_error();
    EXPECT_NE(reason.find(e.reason), std::string::npos) << reason;

    if (e.stripped_connects) {
        const std::string stripped = endpoint.substr(0, endpoint.find('?'));
        EXPECT_TRUE(create.made(stripped.c_str())) << stripped << ": " << dp_last_create_error();
    }
}

INSTANTIATE_TEST_SUITE_P(Creates, EndpointOptionsRefused, ::testing::ValuesIn(option_cases()),
                         [](const ::testing::TestParamInfo<OptionCase> &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });

// The refusal costs no connection: a server that never answers is not even
// contacted (a create that tried would wait for it).
TEST(EndpointOptionsBeforeConnecting, RefusedWithoutContactingTheServer) {
    transport_test::SilentListener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string endpoint = listener.endpoint() + "?lossless";
    for (const Create &create : kCreates) {
        EXPECT_FALSE(create.made(endpoint.c_str())) << create.label;
        EXPECT_NE(std::string(dp_last_create_error()).find("unknown endpoint option 'lossless'"),
                  std::string::npos)
            << create.label << ": " << dp_last_create_error();
        EXPECT_FALSE(listener.was_contacted()) << create.label;
    }
}

// The text after the '?' is no secret, but a value typed there may be one:
// a reason shows the key only, also for an endpoint whose user info is
// redacted in other reasons.
TEST(EndpointOptionsReasons, ShowNoValueAndNoUserInfo) {
    for (const char *endpoint : {"nats://u:S3cret@127.0.0.1:1/x?token=T0ken",
                                 "tls://u:S3cret@127.0.0.1:1,127.0.0.1:2/x?token=T0ken&&",
                                 "shm://x?token=T0ken"}) {
        dp_ctx *ctx = dp_sub_create(endpoint);
        EXPECT_EQ(ctx, nullptr);
        dp_sub_destroy(ctx);
        const std::string reason = dp_last_create_error();
        EXPECT_FALSE(reason.empty()) << endpoint;
        EXPECT_EQ(reason.find("S3cret"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("T0ken"), std::string::npos) << reason;
    }
}

// reconnect_buffer=BYTES: every NATS create takes a size from 1 to INT_MAX
// bytes and refuses anything else before connecting, naming the key only.
struct BufferValue {
    const char *label;
    const char *value;
    bool accepted;
};

const BufferValue kBufferValues[] = {
    {"one_byte", "1", true},
    {"four_mib", "4194304", true},
    {"int_max", "2147483647", true},
    {"zero", "0", false},
    {"above_int_max", "2147483648", false},
    {"negative", "-1", false},
    {"suffix", "4M", false},
    {"words", "lots", false},
};

using BufferCase = std::tuple<Create, BufferValue>;

std::vector<BufferCase> buffer_cases() {
    std::vector<BufferCase> cases;
    for (const Create &create : kCreates) {
        for (const BufferValue &v : kBufferValues) cases.emplace_back(create, v);
    }
    return cases;
}

class ReconnectBufferOption : public transport_test::ServerSuite<0>,
                              public ::testing::WithParamInterface<BufferCase> {};

TEST_P(ReconnectBufferOption, EveryCreateChecksTheSize) {
    const Create &create = std::get<0>(GetParam());
    const BufferValue &v = std::get<1>(GetParam());
    const std::string endpoint =
        this->endpoint(unique_name("rbuf")) + "?reconnect_buffer=" + v.value;
    EXPECT_EQ(create.made(endpoint.c_str()), v.accepted) << dp_last_create_error();
    const std::string reason = dp_last_create_error();
    if (v.accepted) {
        EXPECT_EQ(reason, "");
    } else {
        EXPECT_NE(reason.find("endpoint option 'reconnect_buffer' has a bad value: must be a "
                              "whole number of bytes from 1 to 2147483647"),
                  std::string::npos)
            << reason;
        EXPECT_EQ(reason.find(v.value), std::string::npos) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Creates, ReconnectBufferOption, ::testing::ValuesIn(buffer_cases()),
                         [](const ::testing::TestParamInfo<BufferCase> &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });

}  // namespace

// TLS with certificates made by the test's own authorities: tls:// connects
// and verifies the server's certificate and host name, a client certificate
// is sent when the server asks for one, and every failure names its reason.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hosts_test_util.h"

namespace {

using hosts_test::Pki;
using hosts_test::round_trip;
using hosts_test::ScopedEnv;

// ok stays false unless both authorities and all five leaf certificates were made, so a test must
// check it before it uses a path.
struct Certificates {
    std::string dir;
    std::unique_ptr<Pki> ca, other_ca;
    bool ok = false;
};

// The function-local static is built on the first call, so issuing runs once per process and later
// callers share the result. The && chain stops at the first failure and leaves the remaining
// certificates unissued.
Certificates &certificates() {
    static Certificates certs = [] {
        Certificates c;
        c.dir = hosts_test::make_temp_dir("dp-tls");
        c.ca = std::make_unique<Pki>(c.dir, "ca");
        c.other_ca = std::make_unique<Pki>(c.dir, "otherca");
        // One leaf carries both the address and the name, so rows that dial either form can pass
        // verification. The expired leaf uses the same names, which leaves its validity as the
        // only thing wrong with it.
        const std::string here = "IP:127.0.0.1,DNS:localhost";
        c.ok = c.ca->ok() && c.other_ca->ok() && c.ca->issue("server", here, 1) &&
               c.ca->issue("expired", here, -1) &&
               c.ca->issue("otherhost", "DNS:elsewhere.example,IP:10.9.9.9", 1) &&
               c.ca->issue("client", "DNS:client", 1, true) &&
               c.other_ca->issue("strangeclient", "DNS:client", 1, true);
        return c;
    }();
    return certs;
}

enum class ServerTls { kNone, kServer, kExpired, kOtherHost, kVerifyClients };

std::string tls_config(ServerTls kind) {
    const Certificates &c = certificates();
    // ca_file is written in every block, but the server demands a client certificate only when
    // verify is true. kServer and kVerifyClients therefore share a leaf and differ by one line.
    auto block = [&](const std::string &leaf, bool verify) {
        return "tls {\n  cert_file: \"" + c.ca->cert(leaf) + "\"\n  key_file: \"" +
               c.ca->key(leaf) + "\"\n  ca_file: \"" + c.ca->ca() + "\"\n" +
               (verify ? "  verify: true\n" : "") + "  timeout: 2\n}\n";
    };
    switch (kind) {
        case ServerTls::kServer: return block("server", false);
        case ServerTls::kExpired: return block("expired", false);
        case ServerTls::kOtherHost: return block("otherhost", false);
        case ServerTls::kVerifyClients: return block("server", true);
        case ServerTls::kNone:
        default: return "";
    }
}

struct TlsCase {
    const char *label;
    ServerTls server;
    const char *scheme;  // "tls" or "nats"
    const char *host;    // as the endpoint names the server
    bool trust_ca;       // VANTREL_TLS_CA names the server's authority
    bool trust_other_ca; // VANTREL_TLS_CA names an unrelated authority
    const char *client;  // client certificate leaf ("" none; "strange": other CA's)
    const char *reason;  // nullptr: connects; else a piece of the create error
};

void PrintTo(const TlsCase &c, std::ostream *out) { *out << c.label; }

const TlsCase kTlsCases[] = {
    {"tls_with_private_ca", ServerTls::kServer, "tls", "127.0.0.1", true, false, "", nullptr},
    {"tls_by_dns_name", ServerTls::kServer, "tls", "localhost", true, false, "", nullptr},
    {"client_certificate_sent", ServerTls::kVerifyClients, "tls", "127.0.0.1", true, false,
     "client", nullptr},
    {"nats_against_tls_only_server", ServerTls::kServer, "nats", "127.0.0.1", true, false, "",
     "unable to get local issuer certificate"},
    {"tls_against_plain_server", ServerTls::kNone, "tls", "127.0.0.1", true, false, "",
     "Secure Connection not available"},
    {"tls_without_the_ca", ServerTls::kServer, "tls", "127.0.0.1", false, false, "",
     "unable to get local issuer certificate"},
    {"tls_with_the_wrong_ca", ServerTls::kServer, "tls", "127.0.0.1", false, true, "",
     "unable to get local issuer certificate"},
    {"expired_server_certificate", ServerTls::kExpired, "tls", "127.0.0.1", true, false, "",
     "certificate has expired"},
    {"certificate_for_another_host", ServerTls::kOtherHost, "tls", "localhost", true, false, "",
     "hostname mismatch"},
    {"certificate_for_another_address", ServerTls::kOtherHost, "tls", "127.0.0.1", true, false,
     "", "IP address mismatch"},
    {"client_certificate_missing", ServerTls::kVerifyClients, "tls", "127.0.0.1", true, false,
     "", "cannot connect"},
    {"client_certificate_of_another_ca", ServerTls::kVerifyClients, "tls", "127.0.0.1", true,
     false, "strange", "cannot connect"},
};

class TlsConnect : public ::testing::TestWithParam<TlsCase> {};

// Starts a server for the row, sets the client's variables, then makes one round trip. The
// variables have to be in place before round_trip, which is what uses the endpoint.
TEST_P(TlsConnect, ConnectsOrFailsWithTheReason) {
    const TlsCase &c = GetParam();
    const Certificates &certs = certificates();
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    options.extra_config = tls_config(c.server);
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start()) << server.log_text();

    ScopedEnv env;
    if (c.trust_ca) env.set("VANTREL_TLS_CA", certs.ca->ca());
    if (c.trust_other_ca) env.set("VANTREL_TLS_CA", certs.other_ca->ca());
    // Copied into a std::string so that == below compares text; between two const char pointers it
    // would compare addresses.
    const std::string client = c.client;
    if (client == "client") {
        env.set("VANTREL_TLS_CERT", certs.ca->cert("client"));
        env.set("VANTREL_TLS_KEY", certs.ca->key("client"));
    } else if (client == "strange") {
        env.set("VANTREL_TLS_CERT", certs.other_ca->cert("strangeclient"));
        env.set("VANTREL_TLS_KEY", certs.other_ca->key("strangeclient"));
    }
    const std::string endpoint = std::string(c.scheme) + "://" + c.host + ":" +
                                 std::to_string(server.port()) + "/tls_" + c.label;
    std::string why;
    const bool connected = round_trip(endpoint, &why);
    if (c.reason == nullptr) {
        EXPECT_TRUE(connected) << why;
    } else {
        EXPECT_FALSE(connected);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// The label becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, TlsConnect, ::testing::ValuesIn(kTlsCases),
                         [](const auto &info) { return std::string(info.param.label); });

struct TlsSettingCase {
    const char *label;
    const char *ca, *cert, *key;  // "" unset; "missing" a path that does not exist
    const char *reason;
};

void PrintTo(const TlsSettingCase &c, std::ostream *out) { *out << c.label; }

// cert_file_missing supplies a real key, so the both-or-neither rule is met and the absent file is
// what gets reported. The two half-set rows use files that exist, which leaves the unset partner
// as the cause.
const TlsSettingCase kTlsSettings[] = {
    {"ca_file_missing", "missing", "", "", "VANTREL_TLS_CA"},
    {"cert_without_key", "", "client", "", "set both or neither"},
    {"key_without_cert", "", "", "client", "set both or neither"},
    {"cert_file_missing", "", "missing", "client", "VANTREL_TLS_CERT"},
};

class TlsSettingsRefused : public ::testing::TestWithParam<TlsSettingCase> {};

// No server is started here. The expected text is about a setting, so an error from a failed
// connection would not satisfy the row.
TEST_P(TlsSettingsRefused, CreateFailsBeforeConnectingAndNamesTheVariable) {
    const TlsSettingCase &c = GetParam();
    const Certificates &certs = certificates();
    ASSERT_TRUE(certs.ok);
    auto path = [&](const std::string &which, bool key) {
        if (which == "missing") return certs.dir + "/does-not-exist.pem";
        return key ? certs.ca->key(which) : certs.ca->cert(which);
    };
    ScopedEnv env;
    if (c.ca[0] != '\0') env.set("VANTREL_TLS_CA", path(c.ca, false));
    if (c.cert[0] != '\0') env.set("VANTREL_TLS_CERT", path(c.cert, false));
    if (c.key[0] != '\0') env.set("VANTREL_TLS_KEY", path(c.key, true));
    dp_ctx *ctx = dp_pub_create("tls://127.0.0.1:1/x", DP_SAMPLE_CF32);
    EXPECT_EQ(ctx, nullptr);
    // ctx is null here when the row passes; the call matters when a context was created against
    // expectation, which would otherwise be left behind.
    dp_pub_destroy(ctx);
    EXPECT_NE(std::string(dp_last_create_error()).find(c.reason), std::string::npos)
        << dp_last_create_error();
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsSettingsRefused, ::testing::ValuesIn(kTlsSettings),
                         [](const auto &info) { return std::string(info.param.label); });

// The TLS variables belong to tls:// endpoints: a plain server and endpoint
// behave as they always did even with nonsense in them.
TEST(TlsVariables, DoNotTouchPlainEndpoints) {
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    ScopedEnv env{{"VANTREL_TLS_CA", "/nonexistent/ca.pem"},
                  {"VANTREL_TLS_CERT", "/nonexistent/cert.pem"}};
    std::string why;
    EXPECT_TRUE(round_trip(server.endpoint("tls_plain"), &why)) << why;
}

// Percent-encoded user info over tls://, one server and a list, decoded as
// on nats://; a %00 in it is refused before anything connects.
struct TlsUserInfoCase {
    const char *label;
    const char *userinfo;  // before the host, '@' included
    bool list;             // a dead server first
    const char *reason;    // nullptr: connects
};

void PrintTo(const TlsUserInfoCase &c, std::ostream *out) { *out << c.label; }

// The escapes cover characters that would otherwise read as URL or list syntax: %40 is @, %3A a
// colon, %25 a percent sign, %2C a comma and %2F a slash. With %20 as a space, the user decodes to
// "dp user". The wrong password differs only in its last character, after all the escapes.
const TlsUserInfoCase kTlsUserInfo[] = {
    {"single_encoded", "dp%20user:p%40ss%3Aw%25rd%2C%2Fx@", false, nullptr},
    {"list_encoded", "dp%20user:p%40ss%3Aw%25rd%2C%2Fx@", true, nullptr},
    {"single_wrong_password", "dp%20user:p%40ss%3Aw%25rd%2C%2Fy@", false, "Authorization"},
    {"single_nul", "dp%20user:p%40ss%3Aw%25rd%2C%2Fx%00@", false, "%00 (NUL)"},
};

class TlsUserInfo : public ::testing::TestWithParam<TlsUserInfoCase> {};

TEST_P(TlsUserInfo, DecodedOrRefusedWithTheReasonAndNoSecret) {
    const TlsUserInfoCase &c = GetParam();
    const Certificates &certs = certificates();
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    dp_test::NatsServerOptions options;
    options.jetstream = false;
    // The server is given the credentials in decoded form, so a client that sent the escapes
    // unchanged would be rejected.
    options.extra_config = tls_config(ServerTls::kServer) +
                           "authorization { user: \"dp user\", password: \"p@ss:w%rd,/x\" }\n";
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start()) << server.log_text();
    ScopedEnv env{{"VANTREL_TLS_CA", certs.ca->ca()}};
    const std::string live = "127.0.0.1:" + std::to_string(server.port());
    const std::string dead = "127.0.0.1:" + std::to_string(dp_test::free_loopback_port());
    const std::string endpoint = std::string("tls://") +
                                 (c.list ? c.userinfo + dead + "," : std::string()) + c.userinfo +
                                 live + "/tls_userinfo_" + c.label;
    std::string why;
    const bool connected = round_trip(endpoint, &why);
    if (c.reason == nullptr) {
        EXPECT_TRUE(connected) << why;
        return;
    }
    EXPECT_FALSE(connected);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The error must show the password neither as written in the endpoint nor decoded. Searching
    // for just its beginning also catches a message that cuts the rest off.
    EXPECT_EQ(why.find("p%40ss"), std::string::npos) << why;
    EXPECT_EQ(why.find("p@ss"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsUserInfo, ::testing::ValuesIn(kTlsUserInfo),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

// Client options from the endpoint and the environment. With a single
// nats:// server and none of the variables set, the options are exactly the
// ones a handle always had.
#include "transport/nats/connect_options.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/create_error.h"
#include "transport/nats/nkey.h"
#include "transport/nats/nats_internal.h"

namespace dp_nats {

namespace {

// Reconnect policy: the client keeps a handle alive by itself.
constexpr int64_t kReconnectWaitMs = 100;
constexpr int kReconnectBufferBytes = 8 * 1024 * 1024;

// tls:// and list endpoints span hosts, where a silent partition must be
// noticed: two missed pings a second apart mark the connection lost (about
// 3 s). A dead server is noticed at once through its closed socket.
constexpr int64_t kCrossHostPingIntervalMs = 1000;
constexpr int kCrossHostMaxPingsOut = 2;

constexpr char kCredsVariable[] = "VANTREL_NATS_CREDS";
constexpr char kNkeyVariable[] = "VANTREL_NATS_NKEY";
constexpr char kTokenVariable[] = "VANTREL_NATS_TOKEN";
constexpr char kCaVariable[] = "VANTREL_TLS_CA";
constexpr char kCertVariable[] = "VANTREL_TLS_CERT";
constexpr char kKeyVariable[] = "VANTREL_TLS_KEY";
constexpr char kReplicasVariable[] = "VANTREL_JS_REPLICAS";
constexpr char kReconnectBufferVariable[] = "VANTREL_RECONNECT_BUFFER_BYTES";
constexpr int kMaxReplicas = 5;

// A variable's value, or NULL when it is unset or empty.
const char *variable(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool fail(const char *endpoint, const char *what) {
    char shown[kUrlSize];
    dp_endpoint_redact(endpoint, shown, sizeof shown);
    dp_create_error_set("%s: %s", shown, what);
    return false;
}

bool fail_status(const char *endpoint, const char *what, natsStatus status) {
    // Cut to leave room for what failed: the whole text is cut to fit anyway.
    char reason[DP_CREATE_ERROR_SIZE / 2];
    client_reason(status, nullptr, reason, sizeof reason);
    char text[DP_CREATE_ERROR_SIZE];
    snprintf(text, sizeof text, "%.100s: %s", what, reason);
    return fail(endpoint, text);
}

// The host of "scheme://host[:port]" (an IPv6 host keeps its brackets off).
std::string host_of(const std::string &url) {
    const size_t start = url.find("://") + 3;
    if (start < url.size() && url[start] == '[') {
        const size_t close = url.find(']', start);
        return url.substr(start + 1, close == std::string::npos ? std::string::npos
                                                                : close - start - 1);
    }
    const size_t colon = url.find(':', start);
    return url.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
}

bool set_servers(natsOptions *options, const EndpointPlan &plan, const char *endpoint) {
    if (!plan.extended) {
        natsOptions_SetURL(options, plan.single_url.c_str());
        return true;
    }
    std::vector<const char *> servers;
    const size_t count = plan.servers.size();
    for (size_t i = 0; i < count; ++i) {
        servers.push_back(plan.servers[(plan.first_server + i) % count].c_str());
    }
    natsStatus status =
        natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    // Tried in the order given, so that the nearest server comes first.
    if (status == NATS_OK) status = natsOptions_SetNoRandomize(options, true);
    if (status == NATS_OK) status = natsOptions_SetPingInterval(options, kCrossHostPingIntervalMs);
    if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, kCrossHostMaxPingsOut);
    return status == NATS_OK || fail_status(endpoint, "cannot set the server list", status);
}

bool set_tls(natsOptions *options, const EndpointPlan &plan, const char *endpoint) {
    if (!plan.tls) return true;
    natsStatus status = natsOptions_SetSecure(options, true);
    if (status != NATS_OK) return fail_status(endpoint, "cannot turn on TLS", status);
    const char *ca = variable(kCaVariable);
    if (ca != nullptr) {
        status = natsOptions_LoadCATrustedCertificates(options, ca);
        if (status != NATS_OK) return fail_status(endpoint, "VANTREL_TLS_CA: cannot load", status);
    }
    const char *cert = variable(kCertVariable);
    const char *key = variable(kKeyVariable);
    if ((cert == nullptr) != (key == nullptr)) {
        return fail(endpoint, "VANTREL_TLS_CERT and VANTREL_TLS_KEY: set both or neither");
    }
    if (cert != nullptr) {
        status = natsOptions_LoadCertificatesChain(options, cert, key);
        if (status != NATS_OK) {
            return fail_status(endpoint, "VANTREL_TLS_CERT/VANTREL_TLS_KEY: cannot load", status);
        }
    }
    // The client checks the certificate's name only against an expected
    // host name. Every server of one endpoint must then be known by the
    // same name: the first server's, which all members' certificates carry.
    const std::string host = host_of(plan.servers.front());
    status = natsOptions_SetExpectedHostname(options, host.c_str());
    return status == NATS_OK || fail_status(endpoint, "cannot set the expected host name", status);
}

bool set_endpoint_userinfo(natsOptions *options, const EndpointPlan &plan, const char *endpoint) {
    natsStatus status = NATS_OK;
    if (!plan.token.empty()) {
        status = natsOptions_SetToken(options, plan.token.c_str());
    } else {
        status = natsOptions_SetUserInfo(options, plan.user.c_str(), plan.password.c_str());
    }
    // The client's detail cannot hold the secret: it only names the option.
    return status == NATS_OK || fail_status(endpoint, "cannot set the user info", status);
}

bool set_nkey(natsOptions *options, const char *path, const char *endpoint) {
    std::string seed;
    std::string public_key;
    const bool derived =
        nkey_read_seed_file(path, &seed) && nkey_public_from_seed(seed.data(), seed.size(), &public_key);
    wipe_string(&seed);
    if (!derived) {
        char text[DP_CREATE_ERROR_SIZE];
        snprintf(text, sizeof text, "VANTREL_NATS_NKEY: no valid NKey seed in '%s'", path);
        return fail(endpoint, text);
    }
    const natsStatus status = natsOptions_SetNKeyFromSeed(options, public_key.c_str(), path);
    return status == NATS_OK || fail_status(endpoint, "VANTREL_NATS_NKEY: cannot use the seed", status);
}

bool set_creds(natsOptions *options, const char *path, const char *endpoint) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        char text[DP_CREATE_ERROR_SIZE];
        snprintf(text, sizeof text, "VANTREL_NATS_CREDS: cannot read '%s'", path);
        return fail(endpoint, text);
    }
    fclose(file);
    const natsStatus status = natsOptions_SetUserCredentialsFromFiles(options, path, nullptr);
    return status == NATS_OK ||
           fail_status(endpoint, "VANTREL_NATS_CREDS: cannot use the credentials file", status);
}

// Credentials in the endpoint win; else at most one of the variables.
bool set_credentials(natsOptions *options, const EndpointPlan &plan, const char *endpoint) {
    const char *creds = variable(kCredsVariable);
    const char *nkey = variable(kNkeyVariable);
    const char *token = variable(kTokenVariable);
    const int set_count = (creds != nullptr) + (nkey != nullptr) + (token != nullptr);
    if (set_count > 1) {
        char text[DP_CREATE_ERROR_SIZE];
        snprintf(text, sizeof text, "%s%s%s%s%s: more than one is set; set only one of "
                 "VANTREL_NATS_CREDS, VANTREL_NATS_NKEY and VANTREL_NATS_TOKEN",
                 creds != nullptr ? kCredsVariable : "",
                 creds != nullptr && (nkey != nullptr || token != nullptr) ? ", " : "",
                 nkey != nullptr ? kNkeyVariable : "",
                 nkey != nullptr && token != nullptr ? ", " : "",
                 token != nullptr ? kTokenVariable : "");
        return fail(endpoint, text);
    }
    if (plan.has_userinfo) {
        // Undecoded user info rides in single_url, and the client reads it there.
        return !plan.userinfo_decoded || set_endpoint_userinfo(options, plan, endpoint);
    }
    if (creds != nullptr) return set_creds(options, creds, endpoint);
    if (nkey != nullptr) return set_nkey(options, nkey, endpoint);
    if (token != nullptr) {
        const natsStatus status = natsOptions_SetToken(options, token);
        return status == NATS_OK || fail_status(endpoint, "VANTREL_NATS_TOKEN: cannot use it", status);
    }
    return true;
}

// The endpoint's ?reconnect_buffer= first, then the variable, then 8 MiB.
// -1 (with the create error written) for a variable that is no size.
int reconnect_buffer_bytes(const EndpointPlan &plan) {
    if (plan.reconnect_buffer_bytes > 0) return plan.reconnect_buffer_bytes;
    const char *value = variable(kReconnectBufferVariable);
    if (value == nullptr) return kReconnectBufferBytes;
    const int bytes = parse_reconnect_buffer(value);
    if (bytes < 0) {
        dp_create_error_set("%s must be a whole number of bytes from 1 to %d, not '%.32s'",
                            kReconnectBufferVariable, INT_MAX, value);
    }
    return bytes;
}

}  // namespace

natsOptions *build_connect_options(const EndpointPlan &plan, const char *endpoint) {
    const int buffer_bytes = reconnect_buffer_bytes(plan);
    if (buffer_bytes < 0) return nullptr;
    natsOptions *options = nullptr;
    const natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) {
        fail_status(endpoint, "cannot create the client options", status);
        return nullptr;
    }
    natsOptions_SetAllowReconnect(options, true);
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, kReconnectWaitMs);
    natsOptions_SetReconnectBufSize(options, buffer_bytes);
    if (!set_servers(options, plan, endpoint) || !set_tls(options, plan, endpoint) ||
        !set_credentials(options, plan, endpoint)) {
        natsOptions_Destroy(options);
        return nullptr;
    }
    return options;
}

int read_work_stream_replicas() {
    const char *value = variable(kReplicasVariable);
    if (value == nullptr) return 1;
    char *end = nullptr;
    const long replicas = strtol(value, &end, 10);
    if (end == value || *end != '\0' || replicas < 1 || replicas > kMaxReplicas) {
        dp_create_error_set("VANTREL_JS_REPLICAS must be a whole number from 1 to 5, not '%.32s'",
                            value);
        return -1;
    }
    return static_cast<int>(replicas);
}

}  // namespace dp_nats

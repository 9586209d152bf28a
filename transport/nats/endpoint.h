// Endpoint texts: "scheme://server[,server...][/name[?options]]" with scheme
// "nats" or "tls". Internal: not installed.
#ifndef VANTREL_STREAM_ENDPOINT_H
#define VANTREL_STREAM_ENDPOINT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/endpoint_options.h"

namespace dp_nats {

// The longest server part (one server or the whole list) an endpoint may have.
constexpr size_t kMaxServerPartLength = 504;

enum class EndpointError {
    kNone,
    kForm,          // wrong scheme, or the server part is too long
    kEmptyServer,   // a list with an empty element
    kBadEscape,     // a '%' in the user info that is not followed by two hex digits
    kNulEscape,     // a "%00" in the user info: a NUL would end the secret early
    kMixedUserInfo, // list members that carry different user info
    kOptions,       // options refused: the reason is in options_reason
};

// What a create connects to. A single "nats://" server without a '%' in its
// server part keeps today's path: single_url goes to the client as it is,
// user info and all. With a '%' there, single_url is "nats://host[:port]"
// and the user info is decoded into user/password/token (userinfo_decoded),
// as for a list: the client would send the escapes literally. Every other
// endpoint (a "tls://" one, or a list) is "extended": servers hold
// "<scheme>://host[:port]" without user info, and the percent-decoded user
// info is in user/password (token when there is no ':').
struct EndpointPlan {
    bool tls = false;
    bool extended = false;
    std::string single_url;
    std::vector<std::string> servers;
    bool has_userinfo = false;
    bool userinfo_decoded = false;      // user/password/token hold it, not single_url
    std::string user, password, token;  // secrets: wiped by wipe()
    std::string name;                   // "default" when the endpoint gives none
    dp_endpoint_options options{};      // those after the name, checked
    int reconnect_buffer_bytes = 0;     // ?reconnect_buffer=BYTES; 0 when not given
    int stripes = 0;                    // ?stripes=N; 0 when not given
    uint32_t reorder_blocks = 0;        // ?reorder_blocks=B; 0 when not given
    int reorder_ms = 0;                 // ?reorder_ms=MS; 0 when not given
    // The member of servers the client tries first (the others follow in
    // the list's order, wrapping): each stripe starts at another server.
    size_t first_server = 0;
    char options_reason[256] = "";      // why they were refused (no secret)

    void wipe();
    ~EndpointPlan() { wipe(); }
};

// The option that sizes the client's reconnect buffer.
constexpr char kReconnectBufferOption[] = "reconnect_buffer";

// A reconnect buffer size written as decimal bytes, 1 to INT_MAX; -1 for
// anything else (the endpoint option and VANTREL_RECONNECT_BUFFER_BYTES).
int parse_reconnect_buffer(const char *text);

EndpointError parse_endpoint(const char *endpoint, EndpointPlan *plan);

// Overwrite a string's characters with zeros before it is released, so that
// a copy of a secret does not stay in freed memory.
void wipe_string(std::string *text);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_ENDPOINT_H

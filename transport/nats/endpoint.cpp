// Endpoint parsing. A single nats:// server without a '%' goes to the client
// unchanged, as it always has; tls://, server lists and a single server with
// escapes are taken apart here so that every member gets the same scheme and
// the user info goes to the client's option (decoded) instead of its URL
// parser, which would send the escapes literally.
#include "transport/nats/endpoint.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/nats/stripes.h"

namespace dp_nats {

namespace {

constexpr char kDefaultName[] = "default";

struct Scheme {
    const char *prefix;
    size_t length;
    bool tls;
};

// Case-sensitive, as the scheme always was.
const Scheme kSchemes[] = {{"nats://", 7, false}, {"tls://", 6, true}};

bool check_reconnect_buffer(const char *value, char *reason, size_t reason_size) {
    if (parse_reconnect_buffer(value) > 0) return true;
    snprintf(reason, reason_size, "must be a whole number of bytes from 1 to %d", INT_MAX);
    return false;
}

// The endpoint options nats:// and tls:// endpoints take.
constexpr dp_endpoint_option_rule kOptionRules[] = {
    {kReconnectBufferOption, true, check_reconnect_buffer},
    {kStripesOption, true, check_stripes},
    {kReorderBlocksOption, true, check_reorder_blocks},
    {kReorderMsOption, true, check_reorder_ms},
};
constexpr dp_endpoint_option_table kOptionTable = {kOptionRules,
                                                   sizeof kOptionRules / sizeof kOptionRules[0]};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// false for a '%' without two hex digits; *nul set when one decodes to NUL,
// which the client would take as the end of the secret.
bool percent_decode(const char *text, size_t length, std::string *out, bool *nul) {
    out->clear();
    out->reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= length) return false;
        const int h = hex_value(text[i + 1]);
        const int l = h < 0 ? -1 : hex_value(text[i + 2]);
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<char>(h * 16 + l));
        if (h == 0 && l == 0) *nul = true;
        i += 2;
    }
    return true;
}

// One list member: its user info (up to the last '@') and its host part.
struct Member {
    const char *userinfo = nullptr;
    size_t userinfo_length = 0;
    const char *host = nullptr;
    size_t host_length = 0;
};

Member split_member(const char *begin, const char *end) {
    Member member;
    const char *at = nullptr;
    for (const char *c = begin; c < end; ++c) {
        if (*c == '@') at = c;
    }
    if (at != nullptr) {
        member.userinfo = begin;
        member.userinfo_length = static_cast<size_t>(at - begin);
        member.host = at + 1;
    } else {
        member.host = begin;
    }
    member.host_length = static_cast<size_t>(end - member.host);
    return member;
}

EndpointError decode_userinfo(const char *text, size_t length, EndpointPlan *plan) {
    const char *colon = static_cast<const char *>(memchr(text, ':', length));
    plan->has_userinfo = true;
    plan->userinfo_decoded = true;
    bool nul = false;
    bool decoded = false;
    if (colon == nullptr) {
        decoded = percent_decode(text, length, &plan->token, &nul);
    } else {
        const size_t user_length = static_cast<size_t>(colon - text);
        decoded = percent_decode(text, user_length, &plan->user, &nul) &&
                  percent_decode(colon + 1, length - user_length - 1, &plan->password, &nul);
    }
    if (!decoded) return EndpointError::kBadEscape;
    return nul ? EndpointError::kNulEscape : EndpointError::kNone;
}

}  // namespace

int parse_reconnect_buffer(const char *text) {
    if (text == nullptr || text[0] == '\0') return -1;
    int64_t value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
        if (value > INT_MAX) return -1;
    }
    // 0 would mean the client's own default, not "no buffer".
    return value >= 1 ? static_cast<int>(value) : -1;
}

void wipe_string(std::string *text) {
    if (text->empty()) return;
    // explicit_bzero: stores the compiler may not drop as dead.
    explicit_bzero(&(*text)[0], text->size());
    text->clear();
}

void EndpointPlan::wipe() {
    wipe_string(&user);
    wipe_string(&password);
    wipe_string(&token);
    for (std::string &server : servers) wipe_string(&server);
    wipe_string(&single_url);
}

EndpointError parse_endpoint(const char *endpoint, EndpointPlan *plan) {
    const Scheme *scheme = nullptr;
    for (const Scheme &candidate : kSchemes) {
        if (strncmp(endpoint, candidate.prefix, candidate.length) == 0) scheme = &candidate;
    }
    if (scheme == nullptr) return EndpointError::kForm;
    const char *server = endpoint + scheme->length;
    const char *slash = strchr(server, '/');
    const size_t server_length =
        slash != nullptr ? static_cast<size_t>(slash - server) : strlen(server);
    if (server_length > kMaxServerPartLength) return EndpointError::kForm;
    plan->tls = scheme->tls;
    // Options start in the stream part only, after the first '/': user info
    // before it may hold a '?', which stays part of the server part.
    const char *stream_part = slash != nullptr ? slash + 1 : "";
    size_t name_length = 0;
    if (!dp_endpoint_options_split(stream_part, &kOptionTable, scheme->prefix, &name_length,
                                   &plan->options, plan->options_reason,
                                   sizeof plan->options_reason)) {
        return EndpointError::kOptions;
    }
    if (const dp_endpoint_option *buffer =
            dp_endpoint_options_find(&plan->options, kReconnectBufferOption)) {
        plan->reconnect_buffer_bytes = parse_reconnect_buffer(buffer->value);
    }
    if (const dp_endpoint_option *stripes = dp_endpoint_options_find(&plan->options, kStripesOption)) {
        plan->stripes = atoi(stripes->value);
    }
    if (const dp_endpoint_option *blocks =
            dp_endpoint_options_find(&plan->options, kReorderBlocksOption)) {
        plan->reorder_blocks = static_cast<uint32_t>(atoi(blocks->value));
    }
    if (const dp_endpoint_option *hold = dp_endpoint_options_find(&plan->options, kReorderMsOption)) {
        plan->reorder_ms = atoi(hold->value);
    }
    if (name_length > 0) {
        plan->name.assign(stream_part, name_length);
    } else {
        plan->name = kDefaultName;
    }

    const char *end = server + server_length;
    const bool is_list = memchr(server, ',', server_length) != nullptr;
    if (!is_list && !scheme->tls) {
        plan->single_url.assign(scheme->prefix, scheme->length);
        if (memchr(server, '%', server_length) == nullptr) {
            plan->single_url.append(server, server_length);
            plan->has_userinfo = memchr(server, '@', server_length) != nullptr;
            return EndpointError::kNone;
        }
        // Escapes: the client would send them literally, so decode the user
        // info here, as for a list, and give the client the host only.
        const Member member = split_member(server, end);
        plan->single_url.append(member.host, member.host_length);
        if (member.userinfo == nullptr) return EndpointError::kNone;
        return decode_userinfo(member.userinfo, member.userinfo_length, plan);
    }
    plan->extended = true;
    const char *first_userinfo = nullptr;
    size_t first_userinfo_length = 0;
    for (const char *element = server;;) {
        const char *comma = static_cast<const char *>(memchr(element, ',', end - element));
        const char *element_end = comma != nullptr ? comma : end;
        const Member member = split_member(element, element_end);
        if (member.host_length == 0) return EndpointError::kEmptyServer;
        if (member.userinfo != nullptr) {
            if (first_userinfo == nullptr) {
                first_userinfo = member.userinfo;
                first_userinfo_length = member.userinfo_length;
            } else if (member.userinfo_length != first_userinfo_length ||
                       memcmp(member.userinfo, first_userinfo, first_userinfo_length) != 0) {
                return EndpointError::kMixedUserInfo;
            }
        }
        std::string url(scheme->prefix, scheme->length);
        url.append(member.host, member.host_length);
        plan->servers.push_back(std::move(url));
        if (comma == nullptr) break;
        element = comma + 1;
    }
    if (first_userinfo != nullptr) {
        return decode_userinfo(first_userinfo, first_userinfo_length, plan);
    }
    return EndpointError::kNone;
}

}  // namespace dp_nats

// The calling thread's reason for its last failed create. Creates return
// NULL and have no handle to carry a text, so the reason lives in a
// thread-local slot: every create empties it first and a failing step
// writes it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/create_error.h"

namespace {

thread_local char create_error_text[DP_CREATE_ERROR_SIZE];

bool is_port_number(const char *text, size_t length) {
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// The server part: after "://", up to the first '/'.
void server_part(const char *endpoint, const char **begin, size_t *length) {
    const char *scheme_end = strstr(endpoint, "://");
    const char *server = scheme_end != nullptr ? scheme_end + 3 : endpoint;
    const char *slash = strchr(server, '/');
    *begin = server;
    *length = slash != nullptr ? static_cast<size_t>(slash - server) : strlen(server);
}

bool contains(const char *text, const char *piece, size_t length) {
    for (const char *c = text; *c != '\0'; ++c) {
        if (strncmp(c, piece, length) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" {

void dp_create_error_clear(void) { create_error_text[0] = '\0'; }

void dp_create_error_set(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(create_error_text, sizeof create_error_text, format, args);
    va_end(args);
}

const char *dp_last_create_error(void) { return create_error_text; }

void dp_redact_endpoint(const char *endpoint, char *out, size_t out_size) {
    if (out_size == 0) return;
    if (endpoint == nullptr) {
        snprintf(out, out_size, "(null)");
        return;
    }
    const char *server = nullptr;
    size_t server_length = 0;
    server_part(endpoint, &server, &server_length);
    // Userinfo ends at the last '@' of each comma-separated server.
    size_t used = 0;
    auto put = [&](const char *text, size_t length) {
        for (size_t i = 0; i < length && used + 1 < out_size; ++i) out[used++] = text[i];
    };
    put(endpoint, static_cast<size_t>(server - endpoint));
    const char *end = server + server_length;
    const char *element = server;
    while (element <= end) {
        const char *comma = static_cast<const char *>(memchr(element, ',', end - element));
        const char *element_end = comma != nullptr ? comma : end;
        const char *at = nullptr;
        for (const char *c = element; c < element_end; ++c) {
            if (*c == '@') at = c;
        }
        if (at != nullptr) {
            put("***", 3);
            put(at, static_cast<size_t>(element_end - at));
        } else {
            // No userinfo, but a mistyped one ("user:secret") puts the
            // secret where the port goes: show a port only if it is one.
            const char *colon =
                static_cast<const char *>(memchr(element, ':', element_end - element));
            if (colon == nullptr ||
                is_port_number(colon + 1, static_cast<size_t>(element_end - colon - 1))) {
                put(element, static_cast<size_t>(element_end - element));
            } else {
                put(element, static_cast<size_t>(colon - element));
                put(":***", 4);
            }
        }
        if (comma == nullptr) break;
        put(",", 1);
        element = comma + 1;
    }
    put(end, strlen(end));
    out[used] = '\0';
}

int dp_text_may_reveal_userinfo(const char *endpoint, const char *text) {
    if (endpoint == nullptr || text == nullptr) return 0;
    const char *server = nullptr;
    size_t server_length = 0;
    server_part(endpoint, &server, &server_length);
    const char *end = server + server_length;
    for (const char *element = server; element < end;) {
        const char *comma = static_cast<const char *>(memchr(element, ',', end - element));
        const char *element_end = comma != nullptr ? comma : end;
        const char *at = nullptr;
        for (const char *c = element; c < element_end; ++c) {
            if (*c == '@') at = c;
        }
        // Secret candidates: every piece of the userinfo; without userinfo,
        // anything after the host that is no port number (a mistyped
        // "nats://user:secret" reads as host "user" and port "secret").
        const char *candidates = element;
        const char *candidates_end = at != nullptr ? at : element_end;
        bool first_piece = true;
        for (const char *piece = candidates; piece < candidates_end;) {
            const char *stop = piece;
            while (stop < candidates_end && *stop != ':' && *stop != '@') ++stop;
            const size_t length = static_cast<size_t>(stop - piece);
            const bool is_host = at == nullptr && first_piece;
            if (length > 0 && !is_host && !(at == nullptr && is_port_number(piece, length)) &&
                contains(text, piece, length)) {
                return 1;
            }
            first_piece = false;
            piece = stop + 1;
        }
        element = element_end + 1;
    }
    return 0;
}

}  // extern "C"

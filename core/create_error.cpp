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

// true when a member of the server part has no '@' and something other
// than a port number after its ':' (a mistyped "user:secret").
bool has_mistyped_member(const char *server, const char *end) {
    for (const char *element = server; element < end;) {
        const char *comma = static_cast<const char *>(memchr(element, ',', end - element));
        const char *element_end = comma != nullptr ? comma : end;
        const bool has_at = memchr(element, '@', element_end - element) != nullptr;
        const char *colon = static_cast<const char *>(memchr(element, ':', element_end - element));
        if (!has_at && colon != nullptr &&
            !is_port_number(colon + 1, static_cast<size_t>(element_end - colon - 1))) {
            return true;
        }
        element = element_end + 1;
    }
    return false;
}

// Sets *server and *end to the server part. When an '@' follows the first
// '/' before the options (a '/' written raw in a password or token), the
// user info runs to that '@', which is returned, and *end becomes the first
// '/' after it. The options start at the first '?' after the first '/',
// unless the server part is a mistyped "user:secret": that endpoint has no
// usable name, so a '?' there is taken for part of the secret. Otherwise
// NULL: each member's own user info is in the server part.
const char *userinfo_region(const char *endpoint, const char **server, const char **end) {
    size_t length = 0;
    server_part(endpoint, server, &length);
    *end = *server + length;
    if (**end != '/') return nullptr;
    const char *limit = has_mistyped_member(*server, *end) ? nullptr : strchr(*end, '?');
    if (limit == nullptr) limit = *end + strlen(*end);
    const char *last_at = nullptr;
    for (const char *c = *end; c < limit; ++c) {
        if (*c == '@') last_at = c;
    }
    if (last_at == nullptr) return nullptr;
    const char *slash = strchr(last_at, '/');
    *end = slash != nullptr ? slash : last_at + strlen(last_at);
    return last_at;
}

// Writes up to out_size - 1 bytes and counts them all, as snprintf does.
struct RedactWriter {
    char *out;
    size_t out_size;
    size_t total = 0;
    size_t used = 0;
    unsigned char first_dropped = 0;
    bool dropped = false;

    void put(const char *text, size_t length) {
        for (size_t i = 0; i < length; ++i, ++total) {
            if (out_size > 0 && used + 1 < out_size) {
                out[used++] = text[i];
            } else if (!dropped) {
                dropped = true;
                first_dropped = static_cast<unsigned char>(text[i]);
            }
        }
    }

    size_t finish() {
        if (out_size == 0) return total;
        // A cut inside a UTF-8 sequence drops its leading bytes too, so that
        // the text stays valid for whoever decodes it.
        if (dropped && (first_dropped & 0xC0) == 0x80) {
            while (used > 0 && (static_cast<unsigned char>(out[used - 1]) & 0xC0) == 0x80) --used;
            if (used > 0 && static_cast<unsigned char>(out[used - 1]) >= 0xC0) --used;
        }
        out[used] = '\0';
        return total;
    }
};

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

size_t dp_endpoint_redact(const char *endpoint, char *out, size_t out_size) {
    RedactWriter writer{out, out_size};
    if (endpoint == nullptr) {
        writer.put("(null)", 6);
        return writer.finish();
    }
    if (strncmp(endpoint, "shm://", 6) == 0) {
        writer.put(endpoint, strlen(endpoint));
        return writer.finish();
    }
    const char *server = nullptr;
    const char *end = nullptr;
    const char *userinfo_end = userinfo_region(endpoint, &server, &end);
    writer.put(endpoint, static_cast<size_t>(server - endpoint));
    if (userinfo_end != nullptr) {
        // A raw '/' in a password: one "***@" for everything up to the last
        // '@', then the rest read as a server part without user info.
        writer.put("***@", 4);
        server = userinfo_end + 1;
    }
    // Userinfo ends at the last '@' of each comma-separated server.
    for (const char *element = server;;) {
        const char *comma = static_cast<const char *>(memchr(element, ',', end - element));
        const char *element_end = comma != nullptr ? comma : end;
        const char *at = nullptr;
        for (const char *c = element; c < element_end; ++c) {
            if (*c == '@') at = c;
        }
        if (at != nullptr) {
            writer.put("***", 3);
            writer.put(at, static_cast<size_t>(element_end - at));
        } else {
            // No userinfo, but a mistyped one ("user:secret") puts the
            // secret where the port goes: show a port only if it is one.
            const char *colon =
                static_cast<const char *>(memchr(element, ':', element_end - element));
            if (colon == nullptr ||
                is_port_number(colon + 1, static_cast<size_t>(element_end - colon - 1))) {
                writer.put(element, static_cast<size_t>(element_end - element));
            } else {
                writer.put(element, static_cast<size_t>(colon - element));
                writer.put(":***", 4);
            }
        }
        if (comma == nullptr) break;
        writer.put(",", 1);
        element = comma + 1;
    }
    writer.put(end, strlen(end));
    return writer.finish();
}

void dp_redact_endpoint(const char *endpoint, char *out, size_t out_size) {
    dp_endpoint_redact(endpoint, out, out_size);
}

int dp_text_may_reveal_userinfo(const char *endpoint, const char *text) {
    if (endpoint == nullptr || text == nullptr) return 0;
    const char *server = nullptr;
    const char *end = nullptr;
    const char *userinfo_end = userinfo_region(endpoint, &server, &end);
    if (userinfo_end != nullptr) {
        // Everything up to the last '@' may be secret: each piece of it.
        for (const char *piece = server; piece < userinfo_end;) {
            const char *stop = piece;
            while (stop < userinfo_end && strchr(":@,/", *stop) == nullptr) ++stop;
            const size_t length = static_cast<size_t>(stop - piece);
            if (length > 0 && contains(text, piece, length)) return 1;
            piece = stop + 1;
        }
        server = userinfo_end + 1;
    }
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

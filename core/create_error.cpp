// The calling thread's reason for its last failed create. Creates return
// NULL and have no handle to carry a text, so the reason lives in a
// thread-local slot: every create empties it first and a failing step
// writes it. Also the one redaction rule for endpoints shown anywhere.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/create_error.h"
#include "core/text_rules.h"

namespace {

thread_local char create_error_text[DP_CREATE_ERROR_SIZE];

bool is_port_number(const char *text, size_t length) {
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// true when text (after a '?') reads as "key[=value]&...": keys of letters,
// digits, '_' and '-'. A '?' followed by anything else is no start of
// options but part of a secret written raw.
bool looks_like_options(const char *text) {
    for (const char *item = text;;) {
        const char *key = item;
        while (dp_text::is_option_key_byte(*item)) ++item;
        if (item == key) return false;
        if (*item == '=') {
            while (*item != '\0' && *item != '&') ++item;
        }
        if (*item == '\0') return true;
        if (*item != '&') return false;
        ++item;
    }
}

// true when a member without '@' has something other than a port number
// after its ':' (a mistyped "nats://user:secret").
bool is_mistyped(const char *member, const char *member_end) {
    if (memchr(member, '@', static_cast<size_t>(member_end - member)) != nullptr) return false;
    const char *colon =
        static_cast<const char *>(memchr(member, ':', static_cast<size_t>(member_end - member)));
    return colon != nullptr &&
           !is_port_number(colon + 1, static_cast<size_t>(member_end - colon - 1));
}

// Walks an endpoint once, in order, calling shown(text, length) for what may
// be shown and hidden(text, length, mask) for what may not, with the mask
// that stands in for it. Both the redaction and the secret-piece check use
// this walk, so that they agree on what is secret.
template <class Shown, class Hidden>
void walk_endpoint(const char *endpoint, Shown shown, Hidden hidden) {
    if (strncmp(endpoint, "shm://", 6) == 0) {
        shown(endpoint, strlen(endpoint));
        return;
    }
    const char *scheme_end = strstr(endpoint, "://");
    const char *server = scheme_end != nullptr ? scheme_end + 3 : endpoint;
    shown(endpoint, static_cast<size_t>(server - endpoint));
    const char *rest = strchr(server, '/');
    if (rest == nullptr) rest = server + strlen(server);
    // An '@' after the first '/', before the options: the user info held a
    // raw '/', and it runs to the last such '@'.
    if (*rest == '/') {
        const char *question = strchr(rest, '?');
        const char *limit = question != nullptr && looks_like_options(question + 1)
                                ? question
                                : rest + strlen(rest);
        const char *last_at = nullptr;
        for (const char *c = rest; c < limit; ++c) {
            if (*c == '@') last_at = c;
        }
        if (last_at != nullptr) {
            hidden(server, static_cast<size_t>(last_at - server), "***");
            shown("@", 1);
            server = last_at + 1;
            rest = strchr(server, '/');
            if (rest == nullptr) rest = server + strlen(server);
        }
    }
    // Each comma-separated member: user info up to its last '@'.
    bool mistyped = false;
    for (const char *member = server;;) {
        const char *comma =
            static_cast<const char *>(memchr(member, ',', static_cast<size_t>(rest - member)));
        const char *member_end = comma != nullptr ? comma : rest;
        const char *at = nullptr;
        for (const char *c = member; c < member_end; ++c) {
            if (*c == '@') at = c;
        }
        if (at != nullptr) {
            hidden(member, static_cast<size_t>(at - member), "***");
            shown(at, static_cast<size_t>(member_end - at));
        } else if (is_mistyped(member, member_end)) {
            // The secret sits where the port goes.
            const char *colon = static_cast<const char *>(
                memchr(member, ':', static_cast<size_t>(member_end - member)));
            shown(member, static_cast<size_t>(colon - member));
            // A raw ',' in it would start another member: the members
            // after it are hidden with it.
            hidden(colon, static_cast<size_t>(rest - colon), ":***");
            mistyped = true;
            break;
        } else {
            shown(member, static_cast<size_t>(member_end - member));
        }
        if (comma == nullptr) break;
        shown(",", 1);
        member = comma + 1;
    }
    // A mistyped secret may go on past a raw '/' too: only the text from the
    // last '/' on (the name, as far as one can tell) is shown.
    if (mistyped && *rest == '/') {
        const char *last_slash = strrchr(rest, '/');
        hidden(rest, static_cast<size_t>(last_slash - rest), "");
        rest = last_slash;
    }
    shown(rest, strlen(rest));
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
    walk_endpoint(
        endpoint, [&](const char *text, size_t length) { writer.put(text, length); },
        [&](const char *, size_t, const char *mask) { writer.put(mask, strlen(mask)); });
    return writer.finish();
}

int dp_text_may_reveal_userinfo(const char *endpoint, const char *text) {
    if (endpoint == nullptr || text == nullptr) return 0;
    int reveals = 0;
    // Every piece of what the redaction hides, between the bytes that split
    // user info, a list or a path.
    walk_endpoint(
        endpoint, [](const char *, size_t) {},
        [&](const char *hidden, size_t hidden_length, const char *) {
            const char *end = hidden + hidden_length;
            for (const char *piece = hidden; piece < end;) {
                const char *stop = piece;
                while (stop < end && strchr(":@,/?", *stop) == nullptr) ++stop;
                const size_t length = static_cast<size_t>(stop - piece);
                if (length > 0 && contains(text, piece, length)) reveals = 1;
                piece = stop + 1;
            }
        });
    return reveals;
}

}  // extern "C"

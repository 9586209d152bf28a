// Stream-name checks of the creates (see stream_names.h).
#include "core/stream_names.h"

#include <string.h>

#include "core/text_rules.h"

namespace {

using dp_text::is_space_or_control;
using dp_text::refuse;

bool is_wildcard_token(const char *token, size_t length) {
    return length == 1 && (token[0] == '*' || token[0] == '>');
}

}  // namespace

extern "C" bool dp_stream_name_check(const char *name, bool wildcards_allowed, char *reason,
                                     size_t reason_size) {
    if (name == nullptr || name[0] == '\0') {
        return refuse(reason, reason_size, "stream name is empty");
    }
    const size_t length = strnlen(name, DP_STREAM_NAME_MAX + 1);
    if (length > DP_STREAM_NAME_MAX) {
        return refuse(reason, reason_size, "stream name is longer than %d bytes",
                      DP_STREAM_NAME_MAX);
    }
    size_t token_start = 0;
    for (size_t i = 0; i <= length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (i < length && is_space_or_control(c)) {
            return refuse(reason, reason_size,
                          "stream name has a space or control character (0x%02x) at byte %zu",
                          static_cast<unsigned>(c), i);
        }
        // '?' starts an endpoint's options, so a name holding one could not
        // be written in an endpoint.
        if (i < length && c == '?') {
            return refuse(reason, reason_size,
                          "stream name has a '?' at byte %zu ('?' starts the endpoint's options)",
                          i);
        }
        if (i < length && c != '.') continue;
        // A token ends here, at a '.' or at the end of the name.
        const size_t token_length = i - token_start;
        if (token_length == 0) {
            return refuse(reason, reason_size,
                          "stream name has an empty token at byte %zu ('.' at an end or twice "
                          "in a row)",
                          i);
        }
        // Tokens starting with '~' are the stripe tokens of striped streams
        // (iq.NAME.~K.TYPE); a name holding one would read as another
        // stream's stripe.
        if (name[token_start] == '~') {
            return refuse(reason, reason_size,
                          "stream name has a token starting with '~' at byte %zu ('~' tokens "
                          "are reserved for stripes)",
                          token_start);
        }
        if (!wildcards_allowed && is_wildcard_token(name + token_start, token_length)) {
            return refuse(reason, reason_size,
                          "stream name has the wildcard token '%c' at byte %zu; only a "
                          "subscriber may use '*' and '>'",
                          name[token_start], token_start);
        }
        token_start = i + 1;
    }
    return true;
}

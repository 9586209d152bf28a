// Endpoint options: "NAME?key[=value]&key[=value]..." in the part of an
// endpoint that names the stream. One grammar for every transport, parsed
// here once; a transport only says which keys it knows (a table) and gets
// every other key refused with the reason. Internal: not installed.
//
// Where the stream part begins is the transport's business (after the first
// '/' behind the server part on nats:// and tls://, right after "shm://"),
// so that a '?' in a password of the server part is never taken for options.
#ifndef VANTREL_ENDPOINT_OPTIONS_H
#define VANTREL_ENDPOINT_OPTIONS_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bounds of the parsed form, so that it fits in a fixed record on the stack.
#define DP_ENDPOINT_OPTIONS_MAX 16
#define DP_ENDPOINT_OPTION_KEY_MAX 32
#define DP_ENDPOINT_OPTION_VALUE_MAX 128

// A value check: true when value is acceptable; otherwise false with the
// reason (never quoting the value) written to reason, cut to reason_size.
typedef bool (*dp_endpoint_option_check)(const char *value, char *reason, size_t reason_size);

// One key a transport knows.
typedef struct dp_endpoint_option_rule {
    const char *key;
    bool takes_value;                // true: "key=VALUE" only; false: "key" only
    dp_endpoint_option_check check;  // NULL: any value
} dp_endpoint_option_rule;

// The keys of one transport; count 0 (rules NULL) refuses every option.
typedef struct dp_endpoint_option_table {
    const dp_endpoint_option_rule *rules;
    size_t count;
} dp_endpoint_option_table;

typedef struct dp_endpoint_option {
    const dp_endpoint_option_rule *rule;  // the table's entry
    char key[DP_ENDPOINT_OPTION_KEY_MAX + 1];
    char value[DP_ENDPOINT_OPTION_VALUE_MAX + 1];  // "" for a key without value
    bool has_value;
} dp_endpoint_option;

// Options in the order written.
typedef struct dp_endpoint_options {
    size_t count;
    dp_endpoint_option items[DP_ENDPOINT_OPTIONS_MAX];
} dp_endpoint_options;

// Split a stream part ("NAME", "NAME?options", "?options") at its first '?'.
// *name_length gets the length of the name before it (0 when the name is
// empty). The options, when there is a '?', are parsed into out and checked
// against table; scheme ("shm://") names the endpoints in the reasons.
//
// Options are "key[=value]" joined by '&'. Keys are 1 to
// DP_ENDPOINT_OPTION_KEY_MAX letters, digits, '_' or '-', matched
// case-sensitively; values are taken as written (no percent-decoding), up to
// DP_ENDPOINT_OPTION_VALUE_MAX bytes, and may hold '='. Refused, with the
// reason written to reason (cut to reason_size; reason may be NULL): a '?'
// with nothing after it, an empty option ('&&', '&' at either end), an empty
// key, a space or control byte, a second '?', more than
// DP_ENDPOINT_OPTIONS_MAX options, a key given twice, a key the table does
// not hold, a missing value where the key needs one, a value where it takes
// none, and a value its check refuses. Reasons quote keys (only once they
// are known to be made of the bytes above) and never values.
bool dp_endpoint_options_split(const char *stream_part, const dp_endpoint_option_table *table,
                               const char *scheme, size_t *name_length,
                               dp_endpoint_options *out, char *reason, size_t reason_size);

// The option of that key, or NULL when it was not given.
const dp_endpoint_option *dp_endpoint_options_find(const dp_endpoint_options *options,
                                                   const char *key);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_ENDPOINT_OPTIONS_H

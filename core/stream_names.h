// Which stream names a create accepts. A name becomes one or more tokens of
// NATS subjects ("iq.<name>.CF32", "work.<name>.>") and part of JetStream
// names, so a byte that ends a subject or a protocol line, an empty token, or
// a wildcard where a literal subject is needed would send frames somewhere no
// peer listens (every send still succeeding) or inject protocol text.
// Internal: not installed.
#ifndef VANTREL_STREAM_NAMES_H
#define VANTREL_STREAM_NAMES_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest name accepted: longer ones would be cut silently in the 256-byte
// stream and consumer names, and two sides could then disagree.
#define DP_STREAM_NAME_MAX 200

// true when name may be used. A name is refused when it is NULL or empty,
// holds a byte <= 0x20 or 0x7F, holds a '?' (which starts an endpoint's
// options), has an empty token ('.' at either end or twice in a row), is
// longer than DP_STREAM_NAME_MAX bytes, or, unless wildcards_allowed
// (subscribers), has a token that is exactly '*' or '>', or has a token
// starting with '~' (reserved for the stripe tokens of striped streams,
// "iq.NAME.~K.TYPE"). '=' and '&' are ordinary name bytes, and so is a '~'
// inside a token ("a~b").
// On refusal the reason (without the name's bytes, which may be unprintable)
// is written to reason, cut to reason_size; reason may be NULL.
bool dp_stream_name_check(const char *name, bool wildcards_allowed, char *reason,
                          size_t reason_size);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_STREAM_NAMES_H

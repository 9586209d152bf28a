// The thread-local reason of the last failed create (dp_last_create_error),
// and endpoint texts made safe to show. Internal: not installed.
#ifndef VANTREL_CREATE_ERROR_H
#define VANTREL_CREATE_ERROR_H

#include <stddef.h>

#include "dataplane.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for the reason, terminator included: at most 255 bytes of text.
#define DP_CREATE_ERROR_SIZE 256

// Every create calls this first, so that a successful one leaves "".
void dp_create_error_clear(void);
// Write the reason (printf format, cut to fit). Never pass a secret: show an
// endpoint through dp_endpoint_redact, and a client's detail text only when
// dp_text_may_reveal_userinfo says it cannot hold one.
void dp_create_error_set(const char *format, ...) __attribute__((format(printf, 1, 2)));

// 1 when text contains a piece of the endpoint that may be a user name or a
// password, else 0.
int dp_text_may_reveal_userinfo(const char *endpoint, const char *text);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CREATE_ERROR_H

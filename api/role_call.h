// What the role calls share beyond their argument checks: the owner test
// that keeps a forked child off its parent's connection, and the count of
// failed sends. Internal: not installed.
#ifndef VANTREL_API_ROLE_CALL_H
#define VANTREL_API_ROLE_CALL_H

#include "core/handle.h"

// True when the calling process made ctx. A child of fork shares the
// parent's sockets; a call there would write into, or shut down, the
// parent's connection.
inline bool dp_owned_here(const dp_ctx *ctx) { return ctx->owner_pid == dp_current_pid(); }

// A send's result, counted when the transport did not take it.
inline dp_status dp_count_send(dp_ctx *ctx, dp_status status) {
    if (status != DP_OK) ++ctx->send_failed;
    return status;
}

#endif  // VANTREL_API_ROLE_CALL_H

// The start every handle shares, whichever transport then fills it.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <unistd.h>

#include "core/create_error.h"
#include "core/handle.h"
#include "core/partial_blocks.h"

namespace {

// VANTREL_PARTIAL_LIMIT_BYTES as a whole number of bytes above 0; 0 (the
// default) for anything else.
uint64_t partial_limit_from_environment() {
    const char *text = getenv(DP_PARTIAL_LIMIT_ENV);
    // The first character must be a digit because strtoull itself skips white space and takes a
    // sign: "-2" would otherwise wrap round to a huge limit.
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char *end = nullptr;
    const unsigned long long bytes = strtoull(text, &end, 10);
    // Trailing text voids the whole value, so "4096" gives 4096 but "64k" gives 0. ULLONG_MAX is
    // what strtoull returns on overflow, so it counts as no number.
    return *end == '\0' && bytes != ULLONG_MAX ? bytes : 0;
}

int32_t g_pid = 0;

void renew_pid() { g_pid = static_cast<int32_t>(getpid()); }

bool register_pid() {
    renew_pid();
    // Only the child handler is set: after a fork the child's g_pid changes, while a handle it
    // inherited still carries the parent's owner_pid.
    pthread_atfork(nullptr, nullptr, renew_pid);
    return true;
}

}  // namespace

extern "C" int32_t dp_current_pid(void) {
    static const bool registered = register_pid();
    (void)registered;
    return g_pid;
}

extern "C" dp_ctx *dp_ctx_new(dp_role role, int32_t kind, dp_sample_type sample_type,
                              const char *name, const struct dp_transport_ops *transport) {
    dp_ctx *ctx = static_cast<dp_ctx *>(calloc(1, sizeof(dp_ctx)));
    char *name_copy = strdup(name != nullptr ? name : "");
    // Either allocation may have failed alone; free accepts NULL, so one path releases whichever
    // succeeded.
    if (ctx == nullptr || name_copy == nullptr) {
        free(ctx);
        free(name_copy);
        dp_create_error_set("out of memory");
        return nullptr;
    }
    ctx->kind = kind;
    ctx->sample_type = static_cast<int32_t>(sample_type);
    ctx->role = role;
    ctx->recv_timeout_ms = -1;
    ctx->name = name_copy;
    ctx->transport = transport;
    ctx->partial_limit_bytes = partial_limit_from_environment();
    ctx->owner_pid = dp_current_pid();
    return ctx;
}

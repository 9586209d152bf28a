// Frame forwarding: a frame sent with the caller's header, checked as a
// receiver would check it, then handed to the handle's transport.
#include "api/role_call.h"
#include "core/frame.h"
#include "core/handle.h"
#include "core/limits.h"
#include "transport/transport.h"

extern "C" {

dp_status dp_pub_send_frame(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                            size_t len) {
    if (ctx == nullptr || hdr == nullptr || (len > 0 && payload == nullptr)) return DP_ERR_INVALID;
    if (!dp_owned_here(ctx)) return DP_ERR_INVALID;
    if (static_cast<uint64_t>(len) > kMaxPayloadBytes) return DP_ERR_TOO_LARGE;
    // Whole frames only: cutting a block into fragments is the transport's work.
    if (dp_frame_header_check(hdr, len, 0) != DP_HEADER_DESCRIBES) return DP_ERR_INVALID;
    return dp_count_send(ctx, ctx->transport->send_frame(ctx, hdr, payload, len));
}

}  // extern "C"

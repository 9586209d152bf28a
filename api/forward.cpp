// Frame forwarding: a frame sent with the caller's header, checked as a
// receiver would check it, then handed to the handle's transport.
#include <string.h>

#include "core/handle.h"
#include "transport/transport.h"

namespace {

constexpr uint64_t kMaxPayloadBytes = 0xFFFFFFFFull;

bool header_describes(const dp_frame_header *hdr, size_t len) {
    if (memcmp(hdr->magic, "DPSTREAM", sizeof hdr->magic) != 0) return false;
    if (memcmp(hdr->host_rep, dp_host_rep(), sizeof hdr->host_rep) != 0) return false;
    if (hdr->version != DP_FRAME_VERSION || hdr->flags != 0) return false;
    if (static_cast<uint64_t>(hdr->payload_len) != static_cast<uint64_t>(len)) return false;
    if (hdr->kind == DP_KIND_EOS) return len == 0 && hdr->num_samples == 0 && hdr->sample_type == 0;
    const size_t element_bytes = dp_element_size(hdr->kind, hdr->sample_type);
    if (element_bytes == 0) return false;
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(hdr->num_samples, static_cast<uint64_t>(element_bytes), &bytes) &&
           bytes == static_cast<uint64_t>(len);
}

}  // namespace

extern "C" {

dp_status dp_pub_send_frame(dp_ctx *ctx, const dp_frame_header *hdr, const void *payload,
                            size_t len) {
    if (ctx == nullptr || hdr == nullptr || (len > 0 && payload == nullptr)) return DP_ERR_INVALID;
    if (static_cast<uint64_t>(len) > kMaxPayloadBytes) return DP_ERR_TOO_LARGE;
    if (!header_describes(hdr, len)) return DP_ERR_INVALID;
    return ctx->transport->send_frame(ctx, hdr, payload, len);
}

}  // extern "C"

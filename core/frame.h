// Building frame headers for the sends. Parsing is public (dp_frame_parse).
// Not installed.
#ifndef VANTREL_CORE_FRAME_H
#define VANTREL_CORE_FRAME_H

#include <stddef.h>

#include "core/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

// Header building of the sends. Both touch ctx->seq and the timestamp
// override without synchronisation: one sending thread per handle.
//
// dp_frame_build_samples: checks (null/zero, element size of ctx->kind and
// type, payload over 0xFFFFFFFF) fail without touching ctx; on success fills
// *hdr, uses a sequence number and the armed timestamp, and stores the
// payload byte count in *payload_bytes. type is one of the five complex
// types, or 0 for a telemetry send.
dp_status dp_frame_build_samples(dp_ctx *ctx, dp_sample_type type, const void *buf, size_t n,
                                 double fs, double fc, dp_frame_header *hdr,
                                 size_t *payload_bytes);
// dp_frame_build_eos: ctx must not be NULL; always succeeds.
void dp_frame_build_eos(dp_ctx *ctx, dp_frame_header *hdr);

#ifdef __cplusplus
}

// Bytes before a fragment's payload: the header and the fragment extension.
constexpr size_t kFragmentHeaderSize = DP_FRAME_HEADER_SIZE + DP_FRAG_INFO_SIZE;
#endif

#endif  // VANTREL_CORE_FRAME_H

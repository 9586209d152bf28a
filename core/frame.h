// Building frame headers for the sends, the header checks that the parser
// and frame forwarding share, and the parsed view of one received message.
// Parsing itself is public (dp_frame_parse). Not installed.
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
// type, payload over kMaxPayloadBytes) fail without touching ctx; on success fills
// *hdr, uses a sequence number and the armed timestamp, and stores the
// payload byte count in *payload_bytes. type is one of the five complex
// types, or 0 for a telemetry send.
dp_status dp_frame_build_samples(dp_ctx *ctx, dp_sample_type type, const void *buf, size_t n,
                                 double fs, double fc, dp_frame_header *hdr,
                                 size_t *payload_bytes);
// dp_frame_build_eos: ctx must not be NULL; always succeeds.
void dp_frame_build_eos(dp_ctx *ctx, dp_frame_header *hdr);

// How far a header holds up against the payload bytes that follow it (after
// the fragment extension, if any).
typedef enum dp_header_check {
    // Not a frame of this format for this host: magic, version, flags (0,
    // or DP_FLAG_FRAGMENT where fragments are allowed) or host tag.
    DP_HEADER_FOREIGN = 0,
    // A frame header, but payload_len, kind, sample type or element count
    // do not describe the payload.
    DP_HEADER_MISMATCH = 1,
    DP_HEADER_DESCRIBES = 2,
} dp_header_check;

// The checks a receiver applies to every header, in one place for the
// parser (fragments allowed) and for frames forwarded with the caller's
// header (fragment_allowed 0: the transport fragments, never the caller).
// hdr must not be NULL.
dp_header_check dp_frame_header_check(const dp_frame_header *hdr, size_t payload_bytes,
                                      int fragment_allowed);

// One received message as dp_frame_parse splits it. frag is all zero for a
// whole frame; payload is NULL unless the parse succeeded.
typedef struct dp_frame_view {
    dp_frame_header header;
    dp_frag_info frag;
    int has_frag;
    const unsigned char *data;     // the message's first byte
    const unsigned char *payload;  // inside data
    size_t payload_len;
} dp_frame_view;

// dp_frame_parse into a zero-filled view; its result. data and len are the
// message's bytes (data may be NULL only with a parse failure as the result).
dp_status dp_frame_view_parse(const void *data, size_t len, dp_frame_view *view);

#ifdef __cplusplus
}

// Bytes before a fragment's payload: the header and the fragment extension.
constexpr size_t kFragmentHeaderSize = DP_FRAME_HEADER_SIZE + DP_FRAG_INFO_SIZE;
#endif

#endif  // VANTREL_CORE_FRAME_H

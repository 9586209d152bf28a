// The waveform sink's record, shared with its tests. Not installed: callers
// see wfm_stream_sink only as an opaque handle.
#ifndef VANTREL_WFM_SINK_INTERNAL_H
#define VANTREL_WFM_SINK_INTERNAL_H

#include "dataplane.h"

// One sink; zero-filled at open. Invariants: pub is never null in an open
// sink, scratch_cap is 0 while scratch is null, clip_count <= component_count.
struct wfm_stream_sink {
    dp_ctx *pub;               // publisher handle, owned
    int32_t stype;             // wfm_stype 0..4
    void *scratch;             // conversion buffer, owned; null until first needed
    uint64_t scratch_cap;      // bytes in scratch; grows to exactly what a send needs
    float peak;                // largest sample magnitude after gain (integer types only)
    uint64_t clip_count;       // clipped components, counted while clip_tracking is 1
    uint64_t component_count;  // components converted to an integer type
    int32_t clip_tracking;     // 0 or 1
    float gain;                // linear amplitude factor, applied in float32
};

// Steps before the publish of a send: for cf32 at unity gain *payload is iq
// itself; otherwise the conversion buffer is grown if needed, the block is
// converted into it (meters updated) and *payload is the buffer.
// Returns 0, or -1 (nothing changed) when the buffer cannot be grown.
// sink is not null; iq is not null unless n is 0.
int wfm_sink_convert(wfm_stream_sink *sink, const float *iq, size_t n, const void **payload);

#endif  // VANTREL_WFM_SINK_INTERNAL_H

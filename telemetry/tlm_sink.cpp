// Telemetry sink: the consumer side of a telemetry ring that publishes what
// the ring holds as telemetry frames, DP_TLM_SINK_BATCH records per frame.

#include <climits>
#include <cstdlib>

#include "core/create_error.h"
#include "dataplane.h"

struct dp_tlm_sink {
    dp_ctx *pub;    // the sink's own telemetry publisher
    uint64_t sent;  // records sent successfully since open
};

extern "C" {

DP_API dp_tlm_sink *dp_tlm_sink_open(const char *endpoint) {
    dp_create_error_clear();
    if (!endpoint) {
        dp_create_error_set("endpoint is NULL");
        return nullptr;
    }
    dp_tlm_sink *sink = static_cast<dp_tlm_sink *>(std::calloc(1, sizeof(dp_tlm_sink)));
    if (!sink) {
        dp_create_error_set("out of memory");
        return nullptr;
    }
    sink->pub = dp_pub_create_tlm(endpoint);
    if (!sink->pub) {
        std::free(sink);
        return nullptr;
    }
    return sink;
}

// A null sink has no publisher to send with: DP_ERR_INVALID, and the ring
// is not touched. A null telemetry handle reads as an empty ring: 0.
DP_API int dp_tlm_sink_pump(dp_tlm_sink *sink, dp_tlm *tlm) {
    if (!sink) return DP_ERR_INVALID;
    dp_tlm_record batch[DP_TLM_SINK_BATCH];
    static_assert(sizeof batch == 8192, "one frame's records fit an 8 KiB stack buffer");
    int total = 0;
    // Stop before the count of this call could overflow the int result: a
    // producer that keeps pace with the pump would otherwise turn a success
    // into a negative, error-looking value. The next pump carries on.
    while (total <= INT_MAX - DP_TLM_SINK_BATCH) {
        const size_t count = dp_tlm_read(tlm, DP_TLM_SINK_BATCH, batch, DP_TLM_SINK_BATCH);
        if (count == 0) break;
        // The records are consumed already: a failed send loses this batch.
        const dp_status status = dp_pub_send_tlm16(sink->pub, batch, count, 0.0, 0.0);
        if (status != DP_OK) return status;
        sink->sent += count;
        total += static_cast<int>(count);
    }
    return total;
}

// A null sink has sent nothing.
DP_API uint64_t dp_tlm_sink_sent(const dp_tlm_sink *sink) { return sink ? sink->sent : 0; }

DP_API void dp_tlm_sink_close(dp_tlm_sink *sink) {
    if (!sink) return;
    dp_pub_destroy(sink->pub);
    std::free(sink);
}

}  // extern "C"

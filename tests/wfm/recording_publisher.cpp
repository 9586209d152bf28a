/*
 * Defines the dp_* publisher functions so that the sink's calls land in one process-wide recorder
 * rather than on a network. Typed sends funnel through a common helper that logs the call and
 * answers with the status preset in the recorder. Because that state outlives a test, reset() has
 * to run before statuses are chosen.
 */
#include "recording_publisher.h"

#include <cstring>

namespace recording {

Publisher &publisher() {
    static Publisher p;
    return p;
}

// Assigns over the same object, so references from publisher() stay valid while counters, sends
// and preset statuses return to defaults.
void reset() { publisher() = Publisher{}; }

}  // namespace recording

namespace {

// Handles are never dereferenced by the sink; any distinct address will do.
char fake_handle;

// Rejected arguments leave no record, whereas a preset failure status is returned after the send
// is logged.
dp_status record_send(dp_ctx *ctx, dp_sample_type type, const void *samples, size_t n,
                      size_t element_size, double fs, double fc) {
    if (ctx != reinterpret_cast<dp_ctx *>(&fake_handle)) return DP_ERR_INVALID;
    if (samples == nullptr || n == 0) return DP_ERR_INVALID;  // as the real publisher
    recording::Send s{type, samples, n, fs, fc, {}};
    // element_size covers a whole I/Q pair: 4 CI16 samples give 4 * 4 = 16 bytes.
    s.bytes.resize(n * element_size);
    std::memcpy(s.bytes.data(), samples, s.bytes.size());
    recording::publisher().sends.push_back(std::move(s));
    return recording::publisher().send_status;
}

}  // namespace

extern "C" {

dp_ctx *dp_pub_create(const char *endpoint, dp_sample_type type) {
    recording::Publisher &p = recording::publisher();
    // Counted before the refusal check, so refused creates show up too.
    ++p.creates;
    p.endpoint = endpoint != nullptr ? endpoint : "<null>";
    p.created_type = type;
    return p.refuse_create ? nullptr : reinterpret_cast<dp_ctx *>(&fake_handle);
}

dp_status dp_pub_send_ci8(dp_ctx *ctx, const int8_t *s, size_t n, double fs, double fc) {
    return record_send(ctx, DP_SAMPLE_CI8, s, n, 2, fs, fc);
}
dp_status dp_pub_send_ci16(dp_ctx *ctx, const int16_t *s, size_t n, double fs, double fc) {
    return record_send(ctx, DP_SAMPLE_CI16, s, n, 4, fs, fc);
}
dp_status dp_pub_send_ci32(dp_ctx *ctx, const int32_t *s, size_t n, double fs, double fc) {
    return record_send(ctx, DP_SAMPLE_CI32, s, n, 8, fs, fc);
}
dp_status dp_pub_send_cf32(dp_ctx *ctx, const float *s, size_t n, double fs, double fc) {
    return record_send(ctx, DP_SAMPLE_CF32, s, n, 8, fs, fc);
}
dp_status dp_pub_send_cf64(dp_ctx *ctx, const double *s, size_t n, double fs, double fc) {
    return record_send(ctx, DP_SAMPLE_CF64, s, n, 16, fs, fc);
}

dp_status dp_pub_send_eos(dp_ctx *ctx) {
    if (ctx == nullptr) return DP_ERR_INVALID;
    ++recording::publisher().eos_calls;
    return recording::publisher().eos_status;
}

dp_status dp_stream_drain(dp_ctx *ctx, int timeout_ms) {
    if (ctx == nullptr) return DP_ERR_INVALID;
    ++recording::publisher().drain_calls;
    recording::publisher().drain_timeout_ms = timeout_ms;
    return recording::publisher().drain_status;
}

void dp_pub_destroy(dp_ctx *ctx) {
    // Null is not counted, so destroys reflects only calls with a handle.
    if (ctx != nullptr) ++recording::publisher().destroys;
}

}  // extern "C"

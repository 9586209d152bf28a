// The waveform stream sink: cf32 blocks in, gain and conversion to the wire
// sample type with peak and clip metering, published through one publisher.
#include <stdlib.h>
#include <string.h>

#include "core/create_error.h"
#include "kernels/wire_convert.h"
#include "wfm/wfm_sink_internal.h"

namespace {

constexpr int kSinkTypeCount = 5;  // cf32, cf64, ci32, ci16, ci8 can be opened

struct sink_type_info {
    dp_sample_type wire_type;
    size_t scratch_bytes_per_sample;
};

// Indexed by wfm_stype.
constexpr sink_type_info kSinkTypes[kSinkTypeCount] = {
    {DP_SAMPLE_CF32, 8},   // used only when the gain is not 1.0
    {DP_SAMPLE_CF64, 16},
    {DP_SAMPLE_CI32, 8},
    {DP_SAMPLE_CI16, 4},
    {DP_SAMPLE_CI8, 2},
};

bool is_zero_copy(const wfm_stream_sink *sink) {
    return sink->stype == WFM_STYPE_CF32 && sink->gain == 1.0f;
}

// Grow (never shrink) the buffer to exactly need bytes. On failure the old
// buffer and its capacity stay as they were.
bool reserve_scratch(wfm_stream_sink *sink, size_t need) {
    if (need <= sink->scratch_cap) return true;
    void *grown = realloc(sink->scratch, need);
    if (grown == nullptr) return false;
    sink->scratch = grown;
    sink->scratch_cap = need;
    return true;
}

int publish(wfm_stream_sink *sink, const void *payload, size_t n, double fs, double fc) {
    switch (sink->stype) {
        case WFM_STYPE_CF32:
            return dp_pub_send_cf32(sink->pub, static_cast<const float *>(payload), n, fs, fc);
        case WFM_STYPE_CF64:
            return dp_pub_send_cf64(sink->pub, static_cast<const double *>(payload), n, fs, fc);
        case WFM_STYPE_CI32:
            return dp_pub_send_ci32(sink->pub, static_cast<const int32_t *>(payload), n, fs, fc);
        case WFM_STYPE_CI16:
            return dp_pub_send_ci16(sink->pub, static_cast<const int16_t *>(payload), n, fs, fc);
        default:
            return dp_pub_send_ci8(sink->pub, static_cast<const int8_t *>(payload), n, fs, fc);
    }
}

}  // namespace

int wfm_sink_convert(wfm_stream_sink *sink, const float *iq, size_t n, const void **payload) {
    if (is_zero_copy(sink)) {
        *payload = iq;
        return 0;
    }
    const size_t bytes_per_sample = kSinkTypes[sink->stype].scratch_bytes_per_sample;
    if (n > SIZE_MAX / bytes_per_sample) return -1;  // no buffer can be that large
    if (!reserve_scratch(sink, n * bytes_per_sample)) return -1;

    const wfm_kernels *k = wfm_kernels_best();
    void *out = sink->scratch;  // null only for n == 0, which converts nothing
    if (sink->stype == WFM_STYPE_CF32) {
        k->scale_cf32(iq, n, sink->gain, static_cast<float *>(out));
    } else if (sink->stype == WFM_STYPE_CF64) {
        k->scale_cf64(iq, n, sink->gain, static_cast<double *>(out));
    } else {
        wfm_meter meter = {sink->peak, sink->clip_count};
        const int track = sink->clip_tracking;
        if (sink->stype == WFM_STYPE_CI32) {
            k->to_ci32(iq, n, sink->gain, track, static_cast<int32_t *>(out), &meter);
        } else if (sink->stype == WFM_STYPE_CI16) {
            k->to_ci16(iq, n, sink->gain, track, static_cast<int16_t *>(out), &meter);
        } else {
            k->to_ci8(iq, n, sink->gain, track, static_cast<int8_t *>(out), &meter);
        }
        sink->peak = meter.peak;
        sink->clip_count = meter.clipped;
        sink->component_count += 2 * static_cast<uint64_t>(n);
    }
    *payload = out;
    return 0;
}

extern "C" {

int wfm_stream_sink_available(void) { return 1; }

wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, wfm_stype type) {
    // A C caller may pass any int. Loading a value outside the enumerators'
    // range as the enum is undefined in C++, so take the argument's bits.
    static_assert(sizeof(wfm_stype) == sizeof(unsigned), "wfm_stype is passed as an int");
    unsigned type_index = 0;
    memcpy(&type_index, &type, sizeof type_index);
    dp_create_error_clear();
    if (type_index >= static_cast<unsigned>(kSinkTypeCount)) {
        dp_create_error_set("sample format %u cannot be opened (0 to 4 can)", type_index);
        return nullptr;
    }
    wfm_stream_sink *sink = static_cast<wfm_stream_sink *>(calloc(1, sizeof *sink));
    if (sink == nullptr) {
        dp_create_error_set("out of memory");
        return nullptr;
    }
    sink->stype = static_cast<int32_t>(type_index);
    sink->gain = 1.0f;
    sink->pub = dp_pub_create(endpoint, kSinkTypes[type_index].wire_type);
    if (sink->pub == nullptr) {
        free(sink);
        return nullptr;
    }
    return sink;
}

int wfm_stream_sink_send(wfm_stream_sink *sink, const float *iq, size_t n, double fs, double fc) {
    if (sink == nullptr) return -1;
    if (n != 0 && iq == nullptr) return -1;
    const void *payload = nullptr;
    if (wfm_sink_convert(sink, iq, n, &payload) != 0) return -1;
    // n == 0 goes on: the publisher refuses the empty block with its own status.
    return publish(sink, payload, n, fs, fc);
}

int wfm_stream_sink_send_eos(wfm_stream_sink *sink) {
    if (sink == nullptr) return 0;
    return dp_pub_send_eos(sink->pub);
}

int wfm_stream_sink_drain(wfm_stream_sink *sink, int timeout_ms) {
    if (sink == nullptr) return 0;
    return dp_stream_drain(sink->pub, timeout_ms);
}

void wfm_stream_sink_close(wfm_stream_sink *sink) {
    if (sink == nullptr) return;
    if (sink->pub != nullptr) dp_pub_destroy(sink->pub);
    free(sink->scratch);
    free(sink);
}

void wfm_stream_sink_track_clipping(wfm_stream_sink *sink, int on) {
    if (sink == nullptr) return;
    sink->clip_tracking = on != 0 ? 1 : 0;
}

void wfm_stream_sink_set_gain(wfm_stream_sink *sink, double gain) {
    if (sink == nullptr) return;
    sink->gain = static_cast<float>(gain);
}

double wfm_stream_sink_peak(const wfm_stream_sink *sink) {
    if (sink == nullptr) return 0.0;
    return static_cast<double>(sink->peak);
}

double wfm_stream_sink_clip_fraction(const wfm_stream_sink *sink) {
    if (sink == nullptr || sink->component_count == 0) return 0.0;
    return static_cast<double>(sink->clip_count) / static_cast<double>(sink->component_count);
}

}  // extern "C"

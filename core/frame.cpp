// Wire vocabulary (status texts, sample types, element sizes, host tag,
// clock) and the stream frame: header building for the sends, the header
// checks, and the parser that the receive path runs on every incoming
// message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "dataplane.h"
#include "core/clock.h"
#include "core/frame.h"
#include "core/handle.h"
#include "core/limits.h"

// ---------------------------------------------------------------------------
// Layout guarantees. The header, the fragment extension and the telemetry
// record are copied to and from the wire whole, so their in-memory layout
// must be exactly the wire layout: little-endian integers, IEEE-754 doubles,
// no padding anywhere.
// ---------------------------------------------------------------------------

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frames are copied to and from memory whole: little-endian hosts only");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "sample_rate and center_freq travel as IEEE-754 binary64");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "telemetry values travel as IEEE-754 binary32");

static_assert(DP_FRAME_HEADER_SIZE == 64 && sizeof(dp_frame_header) == DP_FRAME_HEADER_SIZE,
              "frame header is 64 bytes");
static_assert(offsetof(dp_frame_header, magic) == 0, "wire offset of magic");
static_assert(offsetof(dp_frame_header, host_rep) == 8, "wire offset of host_rep");
static_assert(offsetof(dp_frame_header, sample_type) == 12, "wire offset of sample_type");
static_assert(offsetof(dp_frame_header, kind) == 14, "wire offset of kind");
static_assert(offsetof(dp_frame_header, version) == 16, "wire offset of version");
static_assert(offsetof(dp_frame_header, flags) == 18, "wire offset of flags");
static_assert(offsetof(dp_frame_header, payload_len) == 20, "wire offset of payload_len");
static_assert(offsetof(dp_frame_header, seq) == 24, "wire offset of seq");
static_assert(offsetof(dp_frame_header, timestamp_ns) == 32, "wire offset of timestamp_ns");
static_assert(offsetof(dp_frame_header, sample_rate) == 40, "wire offset of sample_rate");
static_assert(offsetof(dp_frame_header, center_freq) == 48, "wire offset of center_freq");
static_assert(offsetof(dp_frame_header, num_samples) == 56, "wire offset of num_samples");

// Offsets inside the extension; on the wire it starts at byte 64.
static_assert(DP_FRAG_INFO_SIZE == 24 && sizeof(dp_frag_info) == DP_FRAG_INFO_SIZE,
              "fragment extension is 24 bytes");
static_assert(offsetof(dp_frag_info, frag_index) == 0, "wire offset 64: frag_index");
static_assert(offsetof(dp_frag_info, frag_count) == 4, "wire offset 68: frag_count");
static_assert(offsetof(dp_frag_info, total_len) == 8, "wire offset 72: total_len");
static_assert(offsetof(dp_frag_info, frag_offset) == 16, "wire offset 80: frag_offset");

// The telemetry ring (telemetry/dp_tlm_core.cpp) stores records in this
// layout too; it is asserted here, once, with the rest of the wire.
static_assert(DP_TLM_ELEMENT_SIZE == 16 && sizeof(dp_tlm_record) == DP_TLM_ELEMENT_SIZE,
              "telemetry record is 16 bytes");
static_assert(offsetof(dp_tlm_record, stamp) == 0, "record offset of stamp");
static_assert(offsetof(dp_tlm_record, value) == 8, "record offset of value");
static_assert(offsetof(dp_tlm_record, probe) == 12, "record offset of probe");
static_assert(offsetof(dp_tlm_record, reserved) == 14, "record offset of reserved");

namespace {

constexpr char kFrameMagic[8] = {'D', 'P', 'S', 'T', 'R', 'E', 'A', 'M'};
constexpr char kHostRep[] = "EEEI";
constexpr size_t kHostRepSize = 4;

struct SampleTypeInfo {
    dp_sample_type code;
    size_t element_bytes;
    const char *name;  // only complex types have one
};

// The ten codes. Lookups compare the whole 32-bit argument against this
// table, so a value with bits above 15 set, or a code made of a known first
// letter and an unknown width letter, matches nothing.
constexpr SampleTypeInfo kSampleTypes[] = {
    {DP_SAMPLE_CI8, 2, "CI8"},      {DP_SAMPLE_CI16, 4, "CI16"},
    {DP_SAMPLE_CI32, 8, "CI32"},    {DP_SAMPLE_CF32, 8, "CF32"},
    {DP_SAMPLE_CF64, 16, "CF64"},   {DP_SAMPLE_SI8, 1, nullptr},
    {DP_SAMPLE_SI16, 2, nullptr},   {DP_SAMPLE_SI32, 4, nullptr},
    {DP_SAMPLE_SF32, 4, nullptr},   {DP_SAMPLE_SF64, 8, nullptr},
};

const SampleTypeInfo *find_sample_type(dp_sample_type type) {
    for (const SampleTypeInfo &info : kSampleTypes) {
        if (info.code == type) return &info;
    }
    return nullptr;
}

// Sets the fields every built header shares and consumes one sequence
// number and the armed timestamp, if any. Callers have finished all their
// checks: from here on the handle is changed even if the transport fails.
void fill_common_header(dp_ctx *ctx, uint16_t kind, dp_frame_header *hdr) {
    std::memset(hdr, 0, sizeof *hdr);
    std::memcpy(hdr->magic, kFrameMagic, sizeof hdr->magic);
    std::memcpy(hdr->host_rep, dp_host_rep(), kHostRepSize);
    hdr->kind = kind;
    hdr->version = DP_FRAME_VERSION;
    hdr->flags = 0;
    hdr->seq = ctx->seq;
    ctx->seq += 1;
    hdr->timestamp_ns = ctx->ts_override_set ? ctx->ts_override_ns : dp_get_timestamp_ns();
    ctx->ts_override_set = 0;
}

}  // namespace

extern "C" {

const char *dp_strerror(int status) {
    switch (status) {
        case DP_OK: return "Success";
        case DP_ERR_INIT: return "Initialization error";
        case DP_ERR_SEND: return "Send error";
        case DP_ERR_RECV: return "Receive error";
        case DP_ERR_INVALID: return "Invalid argument";
        case DP_ERR_TIMEOUT: return "Timeout";
        case DP_ERR_NOMEM: return "Memory allocation error";
        case DP_ERR_TOO_LARGE: return "Frame exceeds transport max_payload";
        case DP_ERR_INTERRUPTED: return "Interrupted by dp_stream_interrupt";
        case DP_ERR_CLOSED: return "Context is draining or closed";
        case DP_EOS: return "End of stream: the sender has finished";
        default: return "Unknown error";
    }
}

int dp_sample_type_is_valid(dp_sample_type type) {
    return find_sample_type(type) != nullptr ? 1 : 0;
}

size_t dp_sample_size(dp_sample_type type) {
    const SampleTypeInfo *info = find_sample_type(type);
    return info != nullptr ? info->element_bytes : 0;
}

size_t dp_element_size(int kind, dp_sample_type type) {
    switch (kind) {
        case DP_KIND_SAMPLES: return dp_sample_size(type);
        case DP_KIND_TLM: return DP_TLM_ELEMENT_SIZE;  // whatever the type
        default: return 0;                              // end of stream has no elements
    }
}

const char *dp_sample_type_str(dp_sample_type type) {
    const SampleTypeInfo *info = find_sample_type(type);
    return (info != nullptr && info->name != nullptr) ? info->name : "UNKNOWN";
}

const char *dp_host_rep(void) { return kHostRep; }

uint64_t dp_get_timestamp_ns(void) {
    struct timespec now;
    // CLOCK_REALTIME cannot fail with a valid pointer; a zero stamp is the
    // honest answer should it ever do so.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(kNanosPerSecond) +
           static_cast<uint64_t>(now.tv_nsec);
}

dp_status dp_frame_build_samples(dp_ctx *ctx, dp_sample_type type, const void *buf, size_t n,
                                 double fs, double fc, dp_frame_header *hdr,
                                 size_t *payload_bytes) {
    if (buf == nullptr || n == 0 || ctx == nullptr || hdr == nullptr ||
        payload_bytes == nullptr) {
        return DP_ERR_INVALID;
    }
    // A telemetry handle would give a typed sample send 16-byte elements,
    // more than the caller's buffer holds; refuse it like the opposite mix
    // (a telemetry send on a samples handle, which has no element size).
    if (ctx->kind == DP_KIND_TLM && type != 0) return DP_ERR_INVALID;
    const size_t element_bytes = dp_element_size(ctx->kind, type);
    if (element_bytes == 0) return DP_ERR_INVALID;

    uint64_t total_bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(element_bytes),
                               &total_bytes) ||
        total_bytes > kMaxPayloadBytes) {
        return DP_ERR_TOO_LARGE;
    }

    fill_common_header(ctx, static_cast<uint16_t>(ctx->kind), hdr);
    hdr->sample_type = ctx->kind == DP_KIND_SAMPLES ? static_cast<uint16_t>(type) : 0;
    hdr->payload_len = static_cast<uint32_t>(total_bytes);
    hdr->sample_rate = fs;
    hdr->center_freq = fc;
    hdr->num_samples = n;
    *payload_bytes = static_cast<size_t>(total_bytes);
    return DP_OK;
}

void dp_frame_build_eos(dp_ctx *ctx, dp_frame_header *hdr) {
    if (ctx == nullptr || hdr == nullptr) return;
    // Sample type, payload length, rates and count all stay zero.
    fill_common_header(ctx, DP_KIND_EOS, hdr);
}

dp_header_check dp_frame_header_check(const dp_frame_header *hdr, size_t payload_bytes,
                                      int fragment_allowed) {
    if (std::memcmp(hdr->magic, kFrameMagic, sizeof hdr->magic) != 0) return DP_HEADER_FOREIGN;
    if (hdr->version != DP_FRAME_VERSION) return DP_HEADER_FOREIGN;
    if (hdr->flags != 0 && !(fragment_allowed && hdr->flags == DP_FLAG_FRAGMENT)) {
        return DP_HEADER_FOREIGN;
    }
    if (std::memcmp(hdr->host_rep, dp_host_rep(), kHostRepSize) != 0) return DP_HEADER_FOREIGN;

    if (static_cast<uint64_t>(hdr->payload_len) != static_cast<uint64_t>(payload_bytes)) {
        return DP_HEADER_MISMATCH;
    }
    if (hdr->kind == DP_KIND_EOS) {
        const bool empty = payload_bytes == 0 && hdr->num_samples == 0 && hdr->sample_type == 0;
        return empty ? DP_HEADER_DESCRIBES : DP_HEADER_MISMATCH;
    }
    // Unknown kinds and samples frames of an invalid type have no element
    // size; a telemetry frame's sample_type is not consulted.
    const size_t element_bytes = dp_element_size(hdr->kind, hdr->sample_type);
    if (element_bytes == 0) return DP_HEADER_MISMATCH;
    uint64_t expected_bytes = 0;
    if (__builtin_mul_overflow(hdr->num_samples, static_cast<uint64_t>(element_bytes),
                               &expected_bytes) ||
        expected_bytes != static_cast<uint64_t>(payload_bytes)) {
        return DP_HEADER_MISMATCH;
    }
    return DP_HEADER_DESCRIBES;
}

dp_status dp_frame_parse(const void *buf, size_t len, dp_frame_header *hdr, dp_frag_info *frag,
                         int *has_frag, const void **payload, size_t *payload_len) {
    if (buf == nullptr || hdr == nullptr || frag == nullptr || has_frag == nullptr ||
        payload == nullptr || payload_len == nullptr || len < DP_FRAME_HEADER_SIZE) {
        return DP_ERR_INVALID;
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);

    // The message buffer carries no alignment promise: copy, never cast.
    // The raw header is left in *hdr even when a check below rejects it.
    std::memcpy(hdr, bytes, DP_FRAME_HEADER_SIZE);
    const int fragmented = (hdr->flags & DP_FLAG_FRAGMENT) ? 1 : 0;
    const size_t header_bytes = fragmented ? kFragmentHeaderSize : DP_FRAME_HEADER_SIZE;
    const bool holds_headers = len >= header_bytes;
    const dp_header_check check =
        dp_frame_header_check(hdr, holds_headers ? len - header_bytes : 0, 1);

    // What is written on the way out is part of the contract: the flag
    // once the header is one of ours, the extension once it is all there.
    if (check == DP_HEADER_FOREIGN) return DP_ERR_INVALID;
    *has_frag = fragmented;
    if (!holds_headers) return DP_ERR_INVALID;
    if (fragmented) std::memcpy(frag, bytes + DP_FRAME_HEADER_SIZE, DP_FRAG_INFO_SIZE);
    if (check != DP_HEADER_DESCRIBES) return DP_ERR_INVALID;

    *payload = bytes + header_bytes;
    *payload_len = len - header_bytes;
    return DP_OK;
}

dp_status dp_frame_view_parse(const void *data, size_t len, dp_frame_view *view) {
    std::memset(view, 0, sizeof *view);
    const void *payload = nullptr;
    const dp_status status = dp_frame_parse(data, len, &view->header, &view->frag,
                                            &view->has_frag, &payload, &view->payload_len);
    view->data = static_cast<const unsigned char *>(data);
    view->payload = static_cast<const unsigned char *>(payload);
    return status;
}

}  // extern "C"

#include "contract_test.h"

namespace contract {
namespace {

// What the transports brought up (a server) goes when the program ends.
class StopTransports : public ::testing::Environment {
public:
    void TearDown() override { dp_test::stop_transports(); }
};
const ::testing::Environment *const kStopTransports =
    ::testing::AddGlobalTestEnvironment(new StopTransports);

// Marks an out pointer the receive must either replace or leave alone.
dp_msg *const kUntouched = reinterpret_cast<dp_msg *>(static_cast<uintptr_t>(0x5a5a5a5a));

uint8_t mixed_byte(uint64_t seed, size_t i) {
    uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull + (i / 8) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> ((i % 8) * 8));
}

void fill_header_marker(dp_frame_header *hdr) { std::memset(hdr, 0xA5, sizeof *hdr); }

bool header_is_marker(const dp_frame_header &hdr) {
    dp_frame_header marker;
    fill_header_marker(&marker);
    return std::memcmp(&hdr, &marker, sizeof hdr) == 0;
}

Received finish(dp_status status, dp_msg *out, const dp_frame_header &hdr) {
    Received r;
    r.status = status;
    r.msg_untouched = out == kUntouched;
    r.msg.reset(r.msg_untouched ? nullptr : out);
    r.hdr = hdr;
    r.hdr_untouched = header_is_marker(hdr);
    return r;
}

}  // namespace

std::string transport_case_name(const ::testing::TestParamInfo<Transport *> &info) {
    return info.param->name();
}

Handle subscriber(const std::string &endpoint) {
    Handle sub(dp_sub_create(endpoint.c_str()));
    if (sub != nullptr) dp_pub_flush(sub.get(), 5000);
    return sub;
}

Stream open_stream(const Transport &transport, const std::string &stem, dp_sample_type type) {
    Stream stream;
    stream.name = dp_test::unique_name(stem);
    stream.endpoint = transport.endpoint(stream.name);
    stream.sub = subscriber(stream.endpoint);
    stream.pub.reset(type == 0 ? dp_pub_create_tlm(stream.endpoint.c_str())
                               : dp_pub_create(stream.endpoint.c_str(), type));
    return stream;
}

dp_status send_typed(dp_ctx *ctx, dp_sample_type type, const void *samples, size_t n, double fs,
                     double fc) {
    switch (type) {
        case DP_SAMPLE_CI8:
            return dp_pub_send_ci8(ctx, static_cast<const int8_t *>(samples), n, fs, fc);
        case DP_SAMPLE_CI16:
            return dp_pub_send_ci16(ctx, static_cast<const int16_t *>(samples), n, fs, fc);
        case DP_SAMPLE_CI32:
            return dp_pub_send_ci32(ctx, static_cast<const int32_t *>(samples), n, fs, fc);
        case DP_SAMPLE_CF32:
            return dp_pub_send_cf32(ctx, static_cast<const float *>(samples), n, fs, fc);
        case DP_SAMPLE_CF64:
            return dp_pub_send_cf64(ctx, static_cast<const double *>(samples), n, fs, fc);
        default:
            ADD_FAILURE() << "no typed send for type 0x" << std::hex << type;
            return DP_ERR_INVALID;
    }
}

std::vector<uint8_t> sample_block(dp_sample_type type, size_t n, uint64_t seed) {
    const size_t bytes = n * dp_sample_size(type);
    std::vector<uint8_t> block(bytes);
    for (size_t i = 0; i < bytes; ++i) block[i] = mixed_byte(seed, i);
    // Random bits make NaNs and infinities of floats; small values instead.
    if (type == DP_SAMPLE_CF32) {
        for (size_t k = 0; k < 2 * n; ++k) {
            const float v = (static_cast<float>(mixed_byte(seed, k)) - 127.5f) / 128.0f;
            std::memcpy(block.data() + k * sizeof v, &v, sizeof v);
        }
    } else if (type == DP_SAMPLE_CF64) {
        for (size_t k = 0; k < 2 * n; ++k) {
            const double v = (static_cast<double>(mixed_byte(seed, k)) - 127.5) / 128.0 + 1e-9 * k;
            std::memcpy(block.data() + k * sizeof v, &v, sizeof v);
        }
    }
    return block;
}

std::vector<dp_tlm_record> telemetry_block(size_t n, uint64_t seed) {
    std::vector<dp_tlm_record> records(n);
    for (size_t i = 0; i < n; ++i) {
        records[i].stamp = seed * 1000003u + i;
        records[i].value = 0.25f * static_cast<float>(i) - static_cast<float>(seed);
        records[i].probe = static_cast<uint16_t>(i % DP_TLM_MAX_PROBES);
        records[i].reserved = 0;
    }
    return records;
}

Received receive(dp_ctx *ctx) {
    dp_msg *out = kUntouched;
    dp_frame_header hdr;
    fill_header_marker(&hdr);
    const dp_status status = dp_sub_recv(ctx, &out, &hdr);
    return finish(status, out, hdr);
}

Received receive_slice(dp_ctx *ctx, int wait_ms) {
    dp_msg *out = kUntouched;
    dp_frame_header hdr;
    fill_header_marker(&hdr);
    const dp_status status = dp_recv_frame_slice(ctx, &out, &hdr, wait_ms);
    return finish(status, out, hdr);
}

Received receive_slices_until_result(dp_ctx *ctx, int wait_ms, int most) {
    Received r = receive_slice(ctx, wait_ms);
    for (int i = 1; i < most && r.status == DP_OK && r.msg == nullptr && !r.msg_untouched; ++i) {
        r = receive_slice(ctx, wait_ms);
    }
    return r;
}

uint32_t fragments_for(size_t payload_bytes, size_t element_bytes, int64_t max_message) {
    if (static_cast<int64_t>(DP_FRAME_HEADER_SIZE + payload_bytes) <= max_message) return 0;
    const size_t room = static_cast<size_t>(max_message) - DP_FRAME_HEADER_SIZE - DP_FRAG_INFO_SIZE;
    const size_t chunk = room / element_bytes * element_bytes;
    return static_cast<uint32_t>((payload_bytes + chunk - 1) / chunk);
}

bool lasted_at_least(std::chrono::steady_clock::time_point start, int64_t ms) {
    const int64_t waited_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    const int64_t slices = ms / DP_INTERRUPT_DEFAULT_LATENCY_MS + 1;
    return waited_us >= (ms - slices) * 1000;
}

}  // namespace contract

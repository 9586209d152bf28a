// Helpers shared by the frame tests: handles for header building and
// hand-made wire messages.
#ifndef VANTREL_TESTS_CORE_FRAME_TEST_SUPPORT_H
#define VANTREL_TESTS_CORE_FRAME_TEST_SUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dataplane.h"
#include "dp_internal.h"

namespace frame_test {

struct CtxFree {
    void operator()(dp_ctx *ctx) const { std::free(ctx); }
};
using CtxPtr = std::unique_ptr<dp_ctx, CtxFree>;

// A handle as creation leaves it for header building: zero-filled, kind set.
inline CtxPtr make_ctx(int kind) {
    CtxPtr ctx(static_cast<dp_ctx *>(std::calloc(1, sizeof(dp_ctx))));
    if (ctx) ctx->kind = kind;
    return ctx;
}

// A consistent header as a sender would write it.
inline dp_frame_header make_header(uint16_t kind, uint16_t sample_type, uint64_t num_samples,
                                   uint32_t payload_len) {
    dp_frame_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    std::memcpy(hdr.magic, "DPSTREAM", 8);
    std::memcpy(hdr.host_rep, "EEEI", 4);
    hdr.sample_type = sample_type;
    hdr.kind = kind;
    hdr.version = DP_FRAME_VERSION;
    hdr.payload_len = payload_len;
    hdr.seq = 42;
    hdr.timestamp_ns = 1700000000123456789ull;
    hdr.sample_rate = 1.0e6;
    hdr.center_freq = 2.4e9;
    hdr.num_samples = num_samples;
    return hdr;
}

// Header, optional extension and payload laid out as one wire message.
inline std::vector<unsigned char> make_message(const dp_frame_header &hdr, const dp_frag_info *frag,
                                               const void *payload, size_t payload_bytes) {
    const size_t header_bytes = sizeof hdr + (frag != nullptr ? sizeof *frag : 0);
    std::vector<unsigned char> message(header_bytes + payload_bytes);
    std::memcpy(message.data(), &hdr, sizeof hdr);
    if (frag != nullptr) std::memcpy(message.data() + sizeof hdr, frag, sizeof *frag);
    if (payload_bytes != 0) std::memcpy(message.data() + header_bytes, payload, payload_bytes);
    return message;
}

inline std::vector<unsigned char> pattern_bytes(size_t count) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

inline uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Where an unwritten payload pointer points: outside every message.
inline const unsigned char kUnwrittenPayload = 0;

// All outputs of one dp_frame_parse call, pre-filled with sentinels so that a
// test can tell which were written.
struct ParseOutcome {
    static constexpr unsigned char kSentinelByte = 0xA5;
    static constexpr int kSentinelHasFrag = -7;
    static constexpr size_t kSentinelLength = 123456789;

    dp_status status = DP_OK;
    dp_frame_header hdr;
    dp_frag_info frag;
    int has_frag = kSentinelHasFrag;
    const void *payload = &kUnwrittenPayload;
    size_t payload_len = kSentinelLength;

    ParseOutcome() {
        std::memset(&hdr, kSentinelByte, sizeof hdr);
        std::memset(&frag, kSentinelByte, sizeof frag);
    }
    bool hdr_untouched() const { return all_sentinel(&hdr, sizeof hdr); }
    bool frag_untouched() const { return all_sentinel(&frag, sizeof frag); }
    bool payload_untouched() const {
        return payload == &kUnwrittenPayload && payload_len == kSentinelLength;
    }

  private:
    static bool all_sentinel(const void *p, size_t n) {
        const unsigned char *bytes = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] != kSentinelByte) return false;
        }
        return true;
    }
};

// Parses a copy of the first len bytes held in a heap block of exactly that
// size, so that a sanitizer build flags any read past len.
inline ParseOutcome parse_exact(const unsigned char *bytes, size_t len) {
    ParseOutcome out;
    std::unique_ptr<unsigned char[]> copy(new unsigned char[len == 0 ? 1 : len]);
    if (len != 0) std::memcpy(copy.get(), bytes, len);
    out.status = dp_frame_parse(copy.get(), len, &out.hdr, &out.frag, &out.has_frag, &out.payload,
                                &out.payload_len);
    // The payload pointer must not outlive the copy: keep it as an offset.
    if (out.status == DP_OK) {
        out.payload = bytes + (static_cast<const unsigned char *>(out.payload) - copy.get());
    }
    return out;
}

inline ParseOutcome parse_exact(const std::vector<unsigned char> &message) {
    return parse_exact(message.data(), message.size());
}

}  // namespace frame_test

#endif  // VANTREL_TESTS_CORE_FRAME_TEST_SUPPORT_H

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
#include "core/handle.h"
#include "frame_builder.h"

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

// The frame builder of tests/support, under the names the suites use.
using dp_test::make_header_with_length;
using dp_test::make_message;
using dp_test::pattern_bytes;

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

// Wire messages made by hand, for tests and fuzz seeds: headers as the
// senders build them, whole frames, fragments with every extension field
// chosen by the caller, and recognisable payload bytes. The one builder of
// frames outside the library, so that a test's idea of the wire cannot drift
// from another's.
#ifndef VANTREL_TEST_FRAME_BUILDER_H
#define VANTREL_TEST_FRAME_BUILDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dataplane.h"

namespace dp_test {

// A header as the senders build it: magic, host representation, version,
// a timestamp derived from seq, and payload_len = num_samples * element_bytes.
inline dp_frame_header make_header(uint16_t kind, uint16_t sample_type, uint64_t seq,
                                   uint64_t num_samples, size_t element_bytes) {
    dp_frame_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    std::memcpy(hdr.magic, "DPSTREAM", 8);
    std::memcpy(hdr.host_rep, "EEEI", 4);
    hdr.sample_type = sample_type;
    hdr.kind = kind;
    hdr.version = DP_FRAME_VERSION;
    hdr.seq = seq;
    hdr.timestamp_ns = 1700000000000000000ull + seq;
    hdr.sample_rate = 1e6;
    hdr.center_freq = 100e6;
    hdr.num_samples = num_samples;
    hdr.payload_len = static_cast<uint32_t>(num_samples * element_bytes);
    return hdr;
}

// The same with a payload length of the caller's choosing, which need not
// match the count (malformed frames).
inline dp_frame_header make_header_with_length(uint16_t kind, uint16_t sample_type,
                                               uint64_t num_samples, uint32_t payload_len) {
    dp_frame_header hdr = make_header(kind, sample_type, 42, num_samples, 0);
    hdr.payload_len = payload_len;
    return hdr;
}

// Header, optional fragment extension and payload as one wire message.
inline std::vector<uint8_t> make_message(const dp_frame_header &hdr, const dp_frag_info *frag,
                                         const void *payload, size_t payload_bytes) {
    const size_t header_bytes = sizeof hdr + (frag != nullptr ? sizeof *frag : 0);
    std::vector<uint8_t> message(header_bytes + payload_bytes);
    std::memcpy(message.data(), &hdr, sizeof hdr);
    if (frag != nullptr) std::memcpy(message.data() + sizeof hdr, frag, sizeof *frag);
    if (payload_bytes != 0) std::memcpy(message.data() + header_bytes, payload, payload_bytes);
    return message;
}

inline std::vector<uint8_t> whole_frame(const dp_frame_header &hdr,
                                        const std::vector<uint8_t> &payload) {
    return make_message(hdr, nullptr, payload.data(), payload.size());
}

// A fragment with every extension field under the caller's control; the
// header counts the payload's elements.
inline std::vector<uint8_t> fragment_frame(uint64_t seq, uint32_t index, uint32_t count,
                                           uint64_t total, uint64_t offset,
                                           const std::vector<uint8_t> &payload,
                                           uint16_t sample_type = DP_SAMPLE_CF32,
                                           size_t element = 8, uint16_t kind = DP_KIND_SAMPLES) {
    dp_frame_header hdr = make_header(kind, sample_type, seq, payload.size() / element, element);
    hdr.flags = DP_FLAG_FRAGMENT;
    const dp_frag_info info{index, count, total, offset};
    return make_message(hdr, &info, payload.data(), payload.size());
}

// Fragment `index` of a CF32 block `block` cut into pieces of `chunk` bytes.
inline std::vector<uint8_t> cf32_fragment(uint64_t seq, const std::vector<uint8_t> &block,
                                          size_t chunk, uint32_t index) {
    const uint32_t count = static_cast<uint32_t>((block.size() + chunk - 1) / chunk);
    const size_t offset = static_cast<size_t>(index) * chunk;
    const size_t n = std::min(chunk, block.size() - offset);
    const std::vector<uint8_t> piece(block.begin() + static_cast<std::ptrdiff_t>(offset),
                                     block.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return fragment_frame(seq, index, count, block.size(), offset, piece);
}

// n bytes that differ from position to position (and from seed to seed), so
// that a misplaced or swapped byte shows.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

}  // namespace dp_test

#endif  // VANTREL_TEST_FRAME_BUILDER_H

// Invariants of dp_frame_parse on arbitrary bytes.
#include <cstring>
#include <memory>
#include <string>

#include "dataplane.h"
#include "fuzz_checks.h"

namespace dp_fuzz {

namespace {

// Fill byte for the output structs. Its address also serves as the starting payload pointer, so an
// output the parser left alone can be recognised afterwards.
constexpr unsigned char kUntouched = 0xA5;

bool all_untouched(const void *object, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(object);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != kUntouched) return false;
    }
    return true;
}

}  // namespace

std::string check_frame_parse(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    // data may be null when size is 0, and memcpy must not get a null pointer even for zero bytes.
    if (size > 0) std::memcpy(copy.get(), data, size);
    const uint8_t *buf = copy.get();

    dp_frame_header hdr;
    dp_frag_info frag;
    std::memset(&hdr, kUntouched, sizeof hdr);
    std::memset(&frag, kUntouched, sizeof frag);
    // Neither 0 nor 1, so a success that forgets to set has_frag fails the check below.
    int has_frag = -7;
    const void *payload = &kUntouched;
    size_t payload_len = 12345;
    const dp_status status =
        dp_frame_parse(buf, size, &hdr, &frag, &has_frag, &payload, &payload_len);

    if (status != DP_OK && status != DP_ERR_INVALID) return "result is neither DP_OK nor DP_ERR_INVALID";
    // Both header checks come before the status is looked at: a complete header must be copied out
    // even when the frame is rejected.
    if (size < DP_FRAME_HEADER_SIZE && !all_untouched(&hdr, sizeof hdr))
        return "header written for a message shorter than a header";
    if (size >= DP_FRAME_HEADER_SIZE && std::memcmp(&hdr, buf, DP_FRAME_HEADER_SIZE) != 0)
        return "header is not the message's first 64 bytes";
    if (status != DP_OK) {
        if (payload != &kUntouched || payload_len != 12345) return "payload written on failure";
        return "";
    }

    if (has_frag != 0 && has_frag != 1) return "has_frag is neither 0 nor 1";
    // 64 bytes for a whole frame, 64 + 24 = 88 for a fragment. The size check that follows must
    // stay ahead of the fragment memcmp, which reads buf up to byte 88.
    const size_t header_len = has_frag ? DP_FRAME_HEADER_SIZE + DP_FRAG_INFO_SIZE : DP_FRAME_HEADER_SIZE;
    if (size < header_len) return "accepted a message shorter than its headers";
    if (payload != buf + header_len) return "payload does not start right after the headers";
    if (payload_len + header_len != size) return "payload_len + header length != len";
    if (hdr.payload_len != payload_len) return "header payload_len differs from the payload";
    if (has_frag && std::memcmp(&frag, buf + DP_FRAME_HEADER_SIZE, DP_FRAG_INFO_SIZE) != 0)
        return "fragment extension is not bytes 64..87";
    if (!has_frag && !all_untouched(&frag, sizeof frag)) return "fragment extension written for a whole frame";
    if (std::memcmp(hdr.magic, "DPSTREAM", 8) != 0) return "accepted a wrong magic";
    if (std::memcmp(hdr.host_rep, dp_host_rep(), 4) != 0) return "accepted a foreign host tag";
    if (hdr.version != DP_FRAME_VERSION) return "accepted a wrong version";
    if (hdr.flags != (has_frag ? DP_FLAG_FRAGMENT : 0)) return "accepted undefined flags";
    // End-of-stream frames return here because the element size rules below do not apply to them.
    if (hdr.kind == DP_KIND_EOS) {
        if (payload_len != 0 || hdr.num_samples != 0 || hdr.sample_type != 0)
            return "accepted an end-of-stream frame with content";
        return "";
    }
    const size_t element = dp_element_size(hdr.kind, hdr.sample_type);
    // Also guards the division below. With 8-byte elements and an 80-byte payload, num_samples
    // must be 10; 2^61 + 10 would wrap to the same product, but exceeds 80 / 8 and is caught
    // first.
    if (element == 0) return "accepted a frame without element size";
    // Exact product: a count that wraps must not have been accepted.
    if (hdr.num_samples > payload_len / element || hdr.num_samples * element != payload_len)
        return "num_samples * element size != payload length";
    // The payload is readable in full (the sanitizer sees any stray byte).
    volatile unsigned char sink = 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(payload);
    // The volatile sink keeps the compiler from dropping these otherwise unused reads.
    for (size_t i = 0; i < payload_len; ++i) sink = sink ^ bytes[i];
    (void)sink;
    return "";
}

}  // namespace dp_fuzz

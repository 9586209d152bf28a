// Shared pieces of the stripe suites: endpoints with stripes, a producer of
// blocks whose every sample says which block and place it is, and a
// receiver that checks them.
#ifndef VANTREL_TESTS_STRIPES_UTIL_H
#define VANTREL_TESTS_STRIPES_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "transport_test_util.h"

namespace stripes_test {

// endpoint with "?stripes=N"; unchanged for 0 (unstriped).
inline std::string with_options(const std::string &endpoint, int stripes) {
    return stripes > 0 ? endpoint + "?stripes=" + std::to_string(stripes) : endpoint;
}

// Samples of block seq: small to medium blocks whose sizes do not follow
// the stripe (a stripe carrying only large blocks would fall behind the
// others by more than any window holds), every 40th above the server's
// 1 MiB so that it is cut into fragments.
inline size_t block_samples(uint64_t seq) {
    if (seq % 40 == 7) return 300000;  // 1.2 MB of CI16
    return 1000 + static_cast<size_t>((seq * 2654435761u) >> 7) % 7000;
}

inline int16_t sample_value(uint64_t seq, size_t index) {
    return static_cast<int16_t>((seq * 7919 + index) & 0x7fff);
}

// Send blocks 0..count-1 as CI16 (interleaved I/Q count as two values), then
// the end of stream. Returns the first failed status, DP_OK when none.
inline dp_status send_blocks(dp_ctx *pub, uint64_t count, uint64_t first_seq = 0) {
    std::vector<int16_t> values;
    dp_status first_failure = DP_OK;
    for (uint64_t seq = first_seq; seq < first_seq + count; ++seq) {
        const size_t n = block_samples(seq);
        values.resize(2 * n);
        for (size_t i = 0; i < values.size(); ++i) values[i] = sample_value(seq, i);
        const dp_status status = dp_pub_send_ci16(pub, values.data(), n, 1e6, 1e8);
        if (first_failure == DP_OK && status != DP_OK) first_failure = status;
    }
    const dp_status eos = dp_pub_send_eos(pub);
    return first_failure != DP_OK ? first_failure : eos;
}

// Whether msg holds exactly the n samples of block seq. The payload of a
// message need not be aligned: copied out before it is read as int16.
inline bool block_exact(const dp_msg *msg, uint64_t seq, size_t n) {
    if (dp_msg_num_samples(msg) != n || dp_msg_size(msg) != n * 4 ||
        dp_msg_sample_type(msg) != DP_SAMPLE_CI16) {
        return false;
    }
    std::vector<int16_t> values(2 * n);
    std::memcpy(values.data(), dp_msg_data(msg), n * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] != sample_value(seq, i)) return false;
    }
    return true;
}

struct Block {
    uint64_t seq;
    std::string stream_name;
};

struct Received {
    std::vector<Block> blocks;
    std::vector<std::string> defects;  // blocks whose bytes are not what was sent
    bool eos = false;
};

// Receive until the end of stream or until nothing came for timeout_ms.
inline Received receive_all(dp_ctx *sub, int timeout_ms) {
    Received got;
    dp_sub_set_timeout(sub, timeout_ms);
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status == DP_EOS) {
            got.eos = true;
            return got;
        }
        if (status != DP_OK) return got;
        if (!block_exact(msg, hdr.seq, block_samples(hdr.seq))) got.defects.push_back("block " + std::to_string(hdr.seq) + " differs");
        got.blocks.push_back(Block{hdr.seq, dp_msg_stream_name(msg)});
        dp_msg_free(msg);
    }
}

}  // namespace stripes_test

#endif  // VANTREL_TESTS_STRIPES_UTIL_H

// Seeds of the shared-memory ring check: a well-formed ring with a few
// blocks (one of them overwritten), in the input layout of fuzz_checks.h.
// Plain bytes only, so that the seed writer needs no library code.
#include <cstring>

#include "dataplane.h"
#include "fuzz_checks.h"
#include "transport/shm/shm_layout.h"

namespace dp_fuzz {

namespace {

template <typename T>
void put(std::vector<uint8_t> &bytes, size_t offset, T value) {
    memcpy(bytes.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> frame(uint64_t seq, size_t payload_bytes, uint16_t kind) {
    std::vector<uint8_t> bytes(DP_FRAME_HEADER_SIZE + payload_bytes, 0);
    dp_frame_header h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, "DPSTREAM", 8);
    memcpy(h.host_rep, "EEEI", 4);
    h.kind = kind;
    h.version = DP_FRAME_VERSION;
    h.sample_type = kind == DP_KIND_SAMPLES ? static_cast<uint16_t>(DP_SAMPLE_CI8) : 0;
    h.payload_len = static_cast<uint32_t>(payload_bytes);
    h.seq = seq;
    h.num_samples = payload_bytes / 2;
    memcpy(bytes.data(), &h, sizeof h);
    for (size_t i = 0; i < payload_bytes; ++i) bytes[DP_FRAME_HEADER_SIZE + i] = static_cast<uint8_t>(seq + i);
    return bytes;
}

// A ring of `blocks` frames of payload_bytes each; the first `overwritten`
// of them lie below the tail.
std::vector<uint8_t> ring_seed(uint8_t mode, uint64_t blocks, size_t payload_bytes,
                               uint64_t overwritten) {
    const size_t desc_bytes = kShmFuzzDescCount * sizeof(dp_shm::ShmBlockDesc);
    std::vector<uint8_t> header(kShmFuzzHeaderBytes, 0), descs(desc_bytes, 0), data;
    memcpy(header.data(), dp_shm::kRingMagic, 8);
    put<uint32_t>(header, 8, dp_shm::kLayoutVersion);
    put<uint32_t>(header, 12, DP_KIND_SAMPLES);
    put<uint64_t>(header, 16, kShmFuzzObjectBytes);
    put<uint64_t>(header, 24, kShmFuzzDescOffset);
    put<uint64_t>(header, 32, kShmFuzzDescCount);
    put<uint64_t>(header, 40, kShmFuzzDataOffset);
    put<uint64_t>(header, 48, kShmFuzzObjectBytes - kShmFuzzDataOffset);
    put<uint64_t>(header, offsetof(dp_shm::ShmRingHeader, published), blocks);
    uint64_t pos = 0;
    uint64_t tail = 0;
    for (uint64_t k = 0; k < blocks; ++k) {
        const std::vector<uint8_t> f = frame(k, payload_bytes, k + 1 == blocks ? DP_KIND_EOS : DP_KIND_SAMPLES);
        const size_t len = k + 1 == blocks ? DP_FRAME_HEADER_SIZE : f.size();
        const size_t at = (k % kShmFuzzDescCount) * sizeof(dp_shm::ShmBlockDesc);
        put<uint64_t>(descs, at, k);
        put<uint64_t>(descs, at + 8, pos);
        put<uint64_t>(descs, at + 16, len);
        if (data.size() < pos + len) data.resize(pos + len, 0);
        memcpy(data.data() + pos, f.data(), len);
        if (k < overwritten) tail = pos + 1;
        pos += (len + 63) / 64 * 64;
    }
    put<uint64_t>(header, offsetof(dp_shm::ShmRingHeader, tail), tail);
    std::vector<uint8_t> input;
    input.push_back(mode);
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), descs.begin(), descs.end());
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

// A descriptor table whose offset plus size wraps around to a small number.
std::vector<uint8_t> wrapping_table_seed() {
    std::vector<uint8_t> input = ring_seed(0, 3, 64, 0);
    // 2^64 - 1024: aligned, far outside the object, and plus the table's
    // 2048 bytes it wraps to 1024, below the data region.
    const uint64_t wrapping = 0ull - 1024;
    memcpy(input.data() + 1 + 24, &wrapping, sizeof wrapping);
    return input;
}

// A sound ring with block `which`'s descriptor field at field_offset (tag 0,
// pos 8, len 16) set to value: the blocks a reader skips and counts.
std::vector<uint8_t> broken_descriptor_seed(uint64_t which, size_t field_offset, uint64_t value) {
    std::vector<uint8_t> input = ring_seed(kShmFuzzKeepGeometry, 5, 128, 0);
    const size_t at = 1 + kShmFuzzHeaderBytes + which * sizeof(dp_shm::ShmBlockDesc) + field_offset;
    memcpy(input.data() + at, &value, sizeof value);
    return input;
}

}  // namespace

std::vector<std::vector<uint8_t>> shm_ring_seeds() {
    return {
        wrapping_table_seed(),
        ring_seed(0, 4, 256, 0),
        ring_seed(0, 6, 1024, 2),
        ring_seed(kShmFuzzKeepGeometry, 3, 64, 0),
        ring_seed(kShmFuzzKeepGeometry | kShmFuzzFromHead, 5, 128, 1),
        {kShmFuzzKeepGeometry},
        broken_descriptor_seed(1, 16, 32),                       // shorter than a header
        broken_descriptor_seed(1, 16, (kShmFuzzObjectBytes - kShmFuzzDataOffset) / 4 + 64),
        broken_descriptor_seed(1, 8, kShmFuzzObjectBytes - kShmFuzzDataOffset - 64),  // across the end
        broken_descriptor_seed(2, 0, 0),                         // the tag of an earlier block
    };
}

}  // namespace dp_fuzz

// Seed inputs: valid frames, fragment sequences and their near misses, so
// that mutation starts from messages that get past the magic and the tags.
#include <cstring>
#include <vector>

#include "dataplane.h"
#include "frame_builder.h"
#include "fuzz_checks.h"

namespace dp_fuzz {

namespace {

using Bytes = std::vector<uint8_t>;

// Record word of a reassembly input (fuzz_checks.h).
constexpr uint16_t kRecordReplyBit = 0x8000;
constexpr uint16_t kRecordLengthMask = 0x7FFF;

using dp_test::make_header;

Bytes pattern(size_t n, uint8_t seed) { return dp_test::pattern_bytes(n, seed); }

Bytes whole(uint16_t kind, uint16_t type, uint64_t seq, uint64_t count, size_t element) {
    return dp_test::whole_frame(make_header(kind, type, seq, count, element),
                                pattern(count * element, static_cast<uint8_t>(seq)));
}

Bytes fragment(uint64_t seq, uint32_t index, uint32_t count, uint64_t total, uint64_t offset,
               size_t payload_bytes, uint16_t type = DP_SAMPLE_CF32, size_t element = 8) {
    return dp_test::fragment_frame(seq, index, count, total, offset,
                                   pattern(payload_bytes, static_cast<uint8_t>(index * 31 + 1)),
                                   type, element);
}

// A 40-byte CF32 block in fragments of 16, 16 and 8 bytes.
Bytes block_part(uint32_t index, uint64_t seq = 7) {
    const size_t sizes[3] = {16, 16, 8};
    return fragment(seq, index, 3, 40, 16 * index, sizes[index]);
}

}  // namespace

std::vector<uint8_t> reassembly_input(uint8_t options, const std::vector<std::vector<uint8_t>> &messages) {
    std::vector<uint8_t> input{options};
    for (size_t i = 0; i < messages.size(); ++i) {
        const size_t length = messages[i].size() & kRecordLengthMask;
        // Every other message carries a reply subject, so the replier's
        // bookkeeping is exercised too.
        const uint16_t word = static_cast<uint16_t>(length | (i % 2 ? kRecordReplyBit : 0));
        input.push_back(static_cast<uint8_t>(word & 0xFF));
        input.push_back(static_cast<uint8_t>(word >> 8));
        input.insert(input.end(), messages[i].begin(), messages[i].begin() + length);
    }
    return input;
}

std::vector<std::vector<uint8_t>> frame_parse_seeds() {
    std::vector<Bytes> seeds = {
        whole(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 1, 10, 8),
        whole(DP_KIND_SAMPLES, DP_SAMPLE_CI8, 2, 3, 2),
        whole(DP_KIND_SAMPLES, DP_SAMPLE_SF64, 3, 2, 8),
        whole(DP_KIND_TLM, 0, 4, 2, DP_TLM_ELEMENT_SIZE),
        whole(DP_KIND_EOS, 0, 5, 0, 0),
        whole(DP_KIND_SAMPLES, DP_SAMPLE_CF64, 6, 0, 16),
        block_part(0),
        block_part(2),
        fragment(9, 0, 1, 0, 0, 0),
        Bytes(63, 0),
        Bytes{'D', 'P', 'S', 'T', 'R', 'E', 'A', 'M'},
    };
    dp_frame_header eos_fragment = make_header(DP_KIND_EOS, 0, 8, 0, 0);
    eos_fragment.flags = DP_FLAG_FRAGMENT;
    Bytes bytes(88, 0);
    std::memcpy(bytes.data(), &eos_fragment, sizeof eos_fragment);
    seeds.push_back(bytes);
    return seeds;
}

std::vector<std::vector<uint8_t>> reassembly_seeds() {
    const Bytes garbage(100, 0x5a);
    const std::vector<std::vector<Bytes>> sequences = {
        {block_part(0), block_part(1), block_part(2)},
        {block_part(2), block_part(0), block_part(1)},
        {block_part(0), block_part(0), block_part(1), block_part(2)},
        {block_part(0), block_part(1, 8), block_part(2)},
        {block_part(1), whole(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 7, 2, 8)},
        {block_part(0), garbage, block_part(1)},
        {block_part(0), block_part(1)},
        {fragment(1, 0, 2, 16, 0, 8, DP_SAMPLE_CI16, 4), fragment(1, 1, 2, 16, 12, 4, DP_SAMPLE_CI16, 4)},
        {fragment(1, 0, 1, 0, 0, 0)},
        {fragment(1, 0, 2, 0x100000000ull, 0, 8)},
        {fragment(1, 0, 0xFFFFFFFFu, 40, 0, 8)},
        {fragment(1, 0, 2, 16, 0xFFFFFFFFFFFFFFFCull, 8)},
        {whole(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 1, 3, 8), whole(DP_KIND_EOS, 0, 2, 0, 0)},
        {whole(DP_KIND_TLM, 0, 1, 1, DP_TLM_ELEMENT_SIZE), garbage, whole(DP_KIND_EOS, 0, 2, 0, 0)},
        // Claims of nearly 4 GiB: one fragment that covers 16 bytes of it,
        // and many fragments from anywhere in it. Nothing is sized by them.
        {fragment(1, 0, 1, 0xFFFFFFF8ull, 0, 16)},
        {fragment(1, 4095, 4096, 0xFFFFFFF8ull, 0xFFFFFFF8ull - 16, 16), fragment(1, 0, 4096, 0xFFFFFFF8ull, 0, 16)},
        {fragment(1, 0, 2, 256ull << 20, 0, 16), fragment(1, 1, 2, 256ull << 20, 128ull << 20, 16)},
        // Fragments that contradict their block.
        {block_part(0), fragment(7, 1, 3, 48, 16, 16)},
        {block_part(0), fragment(7, 1, 3, 40, 20, 16)},
        {block_part(0), fragment(7, 1, 3, 40, 8, 16)},
        {block_part(0), fragment(7, 1, 3, 40, 16, 8, DP_SAMPLE_CI16, 4)},
    };
    std::vector<Bytes> seeds;
    // Each sequence once per role, alternating header wanted and source end,
    // then once more with slices that end between the messages.
    for (size_t i = 0; i < sequences.size(); ++i) {
        for (uint8_t role = 0; role < 4; ++role) {
            const uint8_t options = static_cast<uint8_t>(role | ((i & 1) << 2) | ((i % 4) << 3));
            seeds.push_back(reassembly_input(options, sequences[i]));
            seeds.push_back(reassembly_input(static_cast<uint8_t>(options | 0x20), sequences[i]));
            // With a known server maximum and a small partial-block limit.
            seeds.push_back(reassembly_input(static_cast<uint8_t>(options | 0xC0), sequences[i]));
        }
    }
    return seeds;
}

}  // namespace dp_fuzz

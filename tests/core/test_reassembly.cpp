// The core's reassembly of one block over plain byte buffers: which
// sequences of messages make a block, which end it and how, what the joined
// block holds, and the stream key a block carries. No transport, no server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/reassembly.h"
#include "frame_builder.h"

namespace {

using dp_test::cf32_fragment;
using dp_test::fragment_frame;
using dp_test::make_header;
using dp_test::pattern_bytes;
using dp_test::whole_frame;

using Bytes = std::vector<uint8_t>;

// A 40-byte CF32 block (5 elements) cut into fragments of 16 bytes: 16, 16, 8.
const Bytes kBlock = pattern_bytes(40);
constexpr size_t kChunk = 16;
constexpr uint64_t kSeq = 7;

Bytes frag(uint32_t index, uint64_t seq = kSeq) { return cf32_fragment(seq, kBlock, kChunk, index); }

Bytes slice(const Bytes &bytes, size_t offset, size_t n) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// Fragment `index` of a 16-byte CI16 block (4 elements) in two fragments,
// carrying `payload` at `offset`.
Bytes ci16_fragment(uint32_t index, uint64_t offset, const Bytes &payload) {
    return fragment_frame(kSeq, index, 2, 16, offset, payload, DP_SAMPLE_CI16, 4);
}

// The same block's bytes with the positions that no fragment wrote zeroed.
Bytes with_zeros(Bytes bytes, size_t from, size_t to) {
    std::memset(bytes.data() + from, 0, to - from);
    return bytes;
}

Bytes eos_frame() { return whole_frame(make_header(DP_KIND_EOS, 0, kSeq, 0, 0), {}); }

// Valid for the parser (flags may mark a fragment of any kind), but the end
// of stream has no elements to join.
Bytes eos_fragment() {
    dp_frame_header hdr = make_header(DP_KIND_EOS, 0, kSeq, 0, 0);
    hdr.flags = DP_FLAG_FRAGMENT;
    const dp_frag_info info{0, 1, 0, 0};
    return dp_test::make_message(hdr, &info, nullptr, 0);
}

Bytes other_type_fragment() {
    // The last 8 bytes of kBlock as CI16 elements: kind and type are not
    // compared, and the block keeps the first fragment's.
    return fragment_frame(kSeq, 2, 3, 40, 32, slice(kBlock, 32, 8), DP_SAMPLE_CI16, 4);
}

Bytes other_total_fragment() {
    // Fits the first fragment's 40 bytes; its own total_len is not compared.
    return fragment_frame(kSeq, 2, 3, 4096, 32, slice(kBlock, 32, 8));
}

struct JoinCase {
    const char *name;
    std::vector<Bytes> messages;  // in arrival order; the first starts the block
    dp_status expected;           // of the call that ended the sequence
    size_t taken;                 // messages offered until the block completed or ended
    bool begins_next_receive;     // the ending message starts the next receive
    Bytes block;                  // the joined bytes on DP_OK
    size_t element_bytes = 8;
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

struct Outcome {
    dp_status status = DP_OK;
    size_t taken = 0;
    bool begins_next_receive = false;
    dp_partial_block *complete = nullptr;  // the caller's on DP_OK
};

// Offer the messages one by one, as a receive does, until the block is
// complete or a call fails; a failed block is freed here.
Outcome join(const std::vector<Bytes> &messages) {
    static const char kKey[] = "iq.test.CF32";
    Outcome outcome;
    dp_partial_block *block = nullptr;
    for (const Bytes &message : messages) {
        ++outcome.taken;
        if (block == nullptr) {
            outcome.status = dp_partial_block_start(kKey, sizeof kKey - 1, message.data(),
                                                    message.size(), &block);
            if (outcome.status != DP_OK) {
                EXPECT_EQ(block, nullptr) << "a refused start left a block";
                return outcome;
            }
        } else {
            bool begins_next = true;  // must be written on every call
            outcome.status = dp_partial_block_add(block, message.data(), message.size(), &begins_next);
            outcome.begins_next_receive = begins_next;
            if (outcome.status != DP_OK) {
                dp_partial_block_free(block);
                return outcome;
            }
        }
        if (dp_partial_block_is_complete(block)) {
            outcome.complete = block;
            return outcome;
        }
    }
    dp_partial_block_free(block);
    return outcome;
}

// A joined block's buffer is the taker's, released with free().
struct FreeBytes {
    void operator()(unsigned char *bytes) const { std::free(bytes); }
};

class BlockJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(BlockJoin, CompletesOrEndsTheBlock) {
    const JoinCase &c = GetParam();
    const Outcome outcome = join(c.messages);
    EXPECT_EQ(outcome.status, c.expected);
    EXPECT_EQ(outcome.taken, c.taken);
    EXPECT_EQ(outcome.begins_next_receive, c.begins_next_receive);
    if (c.expected != DP_OK) {
        EXPECT_EQ(outcome.complete, nullptr);
        return;
    }
    ASSERT_NE(outcome.complete, nullptr) << "the messages ran out before the block was complete";

    dp_joined_block joined;
    dp_partial_block_finish(outcome.complete, &joined);
    const std::unique_ptr<unsigned char, FreeBytes> owned(joined.bytes);
    ASSERT_NE(joined.bytes, nullptr);
    ASSERT_EQ(joined.total_bytes, c.block.size());
    if (!c.block.empty()) {
        EXPECT_EQ(std::memcmp(joined.bytes, c.block.data(), c.block.size()), 0);
    }
    EXPECT_EQ(joined.num_samples, c.block.size() / c.element_bytes);

    // The block's header is the first message's, made the whole block's.
    dp_frame_header first;
    std::memcpy(&first, c.messages.front().data(), sizeof first);
    dp_frag_info first_frag;
    std::memcpy(&first_frag, c.messages.front().data() + sizeof first, sizeof first_frag);
    dp_frame_header want = first;
    want.flags = 0;
    want.payload_len = static_cast<uint32_t>(c.block.size());
    want.num_samples = c.block.size() / c.element_bytes;
    EXPECT_EQ(std::memcmp(&joined.header, &want, sizeof want), 0);
    EXPECT_EQ(joined.fragments, first_frag.frag_count);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, BlockJoin,
    ::testing::Values(
        JoinCase{"in_order", {frag(0), frag(1), frag(2)}, DP_OK, 3, false, kBlock},
        JoinCase{"reversed", {frag(2), frag(1), frag(0)}, DP_OK, 3, false, kBlock},
        JoinCase{"middle_first", {frag(1), frag(2), frag(0)}, DP_OK, 3, false, kBlock},
        JoinCase{"duplicate_ignored", {frag(0), frag(0), frag(1), frag(1), frag(2)}, DP_OK, 5, false, kBlock},
        JoinCase{"duplicate_with_other_bytes_ignored",
                 {frag(0), fragment_frame(kSeq, 0, 3, 40, 0, pattern_bytes(16, 99)), frag(1), frag(2)},
                 DP_OK, 4, false, kBlock},
        JoinCase{"one_fragment_block", {fragment_frame(kSeq, 0, 1, 40, 0, kBlock)}, DP_OK, 1, false, kBlock},
        JoinCase{"empty_block", {fragment_frame(kSeq, 0, 1, 0, 0, {})}, DP_OK, 1, false, {}},
        // Later fragments are matched on sequence number and count only.
        JoinCase{"contradicting_type_joins", {frag(0), frag(1), other_type_fragment()}, DP_OK, 3, false, kBlock},
        JoinCase{"contradicting_total_joins", {frag(0), frag(1), other_total_fragment()}, DP_OK, 3, false, kBlock},
        // Offsets a sender should never produce: what no fragment wrote is zero.
        JoinCase{"gap_at_the_end",
                 {ci16_fragment(0, 0, slice(kBlock, 0, 4)), ci16_fragment(1, 4, slice(kBlock, 4, 4))},
                 DP_OK, 2, false, with_zeros(slice(kBlock, 0, 16), 8, 16), 4},
        JoinCase{"gap_in_the_middle",
                 {ci16_fragment(1, 12, slice(kBlock, 12, 4)), ci16_fragment(0, 0, slice(kBlock, 0, 4))},
                 DP_OK, 2, false, with_zeros(slice(kBlock, 0, 16), 4, 12), 4},
        JoinCase{"overlap_then_gap",
                 {ci16_fragment(0, 0, slice(kBlock, 0, 8)), ci16_fragment(1, 4, slice(kBlock, 4, 8))},
                 DP_OK, 2, false, with_zeros(slice(kBlock, 0, 16), 12, 16), 4},
        // Frames valid on their own end the block and begin the next receive.
        JoinCase{"other_seq_mid_block", {frag(0), frag(1, kSeq + 1), frag(2)}, DP_ERR_INVALID, 2, true, {}},
        JoinCase{"whole_frame_mid_block",
                 {frag(0), whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, kSeq, 1, 8), pattern_bytes(8))},
                 DP_ERR_INVALID, 2, true, {}},
        JoinCase{"end_of_stream_mid_block", {frag(0), eos_frame()}, DP_ERR_INVALID, 2, true, {}},
        // Fragments of this block's number that do not fit go with it.
        JoinCase{"contradicting_count", {frag(0), fragment_frame(kSeq, 1, 4, 40, 16, slice(kBlock, 16, 16))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"index_not_below_count", {frag(0), fragment_frame(kSeq, 3, 3, 40, 16, slice(kBlock, 16, 16))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"extent_past_total", {frag(0), fragment_frame(kSeq, 2, 3, 40, 36, slice(kBlock, 32, 8))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"offset_wraps", {frag(0), fragment_frame(kSeq, 2, 3, 40, 0xFFFFFFFFFFFFFFFCull, slice(kBlock, 32, 8))},
                 DP_ERR_INVALID, 2, false, {}},
        // A message that is no frame: the parser's verdict, and it is lost.
        JoinCase{"garbage_mid_block", {frag(0), Bytes(100, 0x5a)}, DP_ERR_INVALID, 2, false, {}},
        JoinCase{"truncated_fragment_mid_block", {frag(0), slice(frag(1), 0, 80)}, DP_ERR_INVALID, 2, false, {}},
        // The first message must describe a block a sender can produce.
        JoinCase{"first_is_whole_frame",
                 {whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, kSeq, 1, 8), pattern_bytes(8))},
                 DP_ERR_INVALID, 1, false, {}},
        JoinCase{"first_is_garbage", {Bytes(100, 0x5a)}, DP_ERR_INVALID, 1, false, {}},
        JoinCase{"count_zero", {fragment_frame(kSeq, 0, 0, 40, 0, pattern_bytes(8))}, DP_ERR_INVALID, 1, false, {}},
        JoinCase{"count_above_elements", {fragment_frame(kSeq, 0, 6, 40, 0, pattern_bytes(8))},
                 DP_ERR_INVALID, 1, false, {}},
        JoinCase{"empty_block_two_fragments", {fragment_frame(kSeq, 0, 2, 0, 0, {})}, DP_ERR_INVALID, 1, false, {}},
        JoinCase{"total_not_whole_elements", {fragment_frame(kSeq, 0, 2, 41, 0, pattern_bytes(8))},
                 DP_ERR_INVALID, 1, false, {}},
        JoinCase{"total_over_32_bits", {fragment_frame(kSeq, 0, 1, 0x100000000ull, 0, pattern_bytes(8))},
                 DP_ERR_INVALID, 1, false, {}},
        JoinCase{"end_of_stream_as_fragment", {eos_fragment()}, DP_ERR_INVALID, 1, false, {}},
        JoinCase{"first_outside_its_block", {fragment_frame(kSeq, 2, 2, 16, 0, pattern_bytes(8))},
                 DP_ERR_INVALID, 1, false, {}}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// The key finds a stream's block: opaque bytes compared with their length.
struct KeyCase {
    const char *name;
    std::string block_key;
    std::string asked_key;
    bool matches;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class BlockKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(BlockKey, MatchesOnlyTheSameBytes) {
    const KeyCase &c = GetParam();
    const Bytes first = frag(0);
    // The block keeps its own copy: the caller's key buffer may go away.
    std::string key = c.block_key;
    dp_partial_block *block = nullptr;
    ASSERT_EQ(dp_partial_block_start(key.empty() ? nullptr : key.data(), key.size(), first.data(),
                                     first.size(), &block),
              DP_OK);
    key.assign(key.size(), '#');
    EXPECT_EQ(dp_partial_block_has_key(block, c.asked_key.data(), c.asked_key.size()), c.matches);
    dp_partial_block_free(block);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BlockKey,
    ::testing::Values(KeyCase{"same_subject", "iq.radio1.CF32", "iq.radio1.CF32", true},
                      KeyCase{"another_subject", "iq.radio1.CF32", "iq.radio1.CI16", false},
                      KeyCase{"prefix_of_the_key", "iq.radio1.CF32", "iq.radio1", false},
                      KeyCase{"key_is_a_prefix", "iq.radio1", "iq.radio1.CF32", false},
                      KeyCase{"both_empty", "", "", true},
                      KeyCase{"empty_against_a_subject", "", "iq.radio1.CF32", false},
                      KeyCase{"bytes_after_a_nul", std::string("iq\0a", 4), std::string("iq\0b", 4), false},
                      KeyCase{"same_bytes_with_a_nul", std::string("iq\0a", 4), std::string("iq\0a", 4), true}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

}  // namespace

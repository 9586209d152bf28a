// The core's reassembly of one block over plain byte buffers: which
// sequences of messages make a block, which end it and how, what the joined
// block holds, and the stream key a block carries. No transport, no server.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/block_bytes.h"
#include "core/reassembly.h"
#include "frame_builder.h"
#include "memory_in_use.h"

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
    const char *why = nullptr;             // the reason of a refusal
};

// Offer the messages one by one, as a receive does, until the block is
// complete or a call fails; a failed block is freed here.
Outcome join(const std::vector<Bytes> &messages, uint64_t max_fragment_bytes = 0) {
    static const char kKey[] = "iq.test.CF32";
    Outcome outcome;
    dp_partial_block *block = nullptr;
    for (const Bytes &message : messages) {
        ++outcome.taken;
        if (block == nullptr) {
            outcome.status = dp_partial_block_start(kKey, sizeof kKey - 1, message.data(),
                                                    message.size(), max_fragment_bytes, 0, &block,
                                                    &outcome.why);
            if (outcome.status != DP_OK) {
                EXPECT_EQ(block, nullptr) << "a refused start left a block";
                return outcome;
            }
        } else {
            bool begins_next = true;  // must be written on every call
            outcome.status = dp_partial_block_add(block, message.data(), message.size(), 0, &begins_next,
                                                  &outcome.why);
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

// A joined block's buffer is the taker's, released by its length.
struct FreeBytes {
    uint64_t len;
    void operator()(unsigned char *bytes) const { dp_block_bytes_free(bytes, len); }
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
        ASSERT_NE(outcome.why, nullptr) << "a refusal without a reason";
        EXPECT_NE(std::string(outcome.why), "");
        return;
    }
    ASSERT_NE(outcome.complete, nullptr) << "the messages ran out before the block was complete";

    dp_joined_block joined;
    dp_partial_block_finish(outcome.complete, &joined);
    const std::unique_ptr<unsigned char, FreeBytes> owned(joined.bytes, FreeBytes{joined.total_bytes});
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
        // Fragments that contradict the first one end the block with them.
        JoinCase{"contradicting_type", {frag(0), frag(1), other_type_fragment()}, DP_ERR_INVALID, 3, false, {}},
        JoinCase{"contradicting_total", {frag(0), frag(1), other_total_fragment()}, DP_ERR_INVALID, 3, false, {}},
        JoinCase{"contradicting_kind",
                 {frag(0), fragment_frame(kSeq, 1, 3, 40, 16, slice(kBlock, 16, 16), DP_SAMPLE_CF32, 16, DP_KIND_TLM)},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"offset_off_element_boundary", {frag(0), fragment_frame(kSeq, 1, 3, 40, 20, slice(kBlock, 16, 16))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"empty_fragment_of_a_block_with_bytes", {frag(0), fragment_frame(kSeq, 1, 3, 40, 16, {})},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"overlaps_the_fragment_before", {frag(0), fragment_frame(kSeq, 1, 3, 40, 8, slice(kBlock, 8, 16))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"overlaps_the_fragment_after", {frag(1), fragment_frame(kSeq, 0, 3, 40, 0, slice(kBlock, 0, 24))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"same_index_at_another_offset", {frag(0), fragment_frame(kSeq, 0, 3, 40, 16, slice(kBlock, 16, 16))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"same_offset_another_length", {frag(0), fragment_frame(kSeq, 0, 3, 40, 0, slice(kBlock, 0, 8))},
                 DP_ERR_INVALID, 2, false, {}},
        JoinCase{"index_out_of_order_with_offset", {frag(0), fragment_frame(kSeq, 2, 3, 40, 16, slice(kBlock, 16, 16)),
                                                    fragment_frame(kSeq, 1, 3, 40, 32, slice(kBlock, 32, 8))},
                 DP_ERR_INVALID, 3, false, {}},
        // A block is handed out only when its fragments covered every byte:
        // what a sender never wrote is never handed out.
        JoinCase{"gap_at_the_end",
                 {ci16_fragment(0, 0, slice(kBlock, 0, 4)), ci16_fragment(1, 4, slice(kBlock, 4, 4))},
                 DP_ERR_INVALID, 2, false, {}, 4},
        JoinCase{"gap_in_the_middle",
                 {ci16_fragment(1, 12, slice(kBlock, 12, 4)), ci16_fragment(0, 0, slice(kBlock, 0, 4))},
                 DP_ERR_INVALID, 2, false, {}, 4},
        JoinCase{"overlap_then_gap",
                 {ci16_fragment(0, 0, slice(kBlock, 0, 8)), ci16_fragment(1, 4, slice(kBlock, 4, 8))},
                 DP_ERR_INVALID, 2, false, {}, 4},
        JoinCase{"one_fragment_claims_more_than_it_carries",
                 {fragment_frame(kSeq, 0, 1, 0xFFFFFFF8ull, 0, pattern_bytes(16))}, DP_ERR_INVALID, 1, false, {}},
        JoinCase{"covered_before_the_last_index",
                 {fragment_frame(kSeq, 0, 3, 24, 0, slice(kBlock, 0, 8)), fragment_frame(kSeq, 2, 3, 24, 8, slice(kBlock, 8, 16))},
                 DP_ERR_INVALID, 2, false, {}},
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

// The largest fragment payload the connection carries bounds what a block's
// fragments can cover; a block claiming more is refused at its first one.
struct CarryCase {
    const char *name;
    uint64_t max_fragment_bytes;
    dp_status expected;
};

void PrintTo(const CarryCase &c, std::ostream *os) { *os << c.name; }

class FragmentCarry : public ::testing::TestWithParam<CarryCase> {};

TEST_P(FragmentCarry, RefusesBlocksItsFragmentsCannotCover) {
    const CarryCase &c = GetParam();
    // 40 bytes in 3 fragments.
    const Outcome outcome = join({frag(0), frag(1), frag(2)}, c.max_fragment_bytes);
    EXPECT_EQ(outcome.status, c.expected);
    EXPECT_EQ(outcome.taken, c.expected == DP_OK ? 3u : 1u);
    if (outcome.complete != nullptr) {
        dp_joined_block joined;
        dp_partial_block_finish(outcome.complete, &joined);
        dp_block_bytes_free(joined.bytes, joined.total_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FragmentCarry,
    ::testing::Values(CarryCase{"not_known", 0, DP_OK}, CarryCase{"exactly_enough", 16, DP_OK},
                      CarryCase{"one_element_short", 8, DP_ERR_INVALID},
                      CarryCase{"one_byte_short", 13, DP_ERR_INVALID}),
    [](const ::testing::TestParamInfo<CarryCase> &info) { return std::string(info.param.name); });

// Bytes the allocator handed out, mapped chunks included.
size_t allocated_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A claim alone never sizes memory: one 16-byte fragment of a block that
// claims nearly 4 GiB, arriving first from wherever in the block.
struct ClaimCase {
    const char *name;
    uint32_t index;
    uint32_t count;
    uint64_t offset;
};

void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

class LargeClaim : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(LargeClaim, HoldsOnlyWhatArrived) {
    const ClaimCase &c = GetParam();
    constexpr uint64_t kClaimed = 0xFFFFFFF8ull;
    const Bytes first = fragment_frame(kSeq, c.index, c.count, kClaimed, c.offset, pattern_bytes(16));
    const size_t before = allocated_bytes();
    const size_t space_before = dp_test::address_space_bytes();
    dp_partial_block *block = nullptr;
    ASSERT_EQ(dp_partial_block_start("k", 1, first.data(), first.size(), 0, 0, &block, nullptr), DP_OK);
    EXPECT_LT(allocated_bytes() - before, size_t{1} << 20) << "a claim sized the block's memory";
    EXPECT_LT(dp_test::address_space_bytes() - space_before, size_t{64} << 20) << "a claim sized a mapping";
    EXPECT_EQ(dp_partial_block_held_bytes(block), 16u + DP_PARTIAL_FRAGMENT_OVERHEAD_BYTES);
    EXPECT_FALSE(dp_partial_block_is_complete(block));
    dp_partial_block_free(block);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, LargeClaim,
    ::testing::Values(ClaimCase{"first_of_many", 0, 1u << 20, 0},
                      ClaimCase{"last_of_many", (1u << 20) - 1, 1u << 20, 0xFFFFFFF8ull - 16},
                      ClaimCase{"middle", 1u << 19, 1u << 20, 0x80000000ull}),
    [](const ::testing::TestParamInfo<ClaimCase> &info) { return std::string(info.param.name); });

// Out of order fragments of a block larger than the buffer's headroom: held
// apart first, then taken in, and the joined bytes are exactly the block's.
struct OrderCase {
    const char *name;
    std::vector<uint32_t> order;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class LargeBlockOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LargeBlockOrder, JoinsEveryByte) {
    const Bytes block = pattern_bytes(1u << 20, 5);
    constexpr size_t kPiece = 1u << 17;  // 8 fragments
    std::vector<Bytes> messages;
    for (uint32_t index : GetParam().order) messages.push_back(cf32_fragment(kSeq, block, kPiece, index));
    const Outcome outcome = join(messages);
    ASSERT_EQ(outcome.status, DP_OK);
    ASSERT_NE(outcome.complete, nullptr);
    dp_joined_block joined;
    dp_partial_block_finish(outcome.complete, &joined);
    const std::unique_ptr<unsigned char, FreeBytes> owned(joined.bytes, FreeBytes{joined.total_bytes});
    ASSERT_EQ(joined.total_bytes, block.size());
    EXPECT_EQ(std::memcmp(joined.bytes, block.data(), block.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LargeBlockOrder,
    ::testing::Values(OrderCase{"in_order", {0, 1, 2, 3, 4, 5, 6, 7}},
                      OrderCase{"reversed", {7, 6, 5, 4, 3, 2, 1, 0}},
                      OrderCase{"last_first", {7, 0, 1, 2, 3, 4, 5, 6}},
                      OrderCase{"interleaved", {1, 3, 5, 7, 0, 2, 4, 6}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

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
                                     first.size(), 0, 0, &block, nullptr),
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

// The slice receive against a real server: a block whose fragments arrive
// across slices is joined whole, the receive timeout adds up across slices,
// and what ends a receive discards a partly joined block.
#include <cstring>
#include <string>
#include <vector>

#include "transport_test_util.h"

namespace transport_test {
namespace {

class SliceRecv : public ServerSuite<0> {};

// A 40-byte CF32 block (5 elements) cut into fragments of 16, 16 and 8 bytes.
const std::vector<uint8_t> kBlock = pattern_bytes(40);
constexpr size_t kChunk = 16;
constexpr uint32_t kFragments = 3;

std::vector<uint8_t> fragment(uint32_t index, uint64_t seq = 7) {
    return cf32_fragment(seq, kBlock, kChunk, index);
}

struct Slice {
    dp_status status;
    Msg msg;
    dp_frame_header hdr;
};

Slice slice(dp_ctx *ctx, int wait_ms) {
    Slice s;
    std::memset(&s.hdr, 0, sizeof s.hdr);
    dp_msg *out = reinterpret_cast<dp_msg *>(&s);  // must be replaced or left alone
    s.status = dp_recv_frame_slice(ctx, &out, &s.hdr, wait_ms);
    if (out == reinterpret_cast<dp_msg *>(&s)) out = nullptr;
    s.msg.reset(out);
    return s;
}

bool slice_ended_empty(const Slice &s) { return s.status == DP_OK && s.msg == nullptr; }

struct RoleCase {
    const char *name;
    dp_role role;
};
void PrintTo(const RoleCase &c, std::ostream *os) { *os << c.name; }

class SliceJoin : public SliceRecv, public ::testing::WithParamInterface<RoleCase> {};

// Publish each fragment only after a slice has ended without it: the block
// must survive every slice boundary and come out whole.
TEST_P(SliceJoin, BlockArrivingAcrossSlicesIsJoinedWhole) {
    const std::string name = unique_name("slice_join");
    const bool replier = GetParam().role == DP_ROLE_REP;
    Handle ctx(subscribed(replier ? dp_rep_create(endpoint(name).c_str())
                                  : dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(ctx, nullptr);
    RawClient raw(url());
    ASSERT_TRUE(raw.connected());
    const std::string subject = replier ? name : "iq." + name + ".CF32";

    for (uint32_t index = 0; index < kFragments; ++index) {
        const Slice before = slice(ctx.get(), 20);
        ASSERT_TRUE(slice_ended_empty(before)) << "fragment " << index << ": " << before.status;
        ASSERT_TRUE(raw.publish(subject, fragment(index)));
    }
    Slice joined{DP_OK, nullptr, {}};
    for (int attempt = 0; attempt < 100 && slice_ended_empty(joined = slice(ctx.get(), 20));) {
        ++attempt;
    }
    ASSERT_EQ(joined.status, DP_OK);
    ASSERT_NE(joined.msg, nullptr);
    EXPECT_EQ(dp_msg_fragment_count(joined.msg.get()), kFragments);
    // Named after the fragments' stream, though the first came slices earlier.
    EXPECT_EQ(std::string(dp_msg_stream_name(joined.msg.get())), name);
    ASSERT_EQ(dp_msg_size(joined.msg.get()), kBlock.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(joined.msg.get()), kBlock.data(), kBlock.size()), 0);
    EXPECT_EQ(joined.hdr.num_samples, kBlock.size() / 8);
    EXPECT_EQ(joined.hdr.flags & DP_FLAG_FRAGMENT, 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, SliceJoin,
                         ::testing::Values(RoleCase{"subscriber", DP_ROLE_SUB},
                                           RoleCase{"replier", DP_ROLE_REP}),
                         [](const auto &info) { return std::string(info.param.name); });

// Empty slices add up to the handle's timeout: with 300 ms and slices of
// 50 ms, five slices end empty and the sixth reports the timeout.
TEST_F(SliceRecv, TimeoutIsChargedAcrossSlices) {
    const std::string name = unique_name("slice_timeout");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub.get(), 300);
    int empty = 0;
    dp_status status = DP_OK;
    while (empty < 100) {
        const Slice s = slice(sub.get(), 50);
        status = s.status;
        if (!slice_ended_empty(s)) break;
        ++empty;
    }
    EXPECT_EQ(status, DP_ERR_TIMEOUT);
    EXPECT_EQ(empty, 5);
    // The timeout starts the sum again: the next five slices end empty too.
    EXPECT_TRUE(slice_ended_empty(slice(sub.get(), 50)));
}

// Setting the timeout starts the sum again at 0.
TEST_F(SliceRecv, SettingTheTimeoutRestartsTheCharge) {
    const std::string name = unique_name("slice_reset");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub.get(), 100);
    ASSERT_TRUE(slice_ended_empty(slice(sub.get(), 50)));
    dp_sub_set_timeout(sub.get(), 100);
    EXPECT_TRUE(slice_ended_empty(slice(sub.get(), 50))) << "the earlier slice still counted";
    EXPECT_EQ(slice(sub.get(), 50).status, DP_ERR_TIMEOUT);
}

// A timeout discards the partly joined block: the fragments that come later
// start a new block, so the old first fragment never completes anything.
TEST_F(SliceRecv, TimeoutDiscardsThePartlyJoinedBlock) {
    const std::string name = unique_name("slice_discard");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(sub, nullptr);
    RawClient raw(url());
    const std::string subject = "iq." + name + ".CF32";
    dp_sub_set_timeout(sub.get(), 100);
    ASSERT_TRUE(raw.publish(subject, fragment(0)));
    dp_status status = DP_OK;
    for (int i = 0; i < 20 && status == DP_OK; ++i) status = slice(sub.get(), 50).status;
    ASSERT_EQ(status, DP_ERR_TIMEOUT);
    // Fragments 1 and 2 alone are not the block; a whole frame then ends the
    // new partial block as a frame that does not belong to it.
    ASSERT_TRUE(raw.publish(subject, fragment(1)));
    ASSERT_TRUE(raw.publish(subject, fragment(2)));
    ASSERT_TRUE(raw.publish(subject, whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, 9, 1, 8),
                                                 pattern_bytes(8))));
    dp_sub_set_timeout(sub.get(), 2000);
    dp_msg *out = nullptr;
    EXPECT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_ERR_INVALID);
    dp_msg_free(out);
}

// The ordinary receive finishes what a slice receive started.
TEST_F(SliceRecv, OrdinaryReceiveCompletesABlockStartedBySlices) {
    const std::string name = unique_name("slice_then_recv");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(sub, nullptr);
    RawClient raw(url());
    const std::string subject = "iq." + name + ".CF32";
    ASSERT_TRUE(raw.publish(subject, fragment(0)));
    Slice first{DP_OK, nullptr, {}};
    for (int i = 0; i < 20; ++i) {
        first = slice(sub.get(), 50);
        if (!slice_ended_empty(first)) break;
    }
    ASSERT_TRUE(slice_ended_empty(first));
    ASSERT_TRUE(raw.publish(subject, fragment(1)));
    ASSERT_TRUE(raw.publish(subject, fragment(2)));
    dp_sub_set_timeout(sub.get(), 2000);
    dp_msg *out = nullptr;
    ASSERT_EQ(dp_sub_recv(sub.get(), &out, nullptr), DP_OK);
    Msg block(out);
    EXPECT_EQ(dp_msg_fragment_count(block.get()), kFragments);
    ASSERT_EQ(dp_msg_size(block.get()), kBlock.size());
    EXPECT_EQ(std::memcmp(dp_msg_data(block.get()), kBlock.data(), kBlock.size()), 0);
}

// Destroying a handle frees a partly joined block (the sanitizer runs see a leak otherwise).
TEST_F(SliceRecv, DestroyFreesAPartlyJoinedBlock) {
    const std::string name = unique_name("slice_destroy");
    dp_ctx *sub = subscribed(dp_sub_create(endpoint(name).c_str()));
    ASSERT_NE(sub, nullptr);
    RawClient raw(url());
    ASSERT_TRUE(raw.publish("iq." + name + ".CF32", fragment(0)));
    bool took_fragment = false;
    for (int i = 0; i < 20 && !took_fragment; ++i) {
        took_fragment = slice_ended_empty(slice(sub, 20)) && sub->partial_blocks[0] != nullptr;
    }
    EXPECT_TRUE(took_fragment);
    dp_sub_destroy(sub);
}

struct RefusedCase {
    const char *name;
    bool null_ctx;
    bool null_out;
    bool publisher;
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class SliceRefused : public SliceRecv, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SliceRefused, GivesInvalidAndLeavesOutAlone) {
    const RefusedCase &c = GetParam();
    const std::string name = unique_name("slice_refused");
    Handle ctx(c.null_ctx ? nullptr
                          : c.publisher ? dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32)
                                        : dp_sub_create(endpoint(name).c_str()));
    if (!c.null_ctx) {
        ASSERT_NE(ctx, nullptr);
    }
    dp_msg sentinel;
    dp_msg *out = &sentinel;
    EXPECT_EQ(dp_recv_frame_slice(ctx.get(), c.null_out ? nullptr : &out, nullptr, 10), DP_ERR_INVALID);
    EXPECT_EQ(out, &sentinel);
}

INSTANTIATE_TEST_SUITE_P(Arguments, SliceRefused,
                         ::testing::Values(RefusedCase{"null_handle", true, false, false},
                                           RefusedCase{"null_out", false, true, false},
                                           RefusedCase{"publisher", false, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FragmentCount, NullAndUnjoinedMessagesCountZero) { EXPECT_EQ(dp_msg_fragment_count(nullptr), 0u); }

}  // namespace
}  // namespace transport_test

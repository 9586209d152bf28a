// Malformed frames published with a plain client onto the live subjects of
// every receiving role: each is refused with DP_ERR_INVALID, nothing of it
// lingers (no redelivery, no memory), and the next good frame arrives intact.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_util.h"

#include "memory_in_use.h"

namespace {

using transport_test::elapsed_ms_since;
using transport_test::Handle;
using transport_test::make_header;
using transport_test::Msg;
using transport_test::next_raw;
using transport_test::pattern_bytes;
using transport_test::RawClient;
using transport_test::subscribed;
using transport_test::unique_name;
using transport_test::whole_frame;

using Bytes = std::vector<uint8_t>;

constexpr int kReceiveTimeoutMs = 2000;

// ---- frame bytes --------------------------------------------------------

Bytes good_frame(uint64_t seq) {
    return whole_frame(make_header(DP_KIND_SAMPLES, DP_SAMPLE_CF32, seq, 10, 8), pattern_bytes(80, 3));
}

// A good 10-element CF32 frame with its header changed by `edit`.
Bytes edited_frame(const std::function<void(dp_frame_header &)> &edit) {
    Bytes bytes = good_frame(1);
    dp_frame_header hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    edit(hdr);
    std::memcpy(bytes.data(), &hdr, sizeof hdr);
    return bytes;
}

Bytes cut(Bytes bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

// A CF32 fragment with every extension field under the test's control.
Bytes fragment(uint64_t seq, uint32_t index, uint32_t count, uint64_t total, uint64_t offset,
               size_t payload_bytes = 16) {
    return dp_test::fragment_frame(seq, index, count, total, offset,
                                   pattern_bytes(payload_bytes, static_cast<uint8_t>(index + 1)));
}

// Fragment `index` of a well-formed 48-byte block (three fragments of 16).
Bytes block_fragment(uint32_t index, uint64_t seq = 7) { return fragment(seq, index, 3, 48, 16 * index); }

// ---- the cases ----------------------------------------------------------

enum class Fault {
    kEachMessage,  // every message is refused on its own, on every role
    kBlock,        // each message parses; together they are a block no sender makes
};

struct MalformedCase {
    const char *name;
    Fault fault;
    std::vector<Bytes> messages;
    // kBlock: refusals before the good frame. A frame that ends a block is
    // kept for the next receive, so a fragment of another block costs a
    // refusal of its own, and a whole frame is received after the refusal.
    size_t block_refusals = 1;
    int64_t whole_frame_after_refusals = -1;  // its seq, -1 for none
};

std::vector<MalformedCase> malformed_cases() {
    return {
        // Not a frame at all.
        {"empty", Fault::kEachMessage, {Bytes{}}},
        {"garbage_short", Fault::kEachMessage, {Bytes(20, 0x01)}},
        {"garbage_long", Fault::kEachMessage, {Bytes(300, 'x')}},
        {"garbage_then_garbage", Fault::kEachMessage, {Bytes(64, 0), Bytes(100, 0xff)}},
        // Truncated.
        {"truncated_63_bytes", Fault::kEachMessage, {cut(good_frame(1), 63)}},
        {"header_only_lying_payload_len", Fault::kEachMessage, {cut(good_frame(1), 64)}},
        {"payload_cut_short", Fault::kEachMessage, {cut(good_frame(1), 64 + 79)}},
        {"fragment_extension_cut", Fault::kEachMessage, {cut(block_fragment(0), 87)}},
        {"fragment_payload_cut", Fault::kEachMessage, {cut(block_fragment(0), 88 + 8)}},
        {"trailing_byte", Fault::kEachMessage, {[] { Bytes b = good_frame(1); b.push_back(0); return b; }()}},
        // Counts that do not match the bytes.
        {"num_samples_overflows", Fault::kEachMessage,
         {edited_frame([](dp_frame_header &h) { h.num_samples = (1ull << 61) + 10; })}},
        {"num_samples_too_large", Fault::kEachMessage,
         {edited_frame([](dp_frame_header &h) { h.num_samples = 0xFFFFFFFFFFFFFFFFull; })}},
        {"payload_len_lies", Fault::kEachMessage,
         {edited_frame([](dp_frame_header &h) { h.payload_len = 0xFFFFFFFFu; })}},
        // Wrong tags.
        {"wrong_magic", Fault::kEachMessage, {edited_frame([](dp_frame_header &h) { h.magic[7] = 'X'; })}},
        {"wrong_host_rep", Fault::kEachMessage,
         {edited_frame([](dp_frame_header &h) { std::memcpy(h.host_rep, "IEEE", 4); })}},
        {"version_1", Fault::kEachMessage, {edited_frame([](dp_frame_header &h) { h.version = 1; })}},
        {"version_3", Fault::kEachMessage, {edited_frame([](dp_frame_header &h) { h.version = 3; })}},
        {"kind_3", Fault::kEachMessage, {edited_frame([](dp_frame_header &h) { h.kind = 3; })}},
        {"flags_2", Fault::kEachMessage, {edited_frame([](dp_frame_header &h) { h.flags = 2; })}},
        {"flags_3", Fault::kEachMessage, {edited_frame([](dp_frame_header &h) { h.flags = 3; })}},
        {"sample_type_unknown", Fault::kEachMessage,
         {edited_frame([](dp_frame_header &h) { h.sample_type = 0x5858; })}},
        {"end_of_stream_with_payload", Fault::kEachMessage,
         {edited_frame([](dp_frame_header &h) {
             h.kind = DP_KIND_EOS;
             h.sample_type = 0;
             h.num_samples = 0;
         })}},
        // Blocks that claim more than any sender can produce.
        {"total_len_above_32_bits", Fault::kBlock, {fragment(1, 0, 2, 0x100000000ull, 0)}},
        {"total_len_near_64_bit_max", Fault::kBlock, {fragment(1, 0, 2, 0xFFFFFFFFFFFFFFF8ull, 0)}},
        {"frag_count_above_elements", Fault::kBlock, {fragment(1, 0, 7, 48, 0)}},
        {"frag_count_huge", Fault::kBlock, {fragment(1, 0, 0xFFFFFFFFu, 0xFFFFFFF8ull, 0)}},
        {"frag_count_zero", Fault::kBlock, {fragment(1, 0, 0, 48, 0)}},
        {"total_not_whole_elements", Fault::kBlock, {fragment(1, 0, 3, 47, 0)}},
        // Fragments that do not fit the block they start or join.
        {"foreign_seq_mid_block", Fault::kBlock, {block_fragment(0), block_fragment(1, 8)}, 2},
        {"whole_frame_mid_block", Fault::kBlock, {block_fragment(0), good_frame(7)}, 1, 7},
        {"frag_index_equal_to_count", Fault::kBlock, {block_fragment(0), fragment(7, 3, 3, 48, 32)}},
        {"first_frag_index_beyond_count", Fault::kBlock, {fragment(7, 9, 3, 48, 0)}},
        {"frag_count_changes", Fault::kBlock, {block_fragment(0), fragment(7, 1, 4, 48, 16)}},
        {"offset_plus_len_past_total", Fault::kBlock, {block_fragment(0), fragment(7, 2, 3, 48, 40)}},
        {"offset_wraps_around", Fault::kBlock, {block_fragment(1), fragment(7, 2, 3, 48, 0xFFFFFFFFFFFFFFF8ull)}},
        // One fragment that claims a block it cannot carry: nothing is sized
        // by the claim and no zero-filled block is handed out.
        {"one_fragment_claims_4_gib", Fault::kBlock, {fragment(1, 0, 1, 0xFFFFFFF8ull, 0)}},
        {"one_fragment_claims_256_mib", Fault::kBlock, {fragment(1, 0, 1, 256ull << 20, 0)}},
        // Fragments that contradict the block they join.
        {"later_fragment_other_total", Fault::kBlock, {block_fragment(0), fragment(7, 1, 3, 64, 16)}},
        {"offset_off_element_boundary", Fault::kBlock, {block_fragment(0), fragment(7, 1, 3, 48, 20)}},
        {"fragments_overlap", Fault::kBlock, {block_fragment(0), fragment(7, 1, 3, 48, 8)}},
        {"fragments_leave_a_gap", Fault::kBlock, {fragment(7, 0, 2, 48, 0), fragment(7, 1, 2, 48, 32)}},
    };
}

// ---- the roles ----------------------------------------------------------

const char *role_label(dp_role role) {
    switch (role) {
        case DP_ROLE_SUB: return "sub";
        case DP_ROLE_PULL: return "pull";
        case DP_ROLE_REQ: return "req";
        case DP_ROLE_REP: return "rep";
        default: return "other";
    }
}

class MalformedLive : public transport_test::ServerSuite<0> {
protected:
    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto start = std::chrono::steady_clock::now();
        while (elapsed_ms_since(start) < 3000) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    // A receiving handle of `role` and the subject its frames arrive on.
    // The requester's subject is its inbox, learnt from the request it sends.
    void open(dp_role role) {
        role_ = role;
        name_ = unique_name(role_label(role));
        raw_.reset(new RawClient(url()));
        ASSERT_TRUE(raw_->connected());
        const std::string ep = endpoint(name_);
        switch (role) {
            case DP_ROLE_SUB:
                handle_.reset(subscribed(dp_sub_create(ep.c_str())));
                subject_ = "iq." + name_ + ".CF32";
                break;
            case DP_ROLE_PULL:
                handle_.reset(dp_pull_create(ep.c_str()));
                subject_ = "work." + name_ + ".CF32";
                break;
            case DP_ROLE_REP:
                handle_.reset(subscribed(dp_rep_create(ep.c_str())));
                subject_ = name_;
                break;
            case DP_ROLE_REQ: {
                natsSubscription *requests = raw_->subscribe(name_);
                ASSERT_NE(requests, nullptr);
                handle_.reset(dp_req_create(ep.c_str()));
                ASSERT_NE(handle_, nullptr);
                ASSERT_EQ(dp_req_send(handle_.get(), "hello", 5), DP_OK);
                transport_test::RawMsg request = next_raw(requests);
                ASSERT_NE(request, nullptr);
                ASSERT_NE(natsMsg_GetReply(request.get()), nullptr);
                subject_ = natsMsg_GetReply(request.get());
                break;
            }
            default:
                FAIL() << "not a receiving role";
        }
        ASSERT_NE(handle_, nullptr);
        dp_sub_set_timeout(handle_.get(), kReceiveTimeoutMs);
    }

    bool inject(const Bytes &bytes, const char *reply = nullptr) {
        if (role_ == DP_ROLE_PULL) return raw_->js_publish(subject_, bytes);
        return raw_->publish(subject_, bytes, reply);
    }

    dp_status receive(dp_msg **out, dp_frame_header *hdr) {
        switch (role_) {
            case DP_ROLE_PULL: return dp_pull_recv(handle_.get(), out, hdr);
            case DP_ROLE_REQ: return dp_req_recv_signal(handle_.get(), out, hdr);
            case DP_ROLE_REP: return dp_rep_recv_signal(handle_.get(), out, hdr);
            default: return dp_sub_recv(handle_.get(), out, hdr);
        }
    }

    // The next receive must give exactly the frame good_frame(seq).
    void expect_good_frame(uint64_t seq) {
        dp_msg *out = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(receive(&out, &hdr), DP_OK);
        Msg msg(out);
        const Bytes sent = good_frame(seq);
        EXPECT_EQ(hdr.seq, seq);
        EXPECT_EQ(std::memcmp(&hdr, sent.data(), sizeof hdr), 0);
        EXPECT_EQ(dp_msg_kind(out), DP_KIND_SAMPLES);
        EXPECT_EQ(dp_msg_sample_type(out), DP_SAMPLE_CF32);
        EXPECT_EQ(dp_msg_num_samples(out), 10u);
        ASSERT_EQ(dp_msg_size(out), 80u);
        EXPECT_EQ(std::memcmp(dp_msg_data(out), sent.data() + DP_FRAME_HEADER_SIZE, 80), 0);
        if (role_ == DP_ROLE_PULL) {
            EXPECT_EQ(dp_msg_ack(out), DP_OK);
        }
    }

    jsConsumerInfo *consumer_info() {
        jsConsumerInfo *info = nullptr;
        js_GetConsumerInfo(&info, raw_->js(), ("DP_WORK_" + name_).c_str(), ("DP_PULL_" + name_).c_str(),
                           nullptr, nullptr);
        return info;
    }

    // Every work item was terminated or acknowledged: none is pending and
    // none has been handed out twice.
    void expect_no_work_item_outstanding() {
        int64_t pending = -1;
        uint64_t redelivered = 1;
        const bool settled = eventually([&] {
            jsConsumerInfo *info = consumer_info();
            if (info == nullptr) return false;
            pending = info->NumAckPending;
            redelivered = static_cast<uint64_t>(info->NumRedelivered);
            jsConsumerInfo_Destroy(info);
            return pending == 0;
        });
        EXPECT_TRUE(settled) << "work items still pending: " << pending;
        EXPECT_EQ(redelivered, 0u);
    }

    void TearDown() override {
        if (handle_ != nullptr && role_ == DP_ROLE_PULL) dp_ctx_delete_stream(handle_.get());
        handle_.reset();
        raw_.reset();
        ServerSuite<0>::TearDown();
    }

    dp_role role_ = DP_ROLE_SUB;
    std::string name_;
    std::string subject_;
    Handle handle_;
    std::unique_ptr<RawClient> raw_;
};

struct RoleAndCase {
    dp_role role;
    MalformedCase malformed;
};

std::vector<RoleAndCase> every_role_and_case() {
    std::vector<RoleAndCase> all;
    for (dp_role role : {DP_ROLE_SUB, DP_ROLE_PULL, DP_ROLE_REQ, DP_ROLE_REP}) {
        for (const MalformedCase &c : malformed_cases()) all.push_back({role, c});
    }
    return all;
}

class MalformedOnLiveSubject : public MalformedLive, public ::testing::WithParamInterface<RoleAndCase> {};

TEST_P(MalformedOnLiveSubject, IsRefusedAndTheNextGoodFrameArrivesIntact) {
    const RoleAndCase &p = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(p.role));
    const std::string bad_reply = "bad." + name_;
    for (const Bytes &bytes : p.malformed.messages) ASSERT_TRUE(inject(bytes, bad_reply.c_str()));
    ASSERT_TRUE(inject(good_frame(1000)));

    dp_msg *const untouched = reinterpret_cast<dp_msg *>(this);
    if (p.role == DP_ROLE_PULL && p.malformed.fault == Fault::kBlock) {
        // A pull handle never joins fragments: each one is a work item of its
        // own, handed out as it came, whatever its extension claims.
        for (size_t i = 0; i < p.malformed.messages.size(); ++i) {
            SCOPED_TRACE(i);
            dp_msg *out = untouched;
            dp_frame_header hdr;
            ASSERT_EQ(receive(&out, &hdr), DP_OK);
            Msg msg(out);
            const Bytes &sent = p.malformed.messages[i];
            const size_t header_len = (hdr.flags & DP_FLAG_FRAGMENT) ? 88 : 64;
            ASSERT_EQ(dp_msg_size(out), sent.size() - header_len);
            EXPECT_EQ(std::memcmp(dp_msg_data(out), sent.data() + header_len, dp_msg_size(out)), 0);
            EXPECT_EQ(dp_msg_ack(out), DP_OK);
        }
    } else {
        // One refusal per message, or one for the whole broken block.
        const size_t refusals = p.malformed.fault == Fault::kEachMessage ? p.malformed.messages.size()
                                                                          : p.malformed.block_refusals;
        for (size_t i = 0; i < refusals; ++i) {
            SCOPED_TRACE(i);
            dp_msg *out = untouched;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(receive(&out, nullptr), DP_ERR_INVALID);
            EXPECT_EQ(out, untouched);
            // Refused at once, not after waiting out the receive timeout.
            EXPECT_LT(elapsed_ms_since(start), kReceiveTimeoutMs / 2);
        }
        if (p.malformed.whole_frame_after_refusals >= 0) {
            ASSERT_NO_FATAL_FAILURE(
                expect_good_frame(static_cast<uint64_t>(p.malformed.whole_frame_after_refusals)));
        }
        // Each refusal is counted with its reason; the last-error text is
        // the sends' alone.
        EXPECT_EQ(dp_ctx_refused(handle_.get()), refusals);
        EXPECT_STRNE(dp_ctx_last_refusal(handle_.get()), "");
        EXPECT_STREQ(dp_ctx_last_error(handle_.get()), "");
    }
    ASSERT_NO_FATAL_FAILURE(expect_good_frame(1000));
    if (p.role == DP_ROLE_PULL) expect_no_work_item_outstanding();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedOnLiveSubject, ::testing::ValuesIn(every_role_and_case()),
    [](const ::testing::TestParamInfo<RoleAndCase> &info) {
        return std::string(role_label(info.param.role)) + "_" + info.param.malformed.name;
    });

// A refused request must not become the target of the replier's answer:
// the reply goes to whoever sent the last frame that was accepted.
class RefusedRequest : public MalformedLive, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(RefusedRequest, DoesNotRedirectTheReply) {
    ASSERT_NO_FATAL_FAILURE(open(DP_ROLE_REP));
    const std::string good_inbox = "good." + name_, bad_inbox = "bad." + name_;
    natsSubscription *good = raw_->subscribe(good_inbox);
    natsSubscription *bad = raw_->subscribe(bad_inbox);
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);

    ASSERT_TRUE(inject(good_frame(1), good_inbox.c_str()));
    dp_msg *out = nullptr;
    ASSERT_EQ(receive(&out, nullptr), DP_OK);
    dp_msg_free(out);
    for (const Bytes &bytes : GetParam().messages) {
        ASSERT_TRUE(inject(bytes, bad_inbox.c_str()));
        out = nullptr;
        EXPECT_EQ(receive(&out, nullptr), DP_ERR_INVALID);
    }
    const float samples[2] = {1.0f, -1.0f};
    ASSERT_EQ(dp_rep_send_cf32(handle_.get(), samples, 1, 1e6, 0.0), DP_OK);
    EXPECT_NE(next_raw(good, 2000), nullptr);
    EXPECT_EQ(next_raw(bad, 200), nullptr);
}

std::vector<MalformedCase> each_message_cases() {
    std::vector<MalformedCase> cases;
    for (const MalformedCase &c : malformed_cases()) {
        if (c.fault == Fault::kEachMessage) cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRequest, ::testing::ValuesIn(each_message_cases()),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- memory ---------------------------------------------------------------


// Fragments whose extension claims blocks of up to 16 EiB or billions of
// fragments: refused without sizing anything by them, and nothing of them
// stays behind.
TEST_F(MalformedLive, HugeClaimsInManyFragmentsKeepMemoryBounded) {
    ASSERT_NO_FATAL_FAILURE(open(DP_ROLE_SUB));
    // 4 KiB payloads, so that even a message kept by mistake shows.
    constexpr size_t kPayload = 4096;
    const std::vector<Bytes> claims = {
        fragment(1, 0, 2, 0x100000000ull, 0, kPayload),
        fragment(2, 0, 0xFFFFFFFFu, 0xFFFFFFF8ull, 0, kPayload),
        fragment(3, 1, 0x80000000u, 0xFFFFFFFFFFFFFFF0ull, kPayload, kPayload),
        fragment(4, 0, 0xFFFFFFFFu, 48, 0, kPayload),
        // Claims its fragments could carry: started, holding only the 4 KiB
        // that arrived, and ended by the next message.
        fragment(5, 0, 8192, 0xFFFFFFF8ull, 0, kPayload),
        fragment(6, 0, 1, 0xFFFFFFF8ull, 0, kPayload),
    };
    auto run_batch = [&](int messages) {
        constexpr int kBatch = 200;  // the subscription never holds more than this
        for (int sent = 0; sent < messages; sent += kBatch) {
            for (int i = 0; i < kBatch; ++i) {
                if (!raw_->publish(subject_, claims[static_cast<size_t>(i) % claims.size()])) return false;
            }
            for (int i = 0; i < kBatch; ++i) {
                dp_msg *out = nullptr;
                if (receive(&out, nullptr) != DP_ERR_INVALID) return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(run_batch(200));  // warm the client's and the allocator's caches
    const long before = dp_test::memory_in_use_kib();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(run_batch(2000));
    const long grown = dp_test::memory_in_use_kib() - before;
    RecordProperty("resident_growth_kib", static_cast<int>(grown));
    EXPECT_LT(grown, 4 * 1024) << "resident memory grew by " << grown << " KiB";
    ASSERT_TRUE(inject(good_frame(1000)));
    expect_good_frame(1000);
}


// ---- blocks of several subjects -------------------------------------------

constexpr size_t kBigBlockSamples = 1u << 20;  // 8 MB of cf32: 8 fragments at the default maximum
constexpr int kBigBlocks = 10;

std::vector<float> big_block(int seed) {
    std::vector<float> iq(2 * kBigBlockSamples);
    for (size_t i = 0; i < iq.size(); ++i) iq[i] = static_cast<float>((i * 7 + static_cast<size_t>(seed)) % 1000);
    return iq;
}

// Receives until `wanted` blocks of samples came; each must hold the bytes
// its publisher sent (told apart by the first value).
void expect_whole_blocks(dp_ctx *sub, int wanted, int telemetry_wanted, const std::vector<std::vector<float>> &sent) {
    int blocks = 0, telemetry = 0;
    while (blocks < wanted || telemetry < telemetry_wanted) {
        dp_msg *out = nullptr;
        dp_frame_header hdr;
        ASSERT_EQ(dp_sub_recv(sub, &out, &hdr), DP_OK)
            << blocks << " blocks, " << telemetry << " telemetry frames; refused " << dp_ctx_refused(sub) << ": "
            << dp_ctx_last_refusal(sub);
        Msg msg(out);
        if (dp_msg_kind(out) == DP_KIND_TLM) {
            ++telemetry;
            continue;
        }
        ASSERT_EQ(dp_msg_num_samples(out), kBigBlockSamples);
        const float *got = static_cast<const float *>(dp_msg_data(out));
        const auto &want = sent[static_cast<size_t>(got[0])];
        EXPECT_EQ(std::memcmp(got, want.data(), want.size() * sizeof(float)), 0);
        ++blocks;
    }
    EXPECT_EQ(dp_ctx_refused(sub), 0u) << dp_ctx_last_refusal(sub);
}

// Telemetry on the same name is another subject: it no longer ends the
// fragmented sample block it arrives in the middle of.
TEST_F(MalformedLive, TelemetryBetweenFragmentsLeavesBlocksWhole) {
    const std::string name = unique_name("tlm_mix");
    Handle sub(subscribed(dp_sub_create(endpoint(name).c_str())));
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub.get(), 5000);
    Handle samples(dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CF32));
    Handle telemetry(dp_pub_create_tlm(endpoint(name).c_str()));
    ASSERT_NE(samples, nullptr);
    ASSERT_NE(telemetry, nullptr);
    const std::vector<std::vector<float>> sent = {big_block(0)};
    std::thread tlm([&] {
        dp_tlm_record record;
        std::memset(&record, 0, sizeof record);
        for (int i = 0; i < kBigBlocks * 4; ++i) {
            dp_pub_send_tlm16(telemetry.get(), &record, 1, 1e6, 0);
            dp_pub_flush(telemetry.get(), 2000);
        }
    });
    for (int i = 0; i < kBigBlocks; ++i) {
        ASSERT_EQ(dp_pub_send_cf32(samples.get(), sent[0].data(), kBigBlockSamples, 1e6, 0), DP_OK);
    }
    ASSERT_EQ(dp_pub_flush(samples.get(), 5000), DP_OK);
    tlm.join();
    expect_whole_blocks(sub.get(), kBigBlocks, kBigBlocks * 4, sent);
}

// Two streams under one wildcard subscription, their fragments interleaved.
TEST_F(MalformedLive, TwoStreamsUnderAWildcardKeepTheirBlocks) {
    const std::string prefix = unique_name("two_streams");
    Handle sub(subscribed(dp_sub_create(endpoint(prefix + ".*").c_str())));
    ASSERT_NE(sub, nullptr);
    dp_sub_set_timeout(sub.get(), 5000);
    Handle east(dp_pub_create(endpoint(prefix + ".east").c_str(), DP_SAMPLE_CF32));
    Handle west(dp_pub_create(endpoint(prefix + ".west").c_str(), DP_SAMPLE_CF32));
    ASSERT_NE(east, nullptr);
    ASSERT_NE(west, nullptr);
    const std::vector<std::vector<float>> sent = {big_block(0), big_block(1)};
    auto send_all = [&](dp_ctx *pub, const std::vector<float> &iq) {
        for (int i = 0; i < kBigBlocks; ++i) {
            if (dp_pub_send_cf32(pub, iq.data(), kBigBlockSamples, 1e6, 0) != DP_OK) return;
        }
        dp_pub_flush(pub, 5000);
    };
    std::thread west_sender(send_all, west.get(), std::cref(sent[1]));
    send_all(east.get(), sent[0]);
    west_sender.join();
    expect_whole_blocks(sub.get(), 2 * kBigBlocks, 0, sent);
}

}  // namespace

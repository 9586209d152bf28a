// Many handle lifetimes in a row: create, send, receive, destroy, for every
// role. Whatever a handle takes (sockets, the client's threads, memory) must
// be given back by its destroy, so the process ends where it started.
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "faults_test_util.h"

namespace {

using faults_test::block_defect;
using faults_test::block_for_seq;
using faults_test::Clock;
using faults_test::elapsed_ms_since;
using faults_test::eventually;
using faults_test::Handle;
using faults_test::Msg;
using faults_test::process_resources;
using faults_test::ProcessResources;
using faults_test::report;
using faults_test::unique_name;
using transport_test::subscribed;

constexpr size_t kBlockElements = 64;
constexpr int kWarmUpCycles = 200;
// The full count takes minutes for the work queue; the default run keeps the
// suite short and DP_FULL_CYCLES=1 asks for all of it.
constexpr int kFullCycles = 10000;
constexpr int kDefaultCycles = 2000;
// Memory the process may gain over the measured cycles: allocator caches and
// fragmentation, far below what a leak of one connection per cycle would add.
constexpr long kRssSlackKib = 8 * 1024;

int measured_cycles() {
    const char *full = std::getenv("DP_FULL_CYCLES");
    return (full != nullptr && std::strcmp(full, "1") == 0) ? kFullCycles : kDefaultCycles;
}

// One cycle: create the pair, pass one block (or item, or request and
// reply), check it, destroy both. Empty on success, else what went wrong.
using Cycle = std::string (*)(const std::string &endpoint, uint64_t round);

std::string receive_checked(dp_ctx *receiver, uint64_t expected_seq, bool ack) {
    dp_msg *raw = nullptr;
    dp_frame_header hdr;
    const dp_status status = dp_sub_recv(receiver, &raw, &hdr);
    if (status != DP_OK) return "receive gave " + std::to_string(status);
    Msg msg(raw);
    if (hdr.seq != expected_seq) return "seq " + std::to_string(hdr.seq);
    const std::string defect = block_defect(msg.get(), hdr, kBlockElements);
    if (!defect.empty()) return defect;
    if (ack && dp_msg_ack(msg.get()) != DP_OK) return "ack";
    return std::string();
}

// Publisher to subscriber; every other round a telemetry publisher.
std::string pub_sub_cycle(const std::string &endpoint, uint64_t round) {
    Handle sub(subscribed(dp_sub_create(endpoint.c_str())));
    if (sub == nullptr) return "sub create";
    dp_sub_set_timeout(sub.get(), 5000);
    if (round % 2 == 1) {
        Handle tlm(dp_pub_create_tlm(endpoint.c_str()));
        if (tlm == nullptr) return "tlm pub create";
        const dp_tlm_record records[4] = {{round, 1.0f, 1, 0}, {round, 2.0f, 2, 0},
                                          {round, 3.0f, 3, 0}, {round, 4.0f, 4, 0}};
        if (dp_pub_send_tlm16(tlm.get(), records, 4, 0.0, 0.0) != DP_OK) return "tlm send";
        dp_msg *raw = nullptr;
        if (dp_sub_recv(sub.get(), &raw, nullptr) != DP_OK) return "tlm receive";
        Msg msg(raw);
        if (dp_msg_size(msg.get()) != sizeof records ||
            std::memcmp(dp_msg_data(msg.get()), records, sizeof records) != 0)
            return "tlm content";
        return std::string();
    }
    Handle pub(dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32));
    if (pub == nullptr) return "pub create";
    const std::vector<float> samples = block_for_seq(0, kBlockElements);
    if (dp_pub_send_cf32(pub.get(), samples.data(), kBlockElements, 1e6, 1e8) != DP_OK) return "send";
    return receive_checked(sub.get(), 0, false);
}

// One work stream for all rounds; each round's push and pull handles are new.
// Pull handles are destroyed, not drained, so the durable stays.
std::string push_pull_cycle(const std::string &endpoint, uint64_t) {
    {
        Handle push(dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32));
        if (push == nullptr) return "push create";
        const std::vector<float> samples = block_for_seq(0, kBlockElements);
        if (dp_push_send_cf32(push.get(), samples.data(), kBlockElements, 1e6, 1e8) != DP_OK)
            return "push send: " + std::string(dp_ctx_last_error(push.get()));
    }
    Handle pull(dp_pull_create(endpoint.c_str()));
    if (pull == nullptr) return "pull create";
    dp_pull_set_timeout(pull.get(), 5000);
    return receive_checked(pull.get(), 0, true);
}

std::string req_rep_cycle(const std::string &endpoint, uint64_t) {
    Handle rep(subscribed(dp_rep_create(endpoint.c_str())));
    Handle req(subscribed(dp_req_create(endpoint.c_str())));
    if (rep == nullptr || req == nullptr) return "create";
    dp_rep_set_timeout(rep.get(), 5000);
    dp_req_set_timeout(req.get(), 5000);
    const std::vector<float> samples = block_for_seq(0, kBlockElements);
    if (dp_req_send_cf32(req.get(), samples.data(), kBlockElements, 1e6, 1e8) != DP_OK)
        return "request send";
    const std::string request = receive_checked(rep.get(), 0, false);
    if (!request.empty()) return "request: " + request;
    if (dp_rep_send_cf32(rep.get(), samples.data(), kBlockElements, 1e6, 1e8) != DP_OK)
        return "reply send";
    const std::string reply = receive_checked(req.get(), 0, false);
    return reply.empty() ? reply : "reply: " + reply;
}

struct CycleCase {
    const char *label;
    Cycle cycle;
    bool jetstream;
};

// Test listings name the case, not its bytes.
void PrintTo(const CycleCase &c, std::ostream *out) { *out << c.label; }

class ResourceCycles : public ::testing::TestWithParam<CycleCase> {
protected:
    void SetUp() override {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    }
};

// The client's threads end a moment after the destroy that stops them.
bool settles_back_to(const ProcessResources &baseline, ProcessResources *now) {
    const bool settled = eventually(2000, [&] {
        *now = process_resources();
        return now->open_fds <= baseline.open_fds && now->threads <= baseline.threads;
    });
    *now = process_resources();
    return settled;
}

TEST_P(ResourceCycles, CreateSendReceiveDestroyLeavesNoGrowth) {
    const CycleCase &c = GetParam();
    dp_test::NatsServerOptions options;
    options.jetstream = c.jetstream;
    dp_test::NatsServer server(options);
    ASSERT_TRUE(server.start());
    const std::string endpoint = server.endpoint(unique_name(c.label));

    for (int round = 0; round < kWarmUpCycles; ++round)
        ASSERT_EQ(c.cycle(endpoint, static_cast<uint64_t>(round)), "") << "warm-up round " << round;
    ProcessResources baseline;
    settles_back_to(process_resources(), &baseline);
    baseline = process_resources();

    const int cycles = measured_cycles();
    const auto started = Clock::now();
    ProcessResources peak = baseline;
    for (int round = 0; round < cycles; ++round) {
        const std::string failure = c.cycle(endpoint, static_cast<uint64_t>(round));
        ASSERT_EQ(failure, "") << "round " << round;
        if (round % 500 == 0) {
            const ProcessResources now = process_resources();
            peak.open_fds = std::max(peak.open_fds, now.open_fds);
            peak.threads = std::max(peak.threads, now.threads);
            peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
        }
    }
    const int64_t took_ms = elapsed_ms_since(started);
    ProcessResources after;
    const bool settled = settles_back_to(baseline, &after);

    EXPECT_TRUE(settled) << "fds " << baseline.open_fds << " -> " << after.open_fds << ", threads "
                         << baseline.threads << " -> " << after.threads;
    EXPECT_LE(after.open_fds, baseline.open_fds);
    EXPECT_LE(after.threads, baseline.threads);
    EXPECT_LT(after.rss_kib - baseline.rss_kib, kRssSlackKib);
    report(std::string("cycles_") + c.label,
           std::string("cycles ") + c.label + ": " + std::to_string(cycles) + " cycles after " +
               std::to_string(kWarmUpCycles) + " warm-up in " + std::to_string(took_ms) + " ms (" +
               std::to_string(took_ms * 1000 / cycles) + " us each); fds " +
               std::to_string(baseline.open_fds) + " -> " + std::to_string(after.open_fds) +
               ", threads " + std::to_string(baseline.threads) + " -> " +
               std::to_string(after.threads) + ", memory " + std::to_string(baseline.rss_kib) +
               " -> " + std::to_string(after.rss_kib) + " KiB (growth " +
               std::to_string(after.rss_kib - baseline.rss_kib) + " KiB, limit " +
               std::to_string(kRssSlackKib) + "); peak fds " + std::to_string(peak.open_fds) +
               ", threads " + std::to_string(peak.threads));
}

INSTANTIATE_TEST_SUITE_P(Roles, ResourceCycles,
                         ::testing::Values(CycleCase{"pub_sub", pub_sub_cycle, false},
                                           CycleCase{"push_pull", push_pull_cycle, true},
                                           CycleCase{"req_rep", req_rep_cycle, false}),
                         [](const ::testing::TestParamInfo<CycleCase> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace

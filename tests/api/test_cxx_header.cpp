// The C++ header against a real server: every element type out and back
// through the typed sends, type checks on receive, errors carrying status and
// reason, the non-throwing forms, ownership across moves, and each role.
// Compiled with -Wall -Wextra -Werror -pedantic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "nats_server.h"
#include "vantrel/dataplane.hpp"

namespace {

std::string unique_name(const std::string &stem) {
    static std::atomic<int> counter{0};
    return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

class CxxHeader : public ::testing::Test {
public:
    static void SetUpTestSuite() { server_ = dp_test::start_server_or_null(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "nats-server did not start";
        vantrel::resume();
    }
    void TearDown() override { vantrel::resume(); }
    static std::string endpoint(const std::string &stem) { return server_->endpoint(unique_name(stem)); }

    static dp_test::NatsServer *server_;
};
dp_test::NatsServer *CxxHeader::server_ = nullptr;

// Distinct values per element, so that a swapped or shifted element shows.
template <class T>
T element(int k);
template <>
vantrel::ci8 element(int k) { return {static_cast<std::int8_t>(k % 100), static_cast<std::int8_t>(-(k % 90))}; }
template <>
vantrel::ci16 element(int k) { return {static_cast<std::int16_t>(k), static_cast<std::int16_t>(-k)}; }
template <>
vantrel::ci32 element(int k) { return {k * 70000, -k}; }
template <>
std::complex<float> element(int k) { return {0.5f * static_cast<float>(k), -0.25f * static_cast<float>(k)}; }
template <>
std::complex<double> element(int k) { return {1e-3 * k, -2e-3 * k}; }

template <class T>
bool same_elements(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
class CxxRoundTrip : public CxxHeader {};
using ElementTypes = ::testing::Types<vantrel::ci8, vantrel::ci16, vantrel::ci32,
                                      std::complex<float>, std::complex<double>>;
class ElementNames {
public:
    template <class T>
    static std::string GetName(int) {
        return dp_sample_type_str(vantrel::sample_traits<T>::code);
    }
};
TYPED_TEST_SUITE(CxxRoundTrip, ElementTypes, ElementNames);

// A container send arrives as the same elements, typed on the way back; the
// pointer-and-count send takes a part of it.
TYPED_TEST(CxxRoundTrip, ContainerAndPointerSendsArriveAsTheSameElements) {
    const std::string ep = this->endpoint("cxx_types");
    vantrel::Subscriber sub(ep);
    sub.set_timeout(5000);
    vantrel::Publisher pub(ep, vantrel::sample_traits<TypeParam>::code);
    std::vector<TypeParam> block;
    for (int k = 0; k < 1000; ++k) block.push_back(element<TypeParam>(k));

    pub.send(block, 2e6, 915e6);
    pub.send(block.data() + 10, 5, 2e6, 915e6);

    vantrel::Message whole = sub.recv();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.header().sample_rate, 2e6);
    EXPECT_EQ(whole.header().center_freq, 915e6);
    vantrel::View<TypeParam> got = whole.samples<TypeParam>();
    ASSERT_EQ(got.size(), block.size());
    for (std::size_t k = 0; k < block.size(); ++k) {
        ASSERT_TRUE(same_elements(got[k], block[k])) << "element " << k;
    }
    vantrel::Message part = sub.recv();
    vantrel::View<TypeParam> part_view = part.samples<TypeParam>();
    ASSERT_EQ(part_view.size(), 5u);
    EXPECT_TRUE(same_elements(part_view[0], block[10]));
    EXPECT_TRUE(same_elements(part_view[4], block[14]));
}

// A view reads its elements correctly wherever the bytes lie: a whole
// frame's payload in the client's buffer is often not aligned for its type.
TEST(CxxView, ReadsElementsAtAnyAlignment) {
    const vantrel::ci32 values[3] = {{1, -1}, {70000, -70000}, {INT32_MAX, INT32_MIN}};
    unsigned char buffer[sizeof values + 1];
    std::memcpy(buffer + 1, values, sizeof values);
    const vantrel::View<vantrel::ci32> view(buffer + 1, 3);
    EXPECT_EQ(view.aligned_data(), nullptr);
    int k = 0;
    for (vantrel::ci32 s : view) {
        EXPECT_TRUE(same_elements(s, values[k])) << "element " << k;
        ++k;
    }
    EXPECT_EQ(k, 3);
    EXPECT_EQ(view[2].q, INT32_MIN);
    vantrel::ci32 copy[3];
    view.copy_to(copy);
    EXPECT_EQ(std::memcmp(copy, values, sizeof values), 0);
    const vantrel::View<vantrel::ci32> aligned(values, 3);
    EXPECT_EQ(aligned.aligned_data(), values);
}

// samples<T>() of the wrong type throws (and the non-throwing form is empty),
// whatever the element size: ci32 and cf32 are both 8 bytes.
TEST_F(CxxHeader, SamplesOfAnotherTypeAreRefused) {
    const std::string ep = endpoint("cxx_mismatch");
    vantrel::Subscriber sub(ep);
    sub.set_timeout(5000);
    vantrel::Publisher pub(ep, DP_SAMPLE_CI32);
    const std::array<vantrel::ci32, 4> block{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
    pub.send(block, 1e6, 0.0);
    vantrel::Message msg = sub.recv();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg.samples<vantrel::ci32>().size(), 4u);
    try {
        (void)msg.samples<std::complex<float>>();
        FAIL() << "samples<complex<float>> of a CI32 frame did not throw";
    } catch (const vantrel::Error &e) {
        EXPECT_EQ(e.status(), DP_ERR_INVALID);
        EXPECT_NE(std::string(e.what()).find("CI32"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(msg.samples<vantrel::ci16>(std::nothrow).empty());
    EXPECT_THROW((void)vantrel::Message().samples<vantrel::ci32>(), vantrel::Error);
}

// A block names the stream it came on; an empty Message names none.
TEST_F(CxxHeader, MessageNamesItsStream) {
    const std::string ep = endpoint("cxx_named");
    vantrel::Subscriber sub(ep);
    sub.set_timeout(5000);
    vantrel::Publisher pub(ep, DP_SAMPLE_CI16);
    pub.send(std::vector<vantrel::ci16>(2, {1, -1}), 1e6, 0.0);
    const vantrel::Message msg = sub.recv();
    EXPECT_EQ(std::string(msg.stream_name()), ep.substr(ep.rfind('/') + 1));
    EXPECT_STREQ(vantrel::Message().stream_name(), "");
}

// Striped endpoints through the C++ face: every block in order, one
// connection per stripe, and the stripes' figures.
TEST_F(CxxHeader, StripedStreamArrivesInOrder) {
    const std::string ep = endpoint("cxx_striped") + "?stripes=4";
    vantrel::Subscriber sub(ep);
    sub.set_timeout(5000);
    vantrel::Publisher pub(ep, DP_SAMPLE_CI16);
    std::vector<vantrel::ci16> block(1000);
    for (int seq = 0; seq < 50; ++seq) {
        block.assign(1000 + seq, {static_cast<std::int16_t>(seq), 0});
        pub.send(block, 1e6, 0.0);
    }
    pub.send_eos();
    for (std::uint64_t seq = 0; seq < 50; ++seq) {
        const vantrel::Message msg = sub.recv();
        ASSERT_FALSE(msg.end_of_stream());
        EXPECT_EQ(msg.header().seq, seq);
        EXPECT_EQ(msg.num_samples(), 1000 + seq);
    }
    EXPECT_TRUE(sub.recv().end_of_stream());
    dp_stripe_stats stats;
    ASSERT_EQ(sub.stripe_stats(stats), DP_OK);
    EXPECT_EQ(stats.stripes, 4u);
    EXPECT_EQ(stats.gaps, 0u);
    ASSERT_EQ(pub.stripe_stats(stats), DP_OK);
    EXPECT_EQ(stats.stripes_connected, 4u);
}

// failed() counts the sends the library refused past their argument checks:
// here sends after a drain closed the connection.
TEST_F(CxxHeader, PublisherCountsFailedSends) {
    vantrel::Publisher pub(endpoint("cxx_failed"), DP_SAMPLE_CI16);
    const std::vector<vantrel::ci16> block(2, {1, -1});
    pub.send(block, 1e6, 0.0);
    EXPECT_EQ(pub.failed(), 0u);
    ASSERT_EQ(dp_stream_drain(pub.get(), 0), DP_OK);
    EXPECT_EQ(pub.send(block, 1e6, 0.0, std::nothrow), DP_ERR_CLOSED);
    EXPECT_THROW(pub.send(block, 1e6, 0.0), vantrel::Error);
    EXPECT_EQ(pub.failed(), 2u);
}

// A failed create throws with the create's reason; the non-throwing create
// gives an empty handle and leaves the reason where the C interface has it.
TEST_F(CxxHeader, FailedCreatesCarryTheReason) {
    try {
        vantrel::Subscriber sub("tcp://127.0.0.1:4222/x");
        FAIL() << "a create on a wrong scheme did not throw";
    } catch (const vantrel::Error &e) {
        EXPECT_EQ(e.status(), DP_ERR_INIT);
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("dp_sub_create: ", 0), 0u) << text;
        EXPECT_NE(text.find("is not of the form"), std::string::npos) << text;
    }
    vantrel::Publisher pub = vantrel::Publisher::create("nats://127.0.0.1:1/x", DP_SAMPLE_CF32, std::nothrow);
    EXPECT_FALSE(pub);
    EXPECT_NE(std::string(dp_last_create_error()).find("cannot connect"), std::string::npos)
        << dp_last_create_error();
    EXPECT_THROW(vantrel::Publisher(endpoint("cxx_badtype"), 0x1234u), vantrel::Error);
}

// An endpoint option the transport does not know is refused by every
// constructor with the create's reason, which lists the keys it knows, and
// the non-throwing creates give an empty handle.
TEST_F(CxxHeader, EndpointOptionsAreRefusedByEveryRole) {
    const std::string ep = endpoint("cxx_options") + "?lossless";
    const std::string why =
        "unknown endpoint option 'lossless' for nats:// endpoints (known: reconnect_buffer, "
        "stripes, reorder_blocks, reorder_ms)";
    const struct {
        const char *create;
        void (*make)(const std::string &);
    } roles[] = {
        {"dp_pub_create", [](const std::string &e) { vantrel::Publisher(e, DP_SAMPLE_CF32); }},
        {"dp_pub_create_tlm", [](const std::string &e) { (void)vantrel::Publisher::telemetry(e); }},
        {"dp_sub_create", [](const std::string &e) { vantrel::Subscriber{e}; }},
        {"dp_push_create", [](const std::string &e) { vantrel::Push(e, DP_SAMPLE_CI16); }},
        {"dp_pull_create", [](const std::string &e) { vantrel::Pull{e}; }},
        {"dp_req_create", [](const std::string &e) { vantrel::Requester{e}; }},
        {"dp_rep_create", [](const std::string &e) { vantrel::Replier{e}; }},
    };
    for (const auto &role : roles) {
        try {
            role.make(ep);
            ADD_FAILURE() << role.create << " accepted an option";
        } catch (const vantrel::Error &e) {
            EXPECT_EQ(e.status(), DP_ERR_INIT);
            EXPECT_EQ(std::string(e.what()), std::string(role.create) + ": " + why);
        }
    }
    EXPECT_FALSE(vantrel::Subscriber::create(ep, std::nothrow));
    EXPECT_EQ(std::string(dp_last_create_error()), why);
    EXPECT_FALSE(vantrel::Publisher::create("shm://cxx_options?frobnicate", DP_SAMPLE_CF32, std::nothrow));
    EXPECT_EQ(std::string(dp_last_create_error()),
              "unknown endpoint option 'frobnicate' for shm:// endpoints (known: lossless)");
}

// A NUL inside an endpoint string would end it early for C (a name's
// prefix, a shorter path): every constructor refuses it, naming the problem
// without the endpoint, and the non-throwing creates give an empty handle.
TEST_F(CxxHeader, EndpointsWithANulAreRefusedByEveryRole) {
    using namespace std::string_literals;
    const std::string endpoints[] = {
        endpoint("cxx_nul") + "\0.other"s,
        "shm://x\0/../.."s,
        "nats://alice:S3cr\0et@127.0.0.1:1/x"s,
    };
    const struct {
        const char *create;
        void (*make)(const std::string &);
        bool (*make_nothrow)(const std::string &);
    } roles[] = {
        {"dp_pub_create", [](const std::string &e) { vantrel::Publisher(e, DP_SAMPLE_CF32); },
         [](const std::string &e) { return bool(vantrel::Publisher::create(e, DP_SAMPLE_CF32, std::nothrow)); }},
        {"dp_pub_create_tlm", [](const std::string &e) { (void)vantrel::Publisher::telemetry(e); }, nullptr},
        {"dp_sub_create", [](const std::string &e) { vantrel::Subscriber{e}; },
         [](const std::string &e) { return bool(vantrel::Subscriber::create(e, std::nothrow)); }},
        {"dp_push_create", [](const std::string &e) { vantrel::Push(e, DP_SAMPLE_CI16); },
         [](const std::string &e) { return bool(vantrel::Push::create(e, DP_SAMPLE_CI16, std::nothrow)); }},
        {"dp_pull_create", [](const std::string &e) { vantrel::Pull{e}; },
         [](const std::string &e) { return bool(vantrel::Pull::create(e, std::nothrow)); }},
        {"dp_req_create", [](const std::string &e) { vantrel::Requester{e}; },
         [](const std::string &e) { return bool(vantrel::Requester::create(e, std::nothrow)); }},
        {"dp_rep_create", [](const std::string &e) { vantrel::Replier{e}; },
         [](const std::string &e) { return bool(vantrel::Replier::create(e, std::nothrow)); }},
    };
    for (const std::string &ep : endpoints) {
        ASSERT_NE(ep.find('\0'), std::string::npos);
        for (const auto &role : roles) {
            try {
                role.make(ep);
                ADD_FAILURE() << role.create << " accepted an endpoint with a NUL";
            } catch (const vantrel::Error &e) {
                EXPECT_EQ(e.status(), DP_ERR_INVALID);
                EXPECT_EQ(std::string(e.what()),
                          std::string(role.create) + ": endpoint holds a NUL character (\\0): refused");
            }
            if (role.make_nothrow != nullptr) {
                EXPECT_FALSE(role.make_nothrow(ep)) << role.create;
            }
        }
    }
}

// Timeouts, interrupts and the end of the stream: statuses from the
// non-throwing receive, an Error with the status from the throwing one, and
// an end-of-stream Message rather than an exception.
TEST_F(CxxHeader, ReceiveOutcomes) {
    const std::string ep = endpoint("cxx_outcomes");
    vantrel::Subscriber sub(ep);
    vantrel::Publisher pub(ep, DP_SAMPLE_CF32);
    sub.set_timeout(50);
    vantrel::Message msg;
    EXPECT_EQ(sub.recv(msg, std::nothrow), DP_ERR_TIMEOUT);
    EXPECT_FALSE(msg);
    try {
        (void)sub.recv();
        FAIL() << "a timed-out receive did not throw";
    } catch (const vantrel::Error &e) {
        EXPECT_EQ(e.status(), DP_ERR_TIMEOUT);
    }

    sub.set_timeout(5000);
    vantrel::interrupt();
    EXPECT_TRUE(vantrel::interrupted());
    EXPECT_EQ(sub.recv(msg, std::nothrow), DP_ERR_INTERRUPTED);
    vantrel::resume();
    EXPECT_FALSE(vantrel::interrupted());

    pub.send_eos();
    vantrel::Message end = sub.recv();
    EXPECT_FALSE(end);
    EXPECT_TRUE(end.end_of_stream());
}

// Moving hands the one C handle on: the source is empty, the target works,
// and each handle is destroyed once (a double destroy shows under ASan).
TEST_F(CxxHeader, MovesHandOwnershipOn) {
    const std::string ep = endpoint("cxx_move");
    vantrel::Subscriber first(ep);
    vantrel::Subscriber sub(std::move(first));
    EXPECT_FALSE(first);
    ASSERT_TRUE(sub);
    sub.set_timeout(5000);
    vantrel::Publisher pub;
    pub = vantrel::Publisher(ep, DP_SAMPLE_CF64);
    vantrel::Publisher other(ep, DP_SAMPLE_CF64);
    pub = std::move(other);  // the first publisher is destroyed here
    EXPECT_FALSE(other);
    const std::vector<std::complex<double>> block(8, {1.0, -1.0});
    EXPECT_EQ(pub.send(block, 1.0, 0.0, std::nothrow), DP_OK);
    vantrel::Message msg = sub.recv();
    vantrel::Message moved = std::move(msg);
    EXPECT_FALSE(msg);
    EXPECT_EQ(moved.samples<std::complex<double>>().size(), 8u);
    // A send on an empty handle is refused, not a crash.
    EXPECT_EQ(other.send(block, 1.0, 0.0, std::nothrow), DP_ERR_INVALID);
}

// Work queue and request/reply through their own types.
TEST_F(CxxHeader, WorkQueueAndRequestReply) {
    const std::string ep = endpoint("cxx_roles");
    vantrel::Push push(ep, DP_SAMPLE_CI16);
    vantrel::Pull pull(ep);
    pull.set_timeout(5000);
    const std::vector<vantrel::ci16> item{{1, -1}, {2, -2}};
    push.send(item, 1e3, 0.0);
    vantrel::Message work = pull.recv();
    ASSERT_EQ(work.samples<vantrel::ci16>().size(), 2u);
    EXPECT_EQ(work.samples<vantrel::ci16>()[1].q, -2);
    work.in_progress();
    work.ack();
    push.delete_stream();

    vantrel::Replier rep(ep);
    vantrel::Requester req(ep);
    rep.set_timeout(5000);
    req.set_timeout(5000);
    req.send_raw(std::string("ping"));
    vantrel::Message request = rep.recv_raw();
    ASSERT_EQ(request.size(), 4u);
    EXPECT_EQ(std::memcmp(request.data(), "ping", 4), 0);
    const std::vector<std::complex<float>> answer(16, {0.5f, 0.5f});
    rep.send(answer, 1e3, 0.0);
    vantrel::Message reply = req.recv();
    EXPECT_EQ(reply.samples<std::complex<float>>().size(), 16u);
    EXPECT_NEAR(reply.mean_power(), 0.5, 1e-6);
}

// A send failure names the operation and its status.
TEST_F(CxxHeader, SendFailuresThrowWithTheirStatus) {
    const std::string ep = endpoint("cxx_sendfail");
    vantrel::Subscriber sub(ep);
    vantrel::Replier rep(ep);
    const std::vector<vantrel::ci8> block(4, {1, 1});
    try {
        rep.send(block, 1.0, 0.0);  // no request received yet: nowhere to reply
        FAIL() << "a reply before any request did not throw";
    } catch (const vantrel::Error &e) {
        EXPECT_EQ(e.status(), DP_ERR_SEND);
        EXPECT_EQ(std::string(e.what()).rfind("dp_rep_send: Send error", 0), 0u) << e.what();
    }
    EXPECT_EQ(rep.send(block.data(), 0, 1.0, 0.0, std::nothrow), DP_ERR_INVALID);
}

TEST_F(CxxHeader, TelemetryRingRecordsProbeValues) {
    vantrel::Telemetry tlm(64);
    const int gain = tlm.probe("gain");
    tlm.set_stamp(7);
    EXPECT_EQ(tlm.emit(static_cast<std::uint32_t>(gain), 1.5), DP_OK);
    std::array<dp_tlm_record, 4> records{};
    ASSERT_EQ(tlm.read(records.data(), records.size()), 1u);
    EXPECT_EQ(records[0].stamp, 7u);
    EXPECT_EQ(records[0].value, 1.5f);
    EXPECT_THROW(tlm.probe(std::string(40, 'x')), vantrel::Error);
    EXPECT_THROW(vantrel::Telemetry(0), vantrel::Error);
}

TEST_F(CxxHeader, VersionIsTheHeaders) { EXPECT_STREQ(vantrel::version(), VANTREL_VERSION_STRING); }

}  // namespace

// The C++ face (vantrel/dataplane.hpp) on every transport: each element
// type out and back, telemetry, the end of the stream, timeouts and
// interrupts as statuses and as exceptions, and the roles a transport
// lacks refused at construction.
#include <complex>
#include <string>
#include <vector>

#include "contract_test.h"
#include "vantrel/dataplane.hpp"

namespace contract {
namespace {

// Distinct values per element, so that a swapped or shifted element shows.
template <class T>
T element(int k);
// The remainders keep both parts within eight bits, at most 99 and at least -89. For k = 190 the
// element is 90 and -10. The pair repeats after 900 elements, the least common multiple of 100 and
// 90.
template <>
vantrel::ci8 element(int k) { return {static_cast<std::int8_t>(k % 100), static_cast<std::int8_t>(-(k % 90))}; }
// The triple outgrows sixteen bits from k = 10,923 on. There 32,769 becomes -32,767 in the cast,
// which does no harm, as the expected values come from the same function.
template <>
vantrel::ci16 element(int k) { return {static_cast<std::int16_t>(k * 3), static_cast<std::int16_t>(-k)}; }
// The factor makes the first part need more than sixteen bits from k = 1 on, so a cut to a
// narrower type would show. The product is taken in int and fits up to k = 30,678.
template <>
vantrel::ci32 element(int k) { return {k * 70000, -k}; }
// Halves and quarters are exact in binary, so the float values carry no rounding for the counts
// used here.
template <>
std::complex<float> element(int k) { return {0.5f * static_cast<float>(k), -0.25f * static_cast<float>(k)}; }
// Thousandths are not exact in binary, but the test compares bytes that were only copied, so
// rounding at the start does not matter.
template <>
std::complex<double> element(int k) { return {1e-3 * k, -2e-3 * k}; }

// T appears only in the result, so callers have to name it. A count of zero or less gives an empty
// vector.
template <class T>
std::vector<T> elements(int n) {
    std::vector<T> out;
    for (int k = 0; k < n; ++k) out.push_back(element<T>(k));
    return out;
}

class CxxFace : public ContractTest {
protected:
    // Each call makes a new name, so the five round trips inside one test do not share a stream.
    std::string fresh_endpoint(const std::string &stem) const {
        return endpoint(dp_test::unique_name(stem));
    }
    // One container send of T out and back, compared element by element
    // after the wire type check.
    template <class T>
    void round_trip(int n) {
        // Five types run in one test, and this puts the type's name into each failure message.
        SCOPED_TRACE(dp_sample_type_str(vantrel::sample_traits<T>::code));
        const std::string ep = fresh_endpoint("cxx");
        // Made through the C fixture, so that it is in place before the send.
        vantrel::Subscriber sub(subscriber(ep).release());
        // The publisher's type comes from the same traits as the container's element type, so the
        // two cannot drift apart when a type is added.
        vantrel::Publisher pub(ep, vantrel::sample_traits<T>::code);
        const std::vector<T> sent = elements<T>(n);
        pub.send(sent, 1e6, 2e6);
        sub.set_timeout(5000);
        vantrel::Message block = sub.recv();
        // A message converts to false when it holds no block, as at the end of the stream, so this
        // must hold before the accessors are used.
        ASSERT_TRUE(block);
        EXPECT_EQ(sub.refused(), 0u);
        EXPECT_STREQ(sub.last_refusal(), "");
        EXPECT_EQ(block.header().sample_rate, 1e6);
        EXPECT_EQ(block.header().center_freq, 2e6);
        const vantrel::View<T> view = block.samples<T>();
        ASSERT_EQ(view.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            // The element is copied so that its bytes can be compared. For floating types this is
            // stricter than ==: element 0 has a negative zero as its second part, and losing that
            // sign would go unnoticed with ==.
            const T got = view[i];
            EXPECT_EQ(std::memcmp(&got, &sent[i], sizeof got), 0) << "element " << i;
        }
    }
};

TEST_P(CxxFace, EveryElementTypeMakesTheRoundTrip) {
    // The count is chosen for the widest type. At 16 bytes the samples take three times the
    // payload limit, and at 8 bytes one and a half times. At 4 and 2 bytes they take three
    // quarters and three eighths, so the test covers whole and split blocks alike.
    const int n = 3 * static_cast<int>(dp_test::kNatsTestMaxPayload) / 16;  // fragments on NATS
    round_trip<vantrel::ci8>(n);
    round_trip<vantrel::ci16>(n);
    round_trip<vantrel::ci32>(n);
    round_trip<std::complex<float>>(n);
    round_trip<std::complex<double>>(n);
}

TEST_P(CxxFace, TelemetryArrivesAsTelemetryAndIsNoSamples) {
    const std::string ep = fresh_endpoint("cxx_tlm");
    vantrel::Subscriber sub(subscriber(ep).release());
    vantrel::Publisher tlm = vantrel::Publisher::telemetry(ep);
    const std::vector<dp_tlm_record> records = telemetry_block(5, 3);
    tlm.send_telemetry(records.data(), records.size(), 0, 0);
    sub.set_timeout(5000);
    vantrel::Message block = sub.recv();
    ASSERT_TRUE(block);
    EXPECT_EQ(block.kind(), DP_KIND_TLM);
    // For telemetry the sample count is the number of records, and the byte size follows from it.
    EXPECT_EQ(block.num_samples(), records.size());
    ASSERT_EQ(block.size(), records.size() * sizeof(dp_tlm_record));
    EXPECT_EQ(std::memcmp(block.data(), records.data(), block.size()), 0);
    try {
        (void)block.samples<vantrel::ci16>();
        // This only records a failure and throws nothing, so the handler below cannot swallow it.
        ADD_FAILURE() << "samples<ci16>() of a telemetry block did not throw";
    } catch (const vantrel::Error &error) {
        EXPECT_EQ(error.status(), DP_ERR_INVALID);
    }
    // The non-throwing form reports the same mismatch as an empty view.
    EXPECT_TRUE(block.samples<vantrel::ci16>(std::nothrow).empty());
}

TEST_P(CxxFace, EndOfStreamTimeoutAndInterruptAsStatusesAndAsErrors) {
    const std::string ep = fresh_endpoint("cxx_end");
    vantrel::Subscriber sub(subscriber(ep).release());
    vantrel::Publisher pub(ep, DP_SAMPLE_CF32);
    // The timeout is short because the first two receives are meant to wait it out on a stream
    // with nothing sent.
    sub.set_timeout(20);

    vantrel::Message none;
    EXPECT_EQ(sub.recv(none, std::nothrow), DP_ERR_TIMEOUT);
    EXPECT_FALSE(none);
    try {
        sub.recv();
        ADD_FAILURE() << "recv() past the timeout did not throw";
    } catch (const vantrel::Error &error) {
        EXPECT_EQ(error.status(), DP_ERR_TIMEOUT);
    }

    // Stream and timeout are as before, so the different status comes from the flag alone. The
    // call names no handle, so the flag is not tied to this subscriber.
    vantrel::interrupt();
    try {
        sub.recv();
        ADD_FAILURE() << "recv() with the flag set did not throw";
    } catch (const vantrel::Error &error) {
        EXPECT_EQ(error.status(), DP_ERR_INTERRUPTED);
    }
    // The flag has to be cleared before the last receive, which would otherwise be interrupted
    // instead of finding the end of the stream.
    vantrel::resume();

    pub.send_eos();
    sub.set_timeout(5000);
    vantrel::Message end = sub.recv();
    // The end of the stream is no error for the throwing receive: it returns an empty message, and
    // end_of_stream() says why it is empty.
    EXPECT_FALSE(end);
    EXPECT_TRUE(end.end_of_stream());
}

DP_CONTRACT_ON(CxxFace, dp_test::transports());

// A role the transport lacks: the constructor throws DP_ERR_INIT with the
// reason, the non-throwing create gives an empty handle.
template <class Role>
void expect_role_refused(const std::string &ep) {
    // Role needs a constructor taking just the endpoint and a matching create. Push also wants a
    // sample type, so its test spells these steps out.
    try {
        Role role(ep);
        ADD_FAILURE() << "constructor did not throw";
    } catch (const vantrel::Error &error) {
        EXPECT_EQ(error.status(), DP_ERR_INIT);
        // The exception's text must contain the C reason, which is read here before the create
        // below can change it. An empty reason would be found in any string, so the next check is
        // needed to give this one its meaning.
        EXPECT_NE(std::string(error.what()).find(dp_last_create_error()), std::string::npos) << error.what();
        EXPECT_STRNE(dp_last_create_error(), "");
    }
    EXPECT_FALSE(Role::create(ep, std::nothrow));
}

class CxxNoRequestReply : public ContractTest {};

TEST_P(CxxNoRequestReply, RequesterAndReplierThrowAtConstruction) {
    const std::string ep = endpoint(dp_test::unique_name("cxx_norr"));
    expect_role_refused<vantrel::Requester>(ep);
    expect_role_refused<vantrel::Replier>(ep);
}

DP_CONTRACT_ON(CxxNoRequestReply, dp_test::transports_without(dp_test::kRequestReply));

class CxxNoWorkQueue : public ContractTest {};

TEST_P(CxxNoWorkQueue, PushAndPullThrowAtConstruction) {
    const std::string ep = endpoint(dp_test::unique_name("cxx_nowq"));
    try {
        vantrel::Push push(ep, DP_SAMPLE_CI16);
        ADD_FAILURE() << "Push did not throw";
    } catch (const vantrel::Error &error) {
        EXPECT_EQ(error.status(), DP_ERR_INIT);
    }
    // The non-throwing create returns an object that tests false and raises nothing.
    EXPECT_FALSE(vantrel::Push::create(ep, DP_SAMPLE_CI16, std::nothrow));
    expect_role_refused<vantrel::Pull>(ep);
}

DP_CONTRACT_ON(CxxNoWorkQueue, dp_test::transports_without(dp_test::kWorkQueue));

}  // namespace
}  // namespace contract

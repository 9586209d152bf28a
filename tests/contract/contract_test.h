// The contract suites: what the role API promises on every transport,
// written once and run on each (tests/support/transport_param.h). A case
// that needs something only some transports have lives in a suite
// instantiated over transports_with() that capability, its counterpart over
// transports_without(); the cases themselves never ask which transport
// they run on.
#ifndef VANTREL_TESTS_CONTRACT_TEST_H
#define VANTREL_TESTS_CONTRACT_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "dataplane.h"
#include "transport_param.h"

namespace contract {

namespace {
// A table's row prints as its label in failure messages. (The rows are
// defined in the suites' unnamed namespace, where only this finds them.)
template <class Case, class = decltype(std::declval<const Case &>().label)>
std::ostream &operator<<(std::ostream &os, const Case &row) {
    return os << row.label;
}
}  // namespace

using dp_test::Transport;

struct HandleDeleter {
    void operator()(dp_ctx *ctx) const { dp_pub_destroy(ctx); }
};
using Handle = std::unique_ptr<dp_ctx, HandleDeleter>;

struct MsgDeleter {
    void operator()(dp_msg *msg) const { dp_msg_free(msg); }
};
using Msg = std::unique_ptr<dp_msg, MsgDeleter>;

// Every case starts with the transport up, its settings in place, the
// interrupt flag clear and the default latency, and leaves them so.
// Param is the transport, or the transport and a case of a table.
template <class Param>
class ContractFixture : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        transport().prepare();
        ASSERT_TRUE(transport().start()) << transport().diagnostics();
        reset_interrupts();
    }
    void TearDown() override { reset_interrupts(); }
    Transport &transport() const { return *transport_of(this->GetParam()); }
    std::string endpoint(const std::string &name) const { return transport().endpoint(name); }

private:
    static Transport *transport_of(Transport *transport) { return transport; }
    template <class Case>
    static Transport *transport_of(const std::tuple<Transport *, Case> &param) {
        return std::get<0>(param);
    }
    static void reset_interrupts() {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    }
};

using ContractTest = ContractFixture<Transport *>;

// A table of cases crossed with the transports: Case has a label, which
// names the case after the transport's name.
template <class Case>
class ContractCaseTest : public ContractFixture<std::tuple<Transport *, Case>> {
public:
    using CaseType = Case;

protected:
    const Case &test_case() const { return std::get<1>(this->GetParam()); }
};

std::string transport_case_name(const ::testing::TestParamInfo<Transport *> &info);

template <class Case>
std::string table_case_name(const ::testing::TestParamInfo<std::tuple<Transport *, Case>> &info) {
    return std::string(std::get<0>(info.param)->name()) + "_" + std::get<1>(info.param).label;
}

// Run a suite on a list of transports, or on a table of cases crossed with
// them. A list may be empty (no transport lacks a capability, say).
#define DP_CONTRACT_ON(suite, transport_list)                                       \
    GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(suite);                           \
    INSTANTIATE_TEST_SUITE_P(Transports, suite, ::testing::ValuesIn(transport_list), \
                             ::contract::transport_case_name)
#define DP_CONTRACT_TABLE_ON(suite, transport_list, cases)                                   \
    GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(suite);                                    \
    INSTANTIATE_TEST_SUITE_P(                                                                \
        Transports, suite,                                                                   \
        ::testing::Combine(::testing::ValuesIn(transport_list), ::testing::ValuesIn(cases)), \
        ::contract::table_case_name<suite::CaseType>)

// A subscriber in place before anything is published after this returns:
// on NATS the subscription has reached the server once the handle's
// connection is flushed (a flush elsewhere returns at once).
Handle subscriber(const std::string &endpoint);

// One stream of a fresh name: its subscriber first, then its publisher (of
// samples, or of telemetry when type is 0), so the subscriber sees every
// block from the first. Either handle is NULL when its create failed.
struct Stream {
    std::string name;
    std::string endpoint;
    Handle sub;
    Handle pub;
};
Stream open_stream(const Transport &transport, const std::string &stem, dp_sample_type type);

// The typed send of the type (dp_pub_send_ci8 ... cf64) on n elements.
dp_status send_typed(dp_ctx *ctx, dp_sample_type type, const void *samples, size_t n, double fs,
                     double fc);

// n elements of the type whose every byte depends on seed and position;
// floats are finite, so that mean power is a number.
std::vector<uint8_t> sample_block(dp_sample_type type, size_t n, uint64_t seed);
std::vector<dp_tlm_record> telemetry_block(size_t n, uint64_t seed);

// The outcome of one receive; out pointers start as a marker, so that a
// receive that leaves them alone shows as untouched.
struct Received {
    dp_status status = DP_OK;
    Msg msg;
    bool msg_untouched = false;
    dp_frame_header hdr{};
    bool hdr_untouched = false;
};
Received receive(dp_ctx *ctx);
Received receive_slice(dp_ctx *ctx, int wait_ms);
// Slices until one ends with something other than an empty slice, at most
// the given number.
Received receive_slices_until_result(dp_ctx *ctx, int wait_ms, int most);

// Fragments a block of payload bytes travels in from a publisher whose
// largest message is max_message bytes: 0 when the frame fits whole, else
// the count of fragments of whole elements that each fit with the header
// and the fragment extension.
uint32_t fragments_for(size_t payload_bytes, size_t element_bytes, int64_t max_message);

// Whether a wait that began at start has lasted at least ms. The NATS
// client keeps its deadlines on a millisecond clock and may wake up to 1 ms
// before one, once per interrupt slice: the wait may end that much sooner.
bool lasted_at_least(std::chrono::steady_clock::time_point start, int64_t ms);

}  // namespace contract

#endif  // VANTREL_TESTS_CONTRACT_TEST_H

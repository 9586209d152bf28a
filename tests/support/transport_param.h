// The transports as a test parameter: suites written once against the role
// API run on every transport listed in transports(). A transport says what
// it needs running, how a test gets an endpoint of its own, and what it
// offers beyond publishers and subscribers; a new transport joins every
// such suite by adding one class and one entry to transports().
#ifndef VANTREL_TEST_TRANSPORT_PARAM_H
#define VANTREL_TEST_TRANSPORT_PARAM_H

#include <ostream>
#include <string>
#include <vector>

namespace dp_test {

// What a transport has beyond publishing frames to subscribers. A suite
// about one of these runs on the transports that have it, and a suite about
// its absence on the others.
enum Capability : unsigned {
    kRequestReply = 1u << 0,   // dp_req_create and dp_rep_create make handles
    kWorkQueue = 1u << 1,      // dp_push_create and dp_pull_create make handles
    kRawReceive = 1u << 2,     // a raw receive on a subscriber hands out the frame's bytes
    kFragments = 1u << 3,      // a block above the largest message travels in fragments
    kPendingLimits = 1u << 4,  // a subscriber's client queue takes dp_sub_set_pending_limits
    kForwardsAnyKind = 1u << 5,  // a publisher forwards frames of either kind (dp_pub_send_frame)
};

class Transport {
public:
    virtual ~Transport() = default;
    // A word for test names: "nats", "shm".
    virtual const char *name() const = 0;
    virtual unsigned capabilities() const = 0;
    bool has(unsigned wanted) const { return (capabilities() & wanted) == wanted; }

    // Bring up what the transport needs (a server), once per program: later
    // calls return at once. False when it cannot; diagnostics() says why.
    virtual bool start() = 0;
    // Stop what start() brought up; a later start() brings it up afresh.
    virtual void stop() = 0;
    virtual std::string diagnostics() const { return ""; }

    // Before each test: the settings a create reads from the environment.
    virtual void prepare() {}
    // The endpoint of a stream name (from unique_name, so no other test or
    // program meets it). Valid once start() returned true.
    virtual std::string endpoint(const std::string &name) const = 0;
};

// Every transport, in a fixed order.
const std::vector<Transport *> &transports();
// The transports that have every capability asked for, or none of them.
std::vector<Transport *> transports_with(unsigned wanted);
std::vector<Transport *> transports_without(unsigned unwanted);
// stop() on every transport (for the end of a test program).
void stop_transports();

// A stream name of letters, digits and '_' that no other test, run or
// program uses: valid on every transport.
std::string unique_name(const std::string &stem);

// The NATS server of the nats transport carries messages of at most this
// many bytes, so that ordinary blocks fragment.
constexpr long kNatsTestMaxPayload = 16384;

inline void PrintTo(const Transport *transport, std::ostream *os) { *os << transport->name(); }

}  // namespace dp_test

#endif  // VANTREL_TEST_TRANSPORT_PARAM_H

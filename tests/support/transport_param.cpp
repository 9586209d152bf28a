/*
 * Implements the two transports that parameterised suites run on, and the functions that select
 * among them. The nats transport owns a server process between start() and stop(), while shm needs
 * only environment settings made in prepare(). Both are single objects shared by the whole
 * program, so a server started for one suite serves the next until stop_transports().
 */
#include "transport_param.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "nats_server.h"

namespace dp_test {
namespace {

// nats://: one real nats-server with JetStream for the program, with a
// small max payload.
class NatsTransport : public Transport {
public:
    const char *name() const override { return "nats"; }
    unsigned capabilities() const override {
        return kRequestReply | kWorkQueue | kRawReceive | kFragments | kPendingLimits |
               kForwardsAnyKind;
    }
    bool start() override {
        if (server_ != nullptr) return true;
        NatsServerOptions options;
        options.max_payload = kNatsTestMaxPayload;
        server_.reset(start_server_or_null(options));
        return server_ != nullptr;
    }
    void stop() override { server_.reset(); }
    std::string diagnostics() const override {
        return server_ != nullptr ? server_->log_text() : "nats-server did not start";
    }
    std::string endpoint(const std::string &name) const override {
        // With no server this is still a well-formed URL, so callers need no null check.
        return server_ != nullptr ? server_->endpoint(name) : "nats://127.0.0.1:1/" + name;
    }

private:
    std::unique_ptr<NatsServer> server_;
};

// shm://: rings in /dev/shm, nothing to start. Many test programs run at
// once, so every ring is small (4 MiB; a quarter of it is the largest frame).
class ShmTransport : public Transport {
public:
    const char *name() const override { return "shm"; }
    unsigned capabilities() const override { return 0; }
    bool start() override { return true; }
    void stop() override {}
    void prepare() override {
        // The final 1 replaces a value inherited from the environment.
        setenv("VANTREL_SHM_BYTES", "4194304", 1);
        unsetenv("VANTREL_SHM_GROUP");
    }
    std::string endpoint(const std::string &name) const override { return "shm://" + name; }
};

}  // namespace

const std::vector<Transport *> &transports() {
    // Built on the first call and kept until the program exits, so the pointers handed out stay
    // valid throughout the tests.
    static NatsTransport nats;
    static ShmTransport shm;
    static const std::vector<Transport *> all = {&nats, &shm};
    return all;
}

std::vector<Transport *> transports_with(unsigned wanted) {
    std::vector<Transport *> chosen;
    for (Transport *transport : transports()) {
        // All wanted bits must be present, so a wanted of 0 selects every transport.
        if (transport->has(wanted)) chosen.push_back(transport);
    }
    return chosen;
}

std::vector<Transport *> transports_without(unsigned unwanted) {
    std::vector<Transport *> chosen;
    for (Transport *transport : transports()) {
        // One shared bit is enough to leave a transport out.
        if ((transport->capabilities() & unwanted) == 0) chosen.push_back(transport);
    }
    return chosen;
}

void stop_transports() {
    for (Transport *transport : transports()) transport->stop();
}

std::string unique_name(const std::string &stem) {
    static std::atomic<int> counter{0};
    // The pid separates programs running at once and the counter separates calls within one: stem
    // "s" in process 812 gives "s_812_0", then "s_812_1".
    return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

}  // namespace dp_test

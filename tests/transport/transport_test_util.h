// Shared pieces of the transport tests: a real nats-server per suite, unique
// names, a raw nats.c client for observing and injecting messages, and
// builders for frame bytes.
#ifndef VANTREL_TESTS_TRANSPORT_UTIL_H
#define VANTREL_TESTS_TRANSPORT_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "core/handle.h"
#include "frame_builder.h"
#include "nats_server.h"

namespace transport_test {

inline int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

// Subjects and streams of different tests (and of earlier runs against the
// same store) never meet.
inline std::string unique_name(const std::string &stem) {
    static std::atomic<int> counter{0};
    return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// One nats-server per test suite. Derive a fixture from ServerSuite<0> for the
// default 1 MiB max payload, or ServerSuite<4096> for a small one.
template <long MaxPayload>
class ServerSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dp_test::NatsServerOptions options;
        options.max_payload = MaxPayload;
        server_ = dp_test::start_server_or_null(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "nats-server did not start";
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    }
    void TearDown() override {
        dp_stream_resume();
        dp_stream_set_interrupt_latency_ms(DP_INTERRUPT_DEFAULT_LATENCY_MS);
    }
    static std::string endpoint(const std::string &name) { return server_->endpoint(name); }
    static std::string url() { return server_->url(); }

    static dp_test::NatsServer *server_;
};

template <long MaxPayload>
dp_test::NatsServer *ServerSuite<MaxPayload>::server_ = nullptr;

// A loopback TCP listener that never answers: a create that connects to it
// leaves a connection in its backlog, so a test can tell whether a refused
// create tried to connect at all.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    std::string endpoint() const { return "nats://127.0.0.1:" + std::to_string(port_) + "/x"; }
    bool was_contacted() const {
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        close(conn);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = -1;
};

struct HandleDeleter {
    void operator()(dp_ctx *ctx) const { dp_pub_destroy(ctx); }
};
using Handle = std::unique_ptr<dp_ctx, HandleDeleter>;

// A subscription reaches the server asynchronously; flushing the handle's
// connection makes sure it is in place before anybody publishes.
inline dp_ctx *subscribed(dp_ctx *ctx) {
    if (ctx != nullptr) dp_pub_flush(ctx, 5000);
    return ctx;
}

struct MsgDeleter {
    void operator()(dp_msg *msg) const { dp_msg_free(msg); }
};
using Msg = std::unique_ptr<dp_msg, MsgDeleter>;

// A plain nats.c connection of the test's own, to watch subjects and to
// inject messages a handle would never send.
class RawClient {
public:
    explicit RawClient(const std::string &url) {
        natsOptions *options = nullptr;
        if (natsOptions_Create(&options) != NATS_OK) return;
        natsOptions_SetURL(options, url.c_str());
        natsConnection_Connect(&conn_, options);
        natsOptions_Destroy(options);
    }
    ~RawClient() {
        for (natsSubscription *sub : subs_) natsSubscription_Destroy(sub);
        if (js_ != nullptr) jsCtx_Destroy(js_);
        natsConnection_Destroy(conn_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return conn_ != nullptr; }
    natsConnection *conn() const { return conn_; }

    jsCtx *js() {
        if (js_ == nullptr) natsConnection_JetStream(&js_, conn_, nullptr);
        return js_;
    }

    // A synchronous subscription that is flushed, so it sees everything
    // published after the call.
    natsSubscription *subscribe(const std::string &subject) {
        natsSubscription *sub = nullptr;
        if (natsConnection_SubscribeSync(&sub, conn_, subject.c_str()) != NATS_OK) return nullptr;
        natsSubscription_SetPendingLimits(sub, -1, -1);
        natsConnection_Flush(conn_);
        subs_.push_back(sub);
        return sub;
    }

    bool publish(const std::string &subject, const std::vector<uint8_t> &bytes,
                 const char *reply = nullptr) {
        const natsStatus status =
            reply != nullptr
                ? natsConnection_PublishRequest(conn_, subject.c_str(), reply, bytes.data(),
                                                static_cast<int>(bytes.size()))
                : natsConnection_Publish(conn_, subject.c_str(), bytes.data(),
                                         static_cast<int>(bytes.size()));
        return status == NATS_OK && natsConnection_Flush(conn_) == NATS_OK;
    }

    bool js_publish(const std::string &subject, const std::vector<uint8_t> &bytes) {
        jsPubAck *ack = nullptr;
        const natsStatus status = js_Publish(&ack, js(), subject.c_str(), bytes.data(),
                                             static_cast<int>(bytes.size()), nullptr, nullptr);
        jsPubAck_Destroy(ack);
        return status == NATS_OK;
    }

private:
    natsConnection *conn_ = nullptr;
    jsCtx *js_ = nullptr;
    std::vector<natsSubscription *> subs_;
};

struct NatsMsgDeleter {
    void operator()(natsMsg *msg) const { natsMsg_Destroy(msg); }
};
using RawMsg = std::unique_ptr<natsMsg, NatsMsgDeleter>;

inline RawMsg next_raw(natsSubscription *sub, int64_t timeout_ms = 2000) {
    natsMsg *msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, timeout_ms) != NATS_OK) return RawMsg();
    return RawMsg(msg);
}

// The frame builder of tests/support, under the names the suites use.
using dp_test::cf32_fragment;
using dp_test::fragment_frame;
using dp_test::make_header;
using dp_test::pattern_bytes;
using dp_test::whole_frame;

inline dp_frame_header header_of(const natsMsg *msg) {
    dp_frame_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    if (natsMsg_GetDataLength(msg) >= DP_FRAME_HEADER_SIZE)
        std::memcpy(&hdr, natsMsg_GetData(msg), DP_FRAME_HEADER_SIZE);
    return hdr;
}

inline dp_frag_info frag_of(const natsMsg *msg) {
    dp_frag_info info;
    std::memset(&info, 0, sizeof info);
    if (natsMsg_GetDataLength(msg) >= DP_FRAME_HEADER_SIZE + DP_FRAG_INFO_SIZE)
        std::memcpy(&info, natsMsg_GetData(msg) + DP_FRAME_HEADER_SIZE, DP_FRAG_INFO_SIZE);
    return info;
}

}  // namespace transport_test

#endif  // VANTREL_TESTS_TRANSPORT_UTIL_H

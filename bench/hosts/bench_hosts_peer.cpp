// One side of the across-hosts benchmark, run inside a simulated host:
//   bench_hosts_peer {api|raw} {pub|sub} ENDPOINT COUNT BYTES RATE
// "api" goes through the role API (endpoint as a handle takes it), "raw"
// through nats.c with the same servers, TLS and ping settings. Every message
// carries its send time (CLOCK_MONOTONIC, shared by all namespaces) in its
// first 8 payload bytes. RATE is messages per second, 0 for as fast as
// possible. The subscriber prints "ready" on stderr once subscribed and then
// one line: "<received> <seconds first to last> <p50 us> <p99 us>".
#include <nats/nats.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"

namespace {

// Measures delivery from one publisher to one subscriber, through either the role API or the NATS
// client. The publisher writes now_ns into each message and the subscriber subtracts it from its
// own now_ns on arrival, which works only while both read the same clock. The subscriber must have
// printed its ready line before the publisher starts, or early messages are missed. It stops at
// COUNT messages or at the first failed receive, and report then turns the collected latencies
// into the result line.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Ends a subscriber that has lost messages and would never reach COUNT. The silent wait does not
// enter the result, since the time span ends at the last arrival.
constexpr int kIdleTimeoutMs = 3000;

// The raw peer's connection: the servers of a tls:// list, the CA of
// VANTREL_TLS_CA, the first server's name expected, pings as the API sets them.
natsConnection *raw_connect(const std::string &endpoint, std::string *subject) {
    const size_t scheme_end = endpoint.find("://");
    const std::string scheme = endpoint.substr(0, scheme_end);
    std::string rest = endpoint.substr(scheme_end + 3);
    const size_t slash = rest.find('/');
    const std::string name = slash == std::string::npos ? "default" : rest.substr(slash + 1);
    // This cut comes after the name is read, because it drops the slash and all that follows. With
    // no slash, the npos length keeps the whole string.
    rest = rest.substr(0, slash);
    *subject = "rawbench." + name;
    std::vector<std::string> servers;
    for (size_t start = 0; start <= rest.size();) {
        const size_t comma = rest.find(',', start);
        // For the last server comma is npos, and the huge length that results is clamped by substr
        // to the end of the string.
        servers.push_back(scheme + "://" + rest.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // These pointers refer to the strings in servers, so they are taken only once that vector has
    // stopped growing.
    std::vector<const char *> urls;
    for (const auto &s : servers) urls.push_back(s.c_str());
    natsOptions *options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
    // Keeps the servers in list order, so the first one, whose name is expected below, is tried
    // first.
    natsOptions_SetNoRandomize(options, true);
    natsOptions_SetPingInterval(options, 1000);
    natsOptions_SetMaxPingsOut(options, 2);
    // Publishes made while disconnected collect here. Once 8 MiB are full a publish fails, and
    // run_raw sleeps and tries again.
    natsOptions_SetReconnectBufSize(options, 8 * 1024 * 1024);
    if (scheme == "tls") {
        natsOptions_SetSecure(options, true);
        if (const char *ca = getenv("VANTREL_TLS_CA")) natsOptions_LoadCATrustedCertificates(options, ca);
        const std::string host = servers[0].substr(6, servers[0].rfind(':') - 6);
        natsOptions_SetExpectedHostname(options, host.c_str());
    }
    natsConnection *conn = nullptr;
    const natsStatus status = natsConnection_Connect(&conn, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        fprintf(stderr, "raw connect failed: %s\n", natsStatus_GetText(status));
        return nullptr;
    }
    return conn;
}

void pace(int64_t start_ns, long index, double rate) {
    if (rate <= 0) return;
    // Due times are counted from the start and not from the previous message, so sleep errors do
    // not add up. At rate 1000, message 5 is due 5 ms after the start; a late sender skips the
    // wait and catches up.
    const int64_t due = start_ns + static_cast<int64_t>(static_cast<double>(index) * 1e9 / rate);
    const int64_t wait = due - now_ns();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

void report(std::vector<int64_t> &latencies_ns, int64_t first_ns, int64_t last_ns) {
    std::sort(latencies_ns.begin(), latencies_ns.end());
    auto at = [&](double q) {
        // Picks the element at the rank rounded down, without interpolation: of 1000 sorted
        // latencies, p50 is index 499 and p99 index 989. Dividing by 1e3 gives microseconds, and
        // an empty run gives 0.
        return latencies_ns.empty() ? 0.0
                                    : static_cast<double>(latencies_ns[static_cast<size_t>(
                                          q * static_cast<double>(latencies_ns.size() - 1))]) /
                                          1e3;
    };
    printf("%zu %.6f %.1f %.1f\n", latencies_ns.size(),
           static_cast<double>(last_ns - first_ns) / 1e9, at(0.5), at(0.99));
}

int run_api(bool pub, const std::string &endpoint, long count, size_t bytes, double rate) {
    // BYTES is rounded down to whole samples: 100 gives 12 samples, or 96 bytes. It must be at
    // least 8, so that the buffer has room for the send time.
    const size_t samples = bytes / 8;  // complex float32
    std::vector<float> buffer(samples * 2, 0.0f);
    if (pub) {
        dp_ctx *ctx = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
        if (ctx == nullptr) return fprintf(stderr, "%s\n", dp_last_create_error()), 1;
        const int64_t start = now_ns();
        for (long i = 0; i < count; ++i) {
            pace(start, i, rate);
            // Stamped after the pacing sleep but before the retries, so time spent waiting for the
            // transport to accept the message counts as latency.
            const int64_t t = now_ns();
            memcpy(buffer.data(), &t, sizeof t);
            while (dp_pub_send_cf32(ctx, buffer.data(), samples, 1e6, 0) != DP_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Waits for messages still queued, since destroying the handle straight away could cut off
        // the tail of the run.
        dp_pub_flush(ctx, 10000);
        dp_pub_destroy(ctx);
        return 0;
    }
    dp_ctx *ctx = dp_sub_create(endpoint.c_str());
    if (ctx == nullptr) return fprintf(stderr, "%s\n", dp_last_create_error()), 1;
    // Gives the subscription time to reach the server before the ready line lets the publisher
    // start.
    dp_pub_flush(ctx, 5000);
    fprintf(stderr, "ready\n");
    dp_sub_set_timeout(ctx, kIdleTimeoutMs);
    std::vector<int64_t> latencies;
    int64_t first = 0, last = 0;
    while (static_cast<long>(latencies.size()) < count) {
        dp_msg *msg = nullptr;
        dp_frame_header header;
        if (dp_sub_recv(ctx, &msg, &header) != DP_OK) break;
        // Read before the message is unpacked or freed, so that work stays out of the latency. In
        // the next line, 0 means that nothing has arrived yet.
        last = now_ns();
        if (first == 0) first = last;
        int64_t sent = 0;
        memcpy(&sent, dp_msg_data(msg), sizeof sent);
        latencies.push_back(last - sent);
        dp_msg_free(msg);
    }
    report(latencies, first, last);
    dp_sub_destroy(ctx);
    return 0;
}

int run_raw(bool pub, const std::string &endpoint, long count, size_t bytes, double rate) {
    std::string subject;
    natsConnection *conn = raw_connect(endpoint, &subject);
    if (conn == nullptr) return 1;
    // The API's message: 64 header bytes and the samples.
    std::vector<char> buffer(bytes + DP_FRAME_HEADER_SIZE, 0);
    if (pub) {
        const int64_t start = now_ns();
        for (long i = 0; i < count; ++i) {
            pace(start, i, rate);
            const int64_t t = now_ns();
            // The time sits at the very start of the buffer, where an API frame has its header.
            // Only the total size has to match the API's message, as the raw subscriber reads from
            // the same place.
            memcpy(buffer.data(), &t, sizeof t);
            while (natsConnection_Publish(conn, subject.c_str(), buffer.data(),
                                          static_cast<int>(buffer.size())) != NATS_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        natsConnection_FlushTimeout(conn, 10000);
        natsConnection_Destroy(conn);
        return 0;
    }
    natsSubscription *sub = nullptr;
    natsConnection_SubscribeSync(&sub, conn, subject.c_str());
    // Negative limits mean no limit, so a subscriber that falls behind queues messages and the
    // client does not drop them.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    // A round trip to the server, which has then seen the subscription before the ready line is
    // printed.
    natsConnection_FlushTimeout(conn, 5000);
    fprintf(stderr, "ready\n");
    std::vector<int64_t> latencies;
    int64_t first = 0, last = 0;
    while (static_cast<long>(latencies.size()) < count) {
        natsMsg *msg = nullptr;
        if (natsSubscription_NextMsg(&msg, sub, kIdleTimeoutMs) != NATS_OK) break;
        last = now_ns();
        if (first == 0) first = last;
        int64_t sent = 0;
        memcpy(&sent, natsMsg_GetData(msg), sizeof sent);
        latencies.push_back(last - sent);
        natsMsg_Destroy(msg);
    }
    report(latencies, first, last);
    // The subscription goes before the connection it was made on.
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(conn);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s {api|raw} {pub|sub} ENDPOINT COUNT BYTES RATE\n", argv[0]);
        return 2;
    }
    // Any word other than api selects raw, and below any word other than pub selects the
    // subscriber.
    const bool api = strcmp(argv[1], "api") == 0;
    const bool pub = strcmp(argv[2], "pub") == 0;
    const long count = atol(argv[4]);
    const size_t bytes = static_cast<size_t>(atol(argv[5]));
    const double rate = atof(argv[6]);
    const int rc = api ? run_api(pub, argv[3], count, bytes, rate)
                       : run_raw(pub, argv[3], count, bytes, rate);
    // The result line may still be in the stdio buffer, so it is written out before the library is
    // shut down. By then both run functions have destroyed their connections.
    fflush(stdout);
    nats_Close();
    return rc;
}

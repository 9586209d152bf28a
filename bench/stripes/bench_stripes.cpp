// Throughput of 1 MiB blocks over 1, 2, 4 and 8 stripes against one
// connection (an unstriped handle), same server, same run: the cases run
// interleaved in a fresh random order each round, and each reports the
// median and range of its rate, its ratio to the one connection of the same
// round, and the CPU seconds per GB of the clients (this process: publisher
// and subscriber) and of the server.
//
//   bench_stripes [--seconds S] [--rounds R] [--json OUT]      loopback cases
//   bench_stripes sustain [--seconds 60] [--rate BYTES_PER_S] [--stripes N]
//   bench_stripes pub ENDPOINT SECONDS | sub ENDPOINT          one side, for
//                                                              the host driver
// The sustained run paces a 1 GB/s stream (250 Msps ci16) and checks that
// no block is missing; it needs 8 cores and says so otherwise.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"
#include "nats_server.h"

namespace {

// A ci16 sample is two int16 values, 4 bytes, so 262144 samples make 1048576 bytes. Code that
// fills a block allocates 2 * kBlockSamples elements, while the send calls take the count in
// samples.
constexpr size_t kBlockSamples = 262144;  // ci16: 1 MiB of payload
constexpr double kBlockBytes = kBlockSamples * 4.0;
// The unstriped case must stay first: loopback divides each case's rate by runs[0] of the same
// round to get the ratio.
const int kCases[] = {0, 1, 2, 4, 8};    // 0: one connection, unstriped

// Seconds on the monotonic clock. Only differences between two readings mean anything; setting the
// wall clock does not disturb them.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User plus system time of the whole process, so the publishing loop, the receiver thread and any
// threads the library runs here are all counted together.
double process_cpu_s() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc.
double other_cpu_s(pid_t pid) {
    // The process name sits in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last ')' in the text; close + 2 skips it and the space behind it. An
    // unreadable or malformed file gives 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, four
    // fault counts, then utime and stime (fields 14 and 15).
    if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &utime, &stime) != 2) {
        return 0;
    }
    // The kernel reports both times in clock ticks. With 100 ticks per second, for example, utime
    // 250 and stime 50 come to 3.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Appends the stripe count as a query, so base must not carry one already. Zero leaves the
// endpoint untouched, which selects the single connection.
std::string endpoint_of(const std::string &base, int stripes) {
    return stripes > 0 ? base + "?stripes=" + std::to_string(stripes) : base;
}

// Filled by the receiver thread alone. run_stream reads it after joining that thread, so the
// figures are final by then.
struct Received {
    std::atomic<double> bytes{0};
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> missing{0};  // by sequence number
    std::atomic<bool> eos{false};
    std::atomic<double> eos_at{0};
};

// Runs on its own thread until the end of stream or the first other status that is not DP_OK, a
// timeout included. In the second case eos stays false, which run_stream passes on as ok = false.
void receive(dp_ctx *sub, Received *got) {
    dp_sub_set_timeout(sub, 5000);
    uint64_t next = 0;
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status == DP_EOS) {
            // The time is stored before the flag, so whoever sees eos set also finds a valid
            // eos_at.
            got->eos_at = now_s();
            got->eos = true;
            return;
        }
        if (status != DP_OK) return;
        // Numbering is expected to start at 0, so blocks lost before the first arrival count too.
        // If next is 5 and block 8 arrives, 5, 6 and 7 are added as 3 missing.
        if (hdr.seq > next) got->missing += hdr.seq - next;
        next = hdr.seq + 1;
        // A separate load and store rather than one atomic addition; no update is lost because
        // this thread is the only writer.
        got->bytes = got->bytes + static_cast<double>(dp_msg_size(msg));
        ++got->blocks;
        dp_msg_free(msg);
    }
}

// The defaults double as the failure result: when set-up fails, run_stream returns them unchanged,
// with zero rates and ok false.
struct Figures {
    double gb_per_s = 0, client_cpu_per_gb = 0, server_cpu_per_gb = 0;
    uint64_t missing = 0;
    bool ok = false;
};

// One stream for seconds: blocks as fast as the publisher takes them (or
// paced at rate bytes/s), then the end of stream.
Figures run_stream(const std::string &base, int stripes, double seconds, double rate,
                   pid_t server_pid) {
    Figures out;
    dp_ctx *sub = dp_sub_create(endpoint_of(base, stripes).c_str());
    dp_ctx *pub = dp_pub_create(endpoint_of(base, stripes).c_str(), DP_SAMPLE_CI16);
    if (sub == nullptr || pub == nullptr) {
        std::fprintf(stderr, "bench_stripes: %s\n", dp_last_create_error());
        dp_sub_destroy(sub);
        dp_pub_destroy(pub);
        return out;
    }
    // The subscriber is created first and flushed before anything is sent, so that the
    // subscription is in place for block 0. Otherwise early blocks could be missed and counted as
    // lost.
    dp_pub_flush(sub, 2000);
    std::vector<int16_t> samples(2 * kBlockSamples, 7);
    Received got;
    std::thread receiver(receive, sub, &got);
    // The baselines are taken after both handles exist, so connecting is left out. The closing
    // readings come after the join, so draining the stream is included. Without a server pid the
    // server figure stays 0.
    const double cpu0 = process_cpu_s(), server0 = server_pid > 0 ? other_cpu_s(server_pid) : 0;
    const double t0 = now_s();
    uint64_t sent = 0;
    while (now_s() - t0 < seconds) {
        if (rate > 0) {
            // Each block is due at a time reckoned from t0, not from the previous send, so
            // oversleeping does not add up: a late publisher sends without sleeping until it is
            // back on schedule. At 1e9 bytes/s blocks fall due about 1.05 ms apart.
            const double due = t0 + sent * kBlockBytes / rate;
            while (now_s() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // A failed send is not counted in sent, so it neither advances the pacing nor shows up as
        // a missing block.
        if (dp_pub_send_ci16(pub, samples.data(), kBlockSamples, 250e6, 1e9) == DP_OK) ++sent;
    }
    dp_pub_send_eos(pub);
    receiver.join();
    // The clock stops when the subscriber sees the end of stream, so the rate covers delivery and
    // not just handing blocks to the library. Without an end of stream it runs until the receiver
    // gave up.
    const double elapsed = (got.eos ? got.eos_at.load() : now_s()) - t0;
    const double gb = got.bytes / 1e9;
    out.gb_per_s = gb / elapsed;
    out.client_cpu_per_gb = (process_cpu_s() - cpu0) / gb;
    out.server_cpu_per_gb = server_pid > 0 ? (other_cpu_s(server_pid) - server0) / gb : 0;
    // The bracket adds blocks lost after the last one received, where no later sequence number
    // reveals a gap. With 100 sent, 95 received and 3 seen as gaps, it adds 2 for a total of 5.
    out.missing = got.missing + (sent - got.blocks - got.missing);
    out.ok = got.eos;
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
    return out;
}

// Takes a copy because it sorts. The two indexes coincide for an odd count (2 and 2 of five
// values) and straddle the middle for an even one (2 and 1 of four), where the two are averaged.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// Needs at least one value, since it dereferences the smallest and largest elements.
std::string range_text(const std::vector<double> &v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f-%.*f", digits, *std::min_element(v.begin(), v.end()),
                  digits, *std::max_element(v.begin(), v.end()));
    return text;
}

// Returns the argument after the first match of flag. The loop stops one short of the end, so a
// flag given last, without a value, yields the fallback. The result points into argv or is the
// fallback itself; nothing is copied.
const char *arg(int argc, char **argv, const char *flag, const char *fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
    return fallback;
}

int loopback(int argc, char **argv) {
    const double seconds = atof(arg(argc, argv, "--seconds", "2"));
    const int rounds = atoi(arg(argc, argv, "--rounds", "5"));
    const char *json = arg(argc, argv, "--json", nullptr);
    dp_test::NatsServer server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_stripes: nats-server did not start\n");
        return 1;
    }
    const int n = sizeof kCases / sizeof kCases[0];
    std::vector<std::vector<Figures>> runs(n);
    // The fixed seed makes the sequence of shuffles repeatable from run to run, while each round
    // still gets its own order, so slow drift of the machine does not always hit the same case.
    std::mt19937 shuffle(12345);
    std::vector<int> order(n);
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), shuffle);
        for (int i : order) {
            // Process id, round and case together keep each stream's name distinct, so blocks from
            // one run cannot reach the next run's subscriber.
            const std::string name = "bench_stripes_" + std::to_string(getpid()) + "_" +
                                     std::to_string(round) + "_" + std::to_string(i);
            // Results are filed under the case index, not the shuffled position, so runs[i][r] is
            // case i in round r. A rate of 0 turns pacing off.
            runs[i].push_back(run_stream(server.endpoint(name), kCases[i], seconds, 0, server.pid()));
        }
    }
    std::string rows = "[";
    for (int i = 0; i < n; ++i) {
        std::vector<double> rate, ratio, client, srv;
        uint64_t missing = 0;
        for (int r = 0; r < rounds; ++r) {
            rate.push_back(runs[i][r].gb_per_s);
            // Dividing within a round compares streams run close together in time. The median is
            // then taken over these ratios, so it can differ from the ratio of the two median
            // rates.
            ratio.push_back(runs[0][r].gb_per_s > 0 ? runs[i][r].gb_per_s / runs[0][r].gb_per_s : 0);
            client.push_back(runs[i][r].client_cpu_per_gb);
            srv.push_back(runs[i][r].server_cpu_per_gb);
            missing += runs[i][r].missing;
        }
        char line[1024];
        std::snprintf(line, sizeof line,
                      "%s{\"stripes\": %d, \"gb_per_s\": %.3f, \"gb_per_s_range\": \"%s\", "
                      "\"ratio\": %.2f, \"ratio_range\": \"%s\", \"client_cpu_s_per_gb\": %.2f, "
                      "\"server_cpu_s_per_gb\": %.2f, \"missing_blocks\": %llu}",
                      i ? ", " : "", kCases[i], median(rate), range_text(rate, 3).c_str(),
                      median(ratio), range_text(ratio, 2).c_str(), median(client), median(srv),
                      static_cast<unsigned long long>(missing));
        rows += line;
        std::printf("%-16s %.3f GB/s (%s), ratio %.2f (%s), client CPU %.2f s/GB, server CPU %.2f s/GB, "
                    "missing %llu\n",
                    kCases[i] == 0 ? "one connection" : (std::to_string(kCases[i]) + " stripes").c_str(),
                    median(rate), range_text(rate, 3).c_str(), median(ratio),
                    range_text(ratio, 2).c_str(), median(client), median(srv),
                    static_cast<unsigned long long>(missing));
    }
    rows += "]";
    if (json != nullptr) {
        std::FILE *file = std::fopen(json, "w");
        if (file == nullptr) return 1;
        std::fprintf(file, "{\"cores\": %ld, \"seconds\": %.1f, \"rounds\": %d, \"cases\": %s}\n",
                     sysconf(_SC_NPROCESSORS_ONLN), seconds, rounds, rows.c_str());
        std::fclose(file);
    }
    return 0;
}

int sustain(int argc, char **argv) {
    const double seconds = atof(arg(argc, argv, "--seconds", "60"));
    const double rate = atof(arg(argc, argv, "--rate", "1e9"));
    const int stripes = atoi(arg(argc, argv, "--stripes", "4"));
    const char *json = arg(argc, argv, "--json", nullptr);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 8) {
        std::printf("bench_stripes: the sustained run needs at least 8 cores, this machine has %ld: "
                    "skipped\n", cores);
        // Too few cores counts as a skip, not a failure, so the exit status is 0 and no JSON is
        // written.
        return 0;
    }
    dp_test::NatsServer server;
    if (!server.start()) return 1;
    const std::string name = "bench_sustain_" + std::to_string(getpid());
    const Figures f = run_stream(server.endpoint(name), stripes, seconds, rate, server.pid());
    std::printf("sustained %.0f s at %.2f GB/s asked over %d stripes: %.3f GB/s, %llu blocks missing, "
                "client CPU %.2f s/GB, server CPU %.2f s/GB%s\n",
                seconds, rate / 1e9, stripes, f.gb_per_s, static_cast<unsigned long long>(f.missing),
                f.client_cpu_per_gb, f.server_cpu_per_gb, f.ok ? "" : " (no end of stream)");
    if (json != nullptr) {
        std::FILE *file = std::fopen(json, "w");
        if (file == nullptr) return 1;
        std::fprintf(file,
                     "{\"seconds\": %.0f, \"rate_asked\": %.0f, \"stripes\": %d, \"gb_per_s\": %.3f, "
                     "\"missing_blocks\": %llu, \"client_cpu_s_per_gb\": %.2f, "
                     "\"server_cpu_s_per_gb\": %.2f, \"ended\": %s}\n",
                     seconds, rate, stripes, f.gb_per_s, static_cast<unsigned long long>(f.missing),
                     f.client_cpu_per_gb, f.server_cpu_per_gb, f.ok ? "true" : "false");
        std::fclose(file);
    }
    // Success needs both a received end of stream and no missing block. The achieved rate is only
    // reported; falling short of the requested one does not fail the run.
    return f.ok && f.missing == 0 ? 0 : 1;
}

// One side in a process of its own (the host driver runs each in a host's
// namespace). pub prints "SENT_BLOCKS CPU_S"; sub prints "ready" on stderr
// once subscribed, then "BYTES SECONDS MISSING CPU_S" (first block to end
// of stream).
int publish_side(const char *endpoint, double seconds) {
    dp_ctx *pub = dp_pub_create(endpoint, DP_SAMPLE_CI16);
    if (pub == nullptr) {
        std::fprintf(stderr, "bench_stripes: %s\n", dp_last_create_error());
        return 1;
    }
    std::vector<int16_t> samples(2 * kBlockSamples, 7);
    const double cpu0 = process_cpu_s(), t0 = now_s();
    uint64_t sent = 0;
    while (now_s() - t0 < seconds) {
        if (dp_pub_send_ci16(pub, samples.data(), kBlockSamples, 250e6, 1e9) == DP_OK) ++sent;
    }
    dp_pub_send_eos(pub);
    // The flush comes before the closing CPU reading, so the cost of pushing out queued data is
    // part of the printed figure.
    dp_pub_flush(pub, 10000);
    std::printf("%llu %.3f\n", static_cast<unsigned long long>(sent), process_cpu_s() - cpu0);
    dp_pub_destroy(pub);
    return 0;
}

int subscribe_side(const char *endpoint) {
    dp_ctx *sub = dp_sub_create(endpoint);
    if (sub == nullptr) {
        std::fprintf(stderr, "bench_stripes: %s\n", dp_last_create_error());
        return 1;
    }
    // Goes to stderr so that stdout carries nothing but the result line.
    std::fprintf(stderr, "ready\n");
    dp_sub_set_timeout(sub, 30000);
    double first = 0, last = 0, bytes = 0, cpu0 = 0;
    uint64_t next = 0, missing = 0;
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        // Stamped before the status is checked, so the interval ends when the receive that stops
        // the loop returns.
        last = now_s();
        if (status != DP_OK) break;
        if (first == 0) {
            // The first block only starts the clocks: its bytes are not added, because its
            // transfer happened before timing began. Setting next to its own number means earlier
            // blocks are not reported missing.
            first = last;
            cpu0 = process_cpu_s();
            next = hdr.seq;
        } else {
            bytes += static_cast<double>(dp_msg_size(msg));
        }
        if (hdr.seq > next) missing += hdr.seq - next;
        next = hdr.seq + 1;
        dp_msg_free(msg);
    }
    std::printf("%.0f %.3f %llu %.3f\n", bytes, last - first, static_cast<unsigned long long>(missing),
                process_cpu_s() - cpu0);
    dp_sub_destroy(sub);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "sustain") == 0) return sustain(argc, argv);
    if (argc > 3 && std::strcmp(argv[1], "pub") == 0) return publish_side(argv[2], atof(argv[3]));
    if (argc > 2 && std::strcmp(argv[1], "sub") == 0) return subscribe_side(argv[2]);
    // Arguments that match none of the modes above, plain flags among them, run the loopback
    // cases.
    return loopback(argc, argv);
}

// Shared pieces of the fault tests: blocks whose content follows from their
// sequence number, a publisher/subscriber pair streaming on their own threads
// with every received block checked, polling helpers, and process resource
// counters.
#ifndef VANTREL_TESTS_FAULTS_UTIL_H
#define VANTREL_TESTS_FAULTS_UTIL_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory_in_use.h"
#include "transport_test_util.h"

namespace faults_test {

using transport_test::elapsed_ms_since;
using transport_test::Handle;
using transport_test::Msg;
using transport_test::unique_name;

using Clock = std::chrono::steady_clock;

inline void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Poll a condition every 10 ms for at most timeout_ms.
template <typename Condition>
bool eventually(int64_t timeout_ms, Condition condition) {
    const auto start = Clock::now();
    while (elapsed_ms_since(start) < timeout_ms) {
        if (condition()) return true;
        sleep_ms(10);
    }
    return condition();
}

// CF32 samples that follow from the block's sequence number alone, so that
// the receiver can rebuild what was sent. Small integers, exact as floats.
inline std::vector<float> block_for_seq(uint64_t seq, size_t elements) {
    std::vector<float> samples(2 * elements);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>((seq * 7919u + i * 31u + (seq >> 3)) % 1000003u);
    }
    return samples;
}

// Empty when the received block is exactly what block_for_seq gave for the
// sequence number in its header; otherwise what is wrong with it.
inline std::string block_defect(const dp_msg *msg, const dp_frame_header &hdr, size_t elements) {
    if (hdr.sample_type != DP_SAMPLE_CF32 || dp_msg_sample_type(msg) != DP_SAMPLE_CF32)
        return "sample type " + std::to_string(hdr.sample_type);
    if (hdr.num_samples != elements || dp_msg_num_samples(msg) != elements)
        return "element count " + std::to_string(dp_msg_num_samples(msg));
    if (dp_msg_size(msg) != elements * 8) return "size " + std::to_string(dp_msg_size(msg));
    const std::vector<float> expected = block_for_seq(hdr.seq, elements);
    if (std::memcmp(dp_msg_data(msg), expected.data(), elements * 8) != 0)
        return "content of seq " + std::to_string(hdr.seq);
    return std::string();
}

inline bool connection_up(const dp_ctx *ctx) {
    return ctx != nullptr && natsConnection_Status(ctx->conn) == NATS_CONN_STATUS_CONNECTED;
}

// The server of a connection has processed everything sent on it so far
// (for a subscriber: its subscription is in place there). Called on the
// client directly, so it may run beside the thread that owns the handle.
inline bool server_caught_up(const dp_ctx *ctx, int64_t timeout_ms = 2000) {
    return natsConnection_FlushTimeout(ctx->conn, timeout_ms) == NATS_OK;
}

// A publisher and a subscriber on one name, each on a thread of its own (a
// handle belongs to one thread). The publisher sends CF32 blocks of
// block_elements at a steady pace until finish(); the subscriber checks every
// block it gets and records its sequence number.
class PacedStream {
public:
    PacedStream(dp_ctx *pub, dp_ctx *sub, size_t block_elements, int64_t interval_ms)
        : pub_(pub), sub_(sub), elements_(block_elements), interval_ms_(interval_ms) {}
    ~PacedStream() { join(); }
    PacedStream(const PacedStream &) = delete;
    PacedStream &operator=(const PacedStream &) = delete;

    void start() {
        dp_sub_set_timeout(sub_, 200);
        receiver_ = std::thread([this] { receive_loop(); });
        sender_ = std::thread([this] { send_loop(); });
    }

    // Stop sending; the publisher flushes, sends the end of stream and
    // flushes again; the subscriber stops at the end of stream or after
    // linger_ms without it.
    void finish(int64_t linger_ms = 10000) {
        linger_ms_ = linger_ms;
        stop_sending_ = true;
        join();
    }

    uint64_t sent() const { return sent_; }
    uint64_t received() const { return received_count_; }
    // The sequence number the next block will carry.
    uint64_t next_seq() const { return sent_; }

    // Results, valid after finish().
    const std::vector<uint64_t> &received_seqs() const { return seqs_; }
    const std::vector<std::string> &defects() const { return defects_; }
    const std::vector<dp_status> &send_failures() const { return send_failures_; }
    int64_t longest_send_ms() const { return longest_send_us_ / 1000; }
    bool eos_received() const { return eos_; }
    uint64_t discarded_blocks() const { return invalid_returns_; }
    dp_status final_flush() const { return final_flush_; }
    dp_status eos_send() const { return eos_send_; }

    uint64_t lost() const { return sent_ - seqs_.size(); }
    bool strictly_increasing() const {
        for (size_t i = 1; i < seqs_.size(); ++i)
            if (seqs_[i] <= seqs_[i - 1]) return false;
        return true;
    }
    // Sequence numbers in [from, to) that never arrived.
    std::vector<uint64_t> missing_between(uint64_t from, uint64_t to) const {
        std::vector<uint64_t> missing;
        for (uint64_t seq = from; seq < to; ++seq)
            if (!std::binary_search(seqs_.begin(), seqs_.end(), seq)) missing.push_back(seq);
        return missing;
    }

private:
    void join() {
        stop_sending_ = true;
        if (sender_.joinable()) sender_.join();
        if (receiver_.joinable()) receiver_.join();
    }

    void send_loop() {
        // The whole run is bounded: at most ten minutes of blocks.
        const uint64_t most_blocks = static_cast<uint64_t>(600000 / std::max<int64_t>(interval_ms_, 1));
        while (!stop_sending_ && sent_ < most_blocks) {
            const uint64_t seq = sent_;
            const std::vector<float> samples = block_for_seq(seq, elements_);
            const auto started = Clock::now();
            const dp_status status = dp_pub_send_cf32(pub_, samples.data(), elements_, 1e6, 1e8);
            const int64_t took_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                        Clock::now() - started)
                                        .count();
            longest_send_us_ = std::max(longest_send_us_, took_us);
            if (status != DP_OK) send_failures_.push_back(status);
            sent_ = seq + 1;
            sleep_ms(interval_ms_);
        }
        final_flush_ = dp_pub_flush(pub_, 10000);
        eos_send_ = dp_pub_send_eos(pub_);
        dp_pub_flush(pub_, 10000);
        sending_done_ = true;
    }

    void receive_loop() {
        auto quiet_since = Clock::now();
        // Bounded: stops at the end of stream, or once the publisher is done
        // and nothing came for linger_ms, or after ten minutes in any case.
        const auto started = Clock::now();
        while (elapsed_ms_since(started) < 600000) {
            dp_msg *raw = nullptr;
            dp_frame_header hdr;
            std::memset(&hdr, 0, sizeof hdr);
            const dp_status status = dp_sub_recv(sub_, &raw, &hdr);
            if (status == DP_EOS) {
                eos_ = true;
                return;
            }
            if (status == DP_OK) {
                Msg msg(raw);
                const std::string defect = block_defect(msg.get(), hdr, elements_);
                if (!defect.empty()) defects_.push_back(defect);
                seqs_.push_back(hdr.seq);
                ++received_count_;
                quiet_since = Clock::now();
                continue;
            }
            if (status == DP_ERR_INVALID) {
                // A fragmented block cut by the outage: the receiver drops it
                // with the frame that ended it.
                ++invalid_returns_;
                continue;
            }
            if (status != DP_ERR_TIMEOUT) {
                defects_.push_back("receive status " + std::to_string(status));
                sleep_ms(50);  // a closed connection must not spin
            }
            if (sending_done_ && elapsed_ms_since(quiet_since) > linger_ms_) return;
        }
    }

    dp_ctx *pub_;
    dp_ctx *sub_;
    size_t elements_;
    int64_t interval_ms_;
    std::atomic<bool> stop_sending_{false};
    std::atomic<bool> sending_done_{false};
    std::atomic<int64_t> linger_ms_{10000};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> received_count_{0};
    int64_t longest_send_us_ = 0;
    dp_status final_flush_ = DP_OK;
    dp_status eos_send_ = DP_OK;
    std::vector<dp_status> send_failures_;
    std::vector<uint64_t> seqs_;
    std::vector<std::string> defects_;
    uint64_t invalid_returns_ = 0;
    bool eos_ = false;
    std::thread sender_;
    std::thread receiver_;
};

// Print a measured figure in the log and attach it to the test's record.
inline void report(const std::string &key, const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(key, line);
}

// What this process holds right now.
struct ProcessResources {
    long open_fds = 0;
    long threads = 0;
    long rss_kib = 0;  // memory in use (VmRSS, or live heap bytes under ASan)
};

inline long count_dir_entries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;  // for /proc/self/fd this includes the directory's own fd
}

inline ProcessResources process_resources() {
    ProcessResources now;
    now.open_fds = count_dir_entries("/proc/self/fd");
    now.threads = count_dir_entries("/proc/self/task");
    now.rss_kib = dp_test::memory_in_use_kib();
    return now;
}

}  // namespace faults_test

#endif  // VANTREL_TESTS_FAULTS_UTIL_H

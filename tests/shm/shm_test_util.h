// Shared pieces of the shared-memory tests: names no other test or run
// uses, blocks whose every byte follows from their sequence number, and
// child processes that report through their exit status.
#ifndef VANTREL_TESTS_SHM_UTIL_H
#define VANTREL_TESTS_SHM_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/handle.h"
#include "transport/transport.h"

namespace shm_test {

inline std::string unique_name(const std::string &stem) {
    static std::atomic<int> counter{0};
    return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

inline std::string endpoint(const std::string &name) { return "shm://" + name; }

inline std::string object_path(const std::string &name, bool telemetry = false) {
    return "/dev/shm/vantrel." + name + (telemetry ? ".tlm" : ".samples");
}

inline bool object_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Byte i of block seq: a mix of both, so that a block carrying another
// block's bytes, or bytes of two blocks, never passes.
inline uint8_t pattern_byte(uint64_t seq, size_t i) {
    uint64_t x = seq * 0x9E3779B97F4A7C15ull + (i / 8) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> ((i % 8) * 8));
}

inline std::vector<uint8_t> pattern_block(uint64_t seq, size_t bytes) {
    std::vector<uint8_t> block(bytes);
    for (size_t i = 0; i < bytes; ++i) block[i] = pattern_byte(seq, i);
    return block;
}

// Index of the first byte that differs from the pattern, or -1.
inline long first_wrong_byte(uint64_t seq, const void *data, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != pattern_byte(seq, i)) return static_cast<long>(i);
    }
    return -1;
}

// Send a ci8 block of the pattern (n complex samples = 2n bytes) with the
// handle's next sequence number, which is seq.
inline dp_status send_pattern(dp_ctx *pub, uint64_t seq, size_t bytes) {
    const std::vector<uint8_t> block = pattern_block(seq, bytes);
    return dp_pub_send_ci8(pub, reinterpret_cast<const int8_t *>(block.data()), bytes / 2, 1e6,
                           1e8);
}

// Run body in a child process; its return value is the exit status.
template <typename Body>
pid_t spawn(Body body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        code = body();
        _exit(code);
    }
    return pid;
}

// The child's exit status, or 128 + signal.
inline int wait_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A test's publisher and subscriber, destroyed at its end (either may stay
// NULL).
struct Handles {
    dp_ctx *pub = nullptr;
    dp_ctx *sub = nullptr;
    ~Handles() {
        dp_sub_destroy(sub);
        dp_pub_destroy(pub);
    }
    Handles() = default;
    Handles(const Handles &) = delete;
    Handles &operator=(const Handles &) = delete;
};

// Small rings for tests: many suites run at once.
class ShmTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VANTREL_SHM_BYTES", "4194304", 1);
        unsetenv("VANTREL_SHM_GROUP");
        dp_stream_resume();
    }
    void TearDown() override { dp_stream_resume(); }
};

}  // namespace shm_test

#endif  // VANTREL_TESTS_SHM_UTIL_H

// The nats-server every transport benchmark of one program shares, and
// names that never meet those of another run against it.
#ifndef VANTREL_BENCH_SERVER_H
#define VANTREL_BENCH_SERVER_H

#include <unistd.h>

#include <memory>
#include <string>

#include "nats_server.h"

namespace dp_bench {

// Started on first use; NULL when it would not start.
inline dp_test::NatsServer *server() {
    static std::unique_ptr<dp_test::NatsServer> instance = [] {
        auto started = std::make_unique<dp_test::NatsServer>();
        return started->start() ? std::move(started) : nullptr;
    }();
    return instance.get();
}

// "<stem>_<pid>_<n>": unique within the process and across processes that
// share a server (a benchmark may start copies of itself).
inline std::string unique_name(const char *stem) {
    static int counter = 0;
    return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace dp_bench

#endif  // VANTREL_BENCH_SERVER_H

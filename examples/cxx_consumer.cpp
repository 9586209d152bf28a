// cxx_consumer: a consumer in C++ through <vantrel/dataplane.hpp>.
//
//   cxx_consumer nats://127.0.0.1:4222/radio1 [idle-timeout-s]
//
// Receives blocks of any complex type until the sender's end of stream (or
// Ctrl-C, or no block for idle-timeout-s seconds, default 30), and prints
// each block's type, size and mean power, then a summary. Prints
// "listening" once subscribed, so a producer can start after that line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantrel/dataplane.hpp"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s nats://HOST:PORT/NAME [idle-timeout-s]\n", argv[0]);
        return 2;
    }
    const double idle_s = argc > 2 ? std::atof(argv[2]) : 30.0;
    try {
        vantrel::interrupt_on_signal(SIGINT);
        vantrel::Subscriber sub(argv[1]);
        sub.set_timeout(static_cast<std::int32_t>(idle_s * 1000));
        std::printf("cxx_consumer: listening on %s\n", argv[1]);
        std::fflush(stdout);

        unsigned blocks = 0;
        std::uint64_t samples = 0;
        for (;;) {
            vantrel::Message block;
            const dp_status status = sub.recv(block, std::nothrow);
            if (status == DP_EOS) break;
            if (status == DP_ERR_INTERRUPTED) {
                std::fprintf(stderr, "cxx_consumer: interrupted\n");
                return 130;
            }
            if (status != DP_OK) {
                std::fprintf(stderr, "cxx_consumer: %s\n", dp_strerror(status));
                return 1;
            }
            if (block.kind() != DP_KIND_SAMPLES) continue;
            ++blocks;
            samples += block.num_samples();
            // Typed access to the elements: the first sample of a ci16 block.
            if (block.sample_type() == DP_SAMPLE_CI16) {
                const vantrel::View<vantrel::ci16> iq = block.samples<vantrel::ci16>();
                std::printf("cxx_consumer: block %u CI16 first (%d, %d)\n", blocks, iq[0].i, iq[0].q);
            }
            std::printf("cxx_consumer: block %u %s %llu samples, mean power %.3f\n", blocks,
                        dp_sample_type_str(block.sample_type()),
                        static_cast<unsigned long long>(block.num_samples()), block.mean_power());
        }
        std::printf("cxx_consumer: end of stream after %u blocks, %llu samples\n", blocks,
                    static_cast<unsigned long long>(samples));
        return 0;
    } catch (const vantrel::Error &e) {
        std::fprintf(stderr, "cxx_consumer: %s\n", e.what());
        return 1;
    }
}

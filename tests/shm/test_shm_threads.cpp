// Writer and readers as threads of one process (so that ThreadSanitizer
// sees both sides): blocks of changing sizes through a ring small enough
// that the writer laps the readers, every delivered block checked byte for
// byte, every other one counted as lost exactly once; lossless readers
// (shm://NAME?lossless) lose none, the slow ones holding the writer back.
#include <thread>

#include "shm_test_util.h"

namespace {

using shm_test::ShmTest;
using shm_test::endpoint;
using shm_test::unique_name;

// One run of the stress test. Sizes come from a function of the sequence number, so a reader can
// recompute what any block should hold without sharing state with the writer.
struct StressCase {
    const char *label;
    int readers;
    uint64_t blocks;
    int slow_every;  // a reader pauses after this many blocks (0: never)
    size_t (*block_bytes)(uint64_t seq);
    const char *ring_bytes;
    bool lossless = false;
};

class ShmRingStress : public ShmTest, public ::testing::WithParamInterface<StressCase> {};

// 97 is prime and does not divide 7919, so any 97 blocks in a row take 97 different sizes: block 0
// has 64 bytes, block 1 has 64 + 62 * 512 = 31808.
size_t small_blocks(uint64_t seq) { return 64 + (seq * 7919 % 97) * 512; }  // 64 B .. 48 KiB
// 256 KiB .. 768 KiB: the writer's streaming-store path.
size_t large_blocks(uint64_t seq) { return (256 + (seq * 7919 % 5) * 128) * 1024; }

TEST_P(ShmRingStress, EveryBlockIsDeliveredIntactOrCountedLost) {
    const StressCase &c = GetParam();
    // Set before any thread starts, since setenv must not run beside a getenv in another thread.
    setenv("VANTREL_SHM_BYTES", c.ring_bytes, 1);
    const std::string name = unique_name("stress");
    std::vector<dp_ctx *> subs;
    for (int i = 0; i < c.readers; ++i) {
        const std::string ep = endpoint(name) + (c.lossless ? "?lossless" : "");
        subs.push_back(dp_sub_create(ep.c_str()));
        ASSERT_NE(subs.back(), nullptr);
    }
    struct Outcome {
        uint64_t received = 0, gaps = 0;
        std::string failure;
    };
    // Sized once and never grown: each thread keeps a reference to its own element and needs no
    // lock, and the main thread reads them only after the joins.
    std::vector<Outcome> outcomes(c.readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.readers; ++i) {
        threads.emplace_back([&, i] {
            dp_ctx *sub = subs[i];
            Outcome &o = outcomes[i];
            // A stream that stalls ends as a recorded failure instead of hanging the join.
            dp_sub_set_timeout(sub, 20000);
            uint64_t expected = 0;
            for (;;) {
                dp_msg *msg = nullptr;
                dp_frame_header hdr;
                const dp_status st = dp_sub_recv(sub, &msg, &hdr);
                if (st == DP_EOS) return;
                if (st != DP_OK) {
                    o.failure = std::string("receive: ") + dp_strerror(st);
                    return;
                }
                if (hdr.seq < expected) o.failure = "sequence went back";
                // With 5 expected and 8 received, blocks 5 to 7 add 3 gaps and 9 is expected next.
                // Had the sequence gone back, this would wrap, but the failure set above ends the
                // reader after this block.
                o.gaps += hdr.seq - expected;
                expected = hdr.seq + 1;
                const size_t bytes = c.block_bytes(hdr.seq);
                // The size is compared first, so the byte check never reads past a shorter
                // message.
                if (dp_msg_size(msg) != bytes ||
                    shm_test::first_wrong_byte(hdr.seq, dp_msg_data(msg), bytes) >= 0) {
                    o.failure = "block " + std::to_string(hdr.seq) + " torn";
                }
                dp_msg_free(msg);
                ++o.received;
                // Tested only after the free, so a failing reader does not leak its message.
                if (!o.failure.empty()) return;
                // Adding i shifts the pauses: with 50, reader 0 first sleeps after 50 blocks,
                // reader 1 after 49.
                if (c.slow_every > 0 && (o.received + i) % c.slow_every == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            }
        });
    }
    dp_ctx *pub = dp_pub_create(endpoint(name).c_str(), DP_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr);
    for (uint64_t seq = 0; seq < c.blocks; ++seq) {
        ASSERT_EQ(shm_test::send_pattern(pub, seq, c.block_bytes(seq)), DP_OK);
    }
    ASSERT_EQ(dp_pub_send_eos(pub), DP_OK);
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < c.readers; ++i) {
        EXPECT_EQ(outcomes[i].failure, "") << "reader " << i;
        // The sum is the last delivered sequence number plus 1, so it reaches c.blocks only if the
        // final block arrived.
        EXPECT_EQ(outcomes[i].received + outcomes[i].gaps, c.blocks) << "reader " << i;
        // The handle's own loss counter must agree with the gaps seen in the sequence numbers.
        EXPECT_EQ(dp_ctx_dropped(subs[i]), outcomes[i].gaps) << "reader " << i;
        if (c.lossless) EXPECT_EQ(outcomes[i].gaps, 0u) << "lossless reader " << i;
        dp_sub_destroy(subs[i]);
    }
    dp_pub_destroy(pub);
}

// Large blocks average 512 KiB, so 400 of them pass about 50 times through the 4 MiB ring.
INSTANTIATE_TEST_SUITE_P(
    Readers, ShmRingStress,
    ::testing::Values(StressCase{"one_reader", 1, 20000, 0, small_blocks, "1048576"},
                      StressCase{"four_readers", 4, 20000, 0, small_blocks, "1048576"},
                      StressCase{"four_readers_two_slow", 4, 20000, 50, small_blocks, "1048576"},
                      StressCase{"large_blocks_slow_readers", 4, 400, 3, large_blocks, "4194304"},
                      StressCase{"lossless_two_slow", 4, 5000, 50, small_blocks, "1048576", true},
                      StressCase{"lossless_large_blocks", 2, 400, 3, large_blocks, "4194304", true}),
    [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.label); });

}  // namespace

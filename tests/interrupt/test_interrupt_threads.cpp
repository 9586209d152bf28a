// Concurrency: the flag and latency are written and read from
// different threads with relaxed atomic accesses (and must be clean under
// ThreadSanitizer).
#include "interrupt_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace dptest;

namespace {

// Static storage keeps the record valid for the poller thread and for whatever reads the state
// after the test that adopts it.
dp_interrupt_state g_provider;

class InterruptThreadsTest : public InterruptTest {};

// Poll dp_interrupted until it reads 1 or the deadline passes.
bool poll_until_interrupted(std::chrono::milliseconds limit) {
    // The steady clock does not jump when the system time is changed, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The flag is tested before the clock, so an interrupt that is already pending returns true
    // whatever the limit.
    while (dp_interrupted() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(InterruptThreadsTest, OneThreadSetsWhileAnotherPolls) {
    for (int round = 0; round < 20; ++round) {
        // The flag stays set from the previous round. Without this the poller would succeed at
        // once from the second round on.
        dp_resume();
        std::atomic<bool> poller_started{false};
        bool seen = false;
        std::thread poller([&] {
            poller_started = true;
            seen = poll_until_interrupted(std::chrono::seconds(5));
        });
        std::thread writer([&] {
            while (!poller_started) std::this_thread::yield();
            // The poller announces itself before it starts to poll, so this short pause makes it
            // likely that it is already in its loop when the flag changes.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            dp_interrupt();
        });
        writer.join();
        poller.join();
        // Reading the plain bool is sound because join orders the poller's write before it.
        ASSERT_TRUE(seen) << "round " << round;
        EXPECT_EQ(dp_interrupted(), 1) << "sticky";
    }
}

TEST_F(InterruptThreadsTest, RacingTogglesAndLatencyWritesNeverTear) {
    // The two values differ in all four bytes, so a mix of halves or bytes from both stores would
    // equal neither.
    constexpr uint32_t kA = 0x12345678u;
    constexpr uint32_t kB = 0x87654321u;
    std::atomic<bool> stop{false};
    std::atomic<int> bad_flag{0};
    std::atomic<int> bad_latency{0};
    std::thread writer([&] {
        // The count is even, so the last pass has i = 199999, which is odd. It resumes and stores
        // kB, and the final checks rely on that.
        for (int i = 0; i < 200000; ++i) {
            if (i % 2 == 0) {
                dp_interrupt();
                dp_set_interrupt_latency_ms(kA);
            } else {
                dp_resume();
                dp_set_interrupt_latency_ms(kB);
            }
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            const int f = dp_interrupted();
            if (f != 0 && f != 1) bad_flag.fetch_add(1);
            const uint32_t l = dp_interrupt_latency_ms();
            // 100 is allowed because the reader may look before the writer's first latency store.
            if (l != kA && l != kB && l != 100u) bad_latency.fetch_add(1);
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad_flag.load(), 0);
    EXPECT_EQ(bad_latency.load(), 0);
    EXPECT_EQ(dp_interrupted(), 0) << "the last store wins";
    EXPECT_EQ(dp_interrupt_latency_ms(), kB);
}

TEST_F(InterruptThreadsTest, ForwardedSignalOnOneThreadReachesPollerOnAnother) {
    install_plain_handler(SIGUSR1);
    ASSERT_EQ(dp_interrupt_on_signal(SIGUSR1), DP_OK);
    bool seen = false;
    std::thread poller([&] { seen = poll_until_interrupted(std::chrono::seconds(5)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(raise_and_wait(SIGUSR1, [] { return record(SIGUSR1).plain_calls == 1; }));
    poller.join();
    EXPECT_TRUE(seen);
    ASSERT_EQ(dp_restore_signal(SIGUSR1), DP_OK);
}

TEST_F(InterruptThreadsTest, AdoptionWhilePollingSwitchesThePollersState) {
    // The provider's flag is set before adoption and nobody calls dp_interrupt, so the switch of
    // records is the one thing that can end the polling.
    __atomic_store_n(&g_provider.interrupted, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_provider.latency_ms, 100u, __ATOMIC_RELAXED);
    bool seen = false;
    std::thread poller([&] { seen = poll_until_interrupted(std::chrono::seconds(5)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dp_interrupt_guard_state_adopt(&g_provider);
    poller.join();
    EXPECT_TRUE(seen);
    // The private flag is still 0, which shows that the poller picked up the new pointer in the
    // middle of its loop.
    EXPECT_EQ(__atomic_load_n(&own_state()->interrupted, __ATOMIC_RELAXED), 0u);
}

}  // namespace

// The reorder window on its own, with a clock of the test's: each case is a
// script of frames put and takes at given times, and what must leave when.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/message.h"
#include "core/reorder_window.h"

namespace {

constexpr int64_t kNone = -1;

// put: a frame of seq arrives at at_ms; take: a take at at_ms must give
// seq (kNone: nothing).
struct Step {
    enum Kind { kPut, kPutEos, kRestart, kTake } kind;
    int64_t seq;
    int64_t at_ms;
};
Step put(int64_t seq, int64_t at_ms) { return Step{Step::kPut, seq, at_ms}; }
Step eos(int64_t seq, int64_t at_ms) { return Step{Step::kPutEos, seq, at_ms}; }
// A frame of a producer that started again: stamped after all the others.
Step restart(int64_t seq, int64_t at_ms) { return Step{Step::kRestart, seq, at_ms}; }
Step take(int64_t seq, int64_t at_ms) { return Step{Step::kTake, seq, at_ms}; }

struct WindowCase {
    const char *label;
    uint32_t capacity;
    int64_t hold_ms;
    std::vector<Step> steps;
    dp_reorder_counts counts;  // reordered, gaps, late, overflows, held_max
};
void PrintTo(const WindowCase &c, std::ostream *out) { *out << c.label; }

class ReorderWindowScript : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReorderWindowScript, HandsOutWhatTheScriptSays) {
    const WindowCase &c = GetParam();
    dp_reorder_window *window = dp_reorder_window_create(c.capacity, c.hold_ms * kNanosPerMilli);
    ASSERT_NE(window, nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &step = c.steps[i];
        const int64_t now_ns = step.at_ms * kNanosPerMilli;
        if (step.kind != Step::kTake) {
            dp_reorder_entry entry;
            std::memset(&entry, 0, sizeof entry);
            entry.header.seq = static_cast<uint64_t>(step.seq);
            // Stamped in sequence order, as a producer stamps its frames.
            entry.header.timestamp_ns = static_cast<uint64_t>(step.seq) +
                                        (step.kind == Step::kRestart ? 1000000000u : 0u);
            entry.status = step.kind == Step::kPutEos ? DP_EOS : DP_OK;
            // A real message, so that a frame the window drops or keeps at
            // its end is freed (the sanitizers' leak check sees it).
            entry.msg = step.kind != Step::kPutEos ? dp_msg_new("s", 1) : nullptr;
            entry.arrived_ns = now_ns;
            dp_reorder_window_put(window, &entry);
            continue;
        }
        dp_reorder_entry out;
        const bool taken = dp_reorder_window_take(window, now_ns, &out);
        if (step.seq == kNone) {
            EXPECT_FALSE(taken) << "step " << i << " gave " << out.header.seq;
            if (taken) dp_msg_free(out.msg);
            continue;
        }
        ASSERT_TRUE(taken) << "step " << i << " gave nothing, wanted " << step.seq;
        EXPECT_EQ(out.header.seq, static_cast<uint64_t>(step.seq)) << "step " << i;
        dp_msg_free(out.msg);
    }
    const dp_reorder_counts counts = dp_reorder_window_counts(window);
    EXPECT_EQ(counts.reordered, c.counts.reordered);
    EXPECT_EQ(counts.gaps, c.counts.gaps);
    EXPECT_EQ(counts.late, c.counts.late);
    EXPECT_EQ(counts.overflows, c.counts.overflows);
    EXPECT_EQ(counts.held_max, c.counts.held_max);
    dp_reorder_window_destroy(window);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderWindowScript,
    ::testing::Values(
        // The first frame waits its hold for lower numbers on other stripes.
        WindowCase{"start_waits_for_lower_numbers", 8, 10,
                   {put(5, 0), take(kNone, 9), put(4, 9), take(4, 10), take(5, 10),
                    take(kNone, 10)},
                   {0, 0, 0, 0, 2}},
        // Once started, an in-order frame leaves at once.
        WindowCase{"in_order_leaves_at_once", 8, 10,
                   {put(0, 0), take(0, 10), put(1, 11), take(1, 11), put(2, 12), take(2, 12)},
                   {0, 0, 0, 0, 1}},
        WindowCase{"out_of_order_waits_for_the_missing", 8, 10,
                   {put(0, 0), take(0, 10), put(2, 11), take(kNone, 11), put(1, 12),
                    take(1, 12), take(2, 12)},
                   {1, 0, 0, 0, 2}},
        // The time bound runs from when the window began waiting for 1.
        WindowCase{"time_bound_gives_up", 8, 10,
                   {put(0, 0), take(0, 10), put(2, 11), take(kNone, 20), take(2, 21),
                    put(1, 22)},
                   {1, 1, 1, 0, 1}},
        // The start's wait does not count towards a later give-up.
        WindowCase{"start_wait_not_charged", 8, 10,
                   {put(0, 0), put(2, 1), take(0, 10), take(kNone, 19), put(1, 19),
                    take(1, 19), take(2, 19)},
                   {0, 0, 0, 0, 2}},
        // Frame 6 needs room: 1 and 2 are given up; frame 9 then gives up
        // 5, and 3, 4, 6 leave at once.
        WindowCase{"block_bound_gives_up", 4, 1000,
                   {put(0, 0), take(kNone, 1), put(3, 1), put(4, 1), put(6, 1), take(0, 2),
                    put(9, 2), take(3, 2), take(4, 2), take(6, 2), take(kNone, 2), put(7, 2),
                    put(8, 2), take(7, 3), take(8, 3), take(9, 3)},
                   {4, 3, 0, 2, 3}},
        WindowCase{"duplicate_is_late", 8, 10,
                   {put(0, 0), take(0, 10), put(2, 11), put(2, 11), put(1, 12), take(1, 12),
                    take(2, 12), put(0, 13)},
                   {1, 0, 2, 0, 2}},
        // Far behind: a restarted producer; what was held leaves first.
        WindowCase{"restart_starts_a_new_stream", 4, 10,
                   {put(100, 0), take(100, 10), put(102, 11), put(0, 12), take(102, 12),
                    take(kNone, 13), take(0, 22)},
                   {1, 1, 0, 0, 1}},
        // Numbers the window passed, from a producer that started again
        // without an end of stream: its timestamps tell it from a late frame.
        WindowCase{"restart_within_the_window", 8, 10,
                   {put(5, 0), take(5, 10), put(6, 11), take(6, 11), restart(0, 12),
                    take(kNone, 13), restart(1, 14), take(0, 22), take(1, 22)},
                   {0, 0, 0, 0, 2}},
        // The end of stream is ordered like a frame, then the window starts
        // afresh (the next frame waits its start again).
        WindowCase{"end_of_stream_in_order", 8, 10,
                   {put(0, 0), take(0, 10), eos(2, 11), take(kNone, 11), put(1, 12),
                    take(1, 12), take(2, 12), put(0, 13), take(kNone, 14), take(0, 23)},
                   {1, 0, 0, 0, 2}},
        // A full window does not wait for the start's hold.
        WindowCase{"full_window_starts_at_once", 2, 1000,
                   {put(1, 0), put(0, 0), take(0, 1), take(1, 1)}, {0, 0, 0, 0, 2}},
        // Frames still held when the window goes are freed with it.
        WindowCase{"destroy_frees_what_is_held", 8, 10, {put(3, 0), put(5, 0), put(9, 0)},
                   {0, 0, 0, 0, 3}}),
    [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.label); });

TEST(ReorderWindowDue, TellsWhenTheNextTakeWouldGiveSomething) {
    dp_reorder_window *window = dp_reorder_window_create(8, 10 * kNanosPerMilli);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(dp_reorder_window_due_ns(window), INT64_MAX);
    dp_reorder_entry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.header.seq = 0;
    dp_reorder_window_put(window, &entry);
    EXPECT_EQ(dp_reorder_window_due_ns(window), 10 * kNanosPerMilli);
    dp_reorder_entry out;
    ASSERT_TRUE(dp_reorder_window_take(window, 10 * kNanosPerMilli, &out));
    entry.header.seq = 2;
    entry.arrived_ns = 12 * kNanosPerMilli;
    dp_reorder_window_put(window, &entry);
    EXPECT_EQ(dp_reorder_window_due_ns(window), 22 * kNanosPerMilli);
    entry.header.seq = 1;
    dp_reorder_window_put(window, &entry);
    EXPECT_EQ(dp_reorder_window_due_ns(window), INT64_MIN);
    EXPECT_EQ(dp_reorder_window_held(window), 2u);
    dp_reorder_window_destroy(window);
}

}  // namespace

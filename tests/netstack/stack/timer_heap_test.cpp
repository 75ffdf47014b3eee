/*
 * Checks a heap that keeps one deadline per id. A single call, schedule, adds an id, moves it or,
 * with a deadline of 0, takes it out. The first test walks a few chosen ids through that; the
 * second repeats random calls on the heap and on a std::map and compares size, earliest deadline
 * and id after them.
 */
#include "netstack/timer_heap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace veskaloom::netstack {
namespace {

TEST(TimerHeap, EarliestFirstTiesToTheLowerIdAndZeroTakesOut) {
    TimerHeap heap;
    EXPECT_TRUE(heap.empty());
    heap.schedule(7, 500);
    heap.schedule(3, 500);
    heap.schedule(9, 200);
    EXPECT_EQ(heap.earliest_deadline(), 200u);
    EXPECT_EQ(heap.earliest_id(), 9u);
    heap.schedule(9, 0);
    EXPECT_EQ(heap.earliest_id(), 3u);
    heap.schedule(3, 900);  // moved later
    EXPECT_EQ(heap.earliest_id(), 7u);
    heap.schedule(42, 0);  // never scheduled: nothing to take out
    heap.schedule(7, 0);
    heap.schedule(3, 0);
    EXPECT_TRUE(heap.empty());
}

// Random schedules, moves and removals against a plain map of deadlines.
TEST(TimerHeap, AgreesWithAScanOfEveryDeadline) {
    std::mt19937 random(29);
    TimerHeap heap;
    std::map<u32, u64> deadlines;
    for (int step = 0; step < 20000; ++step) {
        const u32 id = random() % 64;
        // About a quarter of the steps remove. The others draw 1 to 1000, so 0 keeps its meaning.
        const u64 at = random() % 4 == 0 ? 0 : 1 + random() % 1000;
        heap.schedule(id, at);
        if (at == 0)
            deadlines.erase(id);
        else
            deadlines[id] = at;

        ASSERT_EQ(heap.size(), deadlines.size());
        if (deadlines.empty()) {
            ASSERT_TRUE(heap.empty());
            continue;
        }
        auto earliest = deadlines.begin();
        // The map runs in ascending id and the comparison is strict, so a tie keeps the lower id,
        // as the heap must.
        for (auto it = deadlines.begin(); it != deadlines.end(); ++it)
            if (it->second < earliest->second) earliest = it;
        ASSERT_EQ(heap.earliest_deadline(), earliest->second) << "step " << step;
        ASSERT_EQ(heap.earliest_id(), earliest->first) << "step " << step;
    }
}

}  // namespace
}  // namespace veskaloom::netstack

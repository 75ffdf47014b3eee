/*
 * Checks that a fixed-size ring keeps the newest log bytes, and that reading it as text drops a
 * first line the ring has cut and repairs ill-formed UTF-8. Tests mostly fill a ring of their own;
 * the writer test goes through the process-wide one, so it searches for its line rather than
 * comparing the whole contents.
 */
#include "agent/logging/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/logging/logging.hpp"

namespace veskaloom::logging {
namespace {

constexpr std::size_t k_cap = k_log_ring_capacity;

// Writes of the given sizes, each a run of one letter (a, b, c, ...), checked after every
// write against the plain rule: the last k_cap bytes of everything written.
TEST(LogRing, KeepsTheLastBytesAcrossWraps) {
    // The sizes sit around the edge of the ring: k_cap - 1 then 1 fills it exactly, while k_cap -
    // 1 then 2 is one byte too many and loses the first 'a'.
    const std::vector<std::vector<std::size_t>> cases = {
        {10, 20, 30},
        {k_cap},
        {k_cap - 1, 1},
        {k_cap - 1, 2},
        {k_cap + 5},
        {3 * k_cap + 17},
        {100'000, 100'000, 100'000, 100'000},
        {k_cap / 2 + 1, k_cap / 2 + 1, k_cap / 2 + 1, 7, k_cap},
    };
    for (const auto& sizes : cases) {
        LogRing ring;
        std::string all;
        char letter = 'a';
        for (std::size_t size : sizes) {
            const std::string write(size, letter++);
            ring.write(write);
            all += write;
            const std::string expected = all.size() > k_cap ? all.substr(all.size() - k_cap) : all;
            ASSERT_EQ(ring.contents().bytes, expected) << "after a write of " << size;
        }
    }
}

TEST(LogRing, RecentTextDropsOnlyALineTheRingCut) {
    LogRing not_full;
    not_full.write("first line\nsecond\n");
    EXPECT_EQ(read_ring_text(not_full), "first line\nsecond\n");

    const std::string line = std::string(99, 'x') + "\n";
    LogRing cut;
    cut.write("start\n");
    // One line more than the ring can hold whole, so "start" is overwritten. Dropping what is left
    // of a cut line leaves a multiple of 100 bytes.
    for (std::size_t i = 0; i < k_cap / line.size() + 1; ++i) cut.write(line);
    const std::string text = read_ring_text(cut);
    ASSERT_EQ(cut.contents().bytes.size(), k_cap);
    EXPECT_EQ(text.size() % line.size(), 0u);
    EXPECT_EQ(text.substr(0, line.size()), line);

    // Full, but the oldest byte begins a line: nothing is lost.
    LogRing aligned;
    // Each line is half the ring, so the third overwrites exactly the first.
    aligned.write(std::string(k_cap / 2 - 1, 'a') + "\n");
    aligned.write(std::string(k_cap / 2 - 1, 'b') + "\n");
    aligned.write(std::string(k_cap / 2 - 1, 'c') + "\n");
    EXPECT_EQ(read_ring_text(aligned).front(), 'b');
    EXPECT_EQ(read_ring_text(aligned).size(), k_cap);

    LogRing one_line;
    // With no line feed after the cut, no whole line is left to return.
    one_line.write(std::string(k_cap + 10, 'z'));
    EXPECT_EQ(read_ring_text(one_line), "");
}

TEST(LogRing, WriterReportsEveryByteAndRecordsIt) {
    EXPECT_EQ(log_ring_write("ring writer line\n"), 17u);
    EXPECT_NE(log_ring().contents().bytes.find("ring writer line\n"), std::string::npos);
}

TEST(LogRing, RecentTextReplacesIllFormedUtf8) {
    LogRing ring;
    ring.write("ok \xff\xfe end\n");
    EXPECT_EQ(read_ring_text(ring), "ok \xef\xbf\xbd\xef\xbf\xbd end\n");
}

}  // namespace
}  // namespace veskaloom::logging

/*
 * Pins the exact bytes of log lines in the text and JSON layouts, from the logging macros through
 * an installed subscriber to a sink that appends each line to a vector. The fixture's clock stands
 * still, so one timestamp can be written into the expected strings. The installed logger is
 * process-wide state: it has to be reset before another subscriber goes in, and again before the
 * fixture that the sink writes into is destroyed. The time stamp test goes round the subscriber
 * and hands an event straight to the formatter.
 */
#include "agent/logging/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "agent/logging/subscriber.hpp"
#include "base/clock.hpp"

namespace veskaloom::logging {
namespace {

using log::Level;

constexpr std::string_view k_target = "veskaloom_agent::link";

// Installs a subscriber that passes everything and keeps each line, with a fixed clock.
class LayoutTest : public ::testing::Test {
protected:
    // Can be called repeatedly within one test, because it drops the earlier subscriber first. A
    // failed ASSERT_TRUE returns from this helper only, so the test body would carry on without a
    // logger.
    void install(LineLayout layout) {
        log::reset_for_testing();
        ASSERT_TRUE(log::install(
            std::make_unique<LineSubscriber>(*LogFilter::parse("trace"), layout, clock_,
                                             [this](std::string_view line) { lines_.emplace_back(line); })));
    }
    void TearDown() override { log::reset_for_testing(); }

    ManualClock clock_{0, 1'700'000'000'123};  // 2023-11-14T22:13:20.123Z
    std::vector<std::string> lines_;
};

// Both strings hold the whole output of emit, so a case that logs four events expects four lines
// in each.
struct LayoutCase {
    const char* name;
    std::function<void()> emit;
    std::string text;
    std::string json;
};

TEST_F(LayoutTest, LinesAreByteForByte) {
    const std::vector<LayoutCase> cases = {
        {"fields of every type",
         [] {
             // The values cover a string, an unsigned and a signed integer, a bool and a double.
             // 0.25 is exact in binary, so its printed form has no rounding digits.
             VK_INFO(k_target, "link up", {"pop", "fra1"}, {"mtu", 1400u}, {"up", true}, {"loss", 0.25},
                     {"delta", -3});
         },
         "2023-11-14T22:13:20.123Z  INFO link up pop=\"fra1\" mtu=1400 up=true loss=0.25 delta=-3\n",
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"INFO","fields":{"message":"link up","pop":"fra1","mtu":1400,"up":true,"loss":0.25,"delta":-3},"target":"veskaloom_agent::link"})"
         "\n"},
        {"no fields, every level's padding",
         [] {
             // Text pads the level on the left to five characters, which gives WARN two spaces in
             // front and ERROR one. JSON carries the bare name.
             VK_ERROR(k_target, "e");
             VK_WARN(k_target, "w");
             VK_DEBUG(k_target, "d");
             VK_TRACE(k_target, "t");
         },
         "2023-11-14T22:13:20.123Z ERROR e\n2023-11-14T22:13:20.123Z  WARN w\n"
         "2023-11-14T22:13:20.123Z DEBUG d\n2023-11-14T22:13:20.123Z TRACE t\n",
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"ERROR","fields":{"message":"e"},"target":"veskaloom_agent::link"})"
         "\n"
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"WARN","fields":{"message":"w"},"target":"veskaloom_agent::link"})"
         "\n"
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"DEBUG","fields":{"message":"d"},"target":"veskaloom_agent::link"})"
         "\n"
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"TRACE","fields":{"message":"t"},"target":"veskaloom_agent::link"})"
         "\n"},
        {"spans, outermost first",
         [] {
             // Both spans live until the lambda returns, so the event is logged inside player,
             // which is inside tunnel. Text puts braces after a span only when it has fields; JSON
             // names the innermost span in "span" and lists the whole chain in "spans".
             log::Span tunnel(Level::info, k_target, "tunnel", {{"tunnel_id", 7u}, {"proto", "tcp"}});
             log::Span player(Level::info, k_target, "player");
             VK_WARN(k_target, "flow dropped", {"reason", "busy"});
         },
         "2023-11-14T22:13:20.123Z  WARN tunnel{tunnel_id=7 proto=\"tcp\"}:player: flow dropped "
         "reason=\"busy\"\n",
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"WARN","fields":{"message":"flow dropped","reason":"busy"},"target":"veskaloom_agent::link","span":{"name":"player"},"spans":[{"name":"tunnel","tunnel_id":7,"proto":"tcp"},{"name":"player"}]})"
         "\n"},
        {"outside text cannot break the line",
         [] {
             // A raw line feed in the message or a field would split one event over two lines, so
             // both must come out escaped. The message has no quotes around it in text, yet it is
             // escaped all the same.
             VK_ERROR(k_target, "bad\nline", {"name", "a\"b\\c\n\x01\t"});
         },
         "2023-11-14T22:13:20.123Z ERROR bad\\nline name=\"a\\\"b\\\\c\\n\\u0001\\t\"\n",
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"ERROR","fields":{"message":"bad\nline","name":"a\"b\\c\n\u0001\t"},"target":"veskaloom_agent::link"})"
         "\n"},
        {"ill-formed UTF-8 and non-finite numbers",
         [] {
             // The bytes c3 a9 are a well-formed character and stay; the lone ff can never occur
             // in UTF-8 and becomes U+FFFD, bytes ef bf bd. JSON has no NaN, so the ratio is null
             // there.
             VK_INFO(k_target, "peer", {"name", "caf\xc3\xa9\xff"}, {"ratio", std::nan("")});
         },
         "2023-11-14T22:13:20.123Z  INFO peer name=\"caf\xc3\xa9\xef\xbf\xbd\" ratio=nan\n",
         R"({"timestamp":"2023-11-14T22:13:20.123Z","level":"INFO","fields":{"message":"peer","name":"café�","ratio":null},"target":"veskaloom_agent::link"})"
         "\n"},
    };
    for (const auto& c : cases) {
        for (LineLayout layout : {LineLayout::text, LineLayout::json}) {
            lines_.clear();
            install(layout);
            c.emit();
            std::string all;
            // Each line arrives with its own line feed, so plain joining gives the output as a
            // file would hold it.
            for (const auto& line : lines_) all += line;
            EXPECT_EQ(all, layout == LineLayout::text ? c.text : c.json) << c.name;
        }
    }
}

TEST_F(LayoutTest, SpansEndInAnyOrderAndFilteredSpansAreNotEntered) {
    install(LineLayout::text);
    // On the heap so that it can end before inner does, which block scope alone would not allow.
    auto outer = std::make_unique<log::Span>(Level::info, k_target, "outer");
    {
        log::Span inner(Level::info, k_target, "inner");
        outer.reset();  // ends before the span inside it, as a suspended coroutine can
        VK_INFO(k_target, "a");
    }
    // Installed by hand because install() has a fixed trace filter. lines_ is not cleared, so the
    // line from the block above stays at index 0.
    log::reset_for_testing();
    ASSERT_TRUE(log::install(
        std::make_unique<LineSubscriber>(*LogFilter::parse("info"), LineLayout::text, clock_,
                                         [this](std::string_view line) { lines_.emplace_back(line); })));
    // Still alive when "b" is logged, so its name would show in front of that line if the filter
    // had let it in.
    log::Span hidden(Level::debug, k_target, "hidden");
    EXPECT_FALSE(hidden.entered());
    VK_INFO(k_target, "b");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "2023-11-14T22:13:20.123Z  INFO inner: a\n");
    EXPECT_EQ(lines_[1], "2023-11-14T22:13:20.123Z  INFO b\n");
}

// The cases are the epoch, the leap day of a century year divisible by 400, and the last
// millisecond of a year. 951'782'400'007 leaves 7 ms past the whole second, which must be padded
// to .007.
TEST(LineLayout, TimeStampsAreUtcWithMilliseconds) {
    const std::vector<std::pair<u64, std::string_view>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'007, "2000-02-29T00:00:00.007Z"},
        {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, expected] : cases) {
        fmt::memory_buffer out;
        format_event(out, LineLayout::text, ms, log::Event{Level::info, k_target, "m", {}}, {});
        EXPECT_EQ(std::string_view(out.data(), out.size()), std::string(expected) + "  INFO m\n");
    }
}

}  // namespace
}  // namespace veskaloom::logging

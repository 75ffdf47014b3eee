/*
 * Checks that an event the subscriber filters out costs nothing: its fields are not evaluated and
 * no line is recorded. The single test installs a recorder, sends two events that it refuses and
 * then one that it takes. The recorder flattens that event into one text line, which the test
 * compares.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskaloom::log {
namespace {

// One subscriber per process: this test binary installs a recorder that passes info and up.
class Recorder final : public Subscriber {
public:
    Level max_level() const override { return Level::info; }
    bool enabled(Level level, std::string_view target) const override {
        return level <= Level::info && target.starts_with("veskaloom_agent");
    }
    void record(const Event& event) override {
        std::string line(event.message);
        for (const auto& f : event.fields) {
            line += " " + std::string(f.name) + "=";
            // Text and unsigned values are written out; a field of another type would leave just
            // its name and the equals sign.
            if (auto* s = std::get_if<std::string_view>(&f.value)) line += *s;
            if (auto* u = std::get_if<std::uint64_t>(&f.value)) line += std::to_string(*u);
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(Log, FilteredEventsAreNotEvaluated) {
    auto recorder = std::make_unique<Recorder>();
    // The recorder is moved into the log below, so this plain pointer is the way back to its
    // lines.
    Recorder* seen = recorder.get();
    ASSERT_TRUE(install(std::move(recorder)));
    EXPECT_FALSE(install(std::make_unique<Recorder>()));

    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("x");
    };
    // This event fails on its level and the next one on its target, so both halves of the filter
    // are exercised.
    VK_DEBUG("veskaloom_agent::link", "hidden", {"v", expensive()});
    VK_INFO("other::module", "hidden", {"v", expensive()});
    EXPECT_EQ(evaluated, 0);

    VK_INFO("veskaloom_agent::link", "link up", {"pop", "fra1"}, {"mtu", 1400u});
    ASSERT_EQ(seen->lines.size(), 1u);
    EXPECT_EQ(seen->lines[0], "link up pop=fra1 mtu=1400");
}

}  // namespace
}  // namespace veskaloom::log

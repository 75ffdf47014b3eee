// The boost status as the engine builds it from its state.

#include "agent/boost/status.hpp"

#include <gtest/gtest.h>

#include "agent/boost/bed/pop_lists.hpp"

namespace veskaloom::boost {
namespace {

using namespace test;
using state::BoostState;

// Builds a boost status from a fixed PoP table and checks its state, error, places and way. The
// constructor fills the table anew for each test, and build() adds the choice, the adapter and the
// last error. The track stays empty unless a test sets it, so a test that wants a way must fill it
// before calling build().
class BoostStatusBuild : public ::testing::Test {
protected:
    BoostStatusBuild() {
        // PoP 3 is retired but has a round trip, and PoP 2 is active without one. The places must
        // then be PoP 1 with 21 and PoP 2 with none; the 5 of the retired PoP must not show.
        table_.list = std::make_shared<const poplist::LoadedPopList>(
            signer_.sign(1, {{.id = 1}, {.id = 2}, {.id = 3, .state = poplist::PopState::retired}}));
        table_.round_trips = {{1, 21}, {3, 5}};
    }

    state::BoostStatus build(bool on, bool adapter_open,
                             const std::optional<std::string>& error = std::nullopt) {
        return build_boost_status({on, adapter_open, error, table_, track_});
    }

    static WayTrack track_of(FoundWay way) {
        WayTrack track{way, false, 0, 0, history::WayMeter(0, 0, 0), 0};
        track.meter.history.ping_ms = {12.5, std::nullopt};
        return track;
    }

    ListSigner signer_;
    PopTable table_;
    std::optional<WayTrack> track_;
};

TEST_F(BoostStatusBuild, TheStateComesFromTheChoiceTheAdapterAndTheLastFailure) {
    struct Case {
        const char* name;
        bool on;
        bool adapter_open;
        std::optional<std::string> error;
        BoostState state;
        std::optional<std::string> shown_error;
    };
    // Off wins over a stored failure and over an open adapter. Once on, an open adapter gives on;
    // without one, a stored error decides between failed and waiting, and only failed shows it.
    const Case cases[] = {
        {"off, even with a failure stored", false, false, "boom", BoostState::off, std::nullopt},
        {"off with the adapter still open", false, true, std::nullopt, BoostState::off, std::nullopt},
        {"on, no adapter yet", true, false, std::nullopt, BoostState::waiting, std::nullopt},
        {"on, the last attempt failed", true, false, "boom", BoostState::failed, "boom"},
        {"on with the adapter", true, true, std::nullopt, BoostState::on, std::nullopt},
    };
    for (const Case& c : cases) {
        const state::BoostStatus status = build(c.on, c.adapter_open, c.error);
        EXPECT_EQ(status.state, c.state) << c.name;
        EXPECT_EQ(status.error, c.shown_error) << c.name;
        EXPECT_EQ(status.places.empty(), c.state != BoostState::on) << c.name;
    }
}

TEST_F(BoostStatusBuild, OnShowsTheActivePopsWithTheirRoundTripsAndNoWayWithoutTraffic) {
    const state::BoostStatus status = build(true, true);
    EXPECT_EQ(status.places, (std::vector<state::Place>{{"PoP 1", 21}, {"PoP 2", std::nullopt}}));
    EXPECT_FALSE(status.location);
    EXPECT_FALSE(status.saved_ms);
    EXPECT_FALSE(status.way);
}

TEST_F(BoostStatusBuild, TheWayInUseShowsByItsPopsNames) {
    FoundWay way;
    way.entry_pop = 2;
    way.usual_pop = 1;
    way.home_pop = 9;  // not in the list
    // 4.5 tells rounding away from zero, which gives 5, from rounding to even, which would give 4.
    // The value of between_ms is passed on unrounded.
    way.saved_ms = 4.5;
    way.between_ms = 3.25;
    track_ = track_of(way);
    state::BoostStatus status = build(true, true);
    EXPECT_EQ(status.location, "PoP 2");
    EXPECT_EQ(status.saved_ms, 5u) << "halves round away from zero";
    ASSERT_TRUE(status.way);
    EXPECT_EQ(status.way->usual, "PoP 1");
    EXPECT_FALSE(status.way->home);
    EXPECT_EQ(status.way->between_ms, 3.25);
    EXPECT_EQ(status.way->history.step_s, 6u);
    EXPECT_EQ(status.way->history.ping_ms, (std::deque<std::optional<double>>{12.5, std::nullopt}));

    // The track is changed in place and the status built again: a saving of -3 is held at 0, and
    // an entry missing from the list costs the location but not the way.
    track_->way.entry_pop = 7;  // the entry has left the list
    track_->way.saved_ms = -3;
    status = build(true, true);
    EXPECT_FALSE(status.location);
    EXPECT_EQ(status.saved_ms, 0u);
    EXPECT_TRUE(status.way) << "the way is still shown";
}

}  // namespace
}  // namespace veskaloom::boost

// The engine's PoP list follows the agent's cache pops.toml and the configured list file: a
// changed file is read again, and only a list with a greater serial replaces the one in use.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/pop_tracking.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::boost {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Two entries, hence the "2 locations" in the expected log line; a list that replaces this one is
// told apart by its entry count or its serial.
const std::vector<ListedPop> k_pops = {{.id = 1, .pairs = {{7, game_address(1)}}}, {.id = 2}};

class PopListReload : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so dir_ and signer_ must stay declared
    // above tracker_, which takes the folder, the list path and the trusted keys from them. The
    // log capture is shared by the whole process; emptying it here drops what earlier tests
    // logged.
    PopListReload() : tracker_(PopListSources{dir_.path(), dir_ / "pops.list", signer_.trusted_keys()}) {
        veskaloom::test::LogCapture::instance().take();
    }

    fs::path cache() const { return dir_ / "pops.toml"; }

    // A rewrite within one tick of the file clock must still look like a change.
    void touch_later(const fs::path& path) {
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    }

    // 0 means that no list is in use, so the tests give their lists serials above it.
    u64 serial_in_use() const {
        return snapshot_ways(*prober_)->list ? snapshot_ways(*prober_)->list->list.serial : 0;
    }

    veskaloom::test::TempDir dir_;
    ListSigner signer_;
    PopTracker tracker_;
    std::shared_ptr<WayProber> prober_ = new_way_prober(std::nullopt);
};

TEST_F(PopListReload, TakesTheCacheAndKeepsTheMeasuredRoundTrips) {
    // The measurements are put in before there is any list, so finding them afterwards shows that
    // the reload swaps the list and leaves the rest of the table alone.
    PopTable measured;
    measured.round_trips = {{1, 20}};
    measured.scores = {{1, 20}};
    replace_pop_table(*prober_, measured);
    // A time far ahead, so that the 0 expected below can only have been set by the reload.
    tracker_.next_measurement = 99999;

    signer_.write_cache(dir_.path(), 5, k_pops);
    EXPECT_TRUE(reload_pop_list(tracker_, *prober_));
    EXPECT_EQ(serial_in_use(), 5u);
    EXPECT_EQ(tracker_.list->list.serial, 5u);
    EXPECT_EQ(snapshot_ways(*prober_)->round_trips, (std::map<u16, u32>{{1, 20}}));
    EXPECT_EQ(tracker_.next_measurement, 0u) << "a new list is measured at once";
    EXPECT_EQ(veskaloom::test::LogCapture::instance().take(),
              std::vector<std::string>{"INFO veskaloom_agent::boost::engine: 2 locations in the list"});

    EXPECT_FALSE(reload_pop_list(tracker_, *prober_)) << "unchanged: not read again";
}

TEST_F(PopListReload, ChangesOfTheCacheThatBringNothingNewChangeNothing) {
    signer_.write_cache(dir_.path(), 5, k_pops);
    ASSERT_TRUE(reload_pop_list(tracker_, *prober_));
    veskaloom::test::LogCapture::instance().take();

    // The cases run in this order on one cache file and nothing is reset between them. Each must
    // leave serial 5 in use, and the last one writes the file anew after the case before it
    // deleted it.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"rewritten with the same serial",
         [&] {
             // The entry differs from those in use, but serial 5 is not greater than 5, so the
             // file is read and its list passed over without a log line.
             signer_.write_cache(dir_.path(), 5, {{.id = 9}});
             touch_later(cache());
         },
         {}},
        {"rewritten with an older serial",
         [&] {
             signer_.write_cache(dir_.path(), 4, {{.id = 9}});
             touch_later(cache());
         },
         {}},
        {"deleted", [&] { fs::remove(cache()); }, {}},
        {"signed with another key",
         [&] {
             // Serial 6 would win over 5, so only the signature keeps this list out: the tracker
             // holds the keys of signer_, not those of this other signer.
             ListSigner(0x11).write_cache(dir_.path(), 6, k_pops);
             touch_later(cache());
         },
         {"WARN veskaloom_agent::poplist: ignoring cached PoP list " + (dir_ / "pops.toml").string() +
          ": PoP list signature does not verify"}},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_FALSE(reload_pop_list(tracker_, *prober_)) << c.name;
        EXPECT_EQ(serial_in_use(), 5u) << c.name;
        // Taking the log also empties it, so each case is compared with its own lines only.
        EXPECT_EQ(veskaloom::test::LogCapture::instance().take(), c.logged) << c.name;
    }
}

TEST_F(PopListReload, TheListFileMayBringANewerListAndItsFailuresAreLogged) {
    signer_.write_cache(dir_.path(), 5, k_pops);
    ASSERT_TRUE(reload_pop_list(tracker_, *prober_));
    veskaloom::test::LogCapture::instance().take();

    const fs::path file = dir_ / "pops.list";
    // Serial 9 is greater than the 5 in use, so it is the missing signature that stops this list.
    // The refused 9 must leave no trace, or the signed list with serial 8 further down would count
    // as older.
    std::ofstream(file) << R"({"serial": 9, "pops": []})";
    EXPECT_FALSE(reload_pop_list(tracker_, *prober_));
    EXPECT_EQ(veskaloom::test::LogCapture::instance().take(),
              std::vector<std::string>{"WARN veskaloom_agent::boost::engine: " + file.string() +
                                       " is an unsigned PoP list. It is accepted only for testing, with "
                                       "--insecure-pop-list"});

    std::ofstream(file) << poplist::encode_signed_pop_list(*signer_.sign(8, {{.id = 3}}).signed_list);
    // The file was read a moment ago in its unsigned form; the later time makes sure the rewrite
    // is noticed.
    touch_later(file);
    EXPECT_TRUE(reload_pop_list(tracker_, *prober_));
    EXPECT_EQ(serial_in_use(), 8u);
    // One entry where there were two: the new list takes the place of the old one and is not
    // merged with it.
    EXPECT_EQ(tracker_.list->list.entries.size(), 1u);
    EXPECT_EQ(veskaloom::test::LogCapture::instance().take(),
              std::vector<std::string>{"INFO veskaloom_agent::boost::engine: 1 locations in the list"});
}

}  // namespace
}  // namespace veskaloom::boost

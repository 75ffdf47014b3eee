/*
 * Checks locations.toml, which holds the chosen primary location and an optional backup. An empty
 * result from load_chosen_locations means that locations are picked automatically, and
 * clear_chosen_locations returns to that by deleting the file. The log is part of the contract:
 * broken content, a failed save and a clear each leave a line, while a file that cannot be taken
 * in as text is passed over silently. Tests therefore call take right before the step they watch.
 */
#include "agent/state/locations.hpp"

#include <gtest/gtest.h>

#include "agent/state/state_folder.hpp"
#include "base/key_text.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::state {
namespace {

namespace fs = std::filesystem;
using test::id;
using veskaloom::test::write_text;

struct Locations : test::StateFolder {
    fs::path file() const { return *this / "locations.toml"; }
};

TEST(ChosenLocations, SavedChoiceReadsBack) {
    Locations locations;
    for (const ChosenLocations& chosen :
         {ChosenLocations{id(1), std::nullopt}, ChosenLocations{id(1), id(2)}}) {
        ASSERT_TRUE(save_chosen_locations(locations.paths, chosen));
        EXPECT_EQ(load_chosen_locations(locations.paths), chosen);
    }
    EXPECT_EQ(fs::status(locations.file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ChosenLocations, BrokenFileGivesAWarningAndAutomaticChoice) {
    Locations locations;
    auto& log = veskaloom::test::LogCapture::instance();
    const std::string primary = "primary = \"" + encode_key_base64(id(1)) + "\"\n";
    write_text(locations.file(), primary + "note = 1\n");
    // An unknown key is ignored, and a missing backup is a valid choice.
    EXPECT_EQ(load_chosen_locations(locations.paths), (ChosenLocations{id(1), std::nullopt}));

    // A bad backup discards the good primary too, so half a choice is not used. The second text
    // has no primary, and the third is not TOML.
    for (const std::string& text :
         {primary + "backup = \"nope\"\n", std::string("backup = \"x\"\n"), std::string("[")}) {
        write_text(locations.file(), text);
        log.take();
        EXPECT_FALSE(load_chosen_locations(locations.paths)) << text;
        EXPECT_EQ(log.take(),
                  std::vector<std::string>{"WARN veskaloom_agent::chosen: ignoring the chosen locations in " +
                                           locations.file().string() + ": the file is broken"})
            << text;
    }
    // Both begin with a valid primary line. The empty result shows that an oversized file is
    // dropped whole, not cut inside its comment, and that one stray byte in a comment is enough to
    // refuse the text.
    for (const std::string& unread :
         {primary + "#" + std::string(4096, 'x') + "\n", primary + "# caf\xe9\n"}) {
        write_text(locations.file(), unread);
        log.take();
        EXPECT_FALSE(load_chosen_locations(locations.paths)) << "above the cap or not UTF-8";
        EXPECT_TRUE(log.take().empty());
    }
}

TEST(ChosenLocations, ClearingDeletesTheFileAndSaysSo) {
    Locations locations;
    auto& log = veskaloom::test::LogCapture::instance();
    const std::vector<std::string> info = {
        "INFO veskaloom_agent::runtime: locations are picked automatically again"};
    ASSERT_TRUE(save_chosen_locations(locations.paths, {id(1), std::nullopt}));
    // Drops whatever the save logged, so that the next take holds the line of the clear alone.
    log.take();
    ASSERT_TRUE(clear_chosen_locations(locations.paths));
    EXPECT_FALSE(fs::exists(locations.file()));
    EXPECT_EQ(log.take(), info);
    // Clearing twice succeeds and logs the same line again, so callers need not check for the file
    // first.
    ASSERT_TRUE(clear_chosen_locations(locations.paths)) << "no file: already automatic";
    EXPECT_EQ(log.take(), info);
}

TEST(ChosenLocations, FailedWriteIsAWarning) {
    Locations locations;
    auto& log = veskaloom::test::LogCapture::instance();
    fs::remove_all(locations.paths.state_dir);
    log.take();
    // The failure is both returned and logged.
    EXPECT_TRUE(save_chosen_locations(locations.paths, {id(1), std::nullopt}).is_error());
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN veskaloom_agent::runtime: the chosen locations were not saved: "))
        << lines[0];
}

}  // namespace
}  // namespace veskaloom::state

/*
 * Checks how claim.toml is saved and loaded, and the clock that gives Unix seconds. save_claim
 * makes the state folder if needed and writes the fields in a fixed order; load_claim returns a
 * record only if the required fields are there with valid values, and otherwise reports no claim.
 */
#include "agent/state/claim.hpp"

#include <gtest/gtest.h>

#include "agent/state/state_folder.hpp"

namespace veskaloom::state {
namespace {

namespace fs = std::filesystem;
using veskaloom::test::read_text;
using veskaloom::test::TempDir;
using veskaloom::test::write_text;

TEST(Claim, SavedRecordReadsBackInFieldOrder) {
    // A bare TempDir is used in place of StateFolder, whose constructor would already have made
    // the state folder.
    TempDir dir;
    const auto paths = platform::paths_in_dir(dir.path());
    EXPECT_FALSE(load_claim(paths));
    ClaimRecord record{"ag_1", "Ann's \"team\"", 1700000000, "https://api.example", std::nullopt};
    ASSERT_TRUE(save_claim(record, paths));
    EXPECT_EQ((fs::status(paths.state_dir).permissions() & fs::perms::all), fs::perms::owner_all)
        << "a missing state folder is made private";
    // The empty website leaves no line at all, and the quotes in the label are escaped.
    EXPECT_EQ(read_text(paths.state_dir / "claim.toml"),
              "agent_id = \"ag_1\"\naccount_label = \"Ann's \\\"team\\\"\"\n"
              "claimed_at = 1700000000\napi_url = \"https://api.example\"\n");
    EXPECT_EQ(load_claim(paths), record);

    record.website = "https://example.com";
    ASSERT_TRUE(save_claim(record, paths));
    EXPECT_EQ(load_claim(paths), record);
}

TEST(Claim, BrokenFilesReadAsNotClaimed) {
    test::StateFolder folder;
    const auto& paths = folder.paths;
    // Lacks claimed_at on purpose: alone it is refused, and the cases add the field with good and
    // bad values. Unknown keys are ignored.
    const std::string base = "agent_id = \"a\"\naccount_label = \"b\"\napi_url = \"u\"\n";
    const std::pair<std::string, bool> cases[] = {
        {base + "claimed_at = 5\n", true},      {base + "claimed_at = 5\nextra = [1]\n", true},
        {base + "claimed_at = -1\n", false},    {base, false},
        {base + "claimed_at = \"5\"\n", false}, {"not toml", false},
    };
    for (const auto& [text, claimed] : cases) {
        write_text(paths.state_dir / "claim.toml", text);
        EXPECT_EQ(load_claim(paths).has_value(), claimed) << text;
    }
}

TEST(UnixTimeSecs, IsTheWallClock) {
    const u64 now = unix_time_secs();
    // The lower bound rules out a clock that counts from the start of the machine.
    EXPECT_GT(now, 1600000000u);
    // Equality must pass, since both readings usually fall within the same second.
    EXPECT_LE(now, unix_time_secs());
}

}  // namespace
}  // namespace veskaloom::state

/*
 * Tests loading and saving the player history as a file, including which failures are logged. Each
 * test works on a path in its own temporary folder and reads the captured log lines through the
 * fixture. Loading always hands back a usable PlayerLog, empty when the file is missing, too large
 * or unreadable. Saving reports a failure as a warning and leaves whatever stands at the path.
 */
#include <gtest/gtest.h>

#include "agent/runtime/player_log.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::runtime {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

constexpr u64 k_now = 1'700'000'000;
// Last seen 900 seconds before k_now, which is beyond the 300 seconds that would reopen the visit,
// so it loads into history() and not current().
const std::string k_line =
    "4 203.0.113.9 " + std::to_string(k_now - 1000) + " " + std::to_string(k_now - 900) + "\n";

struct HistoryFile : ::testing::Test {
    test::TempDir dir;
    // Built from dir, so it has to be declared after it.
    fs::path path = dir / "player-history.txt";
    test::LogCapture& log = test::LogCapture::instance();

    // The capture is one instance shared by all tests; taking its lines here drops what an earlier
    // test left.
    void SetUp() override { log.take(); }
};

TEST_F(HistoryFile, MissingFileIsAnEmptyLogSilently) {
    const PlayerLog loaded = load_player_history(path, k_now);
    EXPECT_TRUE(loaded.history().empty());
    EXPECT_TRUE(loaded.current().empty());
    EXPECT_TRUE(log.take().empty());
}

TEST_F(HistoryFile, ReadsUpTo4MiBAndIgnoresLargerFilesSilently) {
    for (const std::size_t size : {k_history_file_cap, k_history_file_cap + 1}) {
        // One good line, then lines that do not read, up to the size.
        std::string text = k_line;
        // Two-byte lines fill the text until at most one byte is left, and the line below adds
        // that byte. The file thus has exactly the wanted size.
        const std::string filler = "x\n";
        while (text.size() + filler.size() <= size) text += filler;
        text += std::string(size - text.size(), 'x');
        write_text(path, text);
        ASSERT_EQ(fs::file_size(path), size);

        const PlayerLog loaded = load_player_history(path, k_now);
        EXPECT_EQ(loaded.history().size(), size == k_history_file_cap ? 1u : 0u) << size;
        EXPECT_TRUE(log.take().empty()) << size;
    }
}

TEST_F(HistoryFile, UnreadableFileIsWarnedAndGivesAnEmptyLog) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    };
    // The first case begins with a good line, yet nothing of it is kept: one invalid byte sequence
    // discards the whole file.
    const Case cases[] = {
        {"not_utf8", [](const fs::path& p) { write_text(p, k_line + "\xff\xfe\n"); }},
        {"a_folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const Case& c : cases) {
        // Removes the file or folder of the previous case, so that the next one can be made at the
        // same path.
        fs::remove_all(path);
        c.make(path);
        const PlayerLog loaded = load_player_history(path, k_now);
        EXPECT_TRUE(loaded.history().empty()) << c.name;
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_TRUE(
            lines[0].starts_with("WARN veskaloom_agent::playerlog: cannot read " + path.string() + ": "))
            << lines[0];
    }
}

TEST_F(HistoryFile, SavedTextReadsBack) {
    PlayerLog player_log = read_player_history(k_line, k_now);
    // This adds an open visit from 60 to 30 seconds ago. It is also what makes encode() return
    // text, since an unchanged log gives nullopt.
    player_log.update(60'000, k_now,
                      std::vector<PlayerFlow>{{4, Ipv4Address(198, 51, 100, 7), 0, 30'000, 3}});
    const auto text = player_log.encode();
    ASSERT_TRUE(text.has_value());

    write_player_history(path, *text);
    EXPECT_EQ(read_text(path), *text);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const PlayerLog loaded = load_player_history(path, k_now);
    // One visit comes from the history, the other was seen 30 seconds ago and is open again.
    EXPECT_EQ(loaded.players_of(4, 10, {}).visits.size(), 2u);
    EXPECT_TRUE(log.take().empty());
}

TEST_F(HistoryFile, FailedSaveIsWarnedAndLeavesThePathAlone) {
    // The parent folder is never made, and saving must not create it.
    const fs::path in_missing_folder = dir / "gone" / "player-history.txt";
    write_player_history(in_missing_folder, k_line);
    EXPECT_FALSE(fs::exists(in_missing_folder));

    fs::create_directory(path);
    write_player_history(path, k_line);
    EXPECT_TRUE(fs::is_directory(path));

    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WARN veskaloom_agent::runtime: cannot save who played in " +
                                     in_missing_folder.string() + ": "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("WARN veskaloom_agent::runtime: cannot save who played in " +
                                     path.string() + ": "))
        << lines[1];
}

}  // namespace
}  // namespace veskaloom::runtime

/*
 * Checks how the table of players' 127.x addresses is read from its text file and written back.
 * Loading fills a PlayerAddresses and returns a PlayerAddressSaver, which a test passes to its
 * later saves because it carries the append budget from one save to the next. A save with nothing
 * newly assigned leaves the file alone; otherwise it rewrites the file or appends to it. The
 * captured log is one instance shared by the tests, so a test that checks it empties it first.
 */
#include "agent/playeraddrs/address_file.hpp"

#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::playeraddrs {
namespace {

const Ipv4Address k_player{1, 2, 3, 4};

// Taking the lines empties the capture, so a second call sees only what was logged since the
// first. Lines of other levels, such as the INFO line for a new assignment, are dropped here and
// cannot be read afterwards.
std::vector<std::string> warnings() {
    std::vector<std::string> lines = test::LogCapture::instance().take();
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("WARN"); });
    return lines;
}

// The path is built from the folder, so dir must stay declared before path.
struct FileWorld {
    test::TempDir dir;
    std::filesystem::path path = dir / k_player_addresses_file;
    PlayerAddresses addresses;
};

TEST(LoadPlayerAddresses, EntriesAndTheNextLine) {
    FileWorld world;
    test::write_text(world.path, "1.2.3.4 127.64.0.9\r\nnext 127.64.0.20\n");
    load_player_addresses(world.path, world.addresses);
    EXPECT_EQ(world.addresses.player_address_for(k_player), Ipv4Address(127, 64, 0, 9));
    EXPECT_EQ(world.addresses.player_address_for(Ipv4Address(5, 6, 7, 8)), Ipv4Address(127, 64, 0, 20));
}

TEST(LoadPlayerAddresses, SkipsLinesThatDoNotFit) {
    struct Case {
        std::string name;
        std::string line;
    };
    // Each line breaks one rule: the address range, the word count, the form of the player address
    // or the single space between words. Two spaces are refused, not folded into one.
    const std::vector<Case> cases{
        {"outside_below", "1.2.3.4 127.0.0.1"},  {"outside_above", "1.2.3.4 127.128.0.1"},
        {"third_word", "1.2.3.4 127.64.0.9 x"},  {"no_space", "1.2.3.4"},
        {"bad_player", "1.2.3 127.64.0.9"},      {"next_outside", "next 127.128.0.1"},
        {"double_space", "1.2.3.4  127.64.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileWorld world;
        test::write_text(world.path, c.line + "\n");
        load_player_addresses(world.path, world.addresses);
        EXPECT_EQ(world.addresses.size(), 0u);
        // A refused line must not move the next address either, which matters most for the "next"
        // case.
        EXPECT_EQ(world.addresses.next(), k_first_player_address);
    }
}

TEST(LoadPlayerAddresses, MissingOrOversizedFilesLoadNothingQuietly) {
    test::LogCapture::instance().take();
    FileWorld world;
    load_player_addresses(world.path, world.addresses);
    std::string big(k_max_file_size + 1, '\n');
    // The replaced text is 18 characters and a newline, 19 in all, so the size stays one byte over
    // the limit. The entry is valid, so a size of 0 shows that the file was refused and not read
    // in part.
    big.replace(0, 19, "1.2.3.4 127.64.0.9\n");
    test::write_text(world.path, big);
    load_player_addresses(world.path, world.addresses);
    EXPECT_EQ(world.addresses.size(), 0u);
    EXPECT_TRUE(test::LogCapture::instance().take().empty());
}

TEST(SavePlayerAddresses, FirstSaveWritesTheWholeFileThenAppends) {
    FileWorld world;
    test::write_text(world.path, "9.9.9.9 127.64.0.5\n");
    PlayerAddressSaver saver = load_player_addresses(world.path, world.addresses);
    save_player_addresses(saver, world.addresses);  // nothing new: nothing written
    EXPECT_EQ(test::read_text(world.path), "9.9.9.9 127.64.0.5\n");

    world.addresses.player_address_for(k_player);
    save_player_addresses(saver, world.addresses);
    EXPECT_EQ(test::read_text(world.path), "9.9.9.9 127.64.0.5\n1.2.3.4 127.64.0.6\nnext 127.64.0.7\n");
    world.addresses.player_address_for(Ipv4Address(5, 6, 7, 8));
    save_player_addresses(saver, world.addresses);
    EXPECT_EQ(test::read_text(world.path),
              "9.9.9.9 127.64.0.5\n1.2.3.4 127.64.0.6\nnext 127.64.0.7\n5.6.7.8 127.64.0.7\n");

    PlayerAddresses reloaded;
    load_player_addresses(world.path, reloaded);
    EXPECT_EQ(reloaded.find(Ipv4Address(5, 6, 7, 8)), Ipv4Address(127, 64, 0, 7));
    EXPECT_EQ(reloaded.next(), Ipv4Address(127, 64, 0, 8));
}

TEST(SavePlayerAddresses, AppendsUntilTheBudgetIsSpent) {
    FileWorld world;
    PlayerAddressSaver saver = load_player_addresses(world.path, world.addresses);
    world.addresses.player_address_for(Ipv4Address(10, 0, 0, 1));
    save_player_addresses(saver, world.addresses);
    const std::string line = "1.2.3.4 127.64.0.2\n";
    // The budget is set to exactly the 19 bytes of the coming line, so the append still fits and
    // leaves 0.
    saver.append_budget = line.size();
    world.addresses.player_address_for(k_player);
    save_player_addresses(saver, world.addresses);
    EXPECT_EQ(saver.append_budget, 0u);
    EXPECT_EQ(test::read_text(world.path), "10.0.0.1 127.64.0.1\nnext 127.64.0.2\n" + line);
    world.addresses.player_address_for(Ipv4Address(5, 6, 7, 8));
    save_player_addresses(saver, world.addresses);
    // With no budget left the file is written anew: the entries come first, one up-to-date "next"
    // line ends it, and the budget is full again.
    EXPECT_EQ(test::read_text(world.path),
              "10.0.0.1 127.64.0.1\n1.2.3.4 127.64.0.2\n5.6.7.8 127.64.0.3\nnext 127.64.0.4\n");
    EXPECT_EQ(saver.append_budget, k_append_budget);
}

TEST(SavePlayerAddresses, ADeletedFileGivesOneWarningThenAFullRewrite) {
    FileWorld world;
    PlayerAddressSaver saver = load_player_addresses(world.path, world.addresses);
    world.addresses.player_address_for(k_player);
    save_player_addresses(saver, world.addresses);
    std::filesystem::remove(world.path);

    test::LogCapture::instance().take();
    world.addresses.player_address_for(Ipv4Address(5, 6, 7, 8));
    save_player_addresses(saver, world.addresses);
    EXPECT_FALSE(std::filesystem::exists(world.path));  // appending never creates the file
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "WARN veskaloom_agent::playeraddrs: cannot save players' 127.x addresses in " +
                  world.path.string() +
                  ": No such file or directory (os error 2); they will change when Veskaloom restarts");

    world.addresses.player_address_for(Ipv4Address(9, 9, 9, 9));
    save_player_addresses(saver, world.addresses);
    EXPECT_EQ(test::read_text(world.path),
              "1.2.3.4 127.64.0.1\n5.6.7.8 127.64.0.2\n9.9.9.9 127.64.0.3\nnext 127.64.0.4\n");
    EXPECT_TRUE(warnings().empty());
}

TEST(SavePlayerAddresses, ALaterFailureIsNotReportedAgain) {
    FileWorld world;
    PlayerAddressSaver saver =
        load_player_addresses(world.dir / "missing-folder" / "player-addresses.txt", world.addresses);
    test::LogCapture::instance().take();
    for (u8 n = 1; n <= 3; ++n) {
        world.addresses.player_address_for(Ipv4Address(5, 6, 7, n));
        save_player_addresses(saver, world.addresses);
    }
    EXPECT_EQ(warnings().size(), 1u);
}

}  // namespace
}  // namespace veskaloom::playeraddrs

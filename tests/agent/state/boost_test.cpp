/*
 * Checks the two files behind boost: boost.toml with the user's choice, and boost/status.json with
 * what the engine last reported. read_boost_status combines them into a BoostView, with the choice
 * deciding first and the engine's state filling in the rest. Damaged or missing files lead to a
 * default instead of an error: the choice falls back to on and the status to "starting". Each test
 * has its own temporary folder.
 */
#include "agent/state/boost.hpp"

#include <gtest/gtest.h>

#include "agent/state/state_folder.hpp"

namespace veskaloom::state {
namespace {

namespace fs = std::filesystem;
using veskaloom::test::read_text;
using veskaloom::test::write_text;

struct BoostFiles : test::StateFolder {
    fs::path choice() const { return *this / "boost.toml"; }
    fs::path status() const { return *this / "boost/status.json"; }
};

TEST(BoostChoice, SavedChoiceReadsBack) {
    BoostFiles files;
    EXPECT_TRUE(load_boost_choice(files.paths)) << "no file: on";
    ASSERT_TRUE(save_boost_choice(files.paths, false));
    EXPECT_EQ(read_text(files.choice()), "on = false\n");
    EXPECT_EQ(fs::status(files.choice()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(load_boost_choice(files.paths));
    ASSERT_TRUE(save_boost_choice(files.paths, true));
    EXPECT_TRUE(load_boost_choice(files.paths));
}

TEST(BoostChoice, BrokenFilesMeanOn) {
    BoostFiles files;
    // False comes back just for a text that still parses and holds the boolean false. A repeated
    // key, a string value or an invalid UTF-8 byte spoils the whole file, even after a good first
    // line, whereas an unknown key does no harm. The long comment may be cut off because what
    // remains is still valid TOML.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"on = false\non = false\n", true},
        {"on = \"false\"\n", true},
        {"off = true\n", true},
        {"on = false\nextra = 1\n", false},
        {"on = false\n#" + std::string(5000, 'x') + "\n", false},  // the cap cuts the comment
        {"on = false\n\xff", true},
    };
    for (const auto& [text, on] : cases) {
        write_text(files.choice(), text);
        EXPECT_EQ(load_boost_choice(files.paths), on) << text.substr(0, 40);
    }
    // A folder under the file's name makes the read itself fail, which is a different path from a
    // text that does not parse.
    fs::remove(files.choice());
    fs::create_directory(files.choice());
    EXPECT_TRUE(load_boost_choice(files.paths)) << "a folder";
}

TEST(BoostStatus, ViewFollowsTheChoiceAndTheEngine) {
    BoostFiles files;
    struct Case {
        bool on;
        const char* status;  // nullptr: no file
        const char* state;
        bool has_error;
    };
    // With the choice on, just "on" and "failed" pass through; "waiting", "off", a missing file
    // and a broken one all show as "starting". With the choice off, the engine's report is
    // ignored, so the Paris location of the last row must not appear.
    const Case cases[] = {
        {true, nullptr, "starting", false},
        {true, R"({"state":"waiting"})", "starting", false},
        {true, R"({"state":"off"})", "starting", false},
        {true, R"({"state":"on","location":"Paris"})", "on", false},
        {true, R"({"state":"failed","error":"no adapter"})", "failed", true},
        {true, R"({"state":"on"} x)", "starting", false},
        {false, R"({"state":"on","location":"Paris"})", "off", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(save_boost_choice(files.paths, c.on));
        // Removes the status of the row before, so that a row with nullptr really runs without a
        // file.
        fs::remove(files.status());
        if (c.status) write_text(files.status(), c.status);
        const BoostView view = read_boost_status(files.paths);
        EXPECT_EQ(view.on, c.on) << c.status;
        EXPECT_EQ(view.state, c.state) << (c.status ? c.status : "no file");
        EXPECT_EQ(view.error.has_value(), c.has_error);
        EXPECT_EQ(view.location.has_value(), view.state == "on") << c.status;
    }
    // The last row left the choice off, which would hide the error text compared here.
    ASSERT_TRUE(save_boost_choice(files.paths, true));
    write_text(files.status(), R"({"state":"failed","error":"no adapter"})");
    EXPECT_EQ(read_boost_status(files.paths).error, "no adapter");
}

TEST(BoostStatus, WrittenStatusIsReadByTheView) {
    BoostFiles files;
    BoostStatus status;
    status.state = BoostState::on;
    status.places = {{"Paris", 12}};
    ASSERT_TRUE(write_boost_status(status, files.paths));
    // Unlike the owner-only choice file, the status can be read by every user of the machine.
    EXPECT_EQ(fs::status(files.status()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read);
    // No choice was saved in this folder, so the view relies on the default of on to show the
    // written state.
    const BoostView view = read_boost_status(files.paths);
    EXPECT_EQ(view.state, "on");
    ASSERT_EQ(view.places.size(), 1u);
    EXPECT_EQ(view.places[0].ping_ms, 12u);

    fs::remove_all(files.paths.state_dir / "boost");
    auto missing = write_boost_status(status, files.paths);
    ASSERT_TRUE(missing.is_error()) << "the folder is not made here";
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace veskaloom::state

/*
 * Checks that setting one key of one tunnel rewrites only the text it must. An edit replaces an
 * existing value, adds a key to the tunnel's block or adds a whole block, depending on what the
 * text already holds. Expected results are mostly the input with one piece swapped, so a change to
 * spacing, comments or line endings elsewhere fails the comparison. Some results are parsed again
 * to show that they still mean what was asked.
 */
#include "agent/config/edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/config/config.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::config {
namespace {

// The path starts from the source tree, so the tests don't depend on the folder they run in.
std::string fixture(const char* name) {
    return test::read_text(std::filesystem::path(VESKALOOM_SOURCE_DIR) / "tests/agent/config/fixtures" /
                           name);
}

// Changes the first match only, so `from` must be long enough to pick the right place. A missing
// match is recorded as a failure, and the replace then throws out_of_range, which ends the test.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Turns an error into text, so accepted and refused edits can be compared in the same way.
std::string edited(const std::string& text, std::uint64_t id, std::string_view key, std::string_view value) {
    auto result = edit_tunnel_key(text, id, key, value);
    if (result.is_error()) return "error: " + result.error().to_string();
    return *result;
}

TEST(EditTunnelKey, ReplacesAValueKeepingItsSpacingAndComment) {
    for (const char* name : {"commented.toml", "crlf.toml"}) {
        const std::string text = fixture(name);
        // The trailing comment is part of the search text: it picks out the right line and shows
        // that the three spaces before it survive.
        EXPECT_EQ(edited(text, 7, "local", "192.168.1.20:25570"),
                  replaced(text, "\"192.168.1.20:25565\"   # survival world",
                           "\"192.168.1.20:25570\"   # survival world"));
        // A literal string becomes a basic one; the rest of the line stays.
        EXPECT_EQ(edited(text, 7, "proxy_protocol", "v2"), replaced(text, "'v1'", "\"v2\""));
    }
}

TEST(EditTunnelKey, AddsAKeyLineAfterTheBlocksLastKey) {
    for (const auto& [name, eol] : {std::pair{"commented.toml", "\n"}, std::pair{"crlf.toml", "\r\n"}}) {
        const std::string text = fixture(name);
        // The last key line of the block, with its ending. The new line goes right after it,
        // without copying its indentation but with the file's own line ending.
        const std::string last = std::string("  udp_idle_secs = 30  # quiet") + eol;
        EXPECT_EQ(edited(text, 8, "local", "127.0.0.1:25570"),
                  replaced(text, last, last + "local = \"127.0.0.1:25570\"" + eol));
    }
}

TEST(EditTunnelKey, AddsABlockAfterTheLastTunnelOrAtTheEnd) {
    for (const auto& [name, eol] : {std::pair{"commented.toml", "\n"}, std::pair{"crlf.toml", "\r\n"}}) {
        const std::string text = fixture(name);
        const std::string last = std::string("  udp_idle_secs = 30  # quiet") + eol;
        // A new block goes after the last tunnel, with a blank line between, and holds just the id
        // and the key being set.
        EXPECT_EQ(edited(text, 9, "proxy_protocol_udp", "v2"),
                  replaced(text, last,
                           last + eol + "[[tunnel]]" + eol + "id = \"9\"" + eol +
                               "proxy_protocol_udp = \"v2\"" + eol));
    }
    const std::string none = fixture("no_tunnels.toml");
    EXPECT_EQ(edited(none, 7, "local", "127.0.0.1:25570"),
              none + "\n[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25570\"\n");
    // Empty text gets no leading blank line. Text without a final newline, tried next, gets two:
    // one ends its last line and the other makes the gap.
    EXPECT_EQ(edited("", 7, "local", "127.0.0.1:25570"),
              "[[tunnel]]\nid = \"7\"\nlocal = \"127.0.0.1:25570\"\n");
    EXPECT_EQ(edited("log_level = \"info\"", 7, "local", "h:1"),
              "log_level = \"info\"\n\n[[tunnel]]\nid = \"7\"\nlocal = \"h:1\"\n");
}

TEST(EditTunnelKey, FindsBlocksByTrimmedNumericIdOnly) {
    // The first block's id is an integer, not a string, so it doesn't match and the key lands in
    // the second. With only the integer block present, a new block is added instead.
    const std::string text = "[[tunnel]]\nid = 7\n\n[[tunnel]]\nid = \" +007\\t\"\n";
    EXPECT_EQ(edited(text, 7, "local", "h:2"), text + "local = \"h:2\"\n");
    EXPECT_EQ(edited("[[tunnel]]\nid = 7\n", 7, "local", "h:2"),
              "[[tunnel]]\nid = 7\n\n[[tunnel]]\nid = \"7\"\nlocal = \"h:2\"\n");
}

TEST(EditTunnelKey, TabsAndWideCharactersBeforeTheValue) {
    // Multi-byte characters make byte and character positions differ. The two-character key in the
    // second text takes six bytes in UTF-8, so an offset counted in characters would land four
    // bytes early. The quoted key with the accent must not be taken for local.
    const std::string text = "[[tunnel]]\n\tid\t=\t\"7\"\n\"lócal\" = 1\nlocal\t=\t'a:1'\t# ß\n";
    EXPECT_EQ(edited(text, 7, "local", "b:2"), replaced(text, "'a:1'", "\"b:2\""));
    EXPECT_EQ(edited("[[tunnel]]\nid = \"7\"\n\"日本\" = \"x\"\nlocal = \"a:1\" # 日本\n", 7, "local", "b:2"),
              "[[tunnel]]\nid = \"7\"\n\"日本\" = \"x\"\nlocal = \"b:2\" # 日本\n");
}

TEST(EditTunnelKey, InlineTablesAroundAreKept) {
    const std::string text = fixture("inline.toml");
    // The value is written as given, without adding brackets around the IPv6 address; the address
    // parser takes both forms.
    EXPECT_EQ(edited(text, 12, "local", "::1:25570"), replaced(text, "\"[::1]:25565\"", "\"::1:25570\""));
}

// Only [[tunnel]] blocks can be edited. Even an empty inline array is refused, since a block can't
// be appended to a key already defined that way.
TEST(EditTunnelKey, RefusesOtherShapesOfTunnel) {
    for (const char* text :
         {"tunnel = [{ id = \"7\" }]\n", "tunnel = []\n", "[tunnel]\nid = \"7\"\n", "tunnel = 5\n"}) {
        EXPECT_EQ(edited(text, 7, "local", "h:1"), "error: the tunnels are not written as [[tunnel]] blocks")
            << text;
    }
    EXPECT_TRUE(
        edited("x = \n", 7, "local", "h:1").starts_with("error: TOML parse error at line 1, column "));
}

TEST(EditTunnelKey, ValuesCannotAddKeys) {
    // If the quote or newline went in raw, log_level would become a key of its own. Getting the
    // `local` complaint for tunnel 7 shows that it all stayed inside one string.
    const std::string hostile = "evil\"\nlog_level = \"trace\" #\\";
    const std::string text = edited("[[tunnel]]\nid = \"7\"\nlocal = \"a:1\"\n", 7, "local", hostile);
    const auto config = parse_config(text, "agent.toml");
    ASSERT_TRUE(config.is_error());  // the value is not HOST:PORT, but it is one string
    EXPECT_NE(config.error().to_string().find("tunnel 7: bad `local`"), std::string::npos) << text;
    // The same characters in a value that does pass validation must read back exactly as given.
    const auto host = edited("", 7, "local", "a\"b\\c:1");
    EXPECT_EQ(parse_config(host, "agent.toml")->tunnel.at(0).local, "a\"b\\c:1");
}

}  // namespace
}  // namespace veskaloom::config

/*
 * Checks how parse accepts or refuses TOML text and how problems are worded for the user. Refused
 * text has to come back as an error value whose to_string() gives the place, the source line and a
 * caret. The later tests call render and the message helpers directly, with hand-made problems and
 * with nodes of a parsed document, so their exact wording is fixed here.
 */
#include "toml/reader.hpp"

#include <gtest/gtest.h>

namespace veskaloom::toml {
namespace {

TEST(TomlParse, SyntaxErrorIsRenderedWithLineColumnAndCaret) {
    const auto parsed = parse("a = 1\nb = \"x\nc = 3\n");
    ASSERT_TRUE(parsed.is_error());
    const std::string text = parsed.error().to_string();
    // rfind with start 0 can match only at the very beginning, so this is a prefix test; the
    // column is left open.
    EXPECT_EQ(text.rfind("TOML parse error at line 2, column ", 0), 0u) << text;
    EXPECT_NE(text.find("\n2 | b = \"x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("^"), std::string::npos) << text;
}

TEST(TomlParse, RepeatedKeyIsASyntaxError) {
    EXPECT_TRUE(parse("a = 1\na = 2\n").is_error());
    EXPECT_TRUE(parse("[t]\n[t]\n").is_error());
}

TEST(TomlParse, ReadsTomlOnePointOneForms) {
    // Covers a line break and a trailing comma inside an inline table, the \e and \x escapes, and
    // a time without seconds.
    const auto parsed = parse("t = { a = 1,\n  b = \"\\e\\x41\", }\nwhen = 07:32\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    // The expected text is two literals because in "\x1bA" the A would be read as another
    // hexadecimal digit of the escape.
    EXPECT_EQ((*parsed)["t"]["b"].value_or(std::string()),
              "\x1b"
              "A");
    EXPECT_TRUE((*parsed)["when"].is_time());
}

// TOML 1.1 dropped what its drafts once allowed: bare keys with '+' or letters beyond ASCII,
// and floats in hexadecimal. Written as quoted keys and decimal floats they are fine.
TEST(TomlParse, RefusesWhatTomlOnePointOneDropped) {
    const struct {
        const char* name;
        const char* text;
        const char* first_line;
    } refused[] = {
        {"non-ASCII bare key", "\xce\xbc = 1\n", "TOML parse error at line 1, column 1"},
        {"bare key with plus", "a+b = 1\n", "TOML parse error at line 1, column 2"},
        {"non-ASCII dotted key", "a.\xc3\xa9 = 1\n", "TOML parse error at line 1, column 3"},
        {"hexadecimal float", "x = 1\ny = -0x1.8p1\n", "TOML parse error at line 2, column 5"},
        {"hexadecimal float in an array", "y = [1.5, 0x1p0]\n", "TOML parse error at line 1, column 11"},
    };
    for (const auto& c : refused) {
        const auto parsed = parse(c.text);
        ASSERT_TRUE(parsed.is_error()) << c.name;
        const std::string text = parsed.error().to_string();
        // Comparing the whole first line keeps column 1 from also matching column 11, as a prefix
        // test would.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.name << ": " << text;
    }
    EXPECT_NE(parse("y = 0x1.8p1\n").error().to_string().find("hexadecimal floats are not TOML"),
              std::string::npos);

    // The near neighbours must still parse: the same keys in quotes, a hexadecimal integer (0x1F
    // is 31) and a decimal float with an exponent.
    const auto quoted = parse("\"\xce\xbc\" = 1\n\"a+b\" = 2\nhex = 0x1F\nf = 1.5e3\n");
    ASSERT_TRUE(quoted.has_value()) << quoted.error().to_string();
    EXPECT_EQ((*quoted)["\xce\xbc"].value_or(0), 1);
    EXPECT_EQ((*quoted)["hex"].value_or(0), 31);
}

TEST(TomlParse, TextThatBreaksTheParsersAssertionsIsAnOrdinaryError) {
    // Three broken table headers, then nested arrays that are never closed.
    for (const char* text : {"[[[", "[[ [", "[[a]]]", "a = [[["}) {
        EXPECT_TRUE(parse(text).is_error()) << text;
    }
}

TEST(TomlParse, UnexpectedCodePointsAreOrdinaryErrors) {
    // Code points that toml++'s generated whitespace test did not expect (combining marks,
    // presentation forms) where a key or whitespace may stand.
    for (const char* text : {"[l\xcc\x9a\nx = 1\n", "a = 1 \xcc\x80\n", "a = 1\xef\xb0\x80\n"}) {
        EXPECT_TRUE(parse(text).is_error()) << text;
    }
}

TEST(TomlRender, BlockNamesThePlaceAndUnderlinesTheRegion) {
    const std::string text = "x = 1\r\nudp_idle_secs = 1.5\r\n";
    // The end column is exclusive: 1.5 fills columns 17 to 19, so 20 - 17 = 3 carets. The carriage
    // return must not show up in the quoted line.
    Problem problem{"bad", {{2, 17}, {2, 20}, nullptr}};
    EXPECT_EQ(render(problem, text),
              "TOML parse error at line 2, column 17\n"
              "  |\n"
              "2 | udp_idle_secs = 1.5\n"
              "  |                 ^^^\n"
              "bad");
    // Without a place there is nothing to quote, so the message stands alone.
    EXPECT_EQ(render(Problem{"alone", {}}, text), "alone");
}

TEST(TomlMessages, ListsAndDescriptions) {
    const std::string_view one[] = {"url"};
    const std::string_view two[] = {"channel", "auto_apply"};
    const std::string_view three[] = {"off", "v1", "v2"};
    // The wording depends on the count: one name stands alone, two are joined by "or", and three
    // become a "one of" list.
    EXPECT_EQ(expected_list(one), "`url`");
    EXPECT_EQ(expected_list(two), "`channel` or `auto_apply`");
    EXPECT_EQ(expected_list(three), "one of `off`, `v1`, `v2`");
    EXPECT_EQ(unknown_variant("v3", three), "unknown variant `v3`, expected one of `off`, `v1`, `v2`");

    const auto doc = parse("i = -1\nf = 1.5\ng = 2.0\ns = \"a\\\"b\\n\"\nb = true\nt = {}\na = []\n");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(describe(*doc->get("i")), "integer `-1`");
    EXPECT_EQ(describe(*doc->get("f")), "floating point `1.5`");
    // A whole float keeps its .0, so that a message cannot confuse it with an integer.
    EXPECT_EQ(describe(*doc->get("g")), "floating point `2.0`");
    // The parsed value holds a real quote and line break; the description escapes them again and
    // so stays on one line.
    EXPECT_EQ(describe(*doc->get("s")), "string \"a\\\"b\\n\"");
    EXPECT_EQ(describe(*doc->get("b")), "boolean `true`");
    EXPECT_EQ(describe(*doc->get("t")), "map");
    EXPECT_EQ(describe(*doc->get("a")), "sequence");
    EXPECT_EQ(invalid_value(*doc->get("i"), "usize"), "invalid value: integer `-1`, expected usize");
}

}  // namespace
}  // namespace veskaloom::toml

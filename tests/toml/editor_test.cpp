/*
 * Checks that Editor changes just the text it is told to and keeps comments, spacing and line
 * breaks around it. The tests parse a text, look up nodes through root(), pass those nodes or
 * positions taken from them to the edit calls, and compare text() with the exact result. Nodes and
 * positions keep describing the text as it was parsed, so several edits can follow one another
 * without parsing again.
 */
#include "toml/editor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "toml/writer.hpp"

namespace veskaloom::toml {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every TOML file kept in the source tree comes back byte for byte when nothing is edited.
TEST(TomlEditor, UneditedTextComesBackUnchanged) {
    const std::filesystem::path source = VESKALOOM_SOURCE_DIR;
    int checked = 0;
    for (const char* folder : {"tests", "src"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source / folder)) {
            if (entry.path().extension() != ".toml") continue;
            const std::string text = read_file(entry.path());
            auto editor = Editor::parse(text);
            if (editor.is_error()) continue;  // fixtures of broken files
            EXPECT_EQ(editor->text(), text) << entry.path();
            ++checked;
        }
    }
    // Guards against a pass that compared nothing, such as when the folders hold no readable TOML:
    // at least five files must have made the round trip.
    EXPECT_GT(checked, 4);
}

TEST(TomlEditor, ReplacesValuesAndInsertsLinesKeepingTheRest) {
    const std::string text =
        "a = 1   # one\n"
        "[t]\n"
        "x.y = \"old\"\n"
        "m = {\n  k = 1,\n}\n"
        "[t.sub]\n"
        "z = 2\n";
    auto editor = Editor::parse(text);
    ASSERT_TRUE(editor.has_value());
    const auto& t = *editor->root().get_as<::toml::table>("t");
    // The replacement is TOML source put in as it stands, so the caller supplies the quotes;
    // format_string adds them in the next edit.
    editor->replace_value(*editor->root().get("a"), "\"é\"");
    editor->replace_value(*t.get_as<::toml::table>("x")->get("y"), format_string("new"));
    editor->insert_lines_after(Editor::last_key_position(t), {"b = 3"});
    editor->append_lines({"[end]"});
    EXPECT_EQ(editor->text(),
              "a = \"é\"   # one\n"
              "[t]\n"
              "x.y = \"new\"\n"
              "m = {\n  k = 1,\n}\n"
              "b = 3\n"
              "[t.sub]\n"
              "z = 2\n"
              "[end]\n");
    EXPECT_EQ(Editor::last_position(t).line, 8u);
}

TEST(TomlEditor, ColumnsCountCharactersNotBytes) {
    // The 2 is the 23rd character but the 28th byte, since the two ideographs take three bytes
    // each and é takes two. The tab counts as one column.
    auto editor = Editor::parse("t = { \"日本\" = \"é\",\tb = 2 } # ü\n");
    ASSERT_TRUE(editor.has_value());
    editor->replace_value(*editor->root().get_as<::toml::table>("t")->get("b"), "3");
    EXPECT_EQ(editor->text(), "t = { \"日本\" = \"é\",\tb = 3 } # ü\n");
}

// The reader counts the first line's columns after a byte order mark; so must the editor.
TEST(TomlEditor, ColumnsOfTheFirstLineStartAfterAByteOrderMark) {
    auto editor = Editor::parse("\xEF\xBB\xBFport = 1\nname = \"x\"\n");
    ASSERT_TRUE(editor.has_value());
    editor->replace_value(*editor->root().get("port"), "2");
    editor->replace_value(*editor->root().get("name"), "\"y\"");
    EXPECT_EQ(editor->text(), "\xEF\xBB\xBFport = 2\nname = \"y\"\n");
}

TEST(TomlEditor, FollowsTheTextsLineBreaksAndMissingFinalBreak) {
    auto crlf = Editor::parse("[t]\r\nk = 1");
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(crlf->line_break(), "\r\n");
    // The last line has no break of its own, so one is added before the new line, and the new line
    // gets one too.
    crlf->insert_lines_after(Editor::last_key_position(*crlf->root().get_as<::toml::table>("t")), {"j = 2"});
    EXPECT_EQ(crlf->text(), "[t]\r\nk = 1\r\nj = 2\r\n");
}

TEST(TomlEditor, NotTomlIsTheReadersError) {
    const auto editor = Editor::parse("a = \n");
    ASSERT_TRUE(editor.is_error());
    EXPECT_TRUE(editor.error().to_string().starts_with("TOML parse error at line 1, column "));
}

}  // namespace
}  // namespace veskaloom::toml

#pragma once
// A format-preserving TOML editor: the text is parsed with toml++ for its structure and source
// positions, and changes are spliced into the original bytes, so everything that is not changed
// (comments, blank lines, spacing, key order, the written form of other values, CRLF line
// ends) comes back byte for byte.
//
//     auto editor = VK_TRY(toml::Editor::parse(text));
//     const ::toml::table& root = editor.root();
//     editor.replace_value(*root.get("log_level"), toml::format_string("debug"));
//     editor.insert_lines_after(toml::Editor::last_key_position(block), {"port = 1"});
//     std::string edited = editor.text();

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "toml/tomlpp.hpp"

namespace veskaloom::toml {

class Editor {
public:
    // Fails with the reader's rendered error when the text is not TOML.
    static Result<Editor> parse(std::string text);

    Editor(Editor&&) = default;
    Editor& operator=(Editor&&) = default;

    // The parsed document, as it stands before any edit.
    const ::toml::table& root() const { return root_; }

    // Replaces the text of a value with `toml_text`. What surrounds the value (the spacing after
    // '=', a comment after it on its line) stays.
    void replace_value(const ::toml::node& value, std::string toml_text);
    // Inserts whole lines after the line that holds `position`, each ended with the text's own
    // line break.
    void insert_lines_after(::toml::source_position position, const std::vector<std::string>& lines);
    // Appends whole lines at the end, after a line break when the text does not end with one.
    void append_lines(const std::vector<std::string>& lines);

    // The text with every edit made.
    std::string text() const;

    // "\r\n" when the text's first line ends so, else "\n".
    const std::string& line_break() const { return line_break_; }

    // The end of the last key/value line that belongs to a table directly (not to its
    // sub-tables written under their own headers); the table's header when it has none.
    static ::toml::source_position last_key_position(const ::toml::table& table);
    // The end of everything a table holds, its sub-tables included.
    static ::toml::source_position last_position(const ::toml::table& table);

private:
    struct Splice {
        std::size_t offset;
        std::size_t length;
        std::string replacement;
    };

    Editor(std::string text, ::toml::table root);
    std::string joined(const std::vector<std::string>& lines) const;

    std::string text_;
    ::toml::table root_;
    std::string line_break_;
    std::vector<Splice> splices_;
};

}  // namespace veskaloom::toml

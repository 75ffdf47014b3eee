/*
 * Collects edits as splices (byte offset, length, replacement) against the original text and
 * applies them when text() is called. Places come from toml++ source positions, which offset_of
 * turns into byte offsets. Neither the text nor the parsed tree changes as edits are added, so
 * positions taken from root() keep matching the offsets already recorded. last_key_position and
 * last_position share one recursive walk that finds where a table's content ends.
 */
#include "toml/editor.hpp"

#include <algorithm>

#include "toml/reader.hpp"

namespace veskaloom::toml {

Result<Editor> Editor::parse(std::string text) {
    auto root = VK_TRY(toml::parse(text));
    return Editor(std::move(text), std::move(root));
}

Editor::Editor(std::string text, ::toml::table root) : text_(std::move(text)), root_(std::move(root)) {
    const auto first_break = text_.find('\n');
    // The first line break decides for the whole text, mixed endings included. The `> 0` test
    // keeps a text that opens with a newline from being indexed at -1.
    line_break_ =
        first_break != std::string::npos && first_break > 0 && text_[first_break - 1] == '\r' ? "\r\n" : "\n";
}

std::string Editor::joined(const std::vector<std::string>& lines) const {
    std::string out;
    for (const auto& line : lines) out += line + line_break_;
    return out;
}

void Editor::replace_value(const ::toml::node& value, std::string toml_text) {
    const std::size_t begin = offset_of(text_, value.source().begin);
    // An end before the start would wrap the unsigned length to a huge number; clamped, it becomes
    // an insertion at `begin`.
    const std::size_t end = std::max(begin, offset_of(text_, value.source().end));
    splices_.push_back({begin, end - begin, std::move(toml_text)});
}

void Editor::insert_lines_after(::toml::source_position position, const std::vector<std::string>& lines) {
    const auto newline = text_.find('\n', offset_of(text_, position));
    // The position lies on a last line that has no line break, so append_lines has to supply one
    // first.
    if (newline == std::string::npos) {
        append_lines(lines);
        return;
    }
    splices_.push_back({newline + 1, 0, joined(lines)});
}

void Editor::append_lines(const std::vector<std::string>& lines) {
    std::string added = text_.empty() || text_.back() == '\n' ? "" : line_break_;
    splices_.push_back({text_.size(), 0, added + joined(lines)});
}

std::string Editor::text() const {
    // Latest offsets first, so that the offsets still to come stay valid. At one offset the
    // later edit goes in first and the earlier one in front of it, keeping the order of making.
    std::vector<std::size_t> order(splices_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        if (splices_[a].offset != splices_[b].offset) return splices_[a].offset > splices_[b].offset;
        return a > b;
    });
    // Works on a copy and leaves the splices in place, so further edits may follow a call.
    std::string out = text_;
    for (const std::size_t index : order) {
        const auto& splice = splices_[index];
        out.replace(splice.offset, splice.length, splice.replacement);
    }
    return out;
}

namespace {

::toml::source_position later(::toml::source_position a, ::toml::source_position b) { return a < b ? b : a; }

// A table written under a header of its own ([a.b] or [[a.b]]), rather than one made by a
// dotted key (a.b = 1) or written inline, whose region is that of its key or value.
bool has_own_header(const ::toml::key& key, const ::toml::node& value) {
    if (const auto* table = value.as_table()) {
        return !table->is_inline() && table->source().begin != key.source().begin;
    }
    if (const auto* array = value.as_array()) {
        // An array such as [{a = 1}] also counts as an array of tables; its inline first element
        // tells it from [[a.b]]. The empty check must precede front().
        return !array->empty() && array->is_array_of_tables() && !array->front().as_table()->is_inline();
    }
    return false;
}

::toml::source_position last_of(const ::toml::table& table, bool with_sub_tables) {
    ::toml::source_position last = table.source().end;
    for (const auto& [key, value] : table) {
        if (!has_own_header(key, value)) {
            const auto* dotted = value.as_table();
            // The region of a dotted key's table does not reach its values, so the walk descends
            // into it. Tables iterate in key order, not text order, hence the running maximum.
            last = later(last, dotted && !dotted->is_inline() ? last_of(*dotted, with_sub_tables)
                                                              : value.source().end);
        } else if (with_sub_tables) {
            if (const auto* sub = value.as_table()) {
                last = later(last, last_of(*sub, true));
            } else {
                for (const auto& element : *value.as_array())
                    last = later(last, last_of(*element.as_table(), true));
            }
        }
    }
    return last;
}

}  // namespace

::toml::source_position Editor::last_key_position(const ::toml::table& table) {
    return last_of(table, false);
}

::toml::source_position Editor::last_position(const ::toml::table& table) { return last_of(table, true); }

}  // namespace veskaloom::toml

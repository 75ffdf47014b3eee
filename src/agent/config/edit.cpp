/*
 * Changes one key of one tunnel directly in the text of agent.toml. edit_tunnel_key parses the
 * text, collects the [[tunnel]] blocks and looks for the wanted id, then replaces the value, adds
 * a line to the block or adds a whole block. The collected blocks point into the editor's parsed
 * tree, so the editor must outlive their use.
 */
#include "agent/config/edit.hpp"

#include "agent/config/config.hpp"
#include "toml/editor.hpp"
#include "toml/writer.hpp"

namespace veskaloom::config {

namespace {

// The [[tunnel]] blocks, or nothing when `tunnel` is written some other way.
std::optional<std::vector<const ::toml::table*>> tunnel_blocks(const ::toml::table& root) {
    std::vector<const ::toml::table*> blocks;
    const auto* node = root.get("tunnel");
    if (node == nullptr) return blocks;
    const auto* array = node->as_array();
    // An absent key gives an empty list above, which lets a first block be added. `tunnel = []` is
    // refused instead, because TOML does not allow [[tunnel]] to extend an array written that way.
    if (array == nullptr || array->empty()) return std::nullopt;
    for (const auto& element : *array) {
        const auto* block = element.as_table();
        if (block == nullptr || block->is_inline()) return std::nullopt;
        blocks.push_back(block);
    }
    return blocks;
}

// A block whose id is missing, not a string or not a number simply does not match; the search goes
// on.
bool has_id(const ::toml::table& block, std::uint64_t tunnel_id) {
    const auto* id = block.get_as<std::string>("id");
    if (id == nullptr) return false;
    const auto number = tunnel_number(id->get());
    return number.has_value() && *number == tunnel_id;
}

}  // namespace

Result<std::string> edit_tunnel_key(std::string_view text, std::uint64_t tunnel_id, std::string_view key,
                                    std::string_view value) {
    auto editor = VK_TRY(toml::Editor::parse(std::string(text)));
    const auto blocks = tunnel_blocks(editor.root());
    if (!blocks) return Error("the tunnels are not written as [[tunnel]] blocks", ErrorKind::invalid_data);

    const std::string key_line = toml::format_key(key) + " = " + toml::format_string(value);
    for (const auto* block : *blocks) {
        if (!has_id(*block, tunnel_id)) continue;
        if (const auto* present = block->get(key)) {
            editor.replace_value(*present, toml::format_string(value));
        } else {
            editor.insert_lines_after(toml::Editor::last_key_position(*block), {key_line});
        }
        return editor.text();
    }

    std::vector<std::string> lines;
    // The empty first line separates the new block from what stands before it. A text of nothing
    // but blanks and line ends gets none.
    if (!blocks->empty() || text.find_first_not_of(" \t\r\n") != std::string_view::npos) lines.emplace_back();
    lines.insert(lines.end(),
                 {"[[tunnel]]", "id = " + toml::format_string(std::to_string(tunnel_id)), key_line});
    if (blocks->empty()) {
        editor.append_lines(lines);
    } else {
        // Other tables may follow the last [[tunnel]] block, so the new one goes right behind it
        // and not at the end of the file.
        editor.insert_lines_after(toml::Editor::last_position(*blocks->back()), lines);
    }
    return editor.text();
}

}  // namespace veskaloom::config

/*
 * Replaces user names in file paths by finding fixed folder markers and rewriting what follows
 * each of them. redact_user_paths makes one pass per marker, each over the text that the previous
 * pass produced, and redact_json_strings walks a JSON value to apply that to its strings.
 */
#include "agent/bugreport/redact.hpp"

#include <algorithm>
#include <array>

namespace veskaloom::bugreport {

namespace {

constexpr std::array<std::string_view, 3> k_user_folder_markers{"\\Users\\", "/home/", "/Users/"};

// A path's user name ends at one of these.
bool ends_name(char c) { return c == '"' || c == '\'' || c == '/' || c == '\\' || c == '\n' || c == '\r'; }

std::string redact_after(std::string_view text, std::string_view marker) {
    std::string out;
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::string(text);
    out.append(text.substr(0, at));
    while (at != std::string_view::npos) {
        out.append(marker);
        const std::size_t piece_start = at + marker.size();
        const std::size_t next = text.find(marker, piece_start);
        const std::string_view piece = text.substr(
            piece_start, next == std::string_view::npos ? std::string_view::npos : next - piece_start);
        // A path inside escaped text has doubled backslashes, so one can still follow the marker;
        // without this skip the name would look empty and the real one would stay. When only
        // separators follow, find_first_not_of gives npos and min turns it into the piece's
        // length.
        const std::size_t separators = std::min(piece.find_first_not_of("\\/"), piece.size());
        out.append(piece.substr(0, separators));
        out.append("(user)");
        std::size_t name_end = separators;
        while (name_end < piece.size() && !ends_name(piece[name_end])) ++name_end;
        out.append(piece.substr(name_end));
        at = next;
    }
    return out;
}

}  // namespace

std::string redact_user_paths(std::string_view text) {
    std::string redacted(text);
    for (const std::string_view marker : k_user_folder_markers) redacted = redact_after(redacted, marker);
    return redacted;
}

json::Value redact_json_strings(json::Value value) {
    if (value.is_string()) return redact_user_paths(value.get_ref<const std::string&>());
    if (value.is_structured())
        for (json::Value& element : value) element = redact_json_strings(std::move(element));
    return value;
}

}  // namespace veskaloom::bugreport

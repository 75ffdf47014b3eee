/*
 * Answers page requests of the browser app from a table of files built into the program.
 * serve_asset asks lookup_embedded_asset for the file, which either falls back to the index page
 * or searches the table by exact path, and then turns the result into an answer. The bytes are
 * views of the table's data and are not copied during the lookup.
 */
#include "agent/local/web_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace veskaloom::local {

namespace {

constexpr std::string_view k_index = "/index.html";
constexpr std::string_view k_html = "text/html; charset=utf-8";
constexpr std::string_view k_assets = "/assets/";
constexpr std::string_view k_forever = "public, max-age=31536000, immutable";

constexpr std::string_view k_other_type = "application/octet-stream";
// The array's size is part of its type, so a new extension needs the count raised too. Extensions
// are written without the dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> k_content_types{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", k_html},
    {"json", "application/json"},
    {"webmanifest", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
}};

// Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is returned.
std::string_view last_segment(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::optional<ByteView> find_embedded_file(EmbeddedTable table, std::string_view path) {
    // The binary search needs the table sorted by path in plain byte order; in a table sorted
    // otherwise, existing files could be missed.
    const auto entry =
        std::lower_bound(table.begin(), table.end(), path,
                         [](const EmbeddedEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound gives the first path not less than the one asked for, which may be a different
    // file, hence the comparison.
    if (entry == table.end() || entry->path != path) return std::nullopt;
    return entry->bytes;
}

std::string_view content_type_for(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return k_other_type;
    const std::string_view extension = path.substr(dot + 1);
    const auto known = std::find_if(k_content_types.begin(), k_content_types.end(),
                                    [&](const auto& type) { return type.first == extension; });
    return known == k_content_types.end() ? k_other_type : known->second;
}

std::optional<EmbeddedFile> lookup_embedded_asset(EmbeddedTable table, std::string_view path) {
    // A path like "/servers/12" has no dot in its last segment and gets the index page, whereas
    // "/missing.js" goes on to the exact search and can fail.
    if (path == "/" || path == k_index || last_segment(path).find('.') == std::string_view::npos) {
        const std::optional<ByteView> index = find_embedded_file(table, k_index);
        if (!index) return std::nullopt;
        // The index is never marked immutable, even for a dotless path under /assets/, since its
        // address stays the same when its content changes.
        return EmbeddedFile{*index, k_html, false};
    }
    const std::optional<ByteView> bytes = find_embedded_file(table, path);
    if (!bytes) return std::nullopt;
    return EmbeddedFile{*bytes, content_type_for(path), path.starts_with(k_assets)};
}

Answer serve_asset(EmbeddedTable table, std::string_view path) {
    const std::optional<EmbeddedFile> file = lookup_embedded_asset(table, path);
    if (!file) return error_response(k_no_such_page);
    Answer answer = make_answer(http::status::ok, file->content_type, file->bytes);
    if (file->immutable) answer.set(http::field::cache_control, k_forever);
    return answer;
}

}  // namespace veskaloom::local

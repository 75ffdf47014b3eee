#pragma once
// The browser app's files, served from the program itself: no file of the app is read from disk
// at run time. Paths that name no file but look like a page of the app (no dot in the last
// segment) get its index.html, so the app's own page addresses load the app.

#include <optional>
#include <string_view>

#include "agent/local/answer.hpp"
#include "agent/local/embedded_table.hpp"

namespace veskaloom::local {

struct EmbeddedFile {
    ByteView bytes;
    std::string_view content_type;
    bool immutable = false;  // under /assets/: named by a hash of its content, cached for ever
};

inline constexpr ApiError k_no_such_page{http::status::not_found, "not_found", "No such page."};

// Binary search by exact path (bytes, case-sensitive).
std::optional<ByteView> find_embedded_file(EmbeddedTable table, std::string_view path);

// The content type for the extension after the path's last ".", matched exactly (case
// included); "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view path);

// "/" and "/index.html", and every path whose last segment has no ".", give the index page;
// any other path must name a file exactly: nothing is decoded or normalised, so ".." reaches
// nothing outside the table.
std::optional<EmbeddedFile> lookup_embedded_asset(EmbeddedTable table, std::string_view path);

// 200 with the file and its content type (and "public, max-age=31536000, immutable" for
// /assets/), or k_no_such_page.
Answer serve_asset(EmbeddedTable table, std::string_view path);

}  // namespace veskaloom::local

#pragma once
// A table of files carried inside the program, made at build time by veskaloom_embedded_files
// (cmake/embed_files.cmake): the browser app's files, or the built-in fallback page when this
// build has no app.

#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace veskaloom::local {

struct EmbeddedEntry {
    std::string_view path;  // the request path, beginning with "/"
    ByteView bytes;         // in the program's read-only data
};

// Sorted by path in byte order; no two entries share a path.
using EmbeddedTable = std::span<const EmbeddedEntry>;

// The files this program serves: the browser app's build output, or the fallback page alone.
EmbeddedTable app_web_files();

}  // namespace veskaloom::local

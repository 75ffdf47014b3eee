#pragma once
// Readers of recent log text, for bug reports. They never fail: what cannot be read counts as
// empty.

#include <cstddef>
#include <filesystem>
#include <string>

namespace veskaloom::logging {

struct FileTail {
    std::string bytes;
    bool cut = false;  // the file held more than the bytes returned
};

// The last `n` bytes of one file.
FileTail read_file_tail(const std::filesystem::path& path, std::size_t n);

// The last `n` bytes of a log file, continued backwards into its rotated file when the current
// one is shorter; a line cut at the start is left out, ill-formed UTF-8 becomes U+FFFD.
std::string read_log_tail(const std::filesystem::path& path, std::size_t n);

// Everything after the first line feed (nothing when there is none): what is left of bytes
// whose first line was cut.
std::string_view drop_partial_line(std::string_view bytes);

}  // namespace veskaloom::logging

#include "agent/logging/log_tail.hpp"

#include <fstream>
#include <system_error>

#include "agent/logging/rotating_log_file.hpp"
#include "base/utf8.hpp"

namespace veskaloom::logging {

FileTail read_file_tail(const std::filesystem::path& path, std::size_t n) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (!file || size < 0) return {};
    const auto file_size = static_cast<std::size_t>(size);
    const std::size_t start = file_size > n ? file_size - n : 0;
    FileTail tail{std::string(file_size - start, '\0'), file_size > n};
    file.seekg(static_cast<std::streamoff>(start));
    file.read(tail.bytes.data(), static_cast<std::streamsize>(tail.bytes.size()));
    if (!file) return {};
    return tail;
}

std::string_view drop_partial_line(std::string_view bytes) {
    const auto newline = bytes.find('\n');
    return newline == std::string_view::npos ? std::string_view{} : bytes.substr(newline + 1);
}

namespace {

// The last `n` bytes of a file from its first whole line on; `cut` says the file held more.
// One byte more is read to tell whether the cut fell just after a line feed, so that no whole
// line is dropped.
FileTail whole_line_tail(const std::filesystem::path& path, std::size_t n) {
    FileTail tail = read_file_tail(path, n + 1);
    if (tail.bytes.size() <= n) return tail;
    const std::string_view rest = std::string_view(tail.bytes).substr(1);
    return {std::string(tail.bytes.front() == '\n' ? rest : drop_partial_line(rest)), true};
}

}  // namespace

std::string read_log_tail(const std::filesystem::path& path, std::size_t n) {
    FileTail current = whole_line_tail(path, n);
    if (current.cut) return utf8_lossy(current.bytes);
    // The current file begins with an event of its own, so it joins the rotated tail whole.
    const FileTail older = whole_line_tail(rotated_log_path(path), n - current.bytes.size());
    return utf8_lossy(older.bytes + current.bytes);
}

}  // namespace veskaloom::logging

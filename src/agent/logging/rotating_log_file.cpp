/*
 * Appends bytes to a log file while counting them from the size found at open, and checks that
 * count before a write rather than after it, so the file may pass the limit by one write.
 */
#include "agent/logging/rotating_log_file.hpp"

#include <system_error>
#include <utility>

namespace veskaloom::logging {

std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
    std::filesystem::path rotated = path;
    rotated.replace_extension("old.log");
    return rotated;
}

Result<RotatingLogFile> RotatingLogFile::open(std::filesystem::path path) {
    auto file = VK_TRY(platform::AppendFile::open(path, k_log_file_mode));
    return RotatingLogFile(std::move(path), std::move(file));
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, platform::AppendFile file)
    : path_(std::move(path)), file_(std::move(file)), written_(file_.size_at_open()) {}

void RotatingLogFile::rotate() {
    std::error_code ignored;
    // A failed rename leaves the full file in place; the open below then attaches to it again, and
    // its size keeps the count past the limit, so the next write tries once more.
    std::filesystem::rename(path_, rotated_log_path(path_), ignored);
    if (auto fresh = platform::AppendFile::open(path_, k_log_file_mode)) {
        file_ = fresh.release_value();
        written_ = file_.size_at_open();
    } else {
        // Keep writing through the old handle, now the rotated file, until it is full again.
        written_ = 0;
    }
}

Result<void> rotating_log_write(RotatingLogFile& log, std::string_view bytes) {
    if (log.written_ > k_log_rotate_bytes) log.rotate();
    VK_TRY(log.file_.write_all(as_bytes(bytes)));
    log.written_ += bytes.size();
    return {};
}

}  // namespace veskaloom::logging

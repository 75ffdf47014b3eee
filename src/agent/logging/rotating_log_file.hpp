#pragma once
// The service log writer: appends whole events to a log file and, once the file has grown past
// k_log_rotate_bytes, renames it to its rotated name and starts a fresh one.

#include <filesystem>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/append_file.hpp"

namespace veskaloom::logging {

inline constexpr u64 k_log_rotate_bytes = 0x500000;
// Log files hold what the agent did; only its own user reads them.
inline constexpr u32 k_log_file_mode = 0600;

// The log file's name with its last extension replaced by "old.log", in the same folder:
// veskaloom.log -> veskaloom.old.log.
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// Not synchronised: the caller writes one whole event at a time under its own lock.
class RotatingLogFile {
public:
    // Opens the file for appending (created 0600 when missing); the written count starts at
    // its size. Errors are the plain system error.
    static Result<RotatingLogFile> open(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    // Bytes counted as written to the current file.
    u64 written() const { return written_; }

private:
    RotatingLogFile(std::filesystem::path path, platform::AppendFile file);
    friend Result<void> rotating_log_write(RotatingLogFile& log, std::string_view bytes);

    void rotate();

    std::filesystem::path path_;
    platform::AppendFile file_;
    u64 written_;
};

// Rotates first when the count is past the limit (a file of exactly the limit is kept), then
// writes all the bytes. A failed rotation is retried on the next write; a failed write is the
// plain system error.
Result<void> rotating_log_write(RotatingLogFile& log, std::string_view bytes);

}  // namespace veskaloom::logging

#pragma once
// A file opened for appending, as log writers need it: every write lands at the end even when
// another handle appends to the same file.

#include <filesystem>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

class AppendFile {
public:
    // Opens `path` for appending, creating it with `mode` when missing (an existing file keeps
    // its permissions). A symbolic link at the path is refused (ELOOP), so that a log written
    // as root cannot be turned onto another file. Errors are the plain system error.
    static Result<AppendFile> open(const std::filesystem::path& path, u32 mode);
    // Opens an existing file for appending; a missing file is not created (kind not_found).
    static Result<AppendFile> open_existing(const std::filesystem::path& path);

    // The file's size when it was opened.
    u64 size_at_open() const { return size_at_open_; }
    // Writes all the bytes, retrying short and interrupted writes; the plain system error.
    Result<void> write_all(ByteView bytes);

private:
    static Result<AppendFile> open_with(const std::filesystem::path& path, int flags, u32 mode);
    AppendFile(UniqueFd fd, u64 size) : fd_(std::move(fd)), size_at_open_(size) {}

    UniqueFd fd_;
    u64 size_at_open_ = 0;
};

}  // namespace veskaloom::platform

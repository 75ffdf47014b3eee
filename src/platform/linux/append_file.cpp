/*
 * Opens files for appending through one shared helper, which hands the new object both the
 * descriptor and the file size found at opening.
 */
#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/write_all.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path, u32 mode) {
    return open_with(path, O_CREAT | O_NOFOLLOW, mode);
}

// A missing file is an error here, since O_CREAT is not passed; unlike with open, a symbolic link
// at the path is followed.
Result<AppendFile> AppendFile::open_existing(const std::filesystem::path& path) {
    return open_with(path, 0, 0);
}

Result<AppendFile> AppendFile::open_with(const std::filesystem::path& path, int flags, u32 mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, mode));
    if (!fd) return os_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return os_error(errno);
    return AppendFile(std::move(fd), static_cast<u64>(info.st_size));
}

Result<void> AppendFile::write_all(ByteView bytes) { return platform::write_all(fd_.get(), bytes); }

}  // namespace veskaloom::platform

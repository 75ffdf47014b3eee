#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veskaloom::platform {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path, u32 mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (!fd) return Error::from_os(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::from_os(errno);
    return AppendFile(std::move(fd), static_cast<u64>(info.st_size));
}

Result<void> AppendFile::write_all(ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error::from_os(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace veskaloom::platform

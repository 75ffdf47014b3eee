#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/utf8.hpp"

namespace veskaloom::platform {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen (it can report a lost write).
    Result<void> close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return Error::from_os(errno);
        return {};
    }

private:
    int fd_;
};

// Two writers of one target inside this process would share the temporary file; a lock per
// target (striped, so that nothing grows) keeps them apart.
std::mutex& lock_for(const fs::path& target) {
    static std::array<std::mutex, 64> stripes;
    std::error_code ignored;
    fs::path key = fs::absolute(target, ignored).lexically_normal();
    return stripes[std::hash<std::string>{}(key.native()) % stripes.size()];
}

Result<void> write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_os(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_os(errno);
    FileDescriptor dir(fd);
    if (::fsync(dir.get()) != 0) return Error::from_os(errno);
    return dir.close();
}

// Mode 0: the permissions of the file being replaced, or none of our own for a new file.
std::optional<mode_t> permissions_for(const fs::path& target, u32 mode) {
    if (mode != 0) return static_cast<mode_t>(mode & 07777);
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & 07777;
    return std::nullopt;
}

Result<ByteBuffer> read_regular(const fs::path& path, std::size_t limit, bool follow_links) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return Error::from_os(errno);
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Error::from_os(errno);
    if (!S_ISREG(info.st_mode)) return Error("not a regular file", ErrorKind::invalid_input);

    // The file may grow while it is read: the limit, not its size, bounds the reading.
    ByteBuffer bytes;
    bytes.reserve(std::min<std::size_t>(limit, static_cast<std::size_t>(info.st_size) + 1));
    u8 chunk[4096];
    while (bytes.size() < limit) {
        ssize_t n = ::read(file.get(), chunk, std::min(sizeof chunk, limit - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_os(errno);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& path, long pid) {
    std::string name = path.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "file";
    return path.parent_path() / ("." + name + ".tmp" + std::to_string(pid));
}

Result<void> write_file_atomically(const fs::path& path, ByteView bytes, u32 mode) {
    std::lock_guard guard(lock_for(path));
    const fs::path temp = atomic_temp_path(path, static_cast<long>(::getpid()));

    // A leftover of an earlier write by a process with this id.
    ::unlink(temp.c_str());

    const std::optional<mode_t> permissions = permissions_for(path, mode);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    permissions.value_or(0666));
    if (fd < 0) return Error::from_os(errno);
    FileDescriptor file(fd);
    // The umask only narrows the creation mode; set the exact one before any byte is written.
    if (permissions && ::fchmod(file.get(), *permissions) != 0) return Error::from_os(errno);
    VK_TRY(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return Error::from_os(errno);
    VK_TRY(file.close());

    if (::rename(temp.c_str(), path.c_str()) != 0) return Error::from_os(errno);
    return sync_folder(path.parent_path());
}

Result<ByteBuffer> read_file_prefix(const fs::path& path, std::size_t limit) {
    return read_regular(path, limit, true);
}

Result<ByteBuffer> read_file_capped(const fs::path& path, std::size_t cap) {
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    ByteBuffer bytes = VK_TRY(read_regular(path, limit, true));
    if (bytes.size() > cap)
        return Error("larger than " + std::to_string(cap) + " bytes", ErrorKind::too_large);
    return bytes;
}

std::optional<std::string> read_text_file_capped(const fs::path& path, std::size_t cap) {
    Result<ByteBuffer> bytes = read_regular(path, cap, false);
    if (!bytes) return std::nullopt;
    std::string text(as_text(*bytes));
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace veskaloom::platform

/*
 * Takes exclusive advisory locks on files without waiting, and probes whether such a lock is held.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace veskaloom::platform {

Result<LockFile> LockFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return os_error(errno);
    return LockFile(std::move(fd));
}

// The lock belongs to this open file description, so a second LockFile opened on the same path
// conflicts even within one process.
Result<void> LockFile::try_lock() {
    int result;
    do {
        result = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return os_error(errno);  // EWOULDBLOCK is EAGAIN: kind would_block
    return {};
}

// A missing file is an error, not false. Getting the lock shows that nobody held it; the probe's
// own lock ends when its descriptor closes.
Result<bool> LockFile::held_elsewhere(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO planted at the path must not hold the probe up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return os_error(errno);
    LockFile probe(std::move(fd));
    Result<void> locked = probe.try_lock();
    if (locked) return false;
    if (locked.error().kind() == ErrorKind::would_block) return true;
    return locked.release_error();
}

}  // namespace veskaloom::platform

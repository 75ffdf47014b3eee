/*
 * Writes whole buffers through one shared loop, to which each entry point passes its own system
 * call.
 */
#include "platform/linux/write_all.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace {

template <typename Write>
Result<void> write_whole(ByteView bytes, Write write) {
    while (!bytes.empty()) {
        const ssize_t written = write(bytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            // The caller is not told how much went out before the error; a full non-blocking
            // descriptor ends here too.
            return os_error(errno);
        }
        // After 300 of 1000 bytes, the next round offers the remaining 700.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void> write_all(int fd, ByteView bytes) {
    return write_whole(bytes, [fd](ByteView rest) { return ::write(fd, rest.data(), rest.size()); });
}

Result<void> send_all(int socket, ByteView bytes) {
    return write_whole(
        bytes, [socket](ByteView rest) { return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace veskaloom::platform

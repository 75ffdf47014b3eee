/*
 * Opens outgoing IPv4 TCP connections and moves bytes over them with blocking calls. connect()
 * works on a non-blocking socket so that poll can limit the wait, then makes it blocking again.
 * From then on the send and receive timeouts decide how long write_all() and read_some() may wait
 * in one system call.
 */
#include "platform/tcp_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "platform/linux/socket_address.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {
namespace {

Result<void> set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return os_error(errno);
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0) return os_error(errno);
    return {};
}

// Splits milliseconds as the kernel wants them: 1500 becomes 1 s and 500000 µs. Zero means no
// timeout at all, not an immediate one.
Result<void> set_timeout(int fd, int option, u64 ms) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return os_error(errno);
    return {};
}

// Waits for a non-blocking connect to finish; its outcome is the socket's pending error.
Result<void> finish_connect(int fd, u64 timeout_ms) {
    pollfd entry{fd, POLLOUT, 0};
    // Capped at INT_MAX, since a larger value could become negative, which poll takes as waiting
    // forever. Zero only checks whether the connect is already done.
    const int wait = static_cast<int>(std::min<u64>(timeout_ms, std::numeric_limits<int>::max()));
    int ready;
    do {
        ready = ::poll(&entry, 1, wait);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return os_error(errno);
    if (ready == 0) return Error("timed out", ErrorKind::timed_out, ETIMEDOUT);
    int pending = 0;
    socklen_t length = sizeof pending;
    // Writability alone doesn't mean success: a refused connect also ends the poll, and only
    // SO_ERROR tells the two apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return os_error(errno);
    if (pending != 0) return os_error(pending);
    return {};
}

}  // namespace

Result<TcpStream> TcpStream::connect(Ipv4Endpoint target, u64 timeout_ms) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return os_error(errno);
    const sockaddr_in address = to_sockaddr(target);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final. On
        // each failure the descriptor closes with `fd`.
        if (errno != EINPROGRESS) return os_error(errno);
        VK_TRY(finish_connect(fd.get(), timeout_ms));
    }
    // Without this, reads and writes would fail with EAGAIN at once instead of waiting.
    VK_TRY(set_blocking(fd.get(), true));
    return TcpStream(std::move(fd));
}

Result<void> TcpStream::set_send_timeout(u64 ms) { return set_timeout(fd_.get(), SO_SNDTIMEO, ms); }

Result<void> TcpStream::set_receive_timeout(u64 ms) { return set_timeout(fd_.get(), SO_RCVTIMEO, ms); }

// Continues after partial sends until nothing is left. An error, including an expired send
// timeout, may come after part of the bytes has gone out, and the caller isn't told how much.
Result<void> TcpStream::write_all(ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

// Returns what one receive delivers, which may be less than the buffer holds. For a non-empty
// buffer, 0 means that the peer has ended its side.
Result<std::size_t> TcpStream::read_some(MutableByteView buffer) {
    while (true) {
        const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return os_error(errno);
    }
}

}  // namespace veskaloom::platform

#include "platform/status_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/write_all.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_socket_name = "status.sock";

// The runtime folder, held open so that the socket is reached through it at any depth.
Result<UniqueFd> open_folder(const fs::path& runtime_dir) {
    UniqueFd folder(::open(runtime_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return os_error(errno);
    return folder;
}

// The socket's address. A path longer than sun_path (108 bytes) is reached through the held
// folder's entry in /proc, which is short whatever the folder's depth.
sockaddr_un unix_address(const fs::path& path, const UniqueFd& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof address.sun_path)
        text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + k_socket_name;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

Result<UniqueFd> unix_stream_socket(int flags) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return os_error(errno);
    return UniqueFd(fd);
}

int connect_to(const UniqueFd& socket, const sockaddr_un& address) {
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Clears the way for a new socket at `path`: nothing there, or a socket that nobody serves any
// more (its agent died without removing it; the caller holds the agent lock, so no other agent
// is starting on this folder).
Result<void> claim_socket_path(const fs::path& path, const UniqueFd& folder, const sockaddr_un& address) {
    struct stat info {};
    if (::fstatat(folder.get(), k_socket_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return os_error(errno);
    }
    if (!S_ISSOCK(info.st_mode))
        return Error(path.native() + " exists and is not a socket", ErrorKind::already_exists);

    // Non-blocking, so that a live server with a full backlog answers EAGAIN at once.
    UniqueFd probe = VK_TRY(unix_stream_socket(SOCK_NONBLOCK));
    const int outcome = connect_to(probe, address);
    if (outcome == 0 || outcome == EAGAIN || outcome == EINPROGRESS)
        return Error("another agent serves " + path.native(), ErrorKind::already_exists, EADDRINUSE);
    if (outcome != ECONNREFUSED) return os_error(outcome);
    if (::unlinkat(folder.get(), k_socket_name, 0) != 0 && errno != ENOENT) return os_error(errno);
    return {};
}

Result<void> restrict_socket(const fs::path& runtime_dir, const UniqueFd& folder, const fs::path& path,
                             std::optional<UserId> extra_user) {
    if (::fchmodat(folder.get(), k_socket_name, 0600, 0) != 0) return os_error(errno);
    if (!extra_user) return {};
    VK_TRY(grant_user_access(runtime_dir, *extra_user, Access{.execute = true}));
    return grant_user_access(path, *extra_user, Access{.read = true, .write = true});
}

}  // namespace

fs::path status_socket_path(const fs::path& runtime_dir) { return runtime_dir / k_socket_name; }

Result<StatusSocketSettings> prepare_status_socket(const fs::path& runtime_dir,
                                                   std::optional<UserId> extra_user) {
    fs::path path = status_socket_path(runtime_dir);
    const UniqueFd folder = VK_TRY(open_folder(runtime_dir));
    const sockaddr_un address = unix_address(path, folder);
    VK_TRY(claim_socket_path(path, folder, address));

    UniqueFd listener = VK_TRY(unix_stream_socket(0));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_error(errno);
    // Nobody can connect before listen(), so the socket is restricted before it is opened.
    Result<void> ready = restrict_socket(runtime_dir, folder, path, extra_user);
    if (ready && ::listen(listener.get(), SOMAXCONN) != 0) ready = os_error(errno);
    if (!ready) {
        ::unlinkat(folder.get(), k_socket_name, 0);
        return ready.release_error();
    }
    return StatusSocketSettings{std::move(listener), std::move(path), extra_user};
}

Result<UniqueFd> accept_status_client(int listener) {
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) return UniqueFd(connection);
        if (errno != EINTR) return os_error(errno);
    }
}

Result<PeerCredentials> peer_credentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return os_error(errno);
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool status_peer_allowed(UserId peer, std::optional<UserId> extra_user) {
    return peer == 0 || peer == current_user_id() || (extra_user && peer == *extra_user);
}

Result<PeerCredentials> check_status_peer(int connection, std::optional<UserId> extra_user) {
    const PeerCredentials peer = VK_TRY(peer_credentials(connection));
    if (!status_peer_allowed(peer.uid, extra_user))
        return Error("status client of user " + std::to_string(peer.uid) + " (process " +
                         std::to_string(peer.pid) + ") is not allowed",
                     ErrorKind::permission_denied);
    return peer;
}

Result<StatusConnection> connect_status_socket(const fs::path& runtime_dir) {
    const UniqueFd folder = VK_TRY(open_folder(runtime_dir));
    const sockaddr_un address = unix_address(status_socket_path(runtime_dir), folder);
    // A Unix connect completes at once or fails at once when not blocking: a full backlog
    // (EAGAIN) is reported instead of waited on.
    UniqueFd socket = VK_TRY(unix_stream_socket(SOCK_NONBLOCK));
    if (const int error = connect_to(socket, address); error != 0) {
        Error failure = os_error(error);
        // A socket file without a listener was left behind by an agent that died.
        if (error == ECONNREFUSED) return Error(failure.cause(), ErrorKind::not_found, error);
        return failure;
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    const PeerCredentials server = VK_TRY(peer_credentials(socket.get()));
    return StatusConnection{std::move(socket), server};
}

Result<std::string> exchange_status(const StatusConnection& connection, std::string_view request,
                                    std::size_t cap) {
    const int socket = connection.socket.get();
    VK_TRY(send_all(socket, as_bytes(request)));
    std::string answer;
    char buffer[16384];
    while (answer.size() < cap) {
        const ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, cap - answer.size()), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

}  // namespace veskaloom::platform

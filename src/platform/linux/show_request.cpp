/*
 * Lets one instance own a Unix socket path and lets later starts ask it to show itself.
 * claim_single_instance() either returns a listening socket or finds a live owner, to which it
 * sends one byte if asked. The owner passes its listener to wait_show_request(), which blocks
 * until a permitted client sends that byte. The two sides share nothing but the path and the
 * byte's value.
 */
#include "platform/show_request.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/access.hpp"
#include "platform/os_error.hpp"
#include "platform/status_socket.hpp"

namespace veskaloom::platform {

namespace {

constexpr char k_show_byte = 's';

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // Leaves room for a terminating zero: with the 108 bytes of Linux's sun_path, a path of 107
    // bytes fits and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

UniqueFd unix_stream_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool bind_to(const UniqueFd& socket, const sockaddr_un& address) {
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Connected to a live first instance; ECONNREFUSED and ENOENT mean nobody serves the path.
std::optional<UniqueFd> connect_to_first(const sockaddr_un& address) {
    UniqueFd socket = unix_stream_socket();
    if (!socket) return std::nullopt;
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    return socket;
}

}  // namespace

// Three outcomes: true with the listener for the first instance, false without one when another
// instance answers, and a default claim when the path is too long or a step fails.
InstanceClaim claim_single_instance(const std::filesystem::path& path, bool signal) {
    const std::optional<sockaddr_un> address = unix_address(path);
    if (!address || !ensure_private_dir(path.parent_path())) return {};
    UniqueFd listener = unix_stream_socket();
    if (!listener) return {};
    // Two tries: the second after removing a socket that a dead instance left behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bind_to(listener, *address)) {
            ::chmod(path.c_str(), 0600);
            // Connections are refused until this call, so the mode is already narrowed when the
            // first client can get in.
            if (::listen(listener.get(), 8) != 0) return {};
            return {true, std::move(listener)};
        }
        // Only a taken path is worth the probe and the second try; a bind that failed leaves the
        // socket unbound, so the same listener can be used again.
        if (errno != EADDRINUSE) return {};
        if (std::optional<UniqueFd> first = connect_to_first(*address)) {
            if (signal) (void)::send(first->get(), &k_show_byte, 1, MSG_NOSIGNAL);
            return {false, std::nullopt};
        }
        ::unlink(path.c_str());
    }
    return {};
}

Result<void> wait_show_request(const UniqueFd& show_requests) {
    const UserId self = current_user_id();
    for (;;) {
        UniqueFd client(::accept4(show_requests.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return os_error(errno);
        }
        Result<PeerCredentials> peer = peer_credentials(client.get());
        // Requests count only from the same user or root. Dropping out of the iteration closes the
        // client, and the wait goes on with the next one.
        if (!peer || (peer->uid != self && peer->uid != 0)) continue;
        // A later start for the tray alone connects without asking for anything; a client that
        // sends nothing holds this thread for a second at most.
        const timeval limit{1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char request = 0;
        // A closed connection gives 0, a timeout -1; both, like a different byte, lead back to
        // accept.
        if (::recv(client.get(), &request, 1, 0) == 1 && request == k_show_byte) return {};
    }
}

}  // namespace veskaloom::platform

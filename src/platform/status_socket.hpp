#pragma once
// The agent's status socket: a Unix stream socket "status.sock" in the runtime folder, through
// which local programs ask a running agent for its status. The socket file is 0600 inside the
// private runtime folder; one further user can be let in, and every accepted connection is
// checked against the peer's kernel credentials as well.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

// The socket of the agent that uses this runtime folder; clients and the agent derive it the
// same way. The path is taken as given: no case folding.
std::filesystem::path status_socket_path(const std::filesystem::path& runtime_dir);

// Who is on the other end of a Unix socket, as the kernel recorded it (at connect for a
// client, at listen for a server).
struct PeerCredentials {
    i64 pid = 0;
    UserId uid = 0;
    u32 gid = 0;
};

// What the agent's start-up prepares for its status server: the listening socket (blocking,
// close-on-exec; hand it to the event loop), its path and the further user it admits.
struct StatusSocketSettings {
    UniqueFd listener;
    std::filesystem::path path;
    std::optional<UserId> extra_user;
};

// Binds and listens on status.sock in `runtime_dir`, which the caller has made private and
// whose agent lock it holds; the folder may lie deeper than a socket address can name (it is
// then reached through a descriptor of its own). A socket at the path that a live process serves is an error
// (kind already_exists); one nobody serves is left over from a dead agent and is replaced;
// anything else at the path is an error and stays untouched. With `extra_user`, that user
// gets search access to the folder and read-write access to the socket through ACL entries.
Result<StatusSocketSettings> prepare_status_socket(const std::filesystem::path& runtime_dir,
                                                   std::optional<UserId> extra_user);

// Takes the next client off the listener, close-on-exec so that no program this process starts
// holds a status connection open. On a non-blocking listener with nobody waiting the error is
// of kind would_block.
Result<UniqueFd> accept_status_client(int listener);

// The kernel's credentials of the peer of a connected Unix socket.
Result<PeerCredentials> peer_credentials(int socket);

// Root, the user this process runs as, and the further user may ask for the status.
bool status_peer_allowed(UserId peer, std::optional<UserId> extra_user);

// Checks an accepted status connection; a peer that may not ask is refused with a
// permission_denied error naming its user and process.
Result<PeerCredentials> check_status_peer(int connection, std::optional<UserId> extra_user);

// A client's connection to an agent's status socket, with the credentials of the process that
// serves it, so that the client can check who answers.
struct StatusConnection {
    UniqueFd socket;
    PeerCredentials server;
};

// Connects to the status socket of the agent that uses `runtime_dir`, at any depth, without
// waiting; the connection is then blocking and close-on-exec. Errors are the system error, of
// kind not_found when no agent serves the folder (no socket, or one that a dead agent left),
// would_block when the agent has more clients waiting than it takes (try again shortly), and
// permission_denied when this user may not reach the socket.
Result<StatusConnection> connect_status_socket(const std::filesystem::path& runtime_dir);

// The client's side of one exchange: writes `request` whole, then reads until the server
// closes the connection, keeping at most `cap` bytes (whatever lies beyond is not read).
// Errors are the system error of the failed write or read.
Result<std::string> exchange_status(const StatusConnection& connection, std::string_view request,
                                    std::size_t cap);

}  // namespace veskaloom::platform

#pragma once
// The status socket server: how a running agent answers local programs (the commands status,
// players, open and doctor, and the desktop program) on status.sock.
//
// One exchange per connection: the client writes a word and "\n" ("status", "players" or
// "open") in one write; the server reads once, at most 64 bytes, writes the answer and "\n",
// and closes. The bytes of that one read choose the answer (choose_status_reply). The whole
// exchange has 2 seconds; a client that takes longer is cut off without the rest of its answer.
//
// The core below owns no socket and no clock. The shell, run_status_server, is a task on the
// agent's loop: it accepts clients (at most k_status_clients at a time; further clients wait in
// the socket's backlog), checks each peer's user, and asks its owner, the runtime, for the
// answer through a StatusQuery with a one-shot reply. The runtime answers between its other
// commands, so both documents are made when the client has connected, before its request is
// read, whatever the request.

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/bytes.hpp"
#include "platform/status_socket.hpp"

namespace veskaloom::runtime {

inline constexpr std::size_t k_status_request_limit = 64;  // bytes of the one read
inline constexpr u64 k_status_exchange_limit_ms = 2000;
inline constexpr std::size_t k_status_clients = 16;

enum class StatusReply { status, players, app_link };

// Byte-exact and case-sensitive: "players" as a prefix, then "open" as a prefix; anything else,
// nothing at all included, asks for the status.
StatusReply choose_status_reply(std::span<const u8> request);

// The app page while it runs: its port, and a new one-time ticket for each link (called on the
// loop's thread; the ticket store has its own lock).
struct AppPage {
    u16 port = 0;
    std::function<std::string()> issue_ticket;
};

// What the owner answers one client with: the Status and PlayersDoc documents as compact JSON
// (players empty when it could not be written), and the app page when it runs.
struct StatusAnswer {
    std::string status;
    std::string players;
    std::optional<AppPage> app_page;
};

// "http://127.0.0.1:{port}/#ticket={ticket}"
std::string app_page_link(u16 port, std::string_view ticket);

// The answer's text for `reply`, without the final "\n": the document asked for, or a link with
// a new ticket (empty when the app page does not run).
std::string status_reply_text(StatusReply reply, const StatusAnswer& answer);

// The owner's part of one exchange: send the answer through `reply`. A query dropped unanswered
// closes its client's connection without an answer.
struct StatusQuery {
    async::OneShotSender<StatusAnswer> reply;
};

// Hands one query to the owner, waiting for room; false when the owner is gone.
using AskOwner = std::function<async::Task<bool>(StatusQuery)>;

namespace detail {
template <typename Command>
async::Task<bool> deliver_query(async::Sender<Command> owner, StatusQuery query) {
    Command command(std::move(query));
    co_return static_cast<bool>(co_await owner.send(std::move(command)));
}
}  // namespace detail

// Asks through the owner's command channel, whose commands can be made from a StatusQuery.
template <typename Command>
requires std::constructible_from<Command, StatusQuery> AskOwner ask_through(async::Sender<Command> owner) {
    return [owner = std::move(owner)](StatusQuery query) {
        return detail::deliver_query(owner, std::move(query));
    };
}

// The accept loop on the listener that prepare_status_socket made. Runs until the owner is gone
// (it ends at the first client after that, which is closed unanswered) or the task is aborted;
// the listener closes with it. Clients already handed on finish on their own, within their
// 2 seconds. A failed accept is logged at debug level and retried after 100 ms; a refused peer
// is logged at debug level and closed.
async::Task<void> run_status_server(platform::StatusSocketSettings settings, AskOwner ask,
                                    std::size_t max_clients = k_status_clients);

}  // namespace veskaloom::runtime

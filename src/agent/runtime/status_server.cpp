/*
 * Accepts local clients one after another and hands each to a task of its own, with the owner's
 * answer arriving through a one-shot channel. The loop in run_status_server takes a slot, accepts
 * and checks a client, sends the query to the owner and then spawns serve_client. That task owns
 * the socket, the receiver and the slot until it ends, so giving up any of them earlier would
 * break the client limit or the exchange. The pure functions in the middle choose the reply and
 * build its text.
 */
#include "agent/runtime/status_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::runtime {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

constexpr std::string_view k_log_target = log::k_runtime_target;
constexpr std::chrono::milliseconds k_accept_retry{100};

// The size is compared first, since std::equal would otherwise read past a short request such as
// "pl".
bool starts_with(std::span<const u8> bytes, std::string_view word) {
    return bytes.size() >= word.size() && std::equal(word.begin(), word.end(), bytes.begin());
}

// Both references point into serve_client's frame, which stays alive because it awaits this
// coroutine.
async::Task<void> answer_client(stream_protocol::socket& client,
                                async::OneShotReceiver<StatusAnswer>& reply) {
    const std::optional<StatusAnswer> answer = co_await reply.recv();
    if (!answer) co_return;  // the owner dropped the query

    std::array<u8, k_status_request_limit> request{};
    const auto [read_error, read] =
        co_await client.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    // A failed read counts as an empty request and so selects the status.
    const std::span<const u8> asked(request.data(), read_error ? 0 : read);
    std::string text = status_reply_text(choose_status_reply(asked), *answer);
    text.push_back('\n');
    // A client that went before reading its answer is no concern of ours.
    (void)co_await asio::async_write(client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// One client's task; the connection closes, and the slot is free again, when it ends.
async::Task<void> serve_client(stream_protocol::socket client, async::OneShotReceiver<StatusAnswer> reply,
                               async::Permit) {
    // The limit is set before the owner has answered, so waiting for the answer uses up the same
    // time as reading and writing.
    const async::TimePoint limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(k_status_exchange_limit_ms);
    (void)co_await async::with_deadline(limit, answer_client(client, reply));
}

// The next client whose peer may ask; none after a failure (logged, and paused after).
async::Task<std::optional<stream_protocol::socket>> accept_client(
    stream_protocol::acceptor& listener, std::optional<platform::UserId> extra_user) {
    (void)co_await listener.async_wait(stream_protocol::acceptor::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
    Result<platform::UniqueFd> accepted = platform::accept_status_client(listener.native_handle());
    if (!accepted) {
        // The wait can report a client that is gone by the time of the accept. This case needs no
        // pause, because the next wait suspends until another client comes.
        if (accepted.error().kind() == ErrorKind::would_block) co_return std::nullopt;
        VK_DEBUG(k_log_target, fmt::format("status socket: accept failed: {}", accepted.error().to_string()));
        // A failure that lasts, such as running out of descriptors, leaves the listener readable;
        // without the pause the accept loop would spin.
        co_await async::sleep_for(k_accept_retry);
        co_return std::nullopt;
    }
    // `accepted` still owns the descriptor here, so returning closes the refused client.
    if (Result<platform::PeerCredentials> peer = platform::check_status_peer(accepted->get(), extra_user);
        !peer) {
        VK_DEBUG(k_log_target, "status client refused", {"error", peer.error().to_string()});
        co_return std::nullopt;
    }
    stream_protocol::socket client(listener.get_executor());
    boost::system::error_code error;
    client.assign(stream_protocol(), accepted->get(), error);
    if (error) {
        VK_DEBUG(k_log_target, fmt::format("status socket: accept failed: {}", error.message()));
        co_return std::nullopt;
    }
    // Released after the assign has succeeded: earlier, a failed assign would leak the descriptor;
    // without it, the descriptor would be closed twice.
    accepted->release();  // the socket owns it now
    co_return std::move(client);
}

}  // namespace

StatusReply choose_status_reply(std::span<const u8> request) {
    if (starts_with(request, "players")) return StatusReply::players;
    if (starts_with(request, "open")) return StatusReply::app_link;
    return StatusReply::status;
}

std::string app_page_link(u16 port, std::string_view ticket) {
    return fmt::format("http://127.0.0.1:{}/#ticket={}", port, ticket);
}

std::string status_reply_text(StatusReply reply, const StatusAnswer& answer) {
    switch (reply) {
        case StatusReply::players: return answer.players;
        case StatusReply::app_link:
            if (!answer.app_page) return {};
            // The ticket is issued here, when a link is asked for, so status and players requests
            // use none up.
            return app_page_link(answer.app_page->port, answer.app_page->issue_ticket());
        case StatusReply::status: break;
    }
    return answer.status;
}

async::Task<void> run_status_server(platform::StatusSocketSettings settings, AskOwner ask,
                                    std::size_t max_clients) {
    const async::Executor executor = co_await asio::this_coro::executor;
    stream_protocol::acceptor listener(executor);
    boost::system::error_code error;
    listener.assign(stream_protocol(), settings.listener.get(), error);
    if (!error) settings.listener.release();  // the acceptor owns it now
    // The accept works on the raw handle, so the listener must be non-blocking or a vanished
    // client could stall the loop's thread.
    if (!error) listener.native_non_blocking(true, error);
    if (error) {
        VK_DEBUG(k_log_target, fmt::format("status socket: accept failed: {}", error.message()));
        co_return;
    }

    async::Semaphore slots(max_clients);
    for (;;) {
        // The slot is taken before accepting, which leaves further clients in the backlog. When no
        // client results, `continue` destroys the permit and frees the slot.
        async::Permit slot = co_await slots.acquire();
        std::optional<stream_protocol::socket> client = co_await accept_client(listener, settings.extra_user);
        if (!client) continue;
        auto [reply, answer] = async::make_oneshot<StatusAnswer>();
        StatusQuery query{std::move(reply)};
        if (!co_await ask(std::move(query))) co_return;  // the owner is gone: the client closes unanswered
        async::spawn(executor, serve_client(std::move(*client), std::move(answer), std::move(slot)));
    }
}

}  // namespace veskaloom::runtime

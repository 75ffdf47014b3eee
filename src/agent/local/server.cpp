#include "agent/local/server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent/local/api_router.hpp"
#include "agent/local/front.hpp"
#include "agent/local/session.hpp"
#include "agent/local/web_files.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/tcp_listener.hpp"

namespace veskaloom::local {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using RequestParser = http::request_parser<http::string_body>;

constexpr std::string_view k_log_target = log::k_local_server_target;
constexpr std::chrono::milliseconds k_accept_retry{100};
constexpr std::chrono::seconds k_linger_limit{1};

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The body of the request at the head of a connection, read through the connection's parser.
class ConnectionBody final : public RequestBody {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {}

    async::Task<std::optional<std::string>> read(std::size_t limit) override {
        if (std::exchange(taken_, true)) co_return std::nullopt;
        // The parser checks a content-length against its limit only while reading the head.
        if (const boost::optional<std::uint64_t> length = parser_.content_length(); length && *length > limit)
            co_return std::nullopt;
        parser_.body_limit(limit);
        stream_.expires_after(k_transfer_time_limit);
        const auto [error, size] = co_await http::async_read(stream_, buffer_, parser_, as_tuple);
        stream_.expires_never();
        if (error) co_return std::nullopt;
        co_return std::move(parser_.get().body());
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool taken_ = false;
};

async::Task<Answer> answer_request(std::shared_ptr<LocalServer> server, const IpAddress& peer,
                                   const http::request_header<>& head, RequestBody& body) {
    const Outcome<RequestVerdict, ApiError> verdict = check_request(*server, head, peer);
    if (!verdict) co_return error_response(verdict.error());
    const std::string_view path = request_path(head.target());
    switch (*verdict) {
        case RequestVerdict::session: co_return co_await exchange_session(*server, body);
        case RequestVerdict::api: {
            ApiRequest request{head, path, body};
            co_return co_await server->api_router(server, request);
        }
        case RequestVerdict::asset: break;
    }
    co_return serve_asset(server->web_files, path);
}

// RFC 9112 section 9.6: our side closes first and we read on for a moment, so that a client
// still sending (an unread body, a pipelined request) gets no reset that could destroy our
// last answer before it has read it.
async::Task<void> close_gracefully(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(k_linger_limit);
    std::array<char, 4096> scratch{};
    for (;;) {
        const auto [error, size] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple);
        if (error) co_return;
    }
}

// One connection's task; the permit goes back, and the slot is free again, when it ends.
async::Task<void> serve_local_connection(tcp::socket socket, IpAddress peer, async::Permit,
                                         std::shared_ptr<LocalServer> server) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(k_head_limit);
    for (;;) {
        RequestParser parser;
        parser.header_limit(k_head_limit);
        parser.body_limit(boost::none);  // a body's own handler sets its limit, if it reads it at all
        stream.expires_after(k_head_time_limit);
        const auto [read_error, head_size] =
            co_await http::async_read_header(stream, buffer, parser, as_tuple);
        // Timed out, malformed, too large or gone: not worth a word. (The parser applies its
        // limit to the request line and to the fields each, so the whole is checked here.)
        if (read_error || head_size > k_head_limit) break;
        stream.expires_never();

        const http::request_header<>& head = parser.get();
        ConnectionBody body(stream, buffer, parser);
        Answer answer = co_await handle_local_request(server, peer, head, body);
        // Bytes of a body left unread must never be taken for the next request.
        const bool keep_alive = parser.keep_alive() && parser.is_done();
        answer.keep_alive(keep_alive);
        stream.expires_after(k_transfer_time_limit);
        const auto [write_error, written] = co_await http::async_write(stream, answer, as_tuple);
        stream.expires_never();
        if (write_error) co_return;
        if (!keep_alive) break;
    }
    co_await close_gracefully(stream);
}

}  // namespace

async::Task<Answer> handle_local_request(std::shared_ptr<LocalServer> server, IpAddress peer,
                                         const http::request_header<>& head, RequestBody& body) {
    Answer answer = co_await answer_request(std::move(server), peer, head, body);
    add_security_headers(answer);
    if (head.method() == http::verb::head) drop_body_for_head(answer);
    co_return answer;
}

async::Task<void> run_local_server(platform::UniqueFd listener_fd, std::shared_ptr<LocalServer> server) {
    const async::Executor executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor listener(executor);
    boost::system::error_code error;
    listener.assign(listener_fd.get(), error);
    if (error) {
        VK_DEBUG(k_log_target, fmt::format("local app: accept failed: {}", error.message()));
        co_return;
    }
    listener_fd.release();  // the descriptor object owns it now

    async::Semaphore slots(k_max_connections);
    for (;;) {
        (void)co_await listener.async_wait(asio::posix::descriptor_base::wait_read, as_tuple);
        Result<platform::AcceptedClient> accepted = platform::accept_tcp_client(listener.native_handle());
        if (!accepted) {
            if (accepted.error().kind() == ErrorKind::would_block) continue;
            VK_DEBUG(k_log_target, fmt::format("local app: accept failed: {}", accepted.error().to_string()));
            co_await async::sleep_for(k_accept_retry);
            continue;
        }
        std::optional<async::Permit> slot = slots.try_acquire();
        if (!slot) continue;  // full: the new connection closes at once, unread and unanswered
        tcp::socket socket(executor);
        socket.assign(accepted->peer.v4() ? tcp::v4() : tcp::v6(), accepted->socket.get(), error);
        if (error) {
            VK_DEBUG(k_log_target, fmt::format("local app: accept failed: {}", error.message()));
            continue;
        }
        accepted->socket.release();  // the socket owns it now
        async::spawn(executor,
                     serve_local_connection(std::move(socket), accepted->peer, std::move(*slot), server));
    }
}

}  // namespace veskaloom::local

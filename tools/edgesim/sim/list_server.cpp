/*
 * Serves one text over HTTP on the loopback address. The accept loop gives each new socket to its
 * own session, which alternates between reading a request and writing its reply until the client
 * wants no more or an operation fails. A session has no owner: the handler of its pending
 * operation holds the shared pointer that keeps it alive. Sessions share one provider with the
 * server, and it runs anew for each valid GET, so nothing is cached between requests.
 */
#include "edgesim/sim/list_server.hpp"

#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>

#include "base/log.hpp"
#include "edgesim/sim/pop_settings.hpp"

namespace veskaloom::edgesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto k_read_timeout = std::chrono::seconds(10);
constexpr std::size_t k_header_limit = 8192;

// The path is checked before the method, so a POST to another path gets 404, not 405. The target
// is compared whole: "/v1/poplist?x=1" is not found either. The provider runs only once both
// checks have passed.
http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                         const ListProvider& provider) {
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, "text/plain");
    if (request.target() != k_pop_list_path) {
        response.result(http::status::not_found);
        response.body() = "not found\n";
    } else if (request.method() != http::verb::get) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET");
        response.body() = "only GET\n";
    } else if (auto text = provider(); text.is_error()) {
        VK_WARN(k_log_target, "cannot make the PoP list", {"error", text.error().to_string()});
        response.result(http::status::internal_server_error);
        response.body() = "cannot make the PoP list\n";
    } else {
        response.result(http::status::ok);
        response.body() = std::move(*text);
    }
    // Sets Content-Length from the body, so it must come after the last change to the body.
    response.prepare_payload();
    return response;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<const ListProvider> provider)
        : stream_(std::move(socket)), provider_(std::move(provider)) {}

    void read() {
        // A Beast parser takes a single message, so each request needs a new one. The buffer is
        // kept, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(k_header_limit);
        // A request that brings a body fails the read, and the session ends without a reply.
        parser_->body_limit(0);
        // The deadline is not renewed before the write, so it covers waiting for the request,
        // reading it and sending the reply. An idle keep-alive connection ends by it too.
        stream_.expires_after(k_read_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                             if (!error) self->respond();
                         });
    }

private:
    void respond() {
        // The response is a member because async_write uses it until its handler runs; a local
        // would be gone by then.
        response_ = answer(parser_->get(), *provider_);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (!error && self->response_.keep_alive())
                                  self->read();
                              else {
                                  beast::error_code ignored;
                                  // Tells the client that no more data follows. The socket itself
                                  // closes when this handler drops the last reference to the
                                  // session.
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                              }
                          });
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const ListProvider> provider_;  // shared: a session may outlive the server
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
};

}  // namespace

ListServer::ListServer(asio::io_context& io, ListProvider provider)
    : acceptor_(io), provider_(std::make_shared<const ListProvider>(std::move(provider))) {}

// Each step runs only if those before it succeeded, so `error` holds the first failure. The
// address reuse option has an effect only when set before bind.
Result<void> ListServer::listen(u16 port) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error.message()));
    accept();
    return {};
}

// After listen(0) this is how a caller learns which port the system picked. It returns 0 while the
// acceptor is not open.
u16 ListServer::port() const {
    boost::system::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

// Ends the accepting only; sessions already running carry on with their own share of the provider.
void ListServer::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void ListServer::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        // Closing the acceptor completes the pending accept with this error. Returning at once
        // ends the loop without touching the server again.
        if (error == asio::error::operation_aborted) return;
        if (!error) std::make_shared<HttpSession>(std::move(socket), provider_)->read();
        accept();
    });
}

}  // namespace veskaloom::edgesim

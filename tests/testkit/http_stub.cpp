/*
 * Runs one io_context on one background thread, which accepts connections and serves each as a
 * coroutine: read a request, record it, run its handler, write the answer as raw bytes. Test
 * threads share the routes, the recorded requests and the connection count with that thread under
 * one mutex. The address, port and TLS context are settled before the thread starts and only read
 * afterwards, so they need no lock. Handlers run on the server thread itself, so a slow one holds
 * up every connection, while a response's delay is awaited on a timer and holds up only its own.
 */
#include "testkit/http_stub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace veskaloom::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Operations return their error code as the first element of a tuple instead of throwing, so a
// peer that hangs up ends a coroutine through a plain check.
constexpr auto k_awaitable = asio::as_tuple(asio::use_awaitable);
// 16 MiB for one body. A larger one makes the read fail, so the connection closes and the request
// is not recorded.
constexpr std::size_t k_request_limit = 16 << 20;

std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

StubRequest recorded(const http::request<http::string_body>& message) {
    StubRequest request{
        std::string(message.method_string()), std::string(message.target()), {}, message.body()};
    // A header sent twice gives two entries; nothing is merged.
    for (const auto& field : message)
        request.headers.emplace_back(lower_case(field.name_string()), std::string(field.value()));
    return request;
}

// The answer's bytes as they go on the wire (the body maybe cut short).
std::string wire_bytes(const StubResponse& response, bool keep_alive) {
    std::string bytes = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        std::string(http::obsolete_reason(static_cast<http::status>(response.status))) +
                        "\r\n";
    for (const auto& [name, value] : response.headers) bytes += name + ": " + value + "\r\n";
    // The length is that of the full body even when less is sent: "hello" with body_sent 2
    // announces 5 bytes and writes "he", so the client sees the stream end too early. A body_sent
    // beyond the body's size sends the whole body.
    bytes += "content-length: " + std::to_string(response.body.size()) + "\r\n";
    // HTTP/1.1 connections persist by default, so only closing has to be announced.
    if (!keep_alive) bytes += "connection: close\r\n";
    bytes += "\r\n";
    bytes.append(response.body, 0, response.body_sent.value_or(response.body.size()));
    return bytes;
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

struct HttpStub::State {
    // Declared first so that it outlives the connections that the io_context still holds
    // when it goes.
    std::optional<ssl::context> tls;
    // Guards routes, requests and connections.
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<StubHandler>> routes;
    std::vector<StubRequest> requests;
    std::size_t connections = 0;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string host;
    std::uint16_t port = 0;
    std::thread thread;

    StubResponse answer(const StubRequest& request) {
        std::shared_ptr<StubHandler> handler;
        {
            // The lock ends before the handler runs, so a handler may itself call on() or
            // requests(). The shared pointer keeps it alive if on() replaces it meanwhile.
            // Recording comes first, so a client that has its answer also finds its request in
            // requests().
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (auto route = routes.find({request.method, request.target}); route != routes.end())
                handler = route->second;
        }
        if (!handler) return StubResponse(404, "not found");
        return (*handler)(request);
    }

    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Kept across requests, because a read may already have taken in the start of the next
        // one. The parser handles a single message and is made anew each time.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(k_request_limit);
            auto [read_error, read] = co_await http::async_read(stream, buffer, parser, k_awaitable);
            if (read_error) co_return;
            const bool keep_alive = parser.get().keep_alive();
            const StubResponse response = answer(recorded(parser.get()));
            if (response.delay.count() > 0) {
                asio::steady_timer timer(io, response.delay);
                auto [timer_error] = co_await timer.async_wait(k_awaitable);
                if (timer_error) co_return;
            }
            // Has to live until the write completes, since asio::buffer only refers to it.
            const std::string bytes = wire_bytes(response, keep_alive);
            auto [write_error, written] =
                co_await asio::async_write(stream, asio::buffer(bytes), k_awaitable);
            // Setting body_sent closes the connection even if the whole body went out.
            if (write_error || response.body_sent || !keep_alive) co_return;
        }
    }

    // Takes the socket by value so that the coroutine owns it; the socket closes when the
    // coroutine ends.
    asio::awaitable<void> connection(tcp::socket socket) {
        if (!tls) {
            co_await serve(socket);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, k_awaitable);
        if (!handshake_error) co_await serve(stream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(k_awaitable);
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            // An exception, such as one thrown by a handler, ends only its own connection: the
            // empty completion handler drops it.
            asio::co_spawn(io, connection(std::move(socket)), [](const std::exception_ptr&) {});
        }
    }

    // Binds and listens before the constructor returns, so clients can connect at once. A failure
    // up to there throws to the caller with no thread started yet.
    void start(const StubAddress& address) {
        const tcp::endpoint listen(asio::ip::make_address_v4(address.host), address.port);
        acceptor.open(listen.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(listen);
        acceptor.listen();
        host = address.host;
        // Read back from the socket because a requested port 0 is replaced by the one the system
        // picked.
        port = acceptor.local_endpoint().port();
        // Spawned before the thread starts, so that io.run() finds work and does not return
        // immediately.
        asio::co_spawn(io, accept_loop(), [](const std::exception_ptr&) {});
        thread = std::thread([this] {
            try {
                io.run();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "http stub: %s\n", error.what());
            } catch (...) {
                std::fprintf(stderr, "http stub: unknown exception\n");
            }
        });
    }
};

HttpStub::HttpStub(const ServerCertificate& certificate, StubAddress address)
    : state_(std::make_unique<State>()) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(certificate.certificate.string());
    state_->tls->use_private_key_file(certificate.private_key.string(), ssl::context::pem);
    state_->start(address);
}

HttpStub::HttpStub(StubAddress address) : state_(std::make_unique<State>()) { state_->start(address); }

// The join has to come before the state goes: the thread uses it, and destroying a joinable
// std::thread terminates the process. Coroutines still suspended are destroyed with the
// io_context.
HttpStub::~HttpStub() {
    state_->io.stop();
    state_->thread.join();
}

void HttpStub::on(std::string method, std::string target, StubHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{std::move(method), std::move(target)}] =
        std::make_shared<StubHandler>(std::move(handler));
}

// Needs at least one answer. With two, successive requests get indices 0, 1, 1 and so on. The
// position is shared by copies of the handler and needs no lock, as handlers run only on the
// server thread.
void HttpStub::on(std::string method, std::string target, std::vector<StubResponse> script) {
    auto answers = std::make_shared<std::vector<StubResponse>>(std::move(script));
    auto next = std::make_shared<std::size_t>(0);
    on(std::move(method), std::move(target), [answers, next](const StubRequest&) {
        const std::size_t index = std::min(*next, answers->size() - 1);
        ++*next;
        return answers->at(index);
    });
}

std::uint16_t HttpStub::port() const { return state_->port; }

std::string HttpStub::url(std::string_view path) const {
    return (state_->tls ? "https://" : "http://") + state_->host + ":" + std::to_string(port()) +
           std::string(path);
}

std::vector<StubRequest> HttpStub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpStub::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace veskaloom::test

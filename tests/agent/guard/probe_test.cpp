// The probe against real servers on loopback: plain HTTP answerers, a TLS server with a
// self-signed certificate for another name, a closed port, a listener that never answers and
// one whose queue is full.

#include "agent/guard/probe.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/datapath/proxy_header.hpp"
#include "platform/process.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::guard {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using config::ProxyProtocol;

const asio::ip::address_v4 k_loopback = asio::ip::address_v4::loopback();

// Reads up to the end of the request's head. A PROXY v2 header starts with "\r\n\r\n" itself, so
// the blank line that counts is the one after the request line.
std::string read_head(tcp::socket& socket) {
    std::string head;
    char chunk[512];
    boost::system::error_code error;
    while (!error) {
        const std::size_t request = head.find("GET ");
        if (request != std::string::npos && head.find("\r\n\r\n", request) != std::string::npos) break;
        const std::size_t got = socket.read_some(asio::buffer(chunk), error);
        head.append(chunk, got);
    }
    return head;
}

// A TLS certificate and key for "game.example.test", made with the openssl command.
struct Certificate {
    test::TempDir dir;
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();

    Certificate() {
        const auto made = platform::run_program(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=game.example.test"},
            std::chrono::seconds(30));
        if (!made || made->exit_code != 0) throw std::runtime_error("openssl could not make a certificate");
    }
};

// Serves every connection on a thread of its own: reads the request head, answers `reply` (over
// TLS when a certificate is given) and closes. Records what each connection sent first.
class JoinServer {
public:
    explicit JoinServer(std::string reply, const Certificate* tls = nullptr)
        : reply_(std::move(reply)), acceptor_(io_, tcp::endpoint(k_loopback, 0)) {
        if (tls != nullptr) {
            context_.reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate_file(context_.get(), tls->cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(context_.get(), tls->key.c_str(), SSL_FILETYPE_PEM);
        }
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~JoinServer() {
        // A blocking accept does not return when the acceptor closes: wake it with a connection.
        stopping_ = true;
        tcp::socket waker(io_);
        boost::system::error_code ignored;
        waker.connect(acceptor_.local_endpoint(), ignored);
        accepting_.join();
        for (auto& connection : connections_) connection.join();
    }

    u16 port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };

    void accept_loop() {
        while (true) {
            tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error || stopping_) return;
            connections_.emplace_back([this, socket = std::move(socket)]() mutable { serve(socket); });
        }
    }

    void serve(tcp::socket& socket) {
        if (!context_) {
            const std::string head = read_head(socket);
            record(head);
            boost::system::error_code ignored;
            asio::write(socket, asio::buffer(reply_), ignored);
            return;
        }
        SSL* ssl = SSL_new(context_.get());
        SSL_set_fd(ssl, socket.native_handle());
        if (SSL_accept(ssl) == 1) {
            std::string head(1024, '\0');
            const int got = SSL_read(ssl, head.data(), static_cast<int>(head.size()));
            record(head.substr(0, static_cast<std::size_t>(std::max(got, 0))));
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    void record(std::string head) {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(head));
    }

    std::string reply_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::unique_ptr<SSL_CTX, ContextFree> context_;
    std::atomic<bool> stopping_{false};
    std::thread accepting_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

GuardTarget target_on(u16 port, ProxyProtocol proxy = ProxyProtocol::off) {
    return {7, {{127, 0, 0, 1}, port}, proxy};
}

struct Timed {
    ProbeOutcome outcome;
    std::chrono::milliseconds took;
};

Timed probe(const GuardTarget& target) {
    const auto start = Clock::now();
    const ProbeOutcome outcome = probe_local_target(target);
    return {outcome, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

class ProbeTest : public ::testing::Test {
protected:
    // Every probe thread ends within its own time limits; none may outlive the test.
    void TearDown() override {
        const auto limit = Clock::now() + std::chrono::seconds(6);
        while (probe_threads_running() > 0 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(probe_threads_running(), 0u);
    }
};

struct AnswerCase {
    std::string name;
    std::string reply;
    ProbeOutcome outcome;
};

TEST_F(ProbeTest, PlainHttpAnswers) {
    const std::vector<AnswerCase> cases{
        {"json_200", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         ProbeOutcome::join_api},
        {"html_200", "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\n\r\n<html>",
         ProbeOutcome::answering},
        {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ProbeOutcome::answering},
        {"http10_204", "HTTP/1.0 204 No Content\r\n\r\n", ProbeOutcome::join_api},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        JoinServer server(c.reply);
        const Timed result = probe(target_on(server.port()));
        EXPECT_EQ(result.outcome, c.outcome);
        // A decisive plain answer does not wait for the TLS side.
        EXPECT_LT(result.took, std::chrono::milliseconds(800));
    }
}

TEST_F(ProbeTest, TlsServerWithACertificateForAnotherNameIsStillProbed) {
    const Certificate certificate;
    JoinServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", &certificate);
    const Timed result = probe(target_on(server.port()));
    EXPECT_EQ(result.outcome, ProbeOutcome::join_api);
    EXPECT_LE(result.took, std::chrono::milliseconds(2500));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], k_probe_request);
}

TEST_F(ProbeTest, ClosedPortIsAFailedConnect) {
    u16 port = 0;
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(k_loopback, 0));
        port = acceptor.local_endpoint().port();
    }
    const Timed result = probe(target_on(port));
    EXPECT_EQ(result.outcome, ProbeOutcome::connect_failed);
    EXPECT_LT(result.took, std::chrono::milliseconds(2000));  // far below the connect timeout
}

TEST_F(ProbeTest, ASilentListenerIsAnsweringAtTheDeadline) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(k_loopback, 0));  // connections queue, nobody reads
    const Timed result = probe(target_on(acceptor.local_endpoint().port()));
    EXPECT_EQ(result.outcome, ProbeOutcome::answering);
    EXPECT_GE(result.took, std::chrono::milliseconds(900));
    EXPECT_LE(result.took, std::chrono::milliseconds(2500));
}

TEST_F(ProbeTest, AListenerThatNeverCompletesTheConnectTimesOutAfterThreeSeconds) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(k_loopback, 0));
    acceptor.listen(0);
    // Fill the accept queue: further SYNs are dropped and the connect waits.
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < 4; ++i) {
        auto filler = std::make_unique<tcp::socket>(io);
        filler->open(tcp::v4());
        filler->non_blocking(true);
        // A plain connect: Asio's would wait for the handshake that never comes.
        const tcp::endpoint to = acceptor.local_endpoint();
        (void)::connect(filler->native_handle(), to.data(), static_cast<socklen_t>(to.size()));
        fillers.push_back(std::move(filler));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Timed result = probe(target_on(acceptor.local_endpoint().port()));
    EXPECT_EQ(result.outcome, ProbeOutcome::connect_timed_out);
    EXPECT_GE(result.took, std::chrono::milliseconds(2900));
    EXPECT_LE(result.took, std::chrono::milliseconds(5000));
}

TEST_F(ProbeTest, EachProbeConnectionStartsWithTheProxyProbeHeader) {
    const std::string reply = "HTTP/1.1 404 Not Found\r\n\r\n";
    for (const ProxyProtocol proxy : {ProxyProtocol::v1, ProxyProtocol::v2}) {
        SCOPED_TRACE(static_cast<int>(proxy));
        JoinServer server(reply);
        EXPECT_EQ(probe(target_on(server.port(), proxy)).outcome, ProbeOutcome::answering);
        const ByteView header = datapath::probe_proxy_header(proxy);
        const std::string expected = std::string(as_text(header)) + std::string(k_probe_request);
        // The TLS connection sends the same header before its handshake; wait for it to be read.
        const auto limit = Clock::now() + std::chrono::seconds(3);
        while (server.received().size() < 2 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto received = server.received();
        ASSERT_EQ(received.size(), 2u);
        for (const std::string& head : received) EXPECT_EQ(head.substr(0, header.size()), as_text(header));
        EXPECT_TRUE(received[0] == expected || received[1] == expected);
    }
}

}  // namespace
}  // namespace veskaloom::guard

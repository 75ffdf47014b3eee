#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that stands in for the control plane and the other
// services the agent asks: answers are scripted per method and target, and every request is
// recorded. It speaks TLS with a certificate from a TestCa (clients trust it through
// TrustedCa), or plain HTTP. It runs on a thread of its own; answers may be delayed or cut
// short to show time limits and broken bodies. Keep-alive connections are served.
//
//     TempDir dir;
//     TestCa ca(dir.path());
//     TrustedCa trusted(ca);
//     HttpStub stub(ca.issue("server"));
//     stub.on("GET", "/healthz", {StubResponse(200, "ok")});
//     ... api_get(client, stub.url("/healthz"), std::nullopt) ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/test_ca.hpp"

namespace veskaloom::test {

struct StubRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;

    // The value of the first header with that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

struct StubResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // written as given, in order
    std::string body;                                          // content-length is added
    std::chrono::milliseconds delay{0};                        // before the first byte of the answer
    std::optional<std::size_t> body_sent;                      // send only this many body bytes, then close

    StubResponse(unsigned status_code = 200, std::string body_text = {})
        : status(status_code), body(std::move(body_text)) {}

    StubResponse with_header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
    StubResponse after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
    StubResponse cut_after(std::size_t bytes) && {
        body_sent = bytes;
        return std::move(*this);
    }
};

using StubHandler = std::function<StubResponse(const StubRequest&)>;

// Where a stub listens: an IPv4 address of this host (in the network namespace of the thread
// that makes the stub) and a port, 0 for one the system picks.
struct StubAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};

class HttpStub {
public:
    // HTTPS with this certificate.
    explicit HttpStub(const ServerCertificate& certificate, StubAddress address = {});
    // Plain HTTP.
    explicit HttpStub(StubAddress address = {});
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    // Answers requests with this method and target (path and query, exactly); a later call for
    // the same pair replaces the earlier one. Anything unrouted gets 404 "not found".
    void on(std::string method, std::string target, StubHandler handler);
    // The answers in order; the last one again for every later request.
    void on(std::string method, std::string target, std::vector<StubResponse> script);

    std::uint16_t port() const;
    // "https://<host>:<port>" (or "http://...") followed by `path`.
    std::string url(std::string_view path = "") const;

    // Every request received so far, in order.
    std::vector<StubRequest> requests() const;
    // How many connections were accepted (TLS handshakes that failed included).
    std::size_t connections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace veskaloom::test

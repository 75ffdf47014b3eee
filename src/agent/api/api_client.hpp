#pragma once
// The blocking HTTP/1.1 client through which the agent and the boost service talk to the
// outside: the control plane (claims, bug reports, health), PoP-list downloads and the PoPs'
// lookup services. Every exchange becomes one plain value: the answer, whatever its status, or
// the client's own failure text when no answer came. The meaning of a status is the caller's.
//
// What the client does on every request: HTTP/1.1 only, http and https URLs only, redirects
// returned as answers and never followed, certificates and host names verified, no signals
// (CURLOPT_NOSIGNAL, so it is safe on any thread), the user agent "veskaloom-agent/0.1.0", the
// client's time limit on the whole exchange and a connect limit of at most 6 s, and at most
// 1 MiB of body read (the rest is left unread, which is no failure). Proxies named by the usual
// environment variables are used. Certificates are trusted from the system store, or from the
// file named by SSL_CERT_FILE and the folder named by SSL_CERT_DIR when those are set (read
// when the client is made), as OpenSSL's own tools do.
//
// Bearer secrets are sent only in the authorization header and never appear in a failure text
// or a log line.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/outcome.hpp"

namespace veskaloom::api {

inline constexpr std::string_view k_user_agent = "veskaloom-agent/0.1.0";

// The most body bytes read of one answer.
inline constexpr std::size_t k_body_cap = 1 << 20;

// No connect waits longer than this, whatever the client's time limit.
inline constexpr std::chrono::milliseconds k_connect_cap = std::chrono::seconds(6);

// An answer, whatever its status.
struct ApiResponse {
    u16 status = 0;
    std::optional<u64> retry_after;  // whole seconds, from the first retry-after header
    ByteBuffer body;                 // at most k_body_cap bytes; not necessarily UTF-8
};

// A request that got no answer: no such host, connection refused, time limit reached, TLS
// failure, a broken body. `text` is the client's own description.
struct ApiError {
    std::string text;

    // "network error: <text>"
    std::string display() const;
};

using ApiResult = Outcome<ApiResponse, ApiError>;

// The two requests that the claim and bug-report code make, so that they take the transport
// as a value. ApiClient is the implementation.
class ApiTransport {
public:
    virtual ~ApiTransport() = default;

    // POST of already serialised JSON, with content-type and accept "application/json".
    virtual ApiResult post_json(std::string_view url, ByteView body,
                                std::optional<std::string_view> bearer) const = 0;
    virtual ApiResult get(std::string_view url, std::optional<std::string_view> bearer) const = 0;
};

// A client's settings and its idle connections, shared by its copies.
struct ClientState;

// A client made by api_http_agent. Copies are cheap and share one pool of idle connections; a
// client may be used from several threads at once. Make one for the request or the run of
// requests at hand and drop it afterwards.
class ApiClient final : public ApiTransport {
public:
    std::chrono::milliseconds time_limit() const;
    std::chrono::milliseconds connect_limit() const;

    ApiResult post_json(std::string_view url, ByteView body,
                        std::optional<std::string_view> bearer) const override;
    ApiResult get(std::string_view url, std::optional<std::string_view> bearer) const override;

private:
    explicit ApiClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

    friend ApiClient api_http_agent(std::chrono::milliseconds time_limit);
    friend ApiResult api_get(const ApiClient& client, std::string_view url,
                             std::optional<std::string_view> bearer);
    friend ApiResult api_post_json(const ApiClient& client, std::string_view url, ByteView body,
                                   std::optional<std::string_view> bearer);

    std::shared_ptr<ClientState> state_;
};

// A client whose requests each end within `time_limit` (connecting, sending, the head and the
// body), and whose connects end within the smaller of `time_limit` and k_connect_cap. A limit
// below 1 ms counts as 1 ms.
ApiClient api_http_agent(std::chrono::milliseconds time_limit);

// GET of `url`; with a bearer secret the header authorization "Bearer <secret>" and no other
// header of our own. Blocks for at most the client's time limit.
ApiResult api_get(const ApiClient& client, std::string_view url, std::optional<std::string_view> bearer);

// POST of `body` to `url` with content-type and accept "application/json" and the optional
// bearer as above. Blocks for at most the client's time limit.
ApiResult api_post_json(const ApiClient& client, std::string_view url, ByteView body,
                        std::optional<std::string_view> bearer);

// The value of a retry-after header as whole seconds: none when a byte lies outside visible
// ASCII (a tab is allowed); otherwise trimmed, an optional '+' and decimal digits that fit 64
// bits. The date form gives none.
std::optional<u64> parse_retry_after(std::string_view value);

}  // namespace veskaloom::api

/*
 * Decides from the peer's address, the request head and the server's port and token whether a
 * request is served and by which handler, and takes paths and numbers out of request targets.
 * Control starts in check_request, which applies the checks shared by all requests and then passes
 * paths under /local/ to check_api_request. The result is a verdict or the first refusal met. The
 * helpers work on views into the caller's text, so a returned view must not outlive it.
 */
#include "agent/local/front.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "agent/local/local_server.hpp"

namespace veskaloom::local {

namespace {

constexpr std::string_view k_api_prefix = "/local/";
constexpr std::string_view k_session_path = "/local/v1/session";
constexpr std::string_view k_bearer = "Bearer ";

// Bytes from 0x80 up fail whether char is signed (they are negative) or not (they are above 126).
// An empty value passes.
bool is_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// "<prefix><port>" ignoring case, for the Host and Origin values the port allows.
bool names_port(std::string_view value, std::string_view prefix, u16 port) {
    // A port has at most 5 digits (65535), so to_chars always has room and its error needs no
    // look.
    std::array<char, 8> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
    const std::string_view port_text(digits.data(), static_cast<std::size_t>(end - digits.data()));
    // The size test makes the match exact: for port 8080, "localhost:8080" has 10 + 4 characters,
    // while "localhost:80801" and a bare "localhost" fail on length.
    return value.size() == prefix.size() + port_text.size() && starts_with_ignoring_case(value, prefix) &&
           value.substr(prefix.size()) == port_text;
}

bool is_loopback_peer(const IpAddress& peer) {
    if (const Ipv4Address* v4 = peer.v4()) return v4->is_loopback();
    Ipv6Address::Bytes one{};
    one.back() = 1;
    return peer.v6()->bytes() == one;
}

bool host_matches(const http::request_header<>& head, u16 port) {
    // The lookup below gives only the first Host, so a second one would go unjudged without this
    // count.
    if (head.count(http::field::host) != 1) return false;
    const std::string_view host = head[http::field::host];
    return is_text(host) && (names_port(host, "127.0.0.1:", port) || names_port(host, "localhost:", port));
}

bool origin_allowed(std::string_view origin, u16 port) {
    return is_text(origin) &&
           (names_port(origin, "http://127.0.0.1:", port) || names_port(origin, "http://localhost:", port));
}

// A missing header passes, as not every client sends it. "same-site" is refused like "cross-site",
// because it also covers pages served from another port of this host.
bool same_origin_fetch(const http::request_header<>& head) {
    const auto site = head.find("sec-fetch-site");
    if (site == head.end() || !is_text(site->value())) return true;
    return site->value() == "none" || site->value() == "same-origin";
}

// Only the beginning is compared, so "application/json; charset=utf-8" passes. An HTML form cannot
// send this type, and a script on another origin needs a preflight for it.
bool is_json_content(const http::request_header<>& head) {
    const auto type = head.find(http::field::content_type);
    return type != head.end() && is_text(type->value()) &&
           starts_with_ignoring_case(type->value(), "application/json");
}

std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool carries_token(const LocalServer& server, const http::request_header<>& head) {
    const auto authorization = head.find(http::field::authorization);
    if (authorization == head.end()) return false;
    const std::string_view value = authorization->value();
    if (!is_text(value) || !value.starts_with(k_bearer)) return false;
    return token_matches(server, trim_blanks(value.substr(k_bearer.size())));
}

Outcome<RequestVerdict, ApiError> check_api_request(const LocalServer& server,
                                                    const http::request_header<>& head,
                                                    std::string_view path) {
    const http::verb method = head.method();
    // A CORS preflight is an OPTIONS request, so refusing it keeps browsers from sending the
    // cross-origin request that would follow.
    if (method == http::verb::options) return refusal::method_not_allowed;
    const auto origin = head.find(http::field::origin);
    if (origin != head.end() && !origin_allowed(origin->value(), server.port)) return refusal::cross_origin;
    if (!same_origin_fetch(head)) return refusal::cross_origin;
    // Browsers leave Origin out of same-origin GET and HEAD requests, so only the other methods
    // can be required to carry it.
    if (method != http::verb::get && method != http::verb::head) {
        if (origin == head.end()) return refusal::origin_required;
        if (!is_json_content(head)) return refusal::json_required;
    }
    // This comes after the origin and JSON checks, so the exchange is held to them too, and before
    // the token check, because its caller has no token yet.
    if (method == http::verb::post && path == k_session_path) return RequestVerdict::session;
    if (!carries_token(server, head)) return refusal::unauthorized;
    return RequestVerdict::api;
}

}  // namespace

Outcome<RequestVerdict, ApiError> check_request(const LocalServer& server, const http::request_header<>& head,
                                                const IpAddress& peer) {
    if (!is_loopback_peer(peer)) return refusal::not_local;
    const std::string_view target = head.target();
    if (!target.starts_with('/') && target != "*") return refusal::bad_request;
    if (!host_matches(head, server.port)) return refusal::wrong_host;
    const std::string_view path = request_path(target);
    // The match is on the raw path, case-sensitive and undecoded: "/local" and "/LOCAL/x" are
    // treated as assets.
    if (path.starts_with(k_api_prefix)) return check_api_request(server, head, path);
    if (head.method() == http::verb::get || head.method() == http::verb::head) return RequestVerdict::asset;
    return refusal::method_not_allowed;
}

std::string_view request_path(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path.empty() ? "/" : path;
}

std::optional<u64> query_number(std::string_view target, std::string_view name) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    for (;;) {
        const std::size_t end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
            std::string_view digits = piece.substr(name.size() + 1);
            // from_chars takes no plus sign itself. After "++7" loses one, the other makes the
            // parse fail.
            if (digits.starts_with('+')) digits.remove_prefix(1);
            u64 value = 0;
            const char* last = digits.data() + digits.size();
            const auto [stop, error] = std::from_chars(digits.data(), last, value);
            // A bad value only skips its piece: for name "n", "?n=&n=12a&n=+7&n=9" gives 7.
            if (!digits.empty() && error == std::errc() && stop == last) return value;
        }
        // This must come before the step below: npos + 1 wraps to 0, so the last piece would be
        // read again forever.
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

}  // namespace veskaloom::local

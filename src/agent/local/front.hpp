#pragma once
// The front checks of the local app server: before anything else happens, whether a request may
// be served at all, and by which of three handlers. Only this computer, only under the two host
// names of the server's port (so a foreign name that resolves to 127.0.0.1, DNS rebinding,
// gets nothing), no cross-site requests to the API, state-changing requests only as JSON from
// the app's own origin, and API requests only with the app token.

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string_view>

#include "agent/local/answer.hpp"
#include "base/ip_address.hpp"
#include "base/outcome.hpp"

namespace veskaloom::local {

struct LocalServer;

enum class RequestVerdict {
    asset,    // a static file: GET or HEAD outside /local/
    api,      // an API request that carried the app token
    session,  // POST /local/v1/session, the exchange of a ticket for the token
};

// The refusals of the front checks, in the order they are checked.
namespace refusal {
inline constexpr ApiError not_local{http::status::forbidden, "not_local",
                                    "Only this computer may use this page."};
inline constexpr ApiError bad_request{http::status::bad_request, "bad_request", "Use a normal request path."};
inline constexpr ApiError wrong_host{http::status::misdirected_request, "wrong_host",
                                     "Open this page as http://127.0.0.1 with veskaloom open."};
inline constexpr ApiError method_not_allowed{http::status::method_not_allowed, "method_not_allowed",
                                             "Not allowed here."};
inline constexpr ApiError cross_origin{http::status::forbidden, "cross_origin",
                                       "Requests from other websites are not allowed."};
inline constexpr ApiError origin_required{http::status::forbidden, "origin_required",
                                          "This request must come from the Veskaloom page."};
inline constexpr ApiError json_required{http::status::unsupported_media_type, "json_required", "Send JSON."};
inline constexpr ApiError unauthorized{http::status::unauthorized, "unauthorized",
                                       "This page needs a fresh link. Run veskaloom open to get one."};
}  // namespace refusal

// Runs every check in order; the first that fails gives the refusal. Does no I/O and allocates
// nothing. A header value counts as text when every byte is visible ASCII or a tab.
//  1. the peer is 127.0.0.0/8 or exactly ::1 (not an IPv4-mapped address)
//  2. the request target is a path (origin form) or "*"
//  3. exactly one Host, equal ignoring case to "127.0.0.1:<port>" or "localhost:<port>"
//  then, for paths longer than 6 bytes that begin with "/local/" (the API):
//  4. not OPTIONS
//  5. an Origin, when present, is "http://127.0.0.1:<port>" or "http://localhost:<port>"
//     ignoring case, and then Sec-Fetch-Site, when it is text, is "none" or "same-origin"
//  6. other methods than GET and HEAD carry an Origin and a content-type application/json
//  7. POST /local/v1/session needs no token; every other request carries
//     "Authorization: Bearer <token>" (white space around the token is ignored)
//  and for every other path: GET or HEAD.
Outcome<RequestVerdict, ApiError> check_request(const LocalServer& server, const http::request_header<>& head,
                                                const IpAddress& peer);

// The path of a request target: up to the first "?", and "/" when that is empty.
std::string_view request_path(std::string_view target);

// The first value of query parameter `name` that is a decimal unsigned 64-bit number (at most
// one leading "+", no overflow), taken verbatim (no percent-decoding); none when no piece gives
// one.
std::optional<u64> query_number(std::string_view target, std::string_view name);

}  // namespace veskaloom::local

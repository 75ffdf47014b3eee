#pragma once
// What the app's change requests say, read from their JSON bodies before anything is locked or
// changed, and the facts about a server that the checks need. Pure: no I/O.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/proxy.hpp"
#include "agent/runtime/runtime_command.hpp"
#include "agent/views/tunnel_view.hpp"
#include "base/bytes.hpp"
#include "json/output.hpp"

namespace veskaloom::local {

// The member "id": a JSON string of decimal digits (one leading "+" allowed) that fits 64 bits;
// a number or any other form is no id.
std::optional<u64> server_id_member(const json::Value& body);

// A member that is a JSON number written as a non-negative integer (no fraction or exponent)
// below 65536; none otherwise, and when the body is not an object.
std::optional<u16> small_number_member(const json::Value& body, std::string_view name);

// The rows of the snapshot's tunnels with this id, in their order.
std::vector<const veskaloom::views::TunnelView*> server_tunnels(
    std::span<const veskaloom::views::TunnelView> tunnels, u64 id);

// The first non-empty label of the server's rows, else its id in decimal.
std::string server_name(std::span<const veskaloom::views::TunnelView* const> rows, u64 id);

// How many consecutive public ports the server takes: from the lowest public port to the
// highest last port of its rows that are not hostname-routed and whose public address ends in
// ":<port>"; 1 when no row counts.
u32 port_span(std::span<const veskaloom::views::TunnelView* const> rows);

// The PROXY change a body asks for: the first of "tcp" and "udp" that is a member, and its value
// read as that transport's version word (none when it is not one).
struct ProxyRequest {
    config::ProxyTransport transport;
    std::optional<config::ProxySetting> setting;
};
std::optional<ProxyRequest> proxy_request(const json::Value& body);

// The member "on" when it is a JSON boolean.
std::optional<bool> boost_request(const json::Value& body);

// The choice of locations: "automatic" true, or false with a "primary" location id and a
// "backup" that is missing, null or a location id. None for anything else.
std::optional<runtime::PickedLocations> locations_request(const json::Value& body);

// A bug report's "message" and "page": each the member's text when it is a JSON string (else
// empty), with Unicode white space taken off both ends.
struct BugReportRequest {
    std::string message;
    std::string page;
};
BugReportRequest bug_report_request(const json::Value& body);

inline constexpr std::size_t k_bug_message_limit = 2000;  // UTF-16 code units

// The length of UTF-8 text in UTF-16 code units: a character above U+FFFF counts 2.
std::size_t utf16_length(std::string_view text);

}  // namespace veskaloom::local

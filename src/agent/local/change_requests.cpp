/*
 * Reads the JSON bodies of change requests and works out facts about a server from its tunnel
 * rows. The body readers go through member() and check the JSON type before taking a value, so a
 * wrong shape gives an empty result and not an exception. For the rows, server_tunnels picks those
 * of one id, and server_name and port_span work on the pointers it returns. Those pointers refer
 * to the caller's tunnels, which must outlive them.
 */
#include "agent/local/change_requests.hpp"

#include <algorithm>
#include <limits>

#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace veskaloom::local {

namespace {

constexpr u32 k_last_port = std::numeric_limits<u16>::max();

// The member's value when the body is an object that has it.
const json::Value* member(const json::Value& body, std::string_view name) {
    if (!body.is_object()) return nullptr;
    const auto found = body.find(name);
    return found == body.end() ? nullptr : &*found;
}

// A missing member, one of another type and one of white space only all give the same empty
// string.
std::string string_member(const json::Value& body, std::string_view name) {
    const json::Value* value = member(body, name);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(trim_white_space(value->get_ref<const std::string&>()));
}

// The port after the last ":" of a public address.
std::optional<u32> public_port(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    // The last colon, so that colons within the host part do not matter: "[::1]:25565" gives
    // 25565. A number above 65535 gives none.
    const std::size_t colon = address->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Result<u64> port = parse_decimal(std::string_view(*address).substr(colon + 1), k_last_port);
    if (!port) return std::nullopt;
    return static_cast<u32>(*port);
}

}  // namespace

std::optional<u64> server_id_member(const json::Value& body) {
    const json::Value* id = member(body, "id");
    // A string carries all 64 bits, while a JavaScript number is exact only up to 2^53.
    if (id == nullptr || !id->is_string()) return std::nullopt;
    Result<u64> parsed = parse_decimal(id->get_ref<const std::string&>(), std::numeric_limits<u64>::max());
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::optional<u16> small_number_member(const json::Value& body, std::string_view name) {
    const json::Value* value = member(body, name);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // The JSON library keeps parsed integers without a minus sign as unsigned, so 25565 is handled
    // here, 65536 is refused, and only numbers written with a minus go further. 1.0 was already
    // refused above as a floating-point number.
    if (value->is_number_unsigned()) {
        const u64 number = value->get<u64>();
        if (number > k_last_port) return std::nullopt;
        return static_cast<u16>(number);
    }
    // "-0" is the one signed integer that is not negative.
    if (value->get<i64>() != 0) return std::nullopt;
    return u16{0};
}

std::vector<const veskaloom::views::TunnelView*> server_tunnels(
    std::span<const veskaloom::views::TunnelView> tunnels, u64 id) {
    std::vector<const veskaloom::views::TunnelView*> rows;
    for (const veskaloom::views::TunnelView& tunnel : tunnels)
        if (tunnel.tunnel_id == id) rows.push_back(&tunnel);
    return rows;
}

std::string server_name(std::span<const veskaloom::views::TunnelView* const> rows, u64 id) {
    // Falls back to the id when no row has a label, or when there are no rows: id 7 gives "7".
    for (const veskaloom::views::TunnelView* row : rows)
        if (!row->label.empty()) return row->label;
    return std::to_string(id);
}

// Measures the whole range, gaps included. A row at 25565 with 3 ports ends at 25567 and one at
// 25570 with 1 port ends at 25570, so the span is 25570 - 25565 + 1 = 6.
u32 port_span(std::span<const veskaloom::views::TunnelView* const> rows) {
    std::optional<u32> lowest;
    u32 highest_last = 0;
    for (const veskaloom::views::TunnelView* row : rows) {
        if (row->hostname_routed) continue;
        const std::optional<u32> first = public_port(row->public_address);
        if (!first) continue;
        // A count of 0 is taken as one port, so that `last` is never below `first`.
        const u32 count = std::max<u32>(row->port_count, 1);
        // Cut off at the last valid port: 65534 with 5 ports ends at 65535.
        const u32 last = std::min(*first + count - 1, k_last_port);
        lowest = std::min(lowest.value_or(*first), *first);
        highest_last = std::max(highest_last, last);
    }
    if (!lowest) return 1;
    return highest_last - *lowest + 1;
}

std::optional<ProxyRequest> proxy_request(const json::Value& body) {
    for (const config::ProxyTransport transport :
         {config::ProxyTransport::tcp, config::ProxyTransport::udp}) {
        const std::string_view word = transport == config::ProxyTransport::tcp ? "tcp" : "udp";
        const json::Value* value = member(body, word);
        // Only a missing member moves on to "udp". If both are present, "tcp" is used and "udp" is
        // ignored.
        if (value == nullptr) continue;
        ProxyRequest request{transport, std::nullopt};
        if (value->is_string())
            if (Result<config::ProxySetting> setting =
                    config::proxy_setting_from(word, value->get_ref<const std::string&>()))
                request.setting = *setting;
        // A present member with a bad value still gives a request, with an empty setting, so the
        // caller can tell it from a body that names no transport.
        return request;
    }
    return std::nullopt;
}

std::optional<bool> boost_request(const json::Value& body) {
    const json::Value* on = member(body, "on");
    // Only true and false count; 1 or "true" gives none.
    if (on == nullptr || !on->is_boolean()) return std::nullopt;
    return on->get<bool>();
}

std::optional<runtime::PickedLocations> locations_request(const json::Value& body) {
    using Kind = runtime::PickedLocations::Kind;
    const json::Value* automatic = member(body, "automatic");
    if (automatic == nullptr || !automatic->is_boolean()) return std::nullopt;
    // With automatic on, "primary" and "backup" are not even read. The zeros only fill the unused
    // ids; `kind` says which ids count.
    if (automatic->get<bool>()) return runtime::PickedLocations{Kind::automatic, 0, 0};
    const std::optional<u16> primary = small_number_member(body, "primary");
    if (!primary) return std::nullopt;
    const json::Value* backup = member(body, "backup");
    if (backup == nullptr || backup->is_null()) return runtime::PickedLocations{Kind::primary, *primary, 0};
    const std::optional<u16> backup_id = small_number_member(body, "backup");
    // A backup that is present but invalid refuses the whole request; it does not fall back to the
    // primary alone.
    if (!backup_id) return std::nullopt;
    return runtime::PickedLocations{Kind::primary_and_backup, *primary, *backup_id};
}

// Neither an empty message nor one over k_bug_message_limit is refused here.
BugReportRequest bug_report_request(const json::Value& body) {
    return {string_member(body, "message"), string_member(body, "page")};
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Counts lead bytes and skips continuation bytes (0x80 to 0xBF). A lead byte from 0xF0 up
        // starts a four-byte character, which takes two UTF-16 units. One ASCII letter, one
        // two-byte character and one emoji of four bytes give 1 + 1 + 2 = 4. The text must be
        // valid UTF-8 for the count to be right.
        if (byte < 0x80 || byte >= 0xC0) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace veskaloom::local

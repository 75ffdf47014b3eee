#pragma once
// Small rows of the two documents, each with only what a view test sets, and a reader of one
// member of a view as JSON text.

#include <optional>
#include <string>
#include <string_view>

#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/views/tunnel_view.hpp"
#include "json/input.hpp"
#include "json/output.hpp"

namespace veskaloom::local::views::test {

inline documents::LinkView link(std::optional<u16> pop, std::string state, std::string role = "standby") {
    documents::LinkView link;
    link.pop = pop;
    link.role = std::move(role);
    link.state = std::move(state);
    link.inner_mtu = 1400;
    return link;
}

inline veskaloom::views::TunnelView tunnel(u64 id, std::string proto,
                                           std::optional<std::string> public_address = std::nullopt) {
    veskaloom::views::TunnelView view;
    view.tunnel_id = id;
    view.proto = std::move(proto);
    view.public_address = std::move(public_address);
    view.port_count = 1;
    return view;
}

inline documents::PlayerDoc player(u64 tunnel_id, std::optional<u16> via, std::optional<u16> entry) {
    documents::PlayerDoc player;
    player.id = "00000000000000" + std::to_string(10 + tunnel_id % 90);
    player.tunnel_id = tunnel_id;
    player.via_pop = via;
    player.entry_pop = entry;
    player.legs.player.state = "unknown";
    player.legs.mesh.state = entry == via ? "none" : "unknown";
    player.legs.link.state = "unknown";
    player.legs.local.state = "unknown";
    return player;
}

inline documents::LegDoc leg(std::string state, std::optional<double> rtt_ms = std::nullopt) {
    documents::LegDoc leg;
    leg.state = std::move(state);
    leg.rtt_ms = rtt_ms;
    return leg;
}

inline documents::TunnelDoc tunnel_doc(u64 id, documents::LegDoc local) {
    return documents::TunnelDoc{id, "", "", std::move(local)};
}

// The compact text of one member of a view's value tree (its objects' keys in byte order).
inline std::string member(const json::Value& view, std::string_view key) {
    return json::to_text(view.at(std::string(key)));
}

// A value tree written as text, for comparing with a view's members.
inline json::Value json_of(std::string_view text) { return json::parse_value(text).value(); }

}  // namespace veskaloom::local::views::test

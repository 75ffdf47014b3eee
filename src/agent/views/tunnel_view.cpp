/*
 * Joins the endpoint records, address pools and local settings of a tunnel table into the rows
 * users see, and edits one tunnel's local settings in that table. Building a row looks up the pool
 * address first; only with one does it ask the data path's own resolver for the local target, so
 * each row reflects the table at that moment. Both setters copy a tunnel's setting, change one
 * part and store the whole copy back. The JSON readers share one field description and do not
 * touch the table.
 */
#include "agent/views/tunnel_view.hpp"

#include "platform/name_lookup.hpp"

namespace veskaloom::views {

namespace {

// The PROXY header the tunnel's players get: the TCP choice for a TCP tunnel, the UDP choice
// (v2 or off) for any other.
config::ProxyProtocol proxy_of(const proto::EndpointRecord& record, const datapath::TunnelTable& tunnels) {
    const datapath::LocalSetting* setting = tunnels.local_setting(record.tunnel_id);
    if (setting == nullptr) return config::ProxyProtocol::off;
    if (record.protocol == proto::k_ip_protocol_tcp) return setting->proxy_protocol;
    // The view has a single proxy field of the wider type, so the UDP choice is translated into
    // it.
    return setting->proxy_protocol_udp == config::UdpProxyProtocol::v2 ? config::ProxyProtocol::v2
                                                                       : config::ProxyProtocol::off;
}

// Searches in table order and takes the first record with this id; no match makes
// build_tunnel_views write a note instead of an address.
std::optional<Ipv4Address> pool_address(const datapath::TunnelTable& tunnels, u32 pool_id) {
    for (const proto::AddressRecord& pool : tunnels.addresses())
        if (pool.pool_id == pool_id) return pool.address;
    return std::nullopt;
}

// Serves two callers: a missing pool, and a resolver that finds no endpoint. A hostname-routed
// record with alias_port 0 gets the alias note; with alias_port 40000, or without hostname
// routing, it gets the pool note.
std::string no_endpoint_note(const proto::EndpointRecord& record) {
    return std::string(record.hostname_routed() && record.alias_port == 0 ? k_note_alias_missing
                                                                          : k_note_no_pool);
}

// Where the tunnel's players go, or why they go nowhere.
void resolve_into(TunnelView& view, const proto::EndpointRecord& record, Ipv4Address pool,
                  const datapath::TunnelTable& tunnels) {
    using Kind = datapath::ResolveError::Kind;
    // A hostname-routed record with alias_port 40000 and first_port 25565 is looked up under
    // 40000; with alias_port 0 the lookup falls back to 25565.
    const u16 port =
        record.hostname_routed() && record.alias_port != 0 ? record.alias_port : record.first_port;
    const datapath::Resolution resolution =
        datapath::resolve_local_target(tunnels, pool, record.protocol, port);
    if (resolution) {
        view.local = resolution->local.to_string();
        return;
    }
    // Each case sets the note and leaves view.local unset, so a row carries either a target or a
    // reason.
    switch (resolution.error().kind) {
        case Kind::no_local_target: view.note = std::string(k_note_no_target); return;
        case Kind::udp_port_7551: view.note = std::string(k_note_udp_7551); return;
        case Kind::unresolved_host:
            view.note = "cannot resolve " + std::string(resolution.error().host);
            return;
        case Kind::no_endpoint: view.note = no_endpoint_note(record); return;
    }
}

// The tunnel's setting, or a new one: no UDP idle time, no local target, PROXY off.
datapath::LocalSetting setting_of(const datapath::TunnelTable& tunnels, u64 tunnel_id) {
    // Gives a copy, so changes reach the table only when the caller passes it to
    // set_local_setting.
    const datapath::LocalSetting* setting = tunnels.local_setting(tunnel_id);
    return setting != nullptr ? *setting : datapath::LocalSetting{};
}

}  // namespace

std::vector<TunnelView> build_tunnel_views(const datapath::TunnelTable& tunnels) {
    const auto records = tunnels.endpoints();
    std::vector<TunnelView> views;
    views.reserve(records.size());
    for (const proto::EndpointRecord& record : records) {
        TunnelView& view = views.emplace_back();
        view.tunnel_id = record.tunnel_id;
        view.proto = record.protocol == proto::k_ip_protocol_tcp ? "tcp" : "udp";
        view.port_count = record.port_count;
        view.hostname_routed = record.hostname_routed();
        view.label = record.label.view();
        view.domain = record.domain.view();
        view.profile = record.profile.view();
        view.mesh = record.mesh();
        view.proxy_v2_hint = record.proxy_v2_hint();
        view.proxy = proxy_of(record, tunnels);
        if (const auto pool = pool_address(tunnels, record.pool_id)) {
            // Set before resolving, so a tunnel whose target is missing or unresolved still shows
            // its public address beside the note. It carries first_port even where resolve_into
            // looks up the alias port.
            view.public_address = Ipv4Endpoint{*pool, record.first_port}.to_string();
            resolve_into(view, record, *pool, tunnels);
        } else {
            view.note = no_endpoint_note(record);
        }
    }
    return views;
}

std::optional<config::LocalTarget> set_tunnel_local_target(datapath::TunnelTable& tunnels, u64 tunnel_id,
                                                           config::LocalTarget target) {
    datapath::LocalSetting setting = setting_of(tunnels, tunnel_id);
    // Moving out of the optional leaves it engaged with a moved-from value, so setting.target must
    // be assigned again before the setting is stored.
    std::optional<config::LocalTarget> previous = std::move(setting.target);
    if (!previous || previous->host != target.host) {
        setting.address = platform::known_host_v4(target.host);
    }
    setting.target = std::move(target);
    tunnels.set_local_setting(tunnel_id, std::move(setting));
    return previous;
}

void set_tunnel_proxy_choice(datapath::TunnelTable& tunnels, u64 tunnel_id,
                             const config::ProxySetting& choice) {
    datapath::LocalSetting setting = setting_of(tunnels, tunnel_id);
    // The enum type held by the variant tells which transport is meant, so only that transport's
    // field is overwritten.
    if (const auto* tcp = std::get_if<config::ProxyProtocol>(&choice.choice))
        setting.proxy_protocol = *tcp;
    else
        setting.proxy_protocol_udp = std::get<config::UdpProxyProtocol>(choice.choice);
    tunnels.set_local_setting(tunnel_id, std::move(setting));
}

const json::Record<TunnelView>& tunnel_view_record() {
    // Built on the first call and shared by both readers; C++ makes this initialisation happen
    // once even with concurrent callers.
    static const auto record =
        json::Record<TunnelView>("TunnelView")
            .required("tunnel_id", &TunnelView::tunnel_id, json::unsigned_integer<u64>())
            .required("proto", &TunnelView::proto, json::string())
            .nullable("public", &TunnelView::public_address, json::string())
            .required("port_count", &TunnelView::port_count, json::unsigned_integer<u16>())
            .required("hostname_routed", &TunnelView::hostname_routed, json::boolean())
            .defaulted("label", &TunnelView::label, json::string())
            .defaulted("domain", &TunnelView::domain, json::string())
            .defaulted("profile", &TunnelView::profile, json::string())
            .defaulted("mesh", &TunnelView::mesh, json::boolean())
            .defaulted("proxy_v2_hint", &TunnelView::proxy_v2_hint, json::boolean())
            .defaulted("proxy", &TunnelView::proxy, json::enumeration(config::proxy_protocol_names()))
            .nullable("local", &TunnelView::local, json::string())
            .nullable("note", &TunnelView::note, json::string());
    return record;
}

Result<TunnelView> read_tunnel_view(std::string_view text) {
    return json::read_text(text, tunnel_view_record());
}

Result<std::vector<TunnelView>> read_tunnel_views(std::string_view text) {
    return json::read_text(text, json::list_of(tunnel_view_record()));
}

}  // namespace veskaloom::views

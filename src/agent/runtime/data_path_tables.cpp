/*
 * Answers questions about tunnels and players from the tunnel and flow tables, without changing
 * either. To find a tunnel's local target, one endpoint record is chosen, its pool id is turned
 * into a pool address, and the data path's own resolver maps that address, protocol and port to
 * the game server. The other functions pick out host names that need a look-up and list the
 * current player flows.
 */
#include "agent/runtime/data_path_tables.hpp"

#include <algorithm>

#include "platform/name_lookup.hpp"

namespace veskaloom::runtime {

namespace {

std::optional<Ipv4Address> pool_address_of(const datapath::TunnelTable& table, u32 pool_id) {
    for (const proto::AddressRecord& pool : table.addresses())
        if (pool.pool_id == pool_id) return pool.address;
    return std::nullopt;
}

// A host the data path cannot use before the runtime looked it up.
bool is_host_name(std::string_view host) { return !platform::known_host_v4(host); }

}  // namespace

bool has_pool_address(const datapath::TunnelTable& table, const proto::EndpointRecord& record) {
    return pool_address_of(table, record.pool_id).has_value();
}

bool has_tcp_record(const datapath::TunnelTable& table, u64 tunnel_id) {
    const auto records = table.endpoints();
    return std::any_of(records.begin(), records.end(), [&](const proto::EndpointRecord& record) {
        return record.tunnel_id == tunnel_id && record.protocol == proto::k_ip_protocol_tcp;
    });
}

datapath::Resolution resolve_record_target(const datapath::TunnelTable& table,
                                           const proto::EndpointRecord& record) {
    const std::optional<Ipv4Address> pool = pool_address_of(table, record.pool_id);
    if (!pool) return datapath::ResolveError{datapath::ResolveError::Kind::no_endpoint};
    // A hostname-routed record is resolved by its alias port if it has one. With first_port 40000,
    // an alias_port of 25565 gives 25565 and an alias_port of 0 gives 40000.
    const u16 port =
        record.hostname_routed() && record.alias_port != 0 ? record.alias_port : record.first_port;
    return datapath::resolve_local_target(table, *pool, record.protocol, port);
}

std::optional<TunnelTarget> tunnel_local_target(const datapath::TunnelTable& table, u64 tunnel_id) {
    const proto::EndpointRecord* chosen = nullptr;
    for (const proto::EndpointRecord& record : table.endpoints()) {
        if (record.tunnel_id != tunnel_id) continue;
        // A TCP record wins wherever it stands in the list, so the search ends there. The first
        // record of another protocol is kept only as a fallback.
        if (record.protocol == proto::k_ip_protocol_tcp) {
            chosen = &record;
            break;
        }
        if (!chosen) chosen = &record;
    }
    if (!chosen) return std::nullopt;
    const datapath::Resolution resolution = resolve_record_target(table, *chosen);
    if (!resolution) return std::nullopt;
    TunnelTarget target{resolution->local, resolution->proxy};
    if (target.local.address == Ipv4Address()) target.local.address = Ipv4Address(127, 0, 0, 1);
    return target;
}

// The host text alone decides, not whether an address was found, so a name already looked up is
// listed again and a changed address can be noticed.
std::vector<TargetToResolve> host_name_targets(const datapath::TunnelTable& table) {
    std::vector<TargetToResolve> names;
    for (const auto& [tunnel_id, setting] : table.local_settings())
        if (setting.target && is_host_name(setting.target->host))
            names.push_back({tunnel_id, *setting.target});
    return names;
}

// True only for a target still lacking an address; an unknown tunnel or one without a target of
// its own gives false.
bool has_unresolved_host(const datapath::TunnelTable& table, u64 tunnel_id) {
    const datapath::LocalSetting* setting = table.local_setting(tunnel_id);
    return setting != nullptr && setting->target && !setting->address;
}

// One entry per flow, not per player: a player with two flows to the same tunnel appears twice.
std::vector<PlayerFlow> player_flows(const datapath::FlowTable& flows) {
    std::vector<PlayerFlow> players;
    players.reserve(flows.size());
    for (const auto& [key, record] : flows)
        players.push_back(
            {record.tunnel_id, key.player_ip, record.first_seen, record.last_seen, record.packets_to_player});
    return players;
}

}  // namespace veskaloom::runtime

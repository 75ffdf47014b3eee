#pragma once
// What the runtime reads from the data path's tables: where each tunnel's players go, which
// tunnels name their game server by host name, and the flows as the player log counts them.

#include <optional>
#include <vector>

#include "agent/datapath/flow_table.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "agent/runtime/player_log.hpp"
#include "agent/runtime/runtime_io.hpp"

namespace veskaloom::runtime {

// A tunnel's local game server and the PROXY choice for its protocol.
struct TunnelTarget {
    Ipv4Endpoint local;  // 0.0.0.0 is given as 127.0.0.1
    config::ProxyProtocol proxy = config::ProxyProtocol::off;
};

// The record's pool has a public address: the record serves players.
bool has_pool_address(const datapath::TunnelTable& table, const proto::EndpointRecord& record);
bool has_tcp_record(const datapath::TunnelTable& table, u64 tunnel_id);

// Where the record's players go: the data path's own resolution of the record's pool address
// and its port (the alias port of a hostname-routed record, else its first port).
datapath::Resolution resolve_record_target(const datapath::TunnelTable& table,
                                           const proto::EndpointRecord& record);

// The tunnel's current target: from its TCP record when it has one, else its UDP record; none
// when the tunnel has no record with a pool address, or nothing to forward to.
std::optional<TunnelTarget> tunnel_local_target(const datapath::TunnelTable& table, u64 tunnel_id);

// The tunnels whose local target is a host name to look up (not an IPv4 literal, not
// "localhost"), in tunnel id order.
std::vector<TargetToResolve> host_name_targets(const datapath::TunnelTable& table);

// The tunnels whose host-name target has not resolved yet.
bool has_unresolved_host(const datapath::TunnelTable& table, u64 tunnel_id);

// Every flow as the player log reads it.
std::vector<PlayerFlow> player_flows(const datapath::FlowTable& flows);

}  // namespace veskaloom::runtime

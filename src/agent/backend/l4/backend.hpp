#pragma once
// L4Backend: the tunnel data path's state and the road of every player packet from a link to
// its flow. A packet is classified, its destination resolved to a tunnel and local game server,
// banned players are turned away, packets for guarded TCP targets go through the target guard,
// and the packet is taken into its flow: TCP into the user-space stack's receive queue (the
// connection to the game server is asked of the owner), UDP out of the flow's own socket.
// Every refused packet is counted under its reason. Single-threaded: the owner's task calls
// everything; nothing here blocks, and the accepted UDP path allocates nothing.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/backend/l4/game_server_side.hpp"
#include "agent/backend/l4/tcp_connections.hpp"
#include "agent/datapath/drop_reason.hpp"
#include "agent/datapath/flow_table.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "agent/guard/target_guard.hpp"
#include "agent/playeraddrs/player_addresses.hpp"
#include "base/bytes.hpp"
#include "base/outcome.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::backend::l4 {

using datapath::Admission;
using datapath::FlowKey;
using datapath::PlayerDropReason;
using datapath::ResolvedTarget;

struct L4Limits {
    u64 max_udp_flows_per_tunnel = 1024;
    u64 max_tcp_per_tunnel = 512;
    u64 tcp_buffer_budget = 72 * 1048576;
    // Per tunnel and player address.
    u64 max_tcp_per_player = 64;
    // The interface that sockets toward targets outside 127.0.0.0/8 must leave by, shared with
    // the owner, which may change it while the data path runs; none: the routing table decides.
    std::shared_ptr<const std::atomic<u32>> unicast_interface;
    // Whether players appear to game servers on this computer under their own 127.x address.
    bool player_addresses = true;
};

struct L4Counters {
    u64 packets_in = 0;
    u64 packets_out = 0;
    u64 udp_flows_total = 0;
    u64 tcp_connections_total = 0;
    u64 local_connect_failures = 0;
    // Bytes charged against the TCP buffer budget.
    u64 tcp_buffer_bytes = 0;
};

// A packet for the links: the PoP whose link the flow's player last used (0: any link).
struct OutgoingPacket {
    u16 pop_id = 0;
    ByteBuffer packet;
    bool operator==(const OutgoingPacket&) const = default;
};

struct BannedPlayer {
    u64 tunnel_id = 0;
    Ipv4Address player;
    bool operator==(const BannedPlayer&) const = default;
};

inline constexpr u16 k_initial_inner_mtu = 1400;
// Player TCP packets waiting for the stack; more are dropped as "busy".
inline constexpr std::size_t k_max_rx_packets = 4096;

class L4Backend {
public:
    // `seed` is 8 random bytes; it keys the flow hashes. `game_servers` must outlive the backend.
    L4Backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed, GameServerSide& game_servers);

    // A player packet from the link to PoP `pop_id` (0 when not known): nothing when it was
    // taken, else the reason it was dropped (and counted).
    Admission handle_link_packet(u64 now, u16 pop_id, ByteView packet);
    // The packet's flow key, or "malformed", "not_tcp_udp" or "fragment" (counted).
    Outcome<FlowKey, PlayerDropReason> classify_player_packet(ByteView packet);
    // Takes a classified packet into its flow toward `target` (for boost routing, which resolves
    // targets of its own).
    Admission accept_player_packet(u64 now, u16 pop_id, ByteView packet, const FlowKey& key,
                                   ResolvedTarget target);
    void count_drop(PlayerDropReason reason) { drops_.count(reason); }

    // Replaces the banned players and ends their flows: UDP flows at once, TCP connections are
    // closed. Their later packets are dropped as "banned" (a TCP packet answered with a reset).
    void set_banned_players(std::span<const BannedPlayer> banned);
    // Forgets the UDP flows of these tunnels (their next datagram opens a new socket toward the
    // tunnel's current target), and closes every UDP socket whose flow is gone.
    void forget_tunnel_flows(std::span<const u64> tunnel_ids);
    // Periodic clean-up, about once a second: idle guard records, expired flows, their sockets.
    void sweep(u64 now);
    // Removes the flows past their time: UDP flows idle longer than their tunnel's UDP idle
    // time, TCP flows whose connection is gone. Gives how many went.
    std::size_t expire_flows(u64 now);

    // Distinct player addresses over all flows.
    std::size_t count_distinct_players() const { return flows_.count_distinct_players(); }
    std::vector<OutgoingPacket> take_out_queue() { return std::exchange(out_queue_, {}); }
    // Player TCP packets for the user-space stack, oldest first.
    std::deque<ByteBuffer>& rx_queue() { return rx_queue_; }

    datapath::TunnelTable& tunnel_table() { return tunnels_; }
    const datapath::TunnelTable& tunnel_table() const { return tunnels_; }
    guard::TargetGuard& target_guard() { return guard_; }
    const datapath::FlowTable& flows() const { return flows_; }
    playeraddrs::PlayerAddresses& player_addresses() { return player_addresses_; }
    const L4Limits& limits() const { return limits_; }
    const L4Counters& counters() const { return counters_; }
    const datapath::DropCounters& drops() const { return drops_; }
    std::size_t udp_flow_count() const { return udp_flows_.size(); }
    std::size_t tcp_connection_count() const { return tcp_.size(); }

    u16 inner_mtu() const { return inner_mtu_; }
    void set_inner_mtu(u16 mtu) { inner_mtu_ = mtu; }

private:
    struct UdpFlow {
        u64 flow_id = 0;
        u64 tunnel_id = 0;
    };
    struct BannedPlayerHash {
        std::size_t operator()(const BannedPlayer& banned) const;
    };

    Admission drop(PlayerDropReason reason);
    Admission accept_parsed(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                            const FlowKey& key, ResolvedTarget target);
    Admission guard_packet(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                           const FlowKey& key, const ResolvedTarget& target);
    void queue_reset(u16 pop_id, ByteView packet, const packet::Ipv4View& view);

    // TCP: admission of a new connection against the limits and the buffer budget, and the
    // hand-off of every packet to the stack.
    Admission accept_tcp(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                         const FlowKey& key, const ResolvedTarget& target);
    Admission open_tcp_connection(u64 now, u16 pop_id, const FlowKey& key, const ResolvedTarget& target);
    // Where a new connection enters the stack (its socket, SYN-ACK held) and its game-server
    // connect is asked of the owner; false when it cannot start ("busy").
    bool start_tcp_flow(u64 now, const FlowKey& key, const ResolvedTarget& target, u64 receive_size);
    Admission queue_rx_packet(ByteView packet, bool opens);
    void release_charge(u64 receive_size, u64 send_size);
    void close_tcp_connection(u64 connection_id);

    // UDP: the flow's socket, opened with its first datagram, and the send.
    Admission accept_udp(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                         const FlowKey& key, ResolvedTarget target);
    Admission open_udp_flow(const FlowKey& key, const ResolvedTarget& target);
    void remove_udp_flow(const FlowKey& key);
    void remove_orphaned_udp_flows();

    // The player's own loopback address when the game server runs on this computer.
    Ipv4Address source_address_for(Ipv4Address player, const ResolvedTarget& target);
    std::optional<u32> unicast_interface_for(Ipv4Address target) const;

    datapath::TunnelTable tunnels_;
    datapath::ResolveCache resolve_cache_;
    L4Limits limits_;
    GameServerSide& game_servers_;
    guard::TargetGuard guard_;
    datapath::FlowTable flows_;
    playeraddrs::PlayerAddresses player_addresses_;
    TcpConnections tcp_;
    std::deque<ByteBuffer> rx_queue_;
    std::unordered_map<FlowKey, UdpFlow, datapath::FlowKeyHash> udp_flows_;
    std::unordered_map<u64, FlowKey> udp_flow_keys_;
    std::unordered_map<u64, u64> udp_flows_per_tunnel_;
    std::unordered_set<BannedPlayer, BannedPlayerHash> banned_;
    std::vector<OutgoingPacket> out_queue_;
    ByteBuffer udp_datagram_;
    datapath::DropCounters drops_;
    L4Counters counters_;
    u64 next_flow_id_ = 1;
    u16 inner_mtu_ = k_initial_inner_mtu;
    bool buffer_warning_given_ = false;
    bool bedrock_warning_given_ = false;
};

// The backend an owner keeps for the life of its loop.
std::unique_ptr<L4Backend> create_l4_backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed,
                                             GameServerSide& game_servers);

}  // namespace veskaloom::backend::l4

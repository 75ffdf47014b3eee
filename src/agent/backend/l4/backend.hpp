#pragma once
// L4Backend: the tunnel data path's state and the road of every player packet from a link to
// its flow and back. A packet is classified, its destination resolved to a tunnel and local game
// server, banned players are turned away, packets for guarded TCP targets go through the target
// guard, and the packet is taken into its flow: TCP into the user-space stack, which terminates
// the player's connection and is bridged to an ordinary connection to the game server; UDP out
// of the flow's own socket. Replies are built into IPv4 packets on the out-queue. Every refused
// packet is counted under its reason.
//
// Single-threaded: the owner's task calls everything and nothing here blocks. The sockets and
// their tasks belong to a GameServerSide (socket_side.hpp on the agent's loop).
//
// The owner's loop, in order of use:
//   - handle_link_packet for every player packet a link delivers;
//   - after every wake-up: poll(now), then send every packet of out_queue() over the link to its
//     PoP (any up link for PoP 0) and clear_out_queue();
//   - every event of its task channel: finish_game_server_connect / forward_udp_reply;
//   - sweep(now) about once a second;
//   - wait on the wake-up it gave create_l4_backend (raised by the data path's tasks; take a
//     fresh wait before each), on the task channel, and until the deadline that
//     next_poll_delay() and the two flags give (see there);
//   - set_inner_mtu whenever its links' smallest inner MTU changes.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/backend/l4/game_server_side.hpp"
#include "agent/backend/l4/packet_list.hpp"
#include "agent/backend/l4/task_events.hpp"
#include "agent/backend/l4/tcp_connections.hpp"
#include "agent/datapath/drop_reason.hpp"
#include "agent/datapath/flow_table.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "agent/guard/target_guard.hpp"
#include "agent/playeraddrs/player_addresses.hpp"
#include "base/bytes.hpp"
#include "base/outcome.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/stack.hpp"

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

struct BannedPlayer {
    u64 tunnel_id = 0;
    Ipv4Address player;
    bool operator==(const BannedPlayer&) const = default;
};

// When the owner's loop must poll again.
struct PollDelay {
    // None: the stack has no timer running; 0: poll at once (packets wait for the stack or
    // output waits in it); else microseconds until the stack's next timer.
    std::optional<u64> delay_us;
    // Some player connection still waits for its game-server connect.
    bool connect_pending = false;
};

inline constexpr u16 k_initial_inner_mtu = 1400;
// Player TCP packets waiting for the stack; more are dropped as "busy".
inline constexpr std::size_t k_max_rx_packets = 4096;
// The stack's interface MTU; the SYN-ACKs it sends are clamped to the inner MTU on the way out.
inline constexpr u16 k_stack_mtu = 1444;

class L4Backend {
public:
    // `seed` is 8 random bytes; it keys the flow hashes and the stack's sequence numbers.
    // `game_servers` must outlive the backend.
    L4Backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed, GameServerSide& game_servers);
    // The same, owning its game-server side.
    L4Backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed,
              std::unique_ptr<GameServerSide> game_servers);
    ~L4Backend();
    L4Backend(const L4Backend&) = delete;
    L4Backend& operator=(const L4Backend&) = delete;

    // ---- Player packets -------------------------------------------------------------------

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

    // ---- The owner's loop -----------------------------------------------------------------

    // Runs the stack over the player packets that arrived, moves bytes between the player
    // sockets and the game-server connections, and queues what the stack sends on the
    // out-queue; at most four passes. Removes the connections that have ended, and those still
    // without game server or handshake after 10 s. Sets poll_again() and moved_bytes().
    void poll(u64 now);
    // When to poll next. The agent's deadline term from it: no delay, none; a delay of 1 ms or
    // more, now plus the whole milliseconds; under 1 ms, now when poll_again() or moved_bytes(),
    // else now + 10 ms while a connect is pending (so the loop does not spin), else now.
    PollDelay next_poll_delay(u64 now) const;
    // The last poll stopped with packets left to send: poll again without sleeping.
    bool poll_again() const { return poll_again_; }
    // The last poll moved bytes between player sockets and game-server connections.
    bool moved_bytes() const { return moved_bytes_; }

    // The packets queued for the links since the last clear_out_queue(), oldest first; the
    // views stay valid until then.
    std::span<const OutgoingPacket> out_queue() const { return out_queue_.packets(); }
    void clear_out_queue() { out_queue_.clear(); }

    // A game-server connect ended. Connected: the stream is bridged to the player's socket (its
    // PROXY header first) and the held SYN-ACK goes out. Failed: logged, counted, marked in the
    // target guard, and the player's socket reset. For a connection that has gone, the stream
    // is closed.
    void finish_game_server_connect(u64 now, ConnectResult result);
    // A game server's datagram for a flow: built into an IPv4/UDP packet for the player on the
    // out-queue, or dropped as "too_big" when the links cannot carry it (the first one logged).
    void forward_udp_reply(u64 now, UdpDatagram datagram);
    // Periodic clean-up, about once a second: idle guard records, idle send buffers given back,
    // expired flows and their sockets.
    void sweep(u64 now);
    // The smallest inner MTU of the usable links (1400 when none): bounds UDP replies and the
    // MSS that players are offered.
    void set_inner_mtu(u16 mtu) { inner_mtu_ = mtu; }
    u16 inner_mtu() const { return inner_mtu_; }

    // ---- The runtime's other changes ------------------------------------------------------

    // Resets every player connection to a guarded tunnel's target `local` (a Minecraft: Bedrock
    // server found behind a TCP tunnel); the next poll removes them.
    void close_tcp_to_target(Ipv4Endpoint local);
    // Replaces the banned players and ends their flows: UDP flows at once, TCP connections are
    // reset. Their later packets are dropped as "banned" (a TCP packet answered with a reset).
    void set_banned_players(std::span<const BannedPlayer> banned);
    // Forgets the UDP flows of these tunnels (their next datagram opens a new socket toward the
    // tunnel's current target), and closes every UDP socket whose flow is gone.
    void forget_tunnel_flows(std::span<const u64> tunnel_ids);
    // Removes the flows past their time: UDP flows idle longer than their tunnel's UDP idle
    // time, TCP flows whose connection is gone. Gives how many went.
    std::size_t expire_flows(u64 now);

    // ---- What the views read --------------------------------------------------------------

    // Distinct player addresses over all flows.
    std::size_t count_distinct_players() const { return flows_.count_distinct_players(); }
    datapath::TunnelTable& tunnel_table() { return tunnels_; }
    const datapath::TunnelTable& tunnel_table() const { return tunnels_; }
    guard::TargetGuard& target_guard() { return guard_; }
    const guard::TargetGuard& target_guard() const { return guard_; }
    const datapath::FlowTable& flows() const { return flows_; }
    playeraddrs::PlayerAddresses& player_addresses() { return player_addresses_; }
    const playeraddrs::PlayerAddresses& player_addresses() const { return player_addresses_; }
    const L4Limits& limits() const { return limits_; }
    const L4Counters& counters() const { return counters_; }
    const datapath::DropCounters& drops() const { return drops_; }
    std::size_t udp_flow_count() const { return udp_flows_.size(); }
    std::size_t tcp_connection_count() const { return tcp_.size(); }
    const TcpConnections& tcp_connections() const { return tcp_; }
    const netstack::Stack& stack() const { return stack_; }
    // Player TCP packets waiting for the stack, oldest first.
    std::span<const OutgoingPacket> rx_queue() const { return device_.rx.packets(); }

private:
    struct UdpFlow {
        u64 flow_id = 0;
        u64 tunnel_id = 0;
    };
    struct BannedPlayerHash {
        std::size_t operator()(const BannedPlayer& banned) const;
    };
    // The stack's device: what the stack transmits is appended to the TX list.
    struct StackDevice final : netstack::Device {
        MutableByteView transmit(std::size_t length) override { return tx.append(0, length); }
        PacketList rx;
        PacketList tx;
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
    Admission open_tcp_connection(u64 now, u16 pop_id, ByteView syn, const FlowKey& key,
                                  const ResolvedTarget& target);
    // The player's socket in the stack (its SYN-ACK held) and the game-server connect asked of
    // the owner; false when it cannot start ("busy").
    bool start_tcp_flow(u64 now, const FlowKey& key, const ResolvedTarget& target, u64 receive_size,
                        ByteView syn);
    Admission queue_rx_packet(ByteView packet, bool opens);
    // Before a packet of a connection whose receive window has closed: an ACK that lets the
    // stack learn the player's acknowledgment and window, which it would drop with the data.
    void inject_window_ack(const FlowKey& key, ByteView packet);
    void charge(u64 bytes) { counters_.tcp_buffer_bytes += bytes; }
    void release_charge(u64 bytes);
    void remove_tcp_connection(u64 connection_id);

    // The poll's steps (tcp_bridge.cpp).
    bool move_connection_bytes(TcpConnection& connection);
    bool move_to_server(TcpConnection& connection);
    bool move_to_player(TcpConnection& connection);
    void grow_send_size(TcpConnection& connection, u64 waiting);
    void trim_send_size(TcpConnection& connection);
    void queue_stack_output(u64 now);
    void remove_ended_connections(u64 now);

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
    std::unique_ptr<GameServerSide> owned_game_servers_;
    GameServerSide& game_servers_;
    guard::TargetGuard guard_;
    datapath::FlowTable flows_;
    playeraddrs::PlayerAddresses player_addresses_;
    StackDevice device_;
    netstack::Stack stack_;
    TcpConnections tcp_;
    std::unordered_map<FlowKey, UdpFlow, datapath::FlowKeyHash> udp_flows_;
    std::unordered_map<u64, FlowKey> udp_flow_keys_;
    std::unordered_map<u64, u64> udp_flows_per_tunnel_;
    std::unordered_set<BannedPlayer, BannedPlayerHash> banned_;
    PacketList out_queue_;
    ByteBuffer udp_datagram_;
    datapath::DropCounters drops_;
    L4Counters counters_;
    // Connections whose game-server connect still runs.
    std::size_t connecting_ = 0;
    u64 next_flow_id_ = 1;
    u16 inner_mtu_ = k_initial_inner_mtu;
    bool poll_again_ = false;
    bool moved_bytes_ = false;
    bool buffer_warning_given_ = false;
    bool bedrock_warning_given_ = false;
    bool too_big_warning_given_ = false;
};

// A backend over a game-server side that the caller keeps (tests, benchmarks); an owner on the
// agent's loop uses the create_l4_backend of socket_side.hpp.
std::unique_ptr<L4Backend> create_l4_backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed,
                                             GameServerSide& game_servers);

}  // namespace veskaloom::backend::l4

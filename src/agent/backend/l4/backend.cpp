/*
 * Decides whether a player packet may enter a flow, and ends flows on a ban, a tunnel change or
 * age. handle_link_packet classifies the packet, resolves its target and applies bans and the
 * guard before accept_parsed hands it to the TCP or UDP road; a refusal goes through drop(), which
 * counts it and gives back the reason. Records in flows_ and the live state in tcp_ and udp_flows_
 * are separate tables, so removing a UDP record must be followed by closing its socket. sweep()
 * does both periodically, in that order.
 */
#include "agent/backend/l4/backend.hpp"

#include <algorithm>

#include "agent/datapath/proxy_header.hpp"
#include "base/clock.hpp"
#include "netstack/packet/builders.hpp"

namespace veskaloom::backend::l4 {
namespace {

using datapath::ResolveError;

// Whatever is not no_endpoint counts as no_local_target, so a new Kind would land there too.
PlayerDropReason reason_for(const ResolveError& error) {
    return error.kind == ResolveError::Kind::no_endpoint ? PlayerDropReason::no_endpoint
                                                         : PlayerDropReason::no_local_target;
}

// Packet buffers kept between bursts in each of the data path's packet lists.
constexpr std::size_t k_kept_packet_buffers = 256;

}  // namespace

// The product wraps at 64 bits; the odd multiplier keeps different tunnel ids different before the
// address is mixed into the low 32 bits.
std::size_t L4Backend::BannedPlayerHash::operator()(const BannedPlayer& banned) const {
    return std::hash<u64>{}(banned.tunnel_id * 0x9e3779b97f4a7c15ULL ^ banned.player.to_u32());
}

// Members initialise in the order the class declares them: flows_ reads limits_ and stack_ takes
// device_, so both must stay declared earlier. The default limits give flows_ 1024 + 512 = 1536.
L4Backend::L4Backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed, GameServerSide& game_servers)
    : tunnels_(std::move(tunnels)),
      limits_(std::move(limits)),
      game_servers_(game_servers),
      flows_(limits_.max_udp_flows_per_tunnel + limits_.max_tcp_per_tunnel, seed),
      stack_(device_, netstack::StackConfig{k_stack_mtu, seed}),
      udp_flows_(0, datapath::FlowKeyHash(seed)) {
    // Room for the PROXY header plus 65535 bytes, the most a 16-bit length can state, so the
    // buffer need not grow per datagram.
    udp_datagram_.reserve(datapath::k_proxy_v2_ipv4_header_size + 0xffff);
}

// The reference is bound while the parameter still owns the object; moving the pointer afterwards
// does not move the object itself.
L4Backend::L4Backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed,
                     std::unique_ptr<GameServerSide> game_servers)
    : L4Backend(std::move(tunnels), std::move(limits), seed, *game_servers) {
    owned_game_servers_ = std::move(game_servers);
}

// The connections go before the stack whose sockets use their buffers.
L4Backend::~L4Backend() {
    while (tcp_.size() > 0) remove_tcp_connection(tcp_.begin()->first);
}

Admission L4Backend::drop(PlayerDropReason reason) {
    drops_.count(reason);
    return reason;
}

// The order of the checks picks the reason: a fragment of another protocol counts as not_tcp_udp,
// not as fragment. The packet's source becomes the player side of the key, its destination the
// public side.
Outcome<FlowKey, PlayerDropReason> L4Backend::classify_player_packet(ByteView packet) {
    const packet::Ipv4Parse parsed = packet::parse_ipv4_packet(packet);
    if (!parsed) return *drop(PlayerDropReason::malformed);
    if (parsed->protocol != packet::protocol_tcp && parsed->protocol != packet::protocol_udp)
        return *drop(PlayerDropReason::not_tcp_udp);
    // A first fragment has offset 0 but more_fragments set, a last one the reverse, so both fields
    // are tested.
    if (parsed->fragment_offset != 0 || parsed->more_fragments) return *drop(PlayerDropReason::fragment);
    if (!parsed->has_ports()) return *drop(PlayerDropReason::malformed);
    return FlowKey{parsed->source, parsed->source_port, parsed->destination, parsed->destination_port,
                   parsed->protocol};
}

Admission L4Backend::handle_link_packet(u64 now, u16 pop_id, ByteView packet) {
    const FlowKey key = VK_TRY(classify_player_packet(packet));
    auto resolution = resolve_cache_.resolve(tunnels_, key.public_ip, key.protocol, key.public_port);
    if (!resolution) return drop(reason_for(resolution.error()));
    const ResolvedTarget& target = resolution.value();
    // Classification succeeded, so the packet parses.
    const packet::Ipv4View view = *packet::parse_ipv4_packet(packet);

    // The empty() test spares hashing every packet while nobody is banned. Bans come before the
    // guard, so a banned player's packets never reach it.
    if (!banned_.empty() && banned_.contains(BannedPlayer{target.tunnel_id, key.player_ip})) {
        queue_reset(pop_id, packet, view);
        return drop(PlayerDropReason::banned);
    }
    if (target.guarded) {
        if (auto refused = guard_packet(now, pop_id, packet, view, key, target)) return refused;
    }
    return accept_parsed(now, pop_id, packet, view, key, target);
}

// Gives nothing when the packet may go on, else the reason already counted by drop().
Admission L4Backend::guard_packet(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                                  const FlowKey& key, const ResolvedTarget& target) {
    // A SYN sent again for a flow already in flows_ does not count as opening one.
    const bool opens_flow = view.has_tcp_flag(packet::tcp_flag::syn) &&
                            !view.has_tcp_flag(packet::tcp_flag::ack) && !flows_.contains(key);
    const ByteView payload = view.is_tcp() ? packet::tcp_payload(packet, view) : ByteView{};
    const guard::GuardTarget guard_target{target.tunnel_id, target.local, target.proxy};
    // A waiting packet gets no reset, which leaves the player's TCP free to retransmit; a refused
    // one is answered with a reset that ends the attempt.
    switch (guard_.admit_to_target(now, guard_target, opens_flow, payload, pop_id, packet)) {
        case guard::GuardVerdict::pass: return std::nullopt;
        case guard::GuardVerdict::waiting: return drop(PlayerDropReason::waiting);
        case guard::GuardVerdict::refused:
            queue_reset(pop_id, packet, view);
            return drop(PlayerDropReason::refused);
    }
    return std::nullopt;
}

// UDP has no reset, so such a packet gets no answer. The reset leaves by the PoP the packet came
// from, once the owner sends the out-queue.
void L4Backend::queue_reset(u16 pop_id, ByteView packet, const packet::Ipv4View& view) {
    if (!view.is_tcp()) return;
    if (const auto reset = packet::build_tcp_reset(packet, view)) out_queue_.append(pop_id, *reset);
}

// Joins the road of handle_link_packet at accept_parsed, past its resolve, ban and guard steps,
// because the caller brings its own target.
Admission L4Backend::accept_player_packet(u64 now, u16 pop_id, ByteView packet, const FlowKey& key,
                                          ResolvedTarget target) {
    const packet::Ipv4Parse parsed = packet::parse_ipv4_packet(packet);
    if (!parsed) return drop(PlayerDropReason::malformed);
    return accept_parsed(now, pop_id, packet, *parsed, key, target);
}

Admission L4Backend::accept_parsed(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                                   const FlowKey& key, ResolvedTarget target) {
    // Packets turned away by classification, resolving, a ban or the guard have not reached this
    // count; those refused below are included.
    ++counters_.packets_in;
    // Neither side may be an address no player or edge could have: a PROXY header must never
    // name a forged loopback player to the game server.
    if (!datapath::is_routable_flow_address(key.player_ip) ||
        !datapath::is_routable_flow_address(key.public_ip) || key.player_port == 0 || key.public_port == 0)
        return drop(PlayerDropReason::malformed);
    if (view.is_udp()) return accept_udp(now, pop_id, packet, view, key, target);
    if (view.is_tcp()) return accept_tcp(now, pop_id, packet, view, key, target);
    return drop(PlayerDropReason::malformed);
}

void L4Backend::set_banned_players(std::span<const BannedPlayer> banned) {
    banned_ = std::unordered_set<BannedPlayer, BannedPlayerHash>(banned.begin(), banned.end());
    if (banned_.empty()) return;
    // Keys are gathered first because removing a flow inside the loop would change the table being
    // walked.
    std::vector<FlowKey> ended;
    for (const auto& [key, record] : flows_)
        if (banned_.contains(BannedPlayer{record.tunnel_id, key.player_ip})) ended.push_back(key);
    for (const FlowKey& key : ended) {
        if (const auto connection = tcp_.id_of(key)) {
            // The player gets a reset; the next poll and sweep remove the connection and flow.
            stack_.abort(tcp_.find(*connection)->socket);
        } else {
            // The record and the socket state live in different tables, so both must go.
            flows_.remove(key);
            remove_udp_flow(key);
        }
    }
}

// TCP flows are left alone: their connections stay bridged to the server they already have.
void L4Backend::forget_tunnel_flows(std::span<const u64> tunnel_ids) {
    flows_.remove_if([&](const FlowKey& key, const datapath::FlowRecord& record) {
        return key.protocol == packet::protocol_udp &&
               std::find(tunnel_ids.begin(), tunnel_ids.end(), record.tunnel_id) != tunnel_ids.end();
    });
    remove_orphaned_udp_flows();
}

// expire_flows must run before remove_orphaned_udp_flows, which closes the sockets of the records
// just removed.
void L4Backend::sweep(u64 now) {
    guard_.expire_target_records(now);
    for (auto& [id, connection] : tcp_) trim_send_size(connection);
    expire_flows(now);
    remove_orphaned_udp_flows();
    // What a burst left behind in the packet lists goes back too.
    device_.rx.trim(k_kept_packet_buffers);
    device_.tx.trim(k_kept_packet_buffers);
    out_queue_.trim(k_kept_packet_buffers);
}

std::size_t L4Backend::expire_flows(u64 now) {
    return flows_.remove_if([&](const FlowKey& key, const datapath::FlowRecord& record) {
        const u64 idle = age(now, record.last_seen);
        // A TCP record lives as long as its connection. Without one it still stays while idle is
        // 0, so a record seen at this very time is kept until a later sweep.
        if (key.protocol != packet::protocol_udp) return !tcp_.id_of(key) && idle > 0;
        const auto resolution =
            resolve_cache_.resolve(tunnels_, key.public_ip, key.protocol, key.public_port);
        // The limit is looked up at each check, with the table's default when the tunnel no longer
        // resolves. The comparison is strict: with a limit of 60000, idle 60000 stays and 60001
        // goes.
        return idle > (resolution ? resolution->udp_idle_ms : tunnels_.default_udp_idle_ms());
    });
}

// The default address leaves the choice of source to the system.
Ipv4Address L4Backend::source_address_for(Ipv4Address player, const ResolvedTarget& target) {
    if (!limits_.player_addresses) return {};
    // A Bedrock target at this computer's own local_ipv4() counts as local too, though it is not a
    // loopback address.
    const bool on_this_computer = target.local.address.is_loopback() ||
                                  (target.bedrock && tunnels_.local_ipv4() == target.local.address);
    return on_this_computer ? player_addresses_.player_address_for(player) : Ipv4Address{};
}

// None means the routing table decides, whereas a loaded 0 means there is no network to use;
// callers must keep the two apart.
std::optional<u32> L4Backend::unicast_interface_for(Ipv4Address target) const {
    if (!limits_.unicast_interface || target.is_loopback()) return std::nullopt;
    // Relaxed order is enough, as only the number itself is read; a change by the owner applies to
    // later requests.
    return limits_.unicast_interface->load(std::memory_order_relaxed);
}

// The backend only borrows game_servers here, so owned_game_servers_ stays null.
std::unique_ptr<L4Backend> create_l4_backend(datapath::TunnelTable tunnels, L4Limits limits, u64 seed,
                                             GameServerSide& game_servers) {
    return std::make_unique<L4Backend>(std::move(tunnels), std::move(limits), seed, game_servers);
}

}  // namespace veskaloom::backend::l4

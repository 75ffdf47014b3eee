// Player UDP: the first datagram of a flow opens the flow's socket toward the game server (bound
// to the player's own loopback address when the server runs here); every datagram is then sent
// from it, behind a PROXY v2 header when the tunnel asks for one. The game server's datagrams
// come back as IPv4/UDP packets for the player.

#include <fmt/format.h>

#include "agent/backend/l4/backend.hpp"
#include "agent/datapath/counts.hpp"
#include "agent/datapath/proxy_header.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "netstack/packet/builders.hpp"

namespace veskaloom::backend::l4 {
namespace {

constexpr std::string_view k_log_target = log::k_backend_l4_target;
constexpr std::size_t k_udp_header_size = 8;

}  // namespace

// Admits one datagram, opening its flow if needed; an empty result means it was handed on,
// otherwise it carries the drop. The checks run from the cheapest to the one that creates a
// socket, and target is a copy, so it can be adjusted here without touching the caller's.
Admission L4Backend::accept_udp(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                                const FlowKey& key, ResolvedTarget target) {
    // Fragments are turned away since only a first one carries the UDP header. The length checks
    // also protect the subspan below: total_length must cover the IP header plus 8 bytes and must
    // not exceed the bytes received.
    if (view.more_fragments || view.fragment_offset != 0 ||
        std::size_t{view.header_length} + k_udp_header_size > view.total_length ||
        view.total_length > packet.size())
        return drop(PlayerDropReason::malformed);
    // A Bedrock server is reached on this computer's own address: on loopback it would tell
    // players to join 127.0.0.1.
    if (target.bedrock && target.local.address.is_loopback()) {
        // Replaced before the flow is opened, because open_udp_flow derives the source address and
        // the interface from this address too. A flow already open is addressed by its id and does
        // not use it.
        const auto own_address = tunnels_.local_ipv4();
        if (!own_address) return drop(PlayerDropReason::no_local_target);
        target.local.address = *own_address;
    }

    auto flow = udp_flows_.find(key);
    if (flow == udp_flows_.end()) {
        // The limit applies to new flows only, so players already connected go on when their
        // tunnel is full. It is tested before flows_.insert, so a refusal here leaves no record
        // behind. With a limit of 100, the flow that finds 100 counted is refused.
        auto per_tunnel = udp_flows_per_tunnel_.find(target.tunnel_id);
        if (per_tunnel != udp_flows_per_tunnel_.end() &&
            per_tunnel->second >= limits_.max_udp_flows_per_tunnel)
            return drop(PlayerDropReason::table_full);
    }
    // Runs for every datagram, not just the first, with the PoP it came through and the current
    // time. A refusal drops the datagram even if the flow has a socket.
    if (flows_.insert(key, target.tunnel_id, pop_id, now) == datapath::FlowInsert::refused)
        return drop(PlayerDropReason::table_full);
    if (flow == udp_flows_.end()) {
        if (auto refused = open_udp_flow(key, target)) return refused;
        // The earlier lookup gave end(), so the entry that open_udp_flow has just stored must be
        // looked up again.
        flow = udp_flows_.find(key);
    }

    // The payload ends at total_length, not at the end of the packet, so trailing bytes are left
    // out. With a 20-byte header and a total length of 48, it starts at offset 28 and is 20 bytes
    // long.
    const ByteView payload =
        packet.subspan(std::size_t{view.header_length} + k_udp_header_size,
                       std::size_t{view.total_length} - view.header_length - k_udp_header_size);
    if (target.proxy == config::ProxyProtocol::off) {
        game_servers_.send_udp(flow->second.flow_id, payload);
    } else {
        // The member buffer is used again for each datagram: resizing cuts off the previous
        // payload and leaves exactly the header's room, then the new payload is appended behind
        // it.
        udp_datagram_.resize(datapath::k_proxy_v2_ipv4_header_size);
        datapath::write_udp_proxy_header(std::span<u8, datapath::k_proxy_v2_ipv4_header_size>(udp_datagram_),
                                         key.player(), key.public_endpoint());
        udp_datagram_.insert(udp_datagram_.end(), payload.begin(), payload.end());
        game_servers_.send_udp(flow->second.flow_id, udp_datagram_);
    }
    return std::nullopt;
}

// Expects the key to be in flows_ already. On success it fills both UDP maps and the tunnel's
// tally; on failure it takes the key out of flows_ again, so the player's next datagram starts
// afresh.
Admission L4Backend::open_udp_flow(const FlowKey& key, const ResolvedTarget& target) {
    // The id is used up even when opening fails, so a later attempt gets a different one.
    const UdpFlowRequest request{next_flow_id_++, source_address_for(key.player_ip, target), target.local,
                                 unicast_interface_for(target.local.address), target.bedrock};
    auto opened = game_servers_.open_udp_flow(request);
    if (!opened) {
        const std::string local = target.local.to_string();
        flows_.remove(key);
        // Permission denied for a Bedrock target can come back with every datagram, so it is
        // logged once per backend and reported as refused. Any other failure is logged each time
        // and reported as busy.
        if (target.bedrock && opened.error().kind() == ErrorKind::permission_denied) {
            if (!bedrock_warning_given_) {
                bedrock_warning_given_ = true;
                VK_WARN(k_log_target,
                        fmt::format("not sending Bedrock players to the game server: {}",
                                    opened.error().to_string()),
                        {"local", local});
            }
            return drop(PlayerDropReason::refused);
        }
        VK_WARN(k_log_target,
                fmt::format("cannot open a UDP socket for a player: {}", opened.error().to_string()),
                {"local", local});
        return drop(PlayerDropReason::busy);
    }
    ++counters_.udp_flows_total;
    VK_DEBUG(k_log_target, "new UDP flow", {"tunnel", target.tunnel_id},
             {"player", key.player().to_string()});
    // The two maps are inverses: key to id for datagrams from the player, id to key for replies.
    // remove_udp_flow has to undo both, and the tally below.
    udp_flows_.insert_or_assign(key, UdpFlow{request.flow_id, target.tunnel_id});
    udp_flow_keys_.insert_or_assign(request.flow_id, key);
    ++udp_flows_per_tunnel_[target.tunnel_id];
    return std::nullopt;
}

// Finds the player by flow id and queues the reply for the PoP in the flow's record. A reply whose
// flow is gone from either table is discarded without being counted as a drop.
void L4Backend::forward_udp_reply(u64 now, UdpDatagram datagram) {
    const ByteView payload = datagram.bytes;
    const auto key = udp_flow_keys_.find(datagram.flow_id);
    datapath::FlowRecord* record = key == udp_flow_keys_.end() ? nullptr : flows_.find(key->second);
    if (record != nullptr) {
        // Noted before the size check, so even a reply that is too large keeps the flow fresh and
        // counts as a packet to the player.
        record->last_seen = now;
        ++record->packets_to_player;
        const std::size_t size = packet::udp_packet_size(payload.size());
        if (payload.size() <= packet::max_udp_reply_payload && size <= inner_mtu_) {
            const FlowKey& flow = key->second;
            // Keeps the low 16 bits of the mix: id 5 at time 3 gives 6, and the value changes as
            // time moves on.
            const auto identification = static_cast<u16>(datagram.flow_id ^ now);
            packet::write_udp_packet(out_queue_.append(record->pop_id, size), flow.public_endpoint(),
                                     flow.player(), payload, identification);
            ++counters_.packets_out;
        } else {
            if (!too_big_warning_given_) {
                too_big_warning_given_ = true;
                VK_WARN(
                    k_log_target,
                    "the game server sent a UDP reply too large for the tunnel; it was dropped (later ones "
                    "are counted in `status --json`)",
                    {"size", payload.size()});
            }
            drops_.count(PlayerDropReason::too_big);
        }
    }
    // Every path ends here to hand the buffer back. It must stay last, as payload is a view into
    // these bytes.
    game_servers_.recycle(std::move(datagram.bytes));
}

// Does nothing for an unknown key. The entry in udp_flows_ is erased last because the steps before
// it read its id and tunnel; flows_ is left alone.
void L4Backend::remove_udp_flow(const FlowKey& key) {
    auto flow = udp_flows_.find(key);
    if (flow == udp_flows_.end()) return;
    game_servers_.close_udp_flow(flow->second.flow_id);
    udp_flow_keys_.erase(flow->second.flow_id);
    datapath::lower_count(udp_flows_per_tunnel_, flow->second.tunnel_id);
    udp_flows_.erase(flow);
}

// Brings the sockets in line with flows_: a flow whose record has gone loses its socket. The keys
// are copied first, since removing entries during the loop would invalidate its iterator.
void L4Backend::remove_orphaned_udp_flows() {
    std::vector<FlowKey> orphaned;
    for (const auto& [key, flow] : udp_flows_)
        if (!flows_.contains(key)) orphaned.push_back(key);
    for (const FlowKey& key : orphaned) remove_udp_flow(key);
}

}  // namespace veskaloom::backend::l4

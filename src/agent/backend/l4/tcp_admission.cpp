// Player TCP: a SYN of a new flow is admitted against the connection limits and the buffer
// budget and gets a connection record whose game-server connect is asked of the owner; every
// packet then goes (copied) into the receive queue of the user-space stack.

#include <fmt/format.h>

#include "agent/backend/l4/backend.hpp"
#include "base/log.hpp"

namespace veskaloom::backend::l4 {
namespace {

constexpr std::string_view k_log_target = "veskaloom_agent::backend::l4";
// Below this much free budget (in sixteenths) new connections get the small receive buffer.
constexpr u64 k_short_budget_margin = 344064;
constexpr u64 k_mib = 1048576;

}  // namespace

Admission L4Backend::accept_tcp(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                                const FlowKey& key, const ResolvedTarget& target) {
    const bool opens = view.has_tcp_flag(packet::tcp_flag::syn) && !view.has_tcp_flag(packet::tcp_flag::ack);
    if (flows_.contains(key)) {
        flows_.insert(key, target.tunnel_id, pop_id, now);
    } else if (opens) {
        if (auto refused = open_tcp_connection(now, pop_id, key, target)) return refused;
    }
    // A packet of no known flow that opens none still goes in: the stack answers it as TCP says.
    return queue_rx_packet(packet, opens);
}

Admission L4Backend::open_tcp_connection(u64 now, u16 pop_id, const FlowKey& key,
                                         const ResolvedTarget& target) {
    if (tcp_.tunnel_count(target.tunnel_id) >= limits_.max_tcp_per_tunnel ||
        tcp_.player_count(target.tunnel_id, key.player_ip) >= limits_.max_tcp_per_player)
        return drop(PlayerDropReason::table_full);

    const u64 budget = limits_.tcp_buffer_budget;
    u64& charged = counters_.tcp_buffer_bytes;
    const bool short_of_memory = budget / 16 < charged + k_short_budget_margin;
    const u64 receive_size = short_of_memory ? k_small_receive_buffer : k_large_receive_buffer;
    const u64 charge = buffer_cost(receive_size, k_initial_send_size);
    if (charged + charge > budget) {
        if (!buffer_warning_given_) {
            buffer_warning_given_ = true;
            VK_WARN(k_log_target,
                    fmt::format("refusing new TCP players: all {} MiB of buffer memory is in use; raise [l4] "
                                "tcp_buffer_mib if this machine has memory to spare",
                                budget / k_mib),
                    {"connections", tcp_.size()});
        }
        return drop(PlayerDropReason::tcp_memory_full);
    }
    charged += charge;
    if (flows_.insert(key, target.tunnel_id, pop_id, now) == datapath::FlowInsert::refused) {
        release_charge(receive_size, k_initial_send_size);
        return drop(PlayerDropReason::table_full);
    }
    if (!start_tcp_flow(now, key, target, receive_size)) {
        release_charge(receive_size, k_initial_send_size);
        flows_.remove(key);
        return drop(PlayerDropReason::busy);
    }
    return std::nullopt;
}

bool L4Backend::start_tcp_flow(u64 now, const FlowKey& key, const ResolvedTarget& target, u64 receive_size) {
    const u64 id = next_flow_id_++;
    ConnectRequest request{id, source_address_for(key.player_ip, target), target.local,
                           unicast_interface_for(target.local.address)};
    game_servers_.start_connect(request);
    tcp_.add(id, TcpConnection{key, target, receive_size, k_initial_send_size, now});
    ++counters_.tcp_connections_total;
    return true;
}

Admission L4Backend::queue_rx_packet(ByteView packet, bool opens) {
    if (rx_queue_.size() >= k_max_rx_packets) return drop(PlayerDropReason::busy);
    ByteBuffer& copy = rx_queue_.emplace_back(packet.begin(), packet.end());
    // The player must not send segments larger than the links carry.
    if (opens) packet::clamp_tcp_mss(copy, inner_mtu_);
    return std::nullopt;
}

void L4Backend::release_charge(u64 receive_size, u64 send_size) {
    const u64 cost = buffer_cost(receive_size, send_size);
    u64& charged = counters_.tcp_buffer_bytes;
    charged = charged > cost ? charged - cost : 0;
}

void L4Backend::close_tcp_connection(u64 connection_id) {
    const auto connection = tcp_.remove(connection_id);
    if (!connection) return;
    game_servers_.cancel_connect(connection_id);
    release_charge(connection->receive_size, connection->send_size);
    flows_.remove(connection->key);
}

}  // namespace veskaloom::backend::l4

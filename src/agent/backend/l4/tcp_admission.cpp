// Player TCP: a SYN of a new flow is admitted against the connection limits and the buffer
// budget and gets a socket in the user-space stack, whose SYN-ACK waits until the game server has
// accepted the connection asked of the owner; every packet then goes (copied) into the stack's
// receive queue.

#include <fmt/format.h>

#include "agent/backend/l4/backend.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "netstack/packet/builders.hpp"

namespace veskaloom::backend::l4 {
namespace {

constexpr std::string_view k_log_target = log::k_backend_l4_target;
// Below this much free budget (in sixteenths) new connections get the small receive buffer.
constexpr u64 k_short_budget_margin = 344064;
constexpr u64 k_mib = 1048576;
constexpr u64 k_keepalive_interval_ms = 60000;
constexpr u64 k_keepalive_timeout_ms = 180000;

// States in which the player may still send bytes: its FIN has not arrived, even if this side has
// already sent its own.
bool takes_data(netstack::TcpState state) {
    using netstack::TcpState;
    return state == TcpState::established || state == TcpState::fin_wait_1 || state == TcpState::fin_wait_2;
}

}  // namespace

Admission L4Backend::accept_tcp(u64 now, u16 pop_id, ByteView packet, const packet::Ipv4View& view,
                                const FlowKey& key, const ResolvedTarget& target) {
    // A SYN with ACK is the second step of a handshake and does not open a connection.
    const bool opens = view.has_tcp_flag(packet::tcp_flag::syn) && !view.has_tcp_flag(packet::tcp_flag::ack);
    // A repeated SYN of a known flow lands here, so it only refreshes the record and does not open
    // a second connection.
    if (flows_.contains(key)) {
        flows_.insert(key, target.tunnel_id, pop_id, now);
    } else if (opens) {
        if (auto refused = open_tcp_connection(now, pop_id, packet, key, target)) return refused;
    }
    // Must come before the packet itself is queued, so that the stack sees the acknowledgement
    // first.
    inject_window_ack(key, packet);
    // A packet of no known flow that opens none still goes in: the stack answers it as TCP says.
    return queue_rx_packet(packet, opens);
}

Admission L4Backend::open_tcp_connection(u64 now, u16 pop_id, ByteView syn, const FlowKey& key,
                                         const ResolvedTarget& target) {
    // A connection that still holds this 4-tuple gives way, with its socket and budget.
    if (const auto old = tcp_.id_of(key)) remove_tcp_connection(*old);
    // Counted after the old connection has gone, so a player at the limit can still replace its
    // own.
    if (tcp_.tunnel_count(target.tunnel_id) >= limits_.max_tcp_per_tunnel ||
        tcp_.player_count(target.tunnel_id, key.player_ip) >= limits_.max_tcp_per_player)
        return drop(PlayerDropReason::table_full);

    const u64 budget = limits_.tcp_buffer_budget;
    const u64 charged = counters_.tcp_buffer_bytes;
    // With a budget of 256 MiB, budget / 16 is 16777216, so new connections get the small buffer
    // once more than 16433152 bytes are charged.
    const bool short_of_memory = budget / 16 < charged + k_short_budget_margin;
    const u64 receive_size = short_of_memory ? k_small_receive_buffer : k_large_receive_buffer;
    const u64 cost = buffer_cost(receive_size, k_initial_send_size);
    if (charged + cost > budget) {
        // While the flag is set, further refusals are dropped without a log line, so a rush of
        // players cannot flood the log.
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
    // Charge, flow record and socket are taken in this order, and each failure below gives back
    // what was taken before it; a missed step would leak budget or leave a flow without a
    // connection.
    charge(cost);
    if (flows_.insert(key, target.tunnel_id, pop_id, now) == datapath::FlowInsert::refused) {
        release_charge(cost);
        return drop(PlayerDropReason::table_full);
    }
    if (!start_tcp_flow(now, key, target, receive_size, syn)) {
        release_charge(cost);
        flows_.remove(key);
        return drop(PlayerDropReason::busy);
    }
    return std::nullopt;
}

bool L4Backend::start_tcp_flow(u64 now, const FlowKey& key, const ResolvedTarget& target, u64 receive_size,
                               ByteView syn) {
    const auto view = packet::parse_ipv4_packet(syn);
    // The sequence number is read from bytes 4 to 7 of the TCP header, hence the 8.
    if (!view || !view->is_tcp() || syn.size() < std::size_t{view->header_length} + 8) return false;
    auto region = platform::SendRegion::map(k_send_region_size);
    if (!region) return false;
    TcpConnection connection;
    connection.key = key;
    connection.target = target;
    connection.receive_buffer.assign(receive_size, 0);
    connection.send_region = std::move(*region);
    connection.receive_size = receive_size;
    // The SYN itself uses up one sequence number: if it carries 1000, the player's first data byte
    // is 1001. move_to_server advances this as bytes are consumed.
    connection.receive_base = load_be32(syn.data() + view->header_length + 4) + 1;
    connection.send_size = k_initial_send_size;
    connection.start_time = now;

    // The stack works on the connection's own buffers. Moving the connection into tcp_ later keeps
    // the vector's storage in place, so the view stays valid.
    const netstack::SocketOptions options{connection.receive_buffer, connection.send_region.bytes(), true,
                                          k_keepalive_interval_ms, k_keepalive_timeout_ms};
    auto socket = stack_.open(options);
    if (!socket) return false;
    const netstack::FourTuple tuple{key.player(), key.public_endpoint()};
    if (!stack_.listen(*socket, tuple) || !stack_.set_send_capacity(*socket, k_initial_send_size)) {
        // The socket must go before this return frees the buffers it points to.
        stack_.remove(*socket);
        return false;
    }
    connection.socket = *socket;

    const u64 id = next_flow_id_++;
    // The result comes back through the channel that the owner reads, so it cannot be handled
    // before the connection is added below.
    game_servers_.start_connect(ConnectRequest{id, source_address_for(key.player_ip, target), target.local,
                                               unicast_interface_for(target.local.address)});
    tcp_.add(id, std::move(connection));
    ++connecting_;
    ++counters_.tcp_connections_total;
    return true;
}

// With a full receive buffer the stack has no room for a data packet and may discard it together
// with the ACK and window it carries, which would stall sending to the player. This queues a bare
// ACK with those two values, placed exactly where the stack expects the next byte.
void L4Backend::inject_window_ack(const FlowKey& key, ByteView packet) {
    const auto id = tcp_.id_of(key);
    if (!id) return;
    const TcpConnection& connection = *tcp_.find(*id);
    const netstack::SocketHandle socket = connection.socket;
    const std::size_t capacity = stack_.receive_capacity(socket);
    const std::size_t fill = stack_.receive_fill(socket);
    // Acts only when almost no room is left: with a capacity of 131072 the limit is 4, so 3 free
    // bytes qualify and 4 do not.
    if (capacity - fill >= std::max<std::size_t>(capacity / 32768, 1) || !takes_data(stack_.state(socket)))
        return;

    const auto view = packet::parse_ipv4_packet(packet);
    // The window field ends at byte 16 of the TCP header.
    if (!view || !view->is_tcp() || packet.size() < std::size_t{view->header_length} + 16) return;
    using namespace packet::tcp_flag;
    if (!view->has_tcp_flag(ack) || view->has_tcp_flag(syn) || view->has_tcp_flag(rst)) return;
    const u8* tcp = packet.data() + view->header_length;
    // receive_base is the first unconsumed byte: with base 1001 and 65536 bytes waiting, the next
    // one expected is 66537.
    const u32 expected = connection.receive_base + static_cast<u32>(fill);
    const u32 sequence = load_be32(tcp + 4);
    // The signed difference stays right when sequence numbers wrap. With 5000 expected, 4999
    // passes, as probes use the byte before, while 4998 is old and is skipped.
    if (static_cast<std::int32_t>(sequence - expected) < -1) return;
    // A bare ACK at the expected position already is what would be built here.
    if (sequence == expected && packet::tcp_payload(packet, *view).empty()) return;
    const auto window_ack = packet::build_tcp_ack(view->source_endpoint(), view->destination_endpoint(),
                                                  expected, load_be32(tcp + 8), load_be16(tcp + 14));
    (void)queue_rx_packet(window_ack, false);
}

// A full queue refuses the packet until the next poll empties it. The PoP id is 0 because the
// stack reads only the bytes.
Admission L4Backend::queue_rx_packet(ByteView packet, bool opens) {
    if (device_.rx.size() >= k_max_rx_packets) return drop(PlayerDropReason::busy);
    device_.rx.append(0, packet);
    // The player must not send segments larger than the links carry.
    if (opens) packet::clamp_tcp_mss(device_.rx.packets().back().packet, inner_mtu_);
    return std::nullopt;
}

void L4Backend::release_charge(u64 bytes) {
    u64& charged = counters_.tcp_buffer_bytes;
    // Stops at zero, since an unsigned wrap would look like an exhausted budget and refuse every
    // new connection.
    charged = charged > bytes ? charged - bytes : 0;
}

void L4Backend::remove_tcp_connection(u64 connection_id) {
    // Taken out of the table first, so a second call with the same id does nothing. The local
    // keeps the buffers alive until the function returns.
    auto connection = tcp_.remove(connection_id);
    if (!connection) return;
    // connecting_ falls here only if the connect is still open; finish_game_server_connect has
    // lowered it otherwise.
    if (connection->connecting) {
        game_servers_.cancel_connect(connection_id);
        --connecting_;
    }
    // The socket goes before the buffers it runs on (the connection's end).
    stack_.remove(connection->socket);
    // Uses the current send size, because growing and trimming adjust the charge along with it.
    release_charge(buffer_cost(connection->receive_size, connection->send_size));
    flows_.remove(connection->key);
}

}  // namespace veskaloom::backend::l4

// Player TCP on the owner's loop: the stack runs over the packets that arrived, bytes move
// between each player's socket and its game-server connection in chunks, and what the stack
// sends goes on the out-queue for the links. Send buffers grow with demand while the budget has
// room and are trimmed back when idle.

#include <fmt/format.h>

#include <algorithm>

#include "agent/backend/l4/backend.hpp"
#include "agent/datapath/proxy_header.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::backend::l4 {
namespace {

using netstack::TcpState;

constexpr std::string_view k_log_target = log::k_backend_l4_target;
// One poll never holds the owner's loop for long: the owner comes back for the rest.
constexpr std::size_t k_max_passes = 4;
constexpr std::size_t k_max_packets_per_pass = 64;
// A connection without its game server, or without the player's handshake, this long is dropped.
constexpr u64 k_handshake_limit_ms = 10000;

// The player has sent FIN (or the socket is gone): no more bytes will come from it.
bool player_finished(TcpState state) {
    return state == TcpState::closed || state == TcpState::close_wait || state == TcpState::closing ||
           state == TcpState::last_ack || state == TcpState::time_wait;
}

bool before_handshake(TcpState state) { return state == TcpState::listen || state == TcpState::syn_received; }

bool can_send(TcpState state) { return state == TcpState::established || state == TcpState::close_wait; }

}  // namespace

void L4Backend::poll(u64 now) {
    poll_again_ = false;
    moved_bytes_ = false;
    for (std::size_t pass = 0; pass < k_max_passes; ++pass) {
        stack_.set_time(now);
        for (const OutgoingPacket& packet : device_.rx.packets()) stack_.receive(packet.packet);
        device_.rx.clear();
        while (device_.tx.size() < k_max_packets_per_pass && stack_.transmit()) {
        }
        poll_again_ = device_.tx.size() >= k_max_packets_per_pass;
        bool progress = false;
        for (auto& [id, connection] : tcp_) progress = move_connection_bytes(connection) || progress;
        queue_stack_output(now);
        moved_bytes_ = moved_bytes_ || progress;
        if (!progress || poll_again_) break;
    }
    remove_ended_connections(now);
}

PollDelay L4Backend::next_poll_delay(u64 now) const {
    PollDelay delay{std::nullopt, connecting_ > 0};
    if (!device_.rx.empty() || stack_.has_pending_output())
        delay.delay_us = 0;
    else if (const std::optional<u64> timer = stack_.next_timer())
        delay.delay_us = age(*timer, now) * 1000;
    return delay;
}

bool L4Backend::move_connection_bytes(TcpConnection& connection) {
    if (!connection.server) return false;
    bool progress = move_to_server(connection);
    const TcpState state = stack_.state(connection.socket);
    if (connection.sending_to_server && player_finished(state) &&
        stack_.receive_fill(connection.socket) == 0) {
        connection.server->finish_sending();
        connection.sending_to_server = false;
    }
    if (before_handshake(state)) return progress;
    return move_to_player(connection) || progress;
}

bool L4Backend::move_to_server(TcpConnection& connection) {
    const std::size_t limit = chunk_size(connection.receive_size);
    bool moved = false;
    while (connection.sending_to_server && stack_.receive_fill(connection.socket) > 0) {
        ByteView front = stack_.receive_front(connection.socket);
        front = front.first(std::min(front.size(), limit));
        // A full direction stops here; the stream wakes the owner once it has room.
        if (!connection.server->send_chunk(front)) break;
        stack_.consume(connection.socket, front.size());
        connection.receive_base += static_cast<u32>(front.size());
        moved = true;
    }
    return moved;
}

bool L4Backend::move_to_player(TcpConnection& connection) {
    bool moved = false;
    while (connection.receiving_from_server) {
        const ByteView pending = connection.server->received();
        if (pending.empty()) {
            if (!connection.server->receive_ended()) break;
            // The game server ended: the player gets FIN behind everything queued.
            stack_.close(connection.socket);
            connection.receiving_from_server = false;
            return true;
        }
        if (!can_send(stack_.state(connection.socket))) {
            connection.server->stop_receiving();
            connection.receiving_from_server = false;
            break;
        }
        if (stack_.send_fill(connection.socket) == 0) connection.written = 0;
        grow_send_size(connection, pending.size());
        const u64 room =
            connection.send_size > connection.written ? connection.send_size - connection.written : 0;
        const std::size_t offered = connection.send_size == k_send_region_size
                                        ? pending.size()
                                        : std::min<std::size_t>(pending.size(), room);
        const std::size_t accepted =
            offered == 0 ? 0 : stack_.send(connection.socket, pending.first(offered));
        connection.server->consume_received(accepted);
        connection.written += accepted;
        connection.peak = std::max<u64>(connection.peak, stack_.send_fill(connection.socket));
        // Only bytes that moved count as progress: a chunk waiting for the player's ACKs must not
        // keep the owner's loop spinning.
        moved = moved || accepted > 0;
        if (accepted < pending.size()) break;
    }
    return moved;
}

// A connection whose demand exceeds its send size takes the largest step that a thirty-second
// of the free budget pays for.
void L4Backend::grow_send_size(TcpConnection& connection, u64 waiting) {
    const u64 size = connection.send_size;
    if (size >= waiting + connection.written || size >= k_send_region_size) return;
    const u64 budget = limits_.tcp_buffer_budget;
    const u64 charged = counters_.tcp_buffer_bytes;
    const u64 free = charged > budget ? 0 : (budget - charged) / 32;
    const auto affordable = [&](u64 grown) { return free >= send_cost(grown) - send_cost(size); };
    u64 grown = 0;
    if (affordable(k_send_region_size))
        grown = k_send_region_size;
    else if (size < k_large_send_size && affordable(k_large_send_size))
        grown = k_large_send_size;
    else if (size < k_medium_send_size && affordable(k_medium_send_size))
        grown = k_medium_send_size;
    if (grown == 0 || !stack_.set_send_capacity(connection.socket, grown)) return;
    charge(send_cost(grown) - send_cost(size));
    connection.send_size = grown;
    connection.server->set_chunk_size(chunk_size(grown));
}

void L4Backend::trim_send_size(TcpConnection& connection) {
    const u64 old_peak = connection.peak;
    connection.peak = stack_.send_fill(connection.socket);
    const u64 size = connection.send_size;
    if (old_peak <= k_initial_send_size && connection.peak == 0 && size > k_initial_send_size &&
        stack_.set_send_capacity(connection.socket, k_initial_send_size)) {
        connection.send_region.discard_after(k_trimmed_region_size);
        release_charge(send_cost(size) - send_cost(k_initial_send_size));
        connection.send_size = k_initial_send_size;
        connection.written = 0;
    }
    if (connection.server) connection.server->set_chunk_size(chunk_size(connection.send_size));
}

void L4Backend::queue_stack_output(u64 now) {
    std::span<OutgoingPacket> sent = device_.tx.packets();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ByteBuffer& bytes = sent[i].packet;
        const auto view = packet::parse_ipv4_packet(bytes);
        if (!view || !view->has_ports()) continue;
        if (view->is_tcp() && view->has_tcp_flag(packet::tcp_flag::syn))
            packet::clamp_tcp_mss(bytes, inner_mtu_);
        const FlowKey key{view->destination, view->destination_port, view->source, view->source_port,
                          packet::protocol_tcp};
        u16 pop_id = 0;
        if (datapath::FlowRecord* record = flows_.find(key)) {
            record->last_seen = now;
            ++record->packets_to_player;
            pop_id = record->pop_id;
        }
        ++counters_.packets_out;
        out_queue_.move_from(device_.tx, i, pop_id);
    }
    device_.tx.clear();
}

// A connection goes once its player socket has closed and every byte the player sent has been
// written to the game server (for at most k_handshake_limit_ms more, should the server stop
// reading); or when it never got its game server or its handshake in time.
void L4Backend::remove_ended_connections(u64 now) {
    for (auto it = tcp_.begin(); it != tcp_.end();) {
        const auto next = std::next(it);
        TcpConnection& connection = it->second;
        const TcpState state = stack_.state(connection.socket);
        const bool unfinished = connection.connecting || before_handshake(state);
        bool ended = unfinished && age(now, connection.start_time) > k_handshake_limit_ms;
        if (state == TcpState::closed || state == TcpState::time_wait) {
            if (connection.closed_at == 0) connection.closed_at = std::max<u64>(now, 1);
            const bool passed_on =
                !connection.server || (!connection.sending_to_server && connection.server->all_sent());
            ended = ended || passed_on || age(now, connection.closed_at) > k_handshake_limit_ms;
        }
        if (ended) remove_tcp_connection(it->first);
        it = next;
    }
}

void L4Backend::finish_game_server_connect(u64 now, ConnectResult result) {
    TcpConnection* connection = tcp_.find(result.connection_id);
    if (connection == nullptr || !connection->connecting) return;
    game_servers_.cancel_connect(result.connection_id);
    connection->connecting = false;
    --connecting_;
    if (result.stream) {
        ByteBuffer header = datapath::build_proxy_header(connection->target.proxy, connection->key.player(),
                                                         connection->key.public_endpoint());
        auto server = game_servers_.bridge(std::move(*result.stream), std::move(header),
                                           chunk_size(connection->send_size));
        if (server) {
            connection->server = std::move(*server);
            connection->sending_to_server = true;
            connection->receiving_from_server = true;
            connection->start_time = now;
            stack_.release_syn_ack(connection->socket);
            return;
        }
        result.stream = server.release_error();
    }
    VK_WARN(k_log_target,
            fmt::format("cannot connect to the game server: {}", result.stream.error().to_string()),
            {"local", connection->target.local.to_string()});
    ++counters_.local_connect_failures;
    guard_.record_connect_failure(now, connection->target.local);
    // The player sees a reset instead of a SYN-ACK; the next poll removes the connection.
    stack_.abort(connection->socket);
}

void L4Backend::close_tcp_to_target(Ipv4Endpoint local) {
    for (auto& [id, connection] : tcp_)
        if (connection.target.guarded && connection.target.local == local) stack_.abort(connection.socket);
}

}  // namespace veskaloom::backend::l4

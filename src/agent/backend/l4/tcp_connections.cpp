/*
 * Keeps the connections in by_id_, which owns them, and mirrors that map in a key index and two
 * tallies, per tunnel and per player within a tunnel. Both add and remove must touch all four
 * containers, or lookups and limits drift from the connections held.
 */
#include "agent/backend/l4/tcp_connections.hpp"

#include <algorithm>
#include <utility>

#include "agent/datapath/counts.hpp"

namespace veskaloom::backend::l4 {
using datapath::count_of;
using datapath::lower_count;

u64 chunk_size(u64 size) { return std::clamp<u64>(size / 16, 2048, 16384); }

u64 send_cost(u64 size) { return size + 7 * chunk_size(size); }

// For 81920 to receive and 16384 to send: the chunks are 5120 and 2048, so 81920 + 25600 + 16384 +
// 14336 = 138240.
u64 buffer_cost(u64 receive_size, u64 send_size) {
    return receive_size + 5 * chunk_size(receive_size) + send_cost(send_size);
}

std::size_t TcpConnections::PlayerKeyHash::operator()(const PlayerKey& key) const {
    return std::hash<u64>{}(key.tunnel_id * 0x9e3779b97f4a7c15ULL ^ key.player.to_u32());
}

void TcpConnections::add(u64 id, TcpConnection connection) {
    // Clears an earlier entry under this id; otherwise emplace would keep the old connection while
    // the tallies rose again.
    remove(id);
    ++per_tunnel_[connection.target.tunnel_id];
    ++per_player_[PlayerKey{connection.target.tunnel_id, connection.key.player_ip}];
    by_key_.insert_or_assign(connection.key, id);
    // Comes last because it moves out the connection whose key and target the lines above read.
    by_id_.emplace(id, std::move(connection));
}

std::optional<TcpConnection> TcpConnections::remove(u64 id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    TcpConnection connection = std::move(it->second);
    by_id_.erase(it);
    // A later add with the same key may have pointed the index at another id; that entry has to
    // stay.
    if (auto key_it = by_key_.find(connection.key); key_it != by_key_.end() && key_it->second == id)
        by_key_.erase(key_it);
    lower_count(per_tunnel_, connection.target.tunnel_id);
    lower_count(per_player_, PlayerKey{connection.target.tunnel_id, connection.key.player_ip});
    return connection;
}

const TcpConnection* TcpConnections::find(u64 id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
}

TcpConnection* TcpConnections::find(u64 id) {
    return const_cast<TcpConnection*>(std::as_const(*this).find(id));
}

std::optional<u64> TcpConnections::id_of(const datapath::FlowKey& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
}

u64 TcpConnections::tunnel_count(u64 tunnel_id) const { return count_of(per_tunnel_, tunnel_id); }

u64 TcpConnections::player_count(u64 tunnel_id, Ipv4Address player) const {
    return count_of(per_player_, PlayerKey{tunnel_id, player});
}

}  // namespace veskaloom::backend::l4

#pragma once
// The player TCP connections the data path terminates: each one's socket in the user-space stack
// with the buffers it runs on, its game-server side, the counts that limit them and the buffer
// memory each is charged.

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "agent/backend/l4/game_server_side.hpp"
#include "agent/datapath/flow_key.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "base/bytes.hpp"
#include "netstack/stack.hpp"
#include "platform/send_region.hpp"

namespace veskaloom::backend::l4 {

inline constexpr u64 k_large_receive_buffer = 262144;
inline constexpr u64 k_small_receive_buffer = 81920;
// The send region reserved per connection, and the send sizes used within it.
inline constexpr u64 k_send_region_size = 524288;
inline constexpr u64 k_initial_send_size = 16384;
inline constexpr u64 k_medium_send_size = 65536;
inline constexpr u64 k_large_send_size = 131072;
// What stays of an idle region when it is trimmed.
inline constexpr u64 k_trimmed_region_size = 65536;

// The largest chunk moved per channel message for a buffer of `size` bytes: a sixteenth, at
// least 2048 and at most 16384.
u64 chunk_size(u64 size);
// What a send buffer of `size` bytes costs against the budget, with the chunks from the game
// server in flight toward it.
u64 send_cost(u64 size);
// What a connection costs against the budget: both buffers and the chunks in flight on its
// two channels.
u64 buffer_cost(u64 receive_size, u64 send_size);

struct TcpConnection {
    datapath::FlowKey key;
    datapath::ResolvedTarget target;
    netstack::SocketHandle socket;
    // The stack's buffers of the socket; they outlive it.
    ByteBuffer receive_buffer;
    platform::SendRegion send_region;
    u64 receive_size = 0;
    // The TCP sequence number of the next byte the data path takes out of the receive buffer.
    u32 receive_base = 0;
    // The part of the send region the socket may use.
    u64 send_size = 0;
    // Bytes written into the send buffer since it was last empty.
    u64 written = 0;
    // The highest send-buffer fill since the last sweep.
    u64 peak = 0;
    // Creation, then the time the game server accepted.
    u64 start_time = 0;
    // When the player's socket was first found closed (or in TIME-WAIT); 0 before.
    u64 closed_at = 0;
    // The game-server connect still runs.
    bool connecting = true;
    // Present once the game server accepted. Its two directions close separately: toward the
    // server once the player has ended and everything was passed on, from the server once the
    // player's side can take nothing more.
    std::unique_ptr<ServerStream> server;
    bool sending_to_server = false;
    bool receiving_from_server = false;
};

class TcpConnections {
public:
    void add(u64 id, TcpConnection connection);
    std::optional<TcpConnection> remove(u64 id);

    TcpConnection* find(u64 id);
    const TcpConnection* find(u64 id) const;
    std::optional<u64> id_of(const datapath::FlowKey& key) const;
    std::size_t size() const { return by_id_.size(); }
    u64 tunnel_count(u64 tunnel_id) const;
    u64 player_count(u64 tunnel_id, Ipv4Address player) const;

    auto begin() { return by_id_.begin(); }
    auto end() { return by_id_.end(); }
    auto begin() const { return by_id_.begin(); }
    auto end() const { return by_id_.end(); }

private:
    struct PlayerKey {
        u64 tunnel_id;
        Ipv4Address player;
        bool operator==(const PlayerKey&) const = default;
    };
    struct PlayerKeyHash {
        std::size_t operator()(const PlayerKey& key) const;
    };

    std::map<u64, TcpConnection> by_id_;
    std::unordered_map<datapath::FlowKey, u64, datapath::FlowKeyHash> by_key_;
    std::unordered_map<u64, u64> per_tunnel_;
    std::unordered_map<PlayerKey, u64, PlayerKeyHash> per_player_;
};

}  // namespace veskaloom::backend::l4

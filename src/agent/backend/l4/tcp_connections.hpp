#pragma once
// The player TCP connections the data path terminates, with the counts that limit them and the
// buffer memory each is charged.

#include <map>
#include <optional>
#include <unordered_map>

#include "agent/datapath/flow_key.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "base/bytes.hpp"

namespace veskaloom::backend::l4 {

inline constexpr u64 k_large_receive_buffer = 262144;
inline constexpr u64 k_small_receive_buffer = 81920;
inline constexpr u64 k_initial_send_size = 16384;

// The largest chunk moved per channel message for a buffer of `size` bytes: a sixteenth, at
// least 2048 and at most 16384.
u64 chunk_size(u64 size);
// What a connection costs against the budget: both buffers and the chunks in flight on its
// two channels.
u64 buffer_cost(u64 receive_size, u64 send_size);

struct TcpConnection {
    datapath::FlowKey key;
    datapath::ResolvedTarget target;
    u64 receive_size = 0;
    u64 send_size = k_initial_send_size;
    u64 start_time = 0;
};

class TcpConnections {
public:
    void add(u64 id, TcpConnection connection);
    std::optional<TcpConnection> remove(u64 id);

    std::optional<u64> id_of(const datapath::FlowKey& key) const;
    std::size_t size() const { return by_id_.size(); }
    u64 tunnel_count(u64 tunnel_id) const;
    u64 player_count(u64 tunnel_id, Ipv4Address player) const;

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

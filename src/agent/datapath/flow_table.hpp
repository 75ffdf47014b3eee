#pragma once
// The player flows the data path knows, with per-tunnel counts and the two caps on them.

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "agent/datapath/flow_key.hpp"
#include "base/bytes.hpp"

namespace veskaloom::datapath {

struct FlowRecord {
    u64 tunnel_id = 0;
    u64 first_seen = 0;
    u64 last_seen = 0;
    u64 packets_from_player = 0;
    // Raised for every packet queued toward the player; 0 until the game server has answered.
    u64 packets_to_player = 0;
    // The PoP whose link delivered the player's latest packet; 0 when not known.
    u16 pop_id = 0;

    bool operator==(const FlowRecord&) const = default;
};

enum class FlowInsert : u8 { updated = 0, inserted = 1, refused = 2 };

class FlowTable {
public:
    static constexpr std::size_t k_max_flows = 65536;

    // `per_tunnel_cap` flows at most per tunnel; `hash_seed` keys the hash of the player half.
    FlowTable(u64 per_tunnel_cap, u64 hash_seed);

    // A known key is refreshed (PoP id, last seen, one more packet from the player). A new one
    // is refused when its tunnel holds the per-tunnel cap or the table holds 65536 flows.
    FlowInsert insert(const FlowKey& key, u64 tunnel_id, u16 pop_id, u64 now);
    std::optional<FlowRecord> remove(const FlowKey& key);

    FlowRecord* find(const FlowKey& key);
    const FlowRecord* find(const FlowKey& key) const;
    bool contains(const FlowKey& key) const { return flows_.contains(key); }

    std::size_t size() const { return flows_.size(); }
    u64 tunnel_flow_count(u64 tunnel_id) const;
    // Distinct player addresses over all flows, TCP and UDP, of every tunnel.
    std::size_t count_distinct_players() const;

    // Removes every flow for which pred(key, record) holds; gives how many went.
    template <typename Pred>
    std::size_t remove_if(Pred pred) {
        std::size_t removed = 0;
        for (auto it = flows_.begin(); it != flows_.end();) {
            if (pred(it->first, it->second)) {
                lower_tunnel_count(it->second.tunnel_id);
                it = flows_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    auto begin() const { return flows_.begin(); }
    auto end() const { return flows_.end(); }

private:
    void lower_tunnel_count(u64 tunnel_id);

    u64 per_tunnel_cap_;
    std::unordered_map<FlowKey, FlowRecord, FlowKeyHash> flows_;
    std::unordered_map<u64, u64> per_tunnel_;
};

}  // namespace veskaloom::datapath

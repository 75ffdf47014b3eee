/*
 * Stores player flows by key and, beside them, the number of flows per tunnel that the per-tunnel
 * cap is checked against. Each path that adds or removes a flow must also adjust that number, or a
 * tunnel would be refused too early or too late.
 */
#include "agent/datapath/flow_table.hpp"

#include <algorithm>
#include <vector>

#include "agent/datapath/counts.hpp"

namespace veskaloom::datapath {

FlowTable::FlowTable(u64 per_tunnel_cap, u64 hash_seed)
    : per_tunnel_cap_(per_tunnel_cap), flows_(0, FlowKeyHash(hash_seed)) {
    // Buckets for the whole table up front: growing never rehashes on the packet path.
    flows_.reserve(k_max_flows);
}

FlowInsert FlowTable::insert(const FlowKey& key, u64 tunnel_id, u16 pop_id, u64 now) {
    // Known keys are handled before the caps, so existing flows keep being refreshed in a full
    // table. The record keeps its first tunnel id, which keeps the per-tunnel counts right.
    if (auto it = flows_.find(key); it != flows_.end()) {
        it->second.pop_id = pop_id;
        it->second.last_seen = now;
        ++it->second.packets_from_player;
        return FlowInsert::updated;
    }
    if (tunnel_flow_count(tunnel_id) >= per_tunnel_cap_ || flows_.size() >= k_max_flows)
        return FlowInsert::refused;
    // Both times start at now, with one packet from the player and none toward the player.
    flows_.emplace(key, FlowRecord{tunnel_id, now, now, 1, 0, pop_id});
    ++per_tunnel_[tunnel_id];
    return FlowInsert::inserted;
}

std::optional<FlowRecord> FlowTable::remove(const FlowKey& key) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return std::nullopt;
    // Copied before the erase, which destroys the record that the iterator points to.
    FlowRecord record = it->second;
    flows_.erase(it);
    lower_tunnel_count(record.tunnel_id);
    return record;
}

FlowRecord* FlowTable::find(const FlowKey& key) {
    auto it = flows_.find(key);
    return it == flows_.end() ? nullptr : &it->second;
}

const FlowRecord* FlowTable::find(const FlowKey& key) const {
    auto it = flows_.find(key);
    return it == flows_.end() ? nullptr : &it->second;
}

u64 FlowTable::tunnel_flow_count(u64 tunnel_id) const { return count_of(per_tunnel_, tunnel_id); }

std::size_t FlowTable::count_distinct_players() const {
    std::vector<u32> players;
    players.reserve(flows_.size());
    for (const auto& [key, record] : flows_) players.push_back(key.player_ip.to_u32());
    std::sort(players.begin(), players.end());
    // unique only drops neighbouring duplicates, hence the sort before it.
    return static_cast<std::size_t>(std::unique(players.begin(), players.end()) - players.begin());
}

void FlowTable::lower_tunnel_count(u64 tunnel_id) { lower_count(per_tunnel_, tunnel_id); }

}  // namespace veskaloom::datapath

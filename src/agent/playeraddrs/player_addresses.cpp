/*
 * Hands out loopback addresses in rising order and remembers which player holds which. The map and
 * the set of used addresses mirror each other, and store is the one place that changes them, so
 * they stay in step. A single counter stamps each request for a player's address and each
 * successful restore; the smallest stamp marks the entry to forget. Only assignments made on
 * request are queued for saving, since restored ones came from the file.
 */
#include "agent/playeraddrs/player_addresses.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::playeraddrs {
namespace {

constexpr std::string_view k_log_target = log::k_loopback_target;

Ipv4Address advance(Ipv4Address address) {
    if (address < k_last_player_address) return Ipv4Address(address.to_u32() + 1);
    return k_first_player_address;
}

}  // namespace

bool in_player_range(Ipv4Address address) {
    return address >= k_first_player_address && address <= k_last_player_address;
}

Ipv4Address PlayerAddresses::player_address_for(Ipv4Address player) {
    const u64 use = ++use_counter_;
    if (auto it = assigned_.find(player); it != assigned_.end()) {
        it->second.last_use = use;
        return it->second.loopback;
    }
    // The search below ends because the range holds 4194302 addresses and at most 65536 are in
    // use.
    Ipv4Address candidate = next_;
    while (used_.contains(candidate)) candidate = next_ = advance(candidate);
    store(player, candidate, use);
    const std::string shown = candidate.to_string();
    VK_INFO(k_log_target, "player is shown to the game server as " + shown, {"addr", shown});
    new_assignments_.push_back({player, candidate});
    return candidate;
}

bool PlayerAddresses::restore(Ipv4Address player, Ipv4Address loopback) {
    if (used_.contains(loopback) || assigned_.contains(player)) return false;
    store(player, loopback, ++use_counter_);
    return true;
}

std::vector<Assignment> PlayerAddresses::by_last_use() const {
    std::vector<std::pair<u64, Assignment>> entries;
    entries.reserve(assigned_.size());
    for (const auto& [player, entry] : assigned_)
        entries.push_back({entry.last_use, {player, entry.loopback}});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Assignment> ordered;
    ordered.reserve(entries.size());
    for (const auto& entry : entries) ordered.push_back(entry.second);
    return ordered;
}

std::optional<Ipv4Address> PlayerAddresses::find(Ipv4Address player) const {
    auto it = assigned_.find(player);
    if (it == assigned_.end()) return std::nullopt;
    return it->second.loopback;
}

void PlayerAddresses::store(Ipv4Address player, Ipv4Address loopback, u64 last_use) {
    // Both callers have checked that the player is new, so a full table must lose an entry first.
    // Its address leaves the set as well, or it could never be given out again.
    if (assigned_.size() >= k_max_players) {
        auto oldest = std::min_element(assigned_.begin(), assigned_.end(), [](const auto& a, const auto& b) {
            return a.second.last_use < b.second.last_use;
        });
        used_.erase(oldest->second.loopback);
        assigned_.erase(oldest);
    }
    next_ = advance(loopback);
    used_.insert(loopback);
    assigned_.insert_or_assign(player, Entry{loopback, last_use});
}

}  // namespace veskaloom::playeraddrs

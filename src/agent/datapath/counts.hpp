#pragma once
// Counters kept in a map by key, where a count that drops to zero leaves the map.

#include "base/bytes.hpp"

namespace veskaloom::datapath {

template <typename Map, typename Key>
u64 count_of(const Map& counts, const Key& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// Lowers the count by one (never below zero), removing the entry when it was 1 or less.
template <typename Map, typename Key>
void lower_count(Map& counts, const Key& key) {
    auto it = counts.find(key);
    if (it == counts.end()) return;
    if (it->second <= 1) {
        counts.erase(it);
    } else {
        --it->second;
    }
}

}  // namespace veskaloom::datapath

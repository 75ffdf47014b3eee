/*
 * Keeps a text and a counter for each drop reason in arrays indexed by the reason's code, so the
 * enum, k_drop_reason_count and the texts must change together.
 */
#include "agent/datapath/drop_reason.hpp"

#include <algorithm>

namespace veskaloom::datapath {
namespace {

// In code order: table_full is 5 and reads k_texts[5]. A forgotten last text would still compile
// and read as empty.
constexpr std::array<std::string_view, k_drop_reason_count> k_texts{
    "malformed",       "not_tcp_udp", "fragment", "no_endpoint", "no_local_target", "table_full",
    "tcp_memory_full", "busy",        "waiting",  "refused",     "banned",          "too_big",
};

}  // namespace

std::string_view drop_reason_text(PlayerDropReason reason) {
    return k_texts[static_cast<std::size_t>(reason)];
}

void DropCounters::count(PlayerDropReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    used_[index] = true;
    ++counts_[index];
}

std::optional<u64> DropCounters::get(PlayerDropReason reason) const {
    const auto index = static_cast<std::size_t>(reason);
    if (!used_[index]) return std::nullopt;
    return counts_[index];
}

std::vector<std::pair<std::string_view, u64>> DropCounters::by_text() const {
    std::vector<std::pair<std::string_view, u64>> entries;
    for (std::size_t i = 0; i < k_drop_reason_count; ++i)
        if (used_[i]) entries.emplace_back(k_texts[i], counts_[i]);
    // Pairs compare by text first; the texts all differ, so the counts never decide the order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

u64 DropCounters::total() const {
    u64 sum = 0;
    for (u64 count : counts_) sum += count;
    return sum;
}

}  // namespace veskaloom::datapath

#pragma once
// Why a player packet was not taken, and the counters of those reasons.

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace veskaloom::datapath {

// The codes are the reasons' wire and log order.
enum class PlayerDropReason : u8 {
    malformed = 0,
    not_tcp_udp = 1,
    fragment = 2,
    no_endpoint = 3,
    no_local_target = 4,
    table_full = 5,
    tcp_memory_full = 6,
    busy = 7,
    waiting = 8,
    refused = 9,
    banned = 10,
    too_big = 11,
};

inline constexpr std::size_t k_drop_reason_count = 12;
// The code that stands for "accepted" where a reason code is expected.
inline constexpr u8 k_accepted_code = 255;

// "malformed", "not_tcp_udp", ..., "too_big".
std::string_view drop_reason_text(PlayerDropReason reason);

// What the data path answers for a player packet: nothing when it took it, else why not.
using Admission = std::optional<PlayerDropReason>;

inline u8 admission_code(Admission admission) {
    return admission ? static_cast<u8>(*admission) : k_accepted_code;
}

// One counter per reason, created at its first drop and never reset. Counting allocates nothing.
class DropCounters {
public:
    void count(PlayerDropReason reason);
    // Nothing until the reason was counted once.
    std::optional<u64> get(PlayerDropReason reason) const;
    // The counted reasons with their counts, by reason text in byte order.
    std::vector<std::pair<std::string_view, u64>> by_text() const;
    u64 total() const;

private:
    std::array<u64, k_drop_reason_count> counts_{};
    std::array<bool, k_drop_reason_count> used_{};
};

}  // namespace veskaloom::datapath

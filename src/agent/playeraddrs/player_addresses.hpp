#pragma once
// The loopback addresses under which players are shown to game servers on this computer: each
// player gets one of 127.64.0.1 to 127.127.255.254 and keeps it while remembered (at most 65536
// players, the least recently used forgotten first).

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::playeraddrs {

inline constexpr Ipv4Address k_first_player_address{127, 64, 0, 1};
inline constexpr Ipv4Address k_last_player_address{127, 127, 255, 254};

bool in_player_range(Ipv4Address address);

struct Assignment {
    Ipv4Address player;
    Ipv4Address loopback;
    bool operator==(const Assignment&) const = default;
};

class PlayerAddresses {
public:
    static constexpr std::size_t k_max_players = 65536;

    // The player's address, assigned (and logged) when the player has none.
    Ipv4Address player_address_for(Ipv4Address player);

    // Takes an assignment read back from the file; false (and nothing changes) when the player
    // or the loopback address is already taken.
    bool restore(Ipv4Address player, Ipv4Address loopback);
    void set_next(Ipv4Address next) { next_ = next; }
    Ipv4Address next() const { return next_; }

    // Every remembered assignment, least recently used first.
    std::vector<Assignment> by_last_use() const;
    // The assignments made by player_address_for since the last call, in order.
    std::vector<Assignment> take_new_assignments() { return std::exchange(new_assignments_, {}); }
    std::size_t size() const { return assigned_.size(); }
    std::optional<Ipv4Address> find(Ipv4Address player) const;

private:
    struct Entry {
        Ipv4Address loopback;
        u64 last_use = 0;
    };

    void store(Ipv4Address player, Ipv4Address loopback, u64 last_use);

    std::unordered_map<Ipv4Address, Entry> assigned_;
    std::unordered_set<Ipv4Address> used_;
    u64 use_counter_ = 0;
    Ipv4Address next_ = k_first_player_address;
    std::vector<Assignment> new_assignments_;
};

}  // namespace veskaloom::playeraddrs

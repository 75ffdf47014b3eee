#pragma once
// What the local API's views read of the runtime's snapshot beyond its plain members: the
// owner's location choice as the app shows it, and the game server's ping.

#include <optional>

#include "agent/runtime/runtime_command.hpp"
#include "base/bytes.hpp"

namespace veskaloom::local::views {

using runtime::RuntimeSnapshot;

// The owner's choice of locations, by location id; also the answer to a change of it.
struct LocationChoice {
    bool automatic = true;       // picked by the agent; both ids are then empty
    std::optional<u16> primary;  // empty when no PoP has the chosen location
    std::optional<u16> backup;

    bool operator==(const LocationChoice&) const = default;
};

// None when the locations are not the owner's to choose (PoPs given on the command line).
std::optional<LocationChoice> location_choice(const runtime::LocationPick& pick);

// The game server's ping: the local leg of the players document's first row of the tunnel
// whose local leg is "ok"; none without such a row or when it carries no value.
std::optional<double> local_ping_ms(const RuntimeSnapshot& snapshot, u64 tunnel_id);

}  // namespace veskaloom::local::views

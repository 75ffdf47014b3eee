#pragma once
// The simulator's PoPs as a signed PoP list, made fresh from the current snapshot and signed
// with the key drawn from the seed.

#include <string>

#include "agent/poplist/pop_list.hpp"
#include "base/result.hpp"
#include "edgesim/sim/simulator.hpp"

namespace veskaloom::edgesim {

// A suspended or refusing PoP is listed as active: the list does not know how it treats agents.
poplist::PopState list_state(PopMode mode);

poplist::PopList pop_list_of(const ListSnapshot& snapshot);

// The Base64 text that "/v1/poplist" serves.
Result<std::string> signed_pop_list_text(const ListSnapshot& snapshot, u64 seed);

// The public key that verifies the list, in Base64 as agents are given trusted keys.
std::string list_public_key_text(u64 seed);

}  // namespace veskaloom::edgesim

#pragma once
// The hand-off of the player packets that links deliver to the data path.

#include "agent/backend/l4/backend.hpp"

namespace veskaloom::backend::l4 {

// Gives a player packet that a link delivered to the data path, with the PoP id of that link
// (0 when unknown), and logs a refusal at trace level. Gives the data path's answer.
Admission forward_player_packet(L4Backend& data_path, u64 now, u16 entry_pop_id, ByteView packet);

}  // namespace veskaloom::backend::l4

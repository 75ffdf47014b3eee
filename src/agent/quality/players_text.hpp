#pragma once
// The players document as text for a person (the `players` command without --json): a block
// per tunnel with one line per path into the edge and one per player, then at most two
// closing notes. Every line ends with "\n".

#include <string>

#include "agent/documents/players_doc.hpp"

namespace veskaloom::quality {

std::string print_players_text(const documents::PlayersDoc& document);

}  // namespace veskaloom::quality

#pragma once
// player-addresses.txt in the state folder: which loopback address each player had, so that a
// player keeps it across restarts. A full write lists every remembered player (least recently
// used first) and then "next <address>"; between full writes new assignments are appended.
//
//   1.2.3.4 127.64.0.9
//   next 127.64.0.10

#include <filesystem>

#include "agent/playeraddrs/player_addresses.hpp"
#include "base/bytes.hpp"

namespace veskaloom::playeraddrs {

inline constexpr std::string_view k_player_addresses_file = "player-addresses.txt";
// 64 bytes a line for every player, and the next line.
inline constexpr u64 k_max_file_size = PlayerAddresses::k_max_players * 64 + 64;
// What may be appended between two full writes.
inline constexpr u64 k_append_budget = PlayerAddresses::k_max_players * 32;

// The save state the runtime keeps: where the file is, how much may still be appended, and
// whether a failed save was reported.
struct PlayerAddressSaver {
    std::filesystem::path path;
    u64 append_budget = 0;
    bool failure_reported = false;
};

// Reads the file into `addresses`: nothing for a missing or oversized file, a warning for one
// that cannot be read; lines that do not fit are skipped one by one.
PlayerAddressSaver load_player_addresses(const std::filesystem::path& path, PlayerAddresses& addresses);

// Appends the new assignments, or writes the whole file when the append budget is spent (always
// on the first save). Blocks for the write. A failure is warned about once for the life of
// the saver and makes the next save a full write.
void save_player_addresses(PlayerAddressSaver& saver, PlayerAddresses& addresses);

}  // namespace veskaloom::playeraddrs

#pragma once
// Which of the built-in games seem to have a server running on this computer, judged from the
// ports that local programs hold open: the app's list of games to add.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "platform/ports_in_use.hpp"
#include "profiles/profile.hpp"

namespace veskaloom::doctor {

struct GameEntry {
    std::string profile;  // the profile id
    std::string name;
    std::optional<u16> port;  // the profile's first port; none when it is 0
    std::string protocol;     // "tcp" or "udp": the first port's transport
    // Whether a server of this game seems to run here; none when it cannot be told.
    std::optional<bool> running;

    bool operator==(const GameEntry&) const = default;
};

struct GamesList {
    std::vector<GameEntry> games;
    std::optional<std::string> add_url;  // where a server is added, when the website is known
};

// One entry per profile that has a port, in the profiles' order. A profile's signature is the
// set of its required (port, transport) pairs on its first port's number. With the ports in use
// (none: the table could not be read), a game runs when its whole signature is in use and no
// other signature explains the open ports better (a larger one holding it, all in use); two
// games that fit equally show none.
std::vector<GameEntry> game_entries(std::span<const profiles::Profile> profiles,
                                    const std::optional<std::vector<platform::UsedPort>>& used_ports);

// The built-in games against this computer's ports in use, and "<website>/tunnels/new" as the
// link for adding a server. Reads the system's port tables (blocking); never fails.
GamesList build_games_list(std::optional<std::string_view> website);

// Appends the games answer as compact text: {"games": [{profile, name, port, protocol,
// running}...], "add_url": ...}, absent values as null.
void serialize_games_answer(const GamesList& list, std::string& out);

}  // namespace veskaloom::doctor

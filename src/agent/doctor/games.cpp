/*
 * Guesses which games have a server running by comparing the ports each game needs with the ports
 * in use on this computer. Every profile is first reduced to a sorted set of port and transport
 * pairs, and a judge then weighs one profile's set against those of all the others, because
 * several games can share a port. Profiles and their sets are matched by position, so both lists
 * must keep the same order and length. The outcome has three values: running, not running, or
 * impossible to tell.
 */
#include "agent/doctor/games.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "json/record.hpp"
#include "profiles/registry.hpp"

namespace veskaloom::doctor {

namespace {

using Pair = std::pair<u16, profiles::Transport>;
// Sorted, each pair once.
using Signature = std::vector<Pair>;

Signature signature_of(const profiles::Profile& profile) {
    // The emptiness test must come first, since front() on an empty list is undefined.
    if (profile.ports.empty() || profile.ports.front().port == 0) return {};
    const u16 first = profile.ports.front().port;
    Signature signature;
    // Required ports on other numbers are left out. A profile with required 7777 UDP, 7777 TCP and
    // 7778 UDP yields just the two pairs on 7777.
    for (const profiles::Port& port : profile.ports)
        if (port.required && port.port == first) signature.emplace_back(port.port, port.transport);
    // unique removes only neighbours that are equal, and holds() needs sorted input, so the sort
    // comes first.
    std::sort(signature.begin(), signature.end());
    signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
    return signature;
}

class Judge {
public:
    Judge(std::span<const profiles::Profile> profiles, const std::vector<platform::UsedPort>& used_ports) {
        // The set folds together several entries for the same port and transport.
        for (const platform::UsedPort& used : used_ports)
            in_use_.emplace(used.port, used.tcp ? profiles::Transport::tcp : profiles::Transport::udp);
        // Profiles without a signature get an empty one here, which keeps the positions in step
        // with the profiles and lets running() count them.
        for (const profiles::Profile& profile : profiles) signatures_.push_back(signature_of(profile));
    }

    std::optional<bool> running(std::size_t index) const {
        if (in_use_.empty()) return false;
        const Signature& own = signatures_[index];
        if (own.empty()) {
            // Any game whose ports are all open explains them better than one without a signature.
            if (std::any_of(signatures_.begin(), signatures_.end(),
                            [&](const Signature& other) { return !other.empty() && all_in_use(other); }))
                return false;
            // The profile counts itself, so 1 means that it is the only one without a signature.
            return verdict(std::count_if(signatures_.begin(), signatures_.end(),
                                         [](const Signature& other) { return other.empty(); }));
        }
        if (!all_in_use(own)) return false;
        // True for a signature equal to this one as well, so the profile always fits itself.
        const auto fits = [&](const Signature& other) { return holds(other, own) && all_in_use(other); };
        // With TCP and UDP both open on 7777, a game that needs only the UDP pair gives way to one
        // that needs both.
        if (std::any_of(signatures_.begin(), signatures_.end(),
                        [&](const Signature& other) { return other.size() > own.size() && fits(other); }))
            return false;
        // Larger sets are ruled out by now, so whatever still fits is equal to this signature: one
        // match is the game itself, two or more cannot be told apart.
        return verdict(std::count_if(signatures_.begin(), signatures_.end(), fits));
    }

private:
    static std::optional<bool> verdict(std::ptrdiff_t fitting) {
        if (fitting == 1) return true;
        return std::nullopt;
    }
    static bool holds(const Signature& outer, const Signature& inner) {
        return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
    }
    bool all_in_use(const Signature& signature) const {
        return std::all_of(signature.begin(), signature.end(),
                           [&](const Pair& pair) { return in_use_.contains(pair); });
    }

    std::set<Pair> in_use_;
    std::vector<Signature> signatures_;
};

const json::Record<GameEntry>& game_entry_record() {
    static const auto record = json::Record<GameEntry>("GameEntry")
                                   .required("profile", &GameEntry::profile, json::string())
                                   .required("name", &GameEntry::name, json::string())
                                   .nullable("port", &GameEntry::port, json::unsigned_integer<u16>())
                                   .required("protocol", &GameEntry::protocol, json::string())
                                   .nullable("running", &GameEntry::running, json::boolean());
    return record;
}

const json::Record<GamesList>& games_list_record() {
    static const auto record = json::Record<GamesList>("GamesList")
                                   .required("games", &GamesList::games, json::list_of(game_entry_record()))
                                   .nullable("add_url", &GamesList::add_url, json::string());
    return record;
}

}  // namespace

std::vector<GameEntry> game_entries(std::span<const profiles::Profile> profiles,
                                    const std::optional<std::vector<platform::UsedPort>>& used_ports) {
    // Stays empty when the port table could not be read, which leaves every game undecided. A
    // table that was read but lists no ports gives false instead.
    std::optional<Judge> judge;
    if (used_ports) judge.emplace(profiles, *used_ports);
    std::vector<GameEntry> entries;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const profiles::Profile& profile = profiles[i];
        // Skips the entry but still advances i, so the next profile is judged by its own
        // signature.
        if (profile.ports.empty()) continue;
        const profiles::Port& first = profile.ports.front();
        GameEntry entry{profile.id, profile.name, std::nullopt,
                        std::string(profiles::toml_name(first.transport)), std::nullopt};
        if (first.port != 0) {
            entry.port = first.port;
            if (judge) entry.running = judge->running(i);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

GamesList build_games_list(std::optional<std::string_view> website) {
    GamesList list{game_entries(profiles::builtin_registry().profiles(), platform::list_used_local_ports()),
                   std::nullopt};
    // The address is joined as it stands, so it should come without a trailing slash.
    if (website) list.add_url = std::string(*website) + "/tunnels/new";
    return list;
}

void serialize_games_answer(const GamesList& list, std::string& out) {
    json::write_text(games_list_record(), list, out);
}

}  // namespace veskaloom::doctor

/*
 * Renders a finished players document as lines for a person. print_players_text goes through the
 * tunnels in document order; put_header writes the server line, then put_players gathers that
 * tunnel's rows, groups them by path and writes one path line before each group. The wording
 * follows the state, reason and method strings in the legs, so a string changed where the legs are
 * built falls through to the "unknown" or "measuring" text here. All output is appended to one
 * string through Out.
 */
#include "agent/quality/players_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "profiles/registry.hpp"

namespace veskaloom::quality {

namespace {

using documents::LegDoc;
using documents::PlayerDoc;
using Out = std::back_insert_iterator<std::string>;

// A number of milliseconds in its shortest form: "35 ms", "12.3 ms".
std::string milliseconds(double value) { return fmt::format("{} ms", value); }

// Uses one unit and rounds down: 59 gives "59 s", 119 gives "1 min" and 7199 gives "1 h". An
// absent age reads as 0 s.
std::string age_text(const std::optional<u64>& age_s) {
    const u64 seconds = age_s.value_or(0);
    if (seconds < 60) return fmt::format("{} s", seconds);
    if (seconds < 3600) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} h", seconds / 3600);
}

// A round trip is printed only in state "ok" or "stale"; otherwise the reason picks the words, and
// "not_measured_yet" ends at "unknown".
std::string local_text(const LegDoc& local) {
    if (local.rtt_ms && local.state == "ok") return milliseconds(*local.rtt_ms);
    if (local.rtt_ms && local.state == "stale")
        return fmt::format("{} (last measured {} s ago)", milliseconds(*local.rtt_ms),
                           local.age_s.value_or(0));
    if (local.reason == "probe_failed") return "not answering";
    if (local.reason == "not_measurable") return "can't check this game";
    return "unknown";
}

void put_header(Out out, const documents::TunnelDoc& tunnel) {
    const std::string name = tunnel.label.empty() ? fmt::format("server {}", tunnel.tunnel_id) : tunnel.label;
    std::string game;
    // A profile the registry does not know just leaves out the part in brackets.
    if (const profiles::Profile* profile =
            profiles::find_profile(profiles::builtin_registry(), tunnel.profile))
        game = fmt::format(" ({})", profile->name);
    fmt::format_to(out, "{}{}   your computer to the game: {}\n", name, game, local_text(tunnel.local));
}

std::string location_text(const std::optional<std::string>& name, const std::optional<u16>& pop) {
    if (name) return *name;
    if (pop) return fmt::format("location {}", *pop);
    return "?";
}

// The path of a group of players, from its first player.
void put_path(Out out, const PlayerDoc& player) {
    const std::string via = location_text(player.via_name, player.via_pop);
    // Rows with the same via PoP have the same link leg, so the first player's value holds for the
    // group.
    const std::string link = player.legs.link.rtt_ms ? milliseconds(*player.legs.link.rtt_ms) : "unknown";
    // Must come before the comparison below: two absent PoPs compare equal, and the line would
    // then hide that the entry is unknown.
    if (!player.entry_pop) {
        fmt::format_to(out, "  arriving on {} (where they joined is not reported) \u2192 your computer {}\n",
                       via, link);
    } else if (player.entry_pop == player.via_pop) {
        fmt::format_to(out, "  via {} \u2192 your computer {}\n", via, link);
    } else {
        const std::string between =
            player.legs.mesh.rtt_ms
                ? fmt::format(" (between locations {})", milliseconds(*player.legs.mesh.rtt_ms))
                : std::string();
        fmt::format_to(out, "  via {} \u2192 {}{} \u2192 your computer {}\n",
                       location_text(player.entry_name, player.entry_pop), via, between, link);
    }
}

std::string ping_text(const LegDoc& leg) {
    if (leg.rtt_ms && leg.state == "ok") {
        const std::string_view method = leg.method ? std::string_view(*leg.method) : std::string_view();
        // The suffix separates the methods: "tcp_join" prints its age as "at join", while
        // "tcp_live_xdp" prints "live".
        if (method.size() > 4 && method.ends_with("_join"))
            return fmt::format("ping {} (at join, {} ago)", milliseconds(*leg.rtt_ms), age_text(leg.age_s));
        return fmt::format("ping {} (live)", milliseconds(*leg.rtt_ms));
    }
    if (leg.rtt_ms && leg.state == "stale")
        return fmt::format("ping {} (last measured {} ago)", milliseconds(*leg.rtt_ms), age_text(leg.age_s));
    if (leg.reason == "not_measurable") return "ping unknown (can't measure this game)";
    return "ping unknown (measuring)";
}

std::string estimate_text(const PlayerDoc& player) {
    if (!player.estimate_ms) return {};
    // "local" is the only exclusion the document builder adds, so any entry means this wording.
    // The tenth is dropped in print: 32.4 reads "about 32 ms".
    if (!player.estimate_excludes.empty())
        return fmt::format("   about {:.0f} ms, not counting your computer to the game", *player.estimate_ms);
    return fmt::format("   about {:.0f} ms end to end", *player.estimate_ms);
}

void put_players(Out out, const documents::PlayersDoc& document, u64 tunnel_id) {
    std::vector<const PlayerDoc*> players;
    for (const PlayerDoc& player : document.players)
        if (player.tunnel_id == tunnel_id) players.push_back(&player);
    if (players.empty()) {
        fmt::format_to(out, "  nobody's playing right now\n");
        return;
    }
    // Grouped by path: an absent PoP before any present one, entry first.
    const auto path = [](const PlayerDoc* player) { return std::pair(player->entry_pop, player->via_pop); };
    // Stable, so players on one path keep the document's order.
    std::ranges::stable_sort(players, {}, path);
    for (std::size_t i = 0; i < players.size(); ++i) {
        // Equal paths are now neighbours, so comparing with the previous player is enough to print
        // each path once.
        if (i == 0 || path(players[i]) != path(players[i - 1])) put_path(out, *players[i]);
        fmt::format_to(out, "    {:<21} {}{}\n", players[i]->player, ping_text(players[i]->legs.player),
                       estimate_text(*players[i]));
    }
}

}  // namespace

std::string print_players_text(const documents::PlayersDoc& document) {
    std::string text;
    const Out out(text);
    if (document.tunnels.empty()) fmt::format_to(out, "No servers yet.\n");
    for (const documents::TunnelDoc& tunnel : document.tunnels) {
        put_header(out, tunnel);
        put_players(out, document, tunnel.tunnel_id);
    }
    if (document.players_truncated)
        fmt::format_to(out, "Showing {} players; some are not listed.\n", document.players.size());
    // Without any player row there is no missing ping to explain, so the note is left out.
    if (!document.reporting && !document.players.empty())
        fmt::format_to(out, "Our locations aren't sending each player's ping yet.\n");
    return text;
}

}  // namespace veskaloom::quality

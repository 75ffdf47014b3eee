#pragma once
// Who played on which server during the last seven days: rebuilt from "player-history.txt" at
// start-up, brought up to date from the data path's flows, listed per server for the app, and
// written back to the file now and then. Owned and touched by the agent's main task only; the
// text it hands out for saving is an owned copy, so the write can run on another thread.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_address.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::runtime {

inline constexpr u64 k_visit_gap_s = 300;
inline constexpr u64 k_history_days = 7;
inline constexpr u64 k_history_span_s = k_history_days * 86400;
inline constexpr std::size_t k_history_max_visits = 20000;
inline constexpr std::size_t k_history_file_cap = 0x400000;

// What the player log reads of one flow of the data path's flow table: the owner fills one per
// entry of datapath::FlowTable, from the key's player_ip and the record's tunnel_id,
// first_seen, last_seen and packets_to_player.
struct PlayerFlow {
    u64 tunnel_id = 0;
    // The player's address: the source address of the flow's key.
    Ipv4Address player;
    // Agent milliseconds of the flow's first and of its latest packet.
    u64 first_packet_ms = 0;
    u64 latest_packet_ms = 0;
    // Packets sent back to the player; 0 until the game server has answered.
    u64 packets_to_player = 0;
};

// One banned player of one server.
struct BannedAddress {
    u64 tunnel_id = 0;
    IpAddress address;
};

// One visit in a server's list, in the app's terms.
struct PlayerVisit {
    std::string ip;  // IPv4 dotted decimal or the RFC 5952 text of an IPv6 address
    u64 from_unix_s = 0;
    u64 to_unix_s = 0;
    bool playing = false;
    bool banned = false;
    bool operator==(const PlayerVisit&) const = default;
};

struct PlayerVisits {
    u64 days = k_history_days;
    // Visits of the server before the list was cut to the asked number.
    u64 total = 0;
    std::vector<PlayerVisit> visits;
    bool operator==(const PlayerVisits&) const = default;
};

// One player's stay on one server; first and last seen in Unix seconds.
struct Visit {
    u64 tunnel_id = 0;
    IpAddress player;
    u64 first_seen = 0;
    u64 last_seen = 0;
    bool operator==(const Visit&) const = default;
};

class PlayerLog {
public:
    struct Key {
        u64 tunnel_id = 0;
        IpAddress player;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct OpenVisit {
        u64 first_seen = 0;
        u64 last_seen = 0;
        bool playing = false;
        bool operator==(const OpenVisit&) const = default;
    };

    // Brings the log up to date from the data path's flows, at `now_ms` (agent milliseconds)
    // and `now_unix` (Unix seconds). A flow counts once the game server has answered and its
    // packets span at least 10 s; a player's flows on one server merge into one visit. A visit
    // neither playing nor seen within 300 s is finished and goes to the history.
    void update(u64 now_ms, u64 now_unix, std::span<const PlayerFlow> flows);

    // The server's visits, playing ones first, then by last seen, first seen and address, each
    // descending; `total` counts them all, `visits` keeps the first `limit`, each marked banned
    // when (tunnel id, address) is among `banned`. `days` is 7.
    PlayerVisits players_of(u64 tunnel_id, std::size_t limit, std::span<const BannedAddress> banned) const;

    // The file's text when the log changed since the last call, else nothing: the history
    // visits oldest first, then the open ones.
    std::optional<std::string> encode();

    // Finished visits, oldest last seen first: at most 20000, none older than 7 days.
    const std::deque<Visit>& history() const { return history_; }
    // The visit still open for each player seen within 300 s or playing now.
    const std::unordered_map<Key, OpenVisit, KeyHash>& current() const { return current_; }

private:
    void prune(u64 now_unix);

    std::deque<Visit> history_;
    std::unordered_map<Key, OpenVisit, KeyHash> current_;
    bool changed_ = false;

    friend PlayerLog read_player_history(std::string_view text, u64 now_unix);
};

// One line of "player-history.txt" without its line end: tunnel id, player address, first
// seen and last seen, separated by single spaces. The numbers are unsigned 64-bit decimals with
// at most one leading '+'; the address is IPv4 or IPv6 text. Nothing is trimmed.
std::optional<Visit> parse_history_line(std::string_view line);
// The visit's line, ended by "\n", appended to `out`.
void append_history_line(const Visit& visit, std::string& out);

// The log held in the text of the history file at `now_unix`. Lines end with "\n" or "\r\n";
// a line that does not read (parse_history_line) is skipped without a message. Visits seen
// within 300 s are open again (not playing); the others are history. Marked changed only when
// old or surplus visits were dropped.
PlayerLog read_player_history(std::string_view text, u64 now_unix);

// The log of the history file at `path`. A missing file or one larger than 4 MiB gives an empty
// log silently; a file that cannot be read, or is not UTF-8, gives an empty log and the warning
// "cannot read {path}: {error}". Never fails.
PlayerLog load_player_history(const std::filesystem::path& path, u64 now_unix);

// Replaces the history file with `text` atomically; blocks on the disk, so it runs off the
// owner's thread. A failure leaves the old file and is logged as the warning "cannot save who
// played in {path}: {error}"; the visits are written by the next save that finds a change.
void write_player_history(const std::filesystem::path& path, std::string_view text);

// The app's answer for one server: {"days", "total", "visits": [{"ip", "from_unix_s",
// "to_unix_s", "playing", "banned"}]} as compact JSON, appended to `out`.
void serialize_player_visits(const PlayerVisits& visits, std::string& out);

}  // namespace veskaloom::runtime

/*
 * Merges the data path's flows into visits keyed by tunnel and player address, and turns those
 * visits into file text and per-server lists. An update marks who is playing, moves ended visits
 * from current_ to history_ and prunes the latter; encode and players_of read both containers. The
 * changed_ flag ties updating to saving: update and prune raise it, encode clears it. On the way
 * back, load_player_history checks the file and read_player_history sorts its lines into the two
 * containers again.
 */
#include "agent/runtime/player_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"

namespace veskaloom::runtime {

namespace {

constexpr std::string_view k_log_target = log::k_player_log_target;

// A flow shorter than this is a scan or a failed join, not a visit.
constexpr u64 k_min_flow_span_ms = 10000;

// Stops at 0 instead of wrapping, so a packet time slightly ahead of the clock counts as an age of
// 0.
u64 saturating_sub(u64 a, u64 b) { return a > b ? a - b : 0; }

// Last seen more than 300 s before now: the player has left.
bool is_finished(u64 last_seen, u64 now_unix) {
    // The first test keeps the subtraction from wrapping when the clock reads 300 or less. At now
    // 1000 a visit last seen at 699 is finished, one at 700 is not.
    return now_unix > k_visit_gap_s && last_seen < now_unix - k_visit_gap_s;
}

// Compares every field, so visits seen last in the same second still get a fixed order whatever
// order the hash map yields them in.
bool by_last_seen(const Visit& a, const Visit& b) {
    return std::tie(a.last_seen, a.first_seen, a.tunnel_id, a.player) <
           std::tie(b.last_seen, b.first_seen, b.tunnel_id, b.player);
}

}  // namespace

std::size_t PlayerLog::KeyHash::operator()(const Key& key) const noexcept {
    // The multiplication spreads neighbouring tunnel ids over the whole word before the XOR, so
    // one player's visits to several servers get well separated hashes.
    return std::hash<IpAddress>{}(key.player) ^ (std::hash<u64>{}(key.tunnel_id) * 0x9e3779b97f4a7c15u);
}

void PlayerLog::update(u64 now_ms, u64 now_unix, std::span<const PlayerFlow> flows) {
    // Clears every flag first; the flows below set it again, so a visit whose flow has gone from
    // the table is left not playing.
    for (auto& entry : current_) entry.second.playing = false;

    for (const PlayerFlow& flow : flows) {
        if (flow.packets_to_player == 0) continue;
        if (saturating_sub(flow.latest_packet_ms, flow.first_packet_ms) < k_min_flow_span_ms) continue;
        // Turns agent milliseconds into Unix seconds by way of the packet's age: with now_ms
        // 100000, now_unix 5000 and a first packet at 40000, the age is 60 s and the result 4940.
        const u64 first = saturating_sub(now_unix, saturating_sub(now_ms, flow.first_packet_ms) / 1000);
        const u64 last = saturating_sub(now_unix, saturating_sub(now_ms, flow.latest_packet_ms) / 1000);
        const auto [entry, added] =
            current_.try_emplace(Key{flow.tunnel_id, flow.player}, OpenVisit{first, last, true});
        // The visit was already open, from another flow, an earlier update or the history file:
        // widen it to cover both spans rather than replace it.
        if (!added) {
            OpenVisit& visit = entry->second;
            visit.first_seen = std::min(visit.first_seen, first);
            visit.last_seen = std::max(visit.last_seen, last);
            visit.playing = true;
        }
        changed_ = true;
    }

    std::vector<Visit> finished;
    for (auto entry = current_.begin(); entry != current_.end();) {
        const OpenVisit& visit = entry->second;
        // A visit with a counted flow stays open even if its last packet is older than the gap.
        // Moving a visit to the history does not set changed_, since encode writes the same line
        // for it either way.
        if (visit.playing || !is_finished(visit.last_seen, now_unix)) {
            ++entry;
            continue;
        }
        finished.push_back({entry->first.tunnel_id, entry->first.player, visit.first_seen, visit.last_seen});
        entry = current_.erase(entry);
    }
    std::sort(finished.begin(), finished.end(), by_last_seen);
    history_.insert(history_.end(), finished.begin(), finished.end());
    // Runs after the insert so that the newly finished visits count towards the limit too.
    prune(now_unix);
}

void PlayerLog::prune(u64 now_unix) {
    const u64 oldest_kept = saturating_sub(now_unix, k_history_span_s);
    // Only the front is examined, and the loop stops at the first visit that may stay. At now
    // 1000000 the bound is 395200: a visit last seen at 395199 goes, one at 395200 is kept.
    while (!history_.empty() &&
           (history_.size() > k_history_max_visits || history_.front().last_seen < oldest_kept)) {
        history_.pop_front();
        changed_ = true;
    }
}

PlayerVisits PlayerLog::players_of(u64 tunnel_id, std::size_t limit,
                                   std::span<const BannedAddress> banned) const {
    struct Row {
        bool playing;
        u64 to;
        u64 from;
        IpAddress player;
    };
    std::vector<Row> rows;
    for (const auto& [key, visit] : current_)
        if (key.tunnel_id == tunnel_id)
            rows.push_back({visit.playing, visit.last_seen, visit.first_seen, key.player});
    for (const Visit& visit : history_)
        if (visit.tunnel_id == tunnel_id)
            rows.push_back({false, visit.last_seen, visit.first_seen, visit.player});

    const std::size_t kept = std::min(limit, rows.size());
    // Orders only the rows that will be returned. The comparison uses > on the tuples, which puts
    // playing (true) ahead of not playing and later times ahead of earlier ones.
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(),
                      [](const Row& a, const Row& b) {
                          return std::tie(a.playing, a.to, a.from, a.player) >
                                 std::tie(b.playing, b.to, b.from, b.player);
                      });

    // Takes the total from all rows, so a limit of 0 still reports how many visits there are.
    PlayerVisits answer{k_history_days, rows.size(), {}};
    answer.visits.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const Row& row = rows[i];
        const bool is_banned = std::any_of(banned.begin(), banned.end(), [&](const BannedAddress& entry) {
            return entry.tunnel_id == tunnel_id && entry.address == row.player;
        });
        answer.visits.push_back({row.player.to_string(), row.from, row.to, row.playing, is_banned});
    }
    return answer;
}

std::optional<std::string> PlayerLog::encode() {
    if (!changed_) return std::nullopt;
    // Cleared when the text is handed out, not when it has reached the disk.
    changed_ = false;
    std::vector<Visit> open;
    open.reserve(current_.size());
    for (const auto& [key, visit] : current_)
        open.push_back({key.tunnel_id, key.player, visit.first_seen, visit.last_seen});
    // The map has no order of its own; sorting makes the text depend only on the visits. The
    // playing flag is not written.
    std::sort(open.begin(), open.end(), by_last_seen);

    std::string text;
    for (const Visit& visit : history_) append_history_line(visit, text);
    for (const Visit& visit : open) append_history_line(visit, text);
    return text;
}

std::optional<Visit> parse_history_line(std::string_view line) {
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t space = line.find(' ');
        const bool last = i + 1 == fields.size();
        // The last field must have no space after it and the others must have one, so three or
        // five fields are refused. A doubled space yields an empty field and one field too many,
        // which fails here as well.
        if (last != (space == std::string_view::npos)) return std::nullopt;
        fields[i] = line.substr(0, space);
        if (!last) line.remove_prefix(space + 1);
    }
    auto tunnel_id = parse_decimal(fields[0], UINT64_MAX);
    auto player = IpAddress::parse(fields[1]);
    auto first_seen = parse_decimal(fields[2], UINT64_MAX);
    auto last_seen = parse_decimal(fields[3], UINT64_MAX);
    if (!tunnel_id || !player || !first_seen || !last_seen) return std::nullopt;
    return Visit{*tunnel_id, *player, *first_seen, *last_seen};
}

void append_history_line(const Visit& visit, std::string& out) {
    fmt::format_to(std::back_inserter(out), "{} {} {} {}\n", visit.tunnel_id, visit.player.to_string(),
                   visit.first_seen, visit.last_seen);
}

PlayerLog read_player_history(std::string_view text, u64 now_unix) {
    std::vector<Visit> visits;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only a terminated line loses its '\r'; on an unterminated last line it remains part of
        // the text to parse.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto visit = parse_history_line(line)) visits.push_back(*visit);
    }
    // Puts the history in order whatever the file's order was, and lets the later visit overwrite
    // the earlier one in current_ below. Lines with equal last seen keep their file order, so the
    // lower one wins.
    std::stable_sort(visits.begin(), visits.end(),
                     [](const Visit& a, const Visit& b) { return a.last_seen < b.last_seen; });

    PlayerLog log;
    for (const Visit& visit : visits) {
        if (is_finished(visit.last_seen, now_unix)) {
            log.history_.push_back(visit);
        } else {
            // Of two lines for one player the later last seen wins.
            log.current_.insert_or_assign(PlayerLog::Key{visit.tunnel_id, visit.player},
                                          PlayerLog::OpenVisit{visit.first_seen, visit.last_seen, false});
        }
    }
    // Sets changed_ if it drops anything, so the next encode writes the shortened file.
    log.prune(now_unix);
    return log;
}

PlayerLog load_player_history(const std::filesystem::path& path, u64 now_unix) {
    auto bytes = platform::read_file_capped(path, k_history_file_cap);
    if (!bytes) {
        // A missing file is normal on a first run, so it gets no warning; an oversized one is
        // passed over just as quietly.
        const ErrorKind kind = bytes.error().kind();
        if (kind != ErrorKind::not_found && kind != ErrorKind::too_large)
            VK_WARN(k_log_target,
                    fmt::format("cannot read {}: {}", path.string(), bytes.error().to_string()));
        return {};
    }
    const std::string_view text = as_text(*bytes);
    if (!is_valid_utf8(text)) {
        VK_WARN(k_log_target, fmt::format("cannot read {}: the file is not UTF-8 text", path.string()));
        return {};
    }
    return read_player_history(text, now_unix);
}

void write_player_history(const std::filesystem::path& path, std::string_view text) {
    // Mode 0600 lets only the file's owner read the players' addresses.
    auto written = platform::write_file_atomically(path, as_bytes(text), 0600);
    if (!written)
        VK_WARN(log::k_runtime_target,
                fmt::format("cannot save who played in {}: {}", path.string(), written.error().to_string()));
}

void serialize_player_visits(const PlayerVisits& visits, std::string& out) {
    // The record descriptions are built once, on the first call, and reused; visits_record needs
    // visit_record for its list, so it comes second.
    static const auto visit_record =
        json::Record<PlayerVisit>("PlayerVisit")
            .required("ip", &PlayerVisit::ip, json::string())
            .required("from_unix_s", &PlayerVisit::from_unix_s, json::unsigned_integer<u64>())
            .required("to_unix_s", &PlayerVisit::to_unix_s, json::unsigned_integer<u64>())
            .required("playing", &PlayerVisit::playing, json::boolean())
            .required("banned", &PlayerVisit::banned, json::boolean());
    static const auto visits_record =
        json::Record<PlayerVisits>("PlayerVisits")
            .required("days", &PlayerVisits::days, json::unsigned_integer<u64>())
            .required("total", &PlayerVisits::total, json::unsigned_integer<u64>())
            .required("visits", &PlayerVisits::visits, json::list_of(visit_record));
    json::write_text(visits_record, visits, out);
}

}  // namespace veskaloom::runtime

// Any text read as "player-history.txt" gives a log that keeps the file's rules: history sorted
// by last seen, at most 20000 visits and none older than 7 days or seen within 300 s; open
// visits not playing and seen within 300 s. Every line that reads is written back as a line that
// reads to the same visit, and the log's text reads back to the same log, unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/runtime/player_log.hpp"

using namespace veskaloom;
using namespace veskaloom::runtime;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_lines(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto visit = parse_history_line(line);
        if (!visit) continue;
        std::string written;
        append_history_line(*visit, written);
        check(!written.empty() && written.back() == '\n');
        written.pop_back();
        check(parse_history_line(written) == visit);
    }
}

void check_log(std::string_view text, u64 now) {
    PlayerLog log = read_player_history(text, now);
    const u64 oldest_kept = now > k_history_span_s ? now - k_history_span_s : 0;
    check(log.history().size() <= k_history_max_visits);
    check(std::is_sorted(log.history().begin(), log.history().end(),
                         [](const Visit& a, const Visit& b) { return a.last_seen < b.last_seen; }));
    for (const Visit& visit : log.history())
        check(visit.last_seen >= oldest_kept && now > k_visit_gap_s && visit.last_seen < now - k_visit_gap_s);
    for (const auto& [key, visit] : log.current())
        check(!visit.playing && (now <= k_visit_gap_s || visit.last_seen >= now - k_visit_gap_s));

    std::string written;
    for (const Visit& visit : log.history()) append_history_line(visit, written);
    for (const auto& [key, visit] : log.current())
        append_history_line({key.tunnel_id, key.player, visit.first_seen, visit.last_seen}, written);
    PlayerLog again = read_player_history(written, now);
    check(again.history() == log.history());
    check(again.current() == log.current());
    check(!again.encode().has_value());

    if (!log.history().empty()) {
        const u64 tunnel = log.history().front().tunnel_id;
        const auto visits = log.players_of(tunnel, SIZE_MAX, {});
        const auto in_history =
            std::count_if(log.history().begin(), log.history().end(),
                          [tunnel](const Visit& visit) { return visit.tunnel_id == tunnel; });
        const auto open =
            std::count_if(log.current().begin(), log.current().end(),
                          [tunnel](const auto& entry) { return entry.first.tunnel_id == tunnel; });
        check(visits.total == static_cast<u64>(in_history + open) && visits.visits.size() == visits.total);
        check(std::is_sorted(visits.visits.begin(), visits.visits.end(), [](const auto& a, const auto& b) {
            return std::tie(a.playing, a.to_unix_s, a.from_unix_s) >
                   std::tie(b.playing, b.to_unix_s, b.from_unix_s);
        }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_lines(text);
    check_log(text, 1'700'000'000);
    check_log(text, 1'000);
    return 0;
}

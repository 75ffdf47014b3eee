/*
 * Keeps the table of players and loopback addresses on disk as text lines. Loading replays the
 * lines in file order into the table and returns a saver with no append budget, so the first save
 * that has something to write replaces the whole file. Later saves append just the fresh
 * assignments until the budget runs short. Neither loading nor saving returns an error to the
 * caller.
 */
#include "agent/playeraddrs/address_file.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/append_file.hpp"
#include "platform/files.hpp"

namespace veskaloom::playeraddrs {
namespace {

constexpr std::string_view k_log_target = log::k_player_addrs_target;
constexpr std::string_view k_next_word = "next";

void read_line(std::string_view line, PlayerAddresses& addresses) {
    // Lines are split at the line feed alone, so a CRLF file leaves a carriage return here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    const auto loopback = Ipv4Address::parse(line.substr(space + 1));
    // The range is checked here because neither set_next nor restore checks it.
    if (!loopback || !in_player_range(*loopback)) return;
    const std::string_view first = line.substr(0, space);
    if (first == k_next_word) {
        addresses.set_next(*loopback);
    } else if (const auto player = Ipv4Address::parse(first)) {
        addresses.restore(*player, *loopback);
    }
}

void append_entry(std::string& text, const Assignment& assignment) {
    fmt::format_to(std::back_inserter(text), "{} {}\n", assignment.player.to_string(),
                   assignment.loopback.to_string());
}

Result<void> write_whole_file(const std::filesystem::path& path, const PlayerAddresses& addresses) {
    std::string text;
    // restore numbers the uses in file order, so writing the oldest first carries the order of
    // forgetting over a restart.
    for (const Assignment& assignment : addresses.by_last_use()) append_entry(text, assignment);
    // Written last because restoring an assignment also moves the next address; entries below this
    // line would move it again on load.
    fmt::format_to(std::back_inserter(text), "next {}\n", addresses.next().to_string());
    return platform::write_file_atomically(path, as_bytes(text), 0600);
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view text) {
    platform::AppendFile file = VK_TRY(platform::AppendFile::open_existing(path));
    return file.write_all(as_bytes(text));
}

}  // namespace

PlayerAddressSaver load_player_addresses(const std::filesystem::path& path, PlayerAddresses& addresses) {
    PlayerAddressSaver saver{path};
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > k_max_file_size) return saver;
    auto bytes = platform::read_file_capped(path, k_max_file_size);
    if (!bytes) {
        const std::string shown = path.string();
        VK_WARN(k_log_target,
                fmt::format("cannot read {}: {}; players get new 127.x addresses", shown,
                            bytes.error().to_string()),
                {"path", shown});
        return saver;
    }
    const std::string text = utf8_lossy(as_text(*bytes));
    std::string_view rest = text;
    while (!rest.empty()) {
        // Without a line feed, end is npos and substr takes all that is left, so an unterminated
        // last line is read too.
        const std::size_t end = rest.find('\n');
        read_line(rest.substr(0, end), addresses);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return saver;
}

void save_player_addresses(PlayerAddressSaver& saver, PlayerAddresses& addresses) {
    const std::vector<Assignment> fresh = addresses.take_new_assignments();
    if (fresh.empty()) return;
    std::string appended;
    for (const Assignment& assignment : fresh) append_entry(appended, assignment);

    Result<void> saved;
    // An entry takes at most 32 bytes, so a full write plus a whole budget of appended entries
    // stays within k_max_file_size and can be loaded again.
    if (saver.append_budget < appended.size()) {
        saver.append_budget = k_append_budget;
        saved = write_whole_file(saver.path, addresses);
    } else {
        saver.append_budget -= appended.size();
        saved = append_to_file(saver.path, appended);
    }
    if (saved) return;
    // The assignments were already taken from the list and now exist only in the table, and a
    // failed append may have left a partial line. A budget of 0 is below the size of any entry, so
    // the next save rewrites everything.
    saver.append_budget = 0;
    if (saver.failure_reported) return;
    saver.failure_reported = true;
    const std::string shown = saver.path.string();
    VK_WARN(k_log_target,
            fmt::format(
                "cannot save players' 127.x addresses in {}: {}; they will change when Veskaloom restarts",
                shown, saved.error().to_string()),
            {"path", shown});
}

}  // namespace veskaloom::playeraddrs

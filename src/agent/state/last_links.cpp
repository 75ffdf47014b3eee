/*
 * Keeps an ordered list of 32-byte location ids as Base64 strings in a small TOML file under the
 * state directory. Saving and loading go through one shared record, so both directions agree on
 * the key and its type. Neither direction hands an error to the caller: loading falls back to an
 * empty list and saving only logs.
 */
#include "agent/state/last_links.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/key_text.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::state {

namespace {

constexpr std::string_view k_log_target = log::k_last_links_target;
constexpr std::size_t k_cap = 4096;

struct LastLinksFile {
    std::vector<std::string> pops;
};

const toml::Record<LastLinksFile>& last_links_record() {
    static const auto record = toml::Record<LastLinksFile>("LastLinksFile", toml::UnknownKeys::ignore)
                                   .required("pops", &LastLinksFile::pops, toml::array_of(toml::string()));
    return record;
}

std::filesystem::path last_links_path(const platform::AgentPaths& paths) {
    return paths.state_dir / "last-links.toml";
}

}  // namespace

std::vector<identity::Key32> load_last_links(const platform::AgentPaths& paths) {
    const auto path = last_links_path(paths);
    auto bytes = platform::read_file_capped(path, k_cap);
    // A failed read or bytes that are not UTF-8 end here without a log line; only text that fails
    // to parse is logged below.
    if (!bytes || !is_valid_utf8(as_text(*bytes))) return {};
    auto file = toml::read(as_text(*bytes), last_links_record());
    if (!file) {
        VK_DEBUG(k_log_target, fmt::format("ignoring {}: {}", path.string(), file.error().to_string()));
        return {};
    }
    std::vector<identity::Key32> ids;
    // An entry that does not decode is dropped alone, so the result can be shorter than `pops`
    // while the rest keep their order.
    for (const std::string& text : file->pops)
        if (auto id = decode_key_base64(text)) ids.push_back(*id);
    return ids;
}

void save_last_links(const platform::AgentPaths& paths, std::span<const identity::Key32> ids) {
    LastLinksFile file;
    for (const auto& id : ids) file.pops.push_back(encode_key_base64(id));
    // The lambda gives VK_TRY a function to return from, so a failed encoding and a failed write
    // reach the same log line.
    auto saved = [&]() -> Result<void> {
        const std::string text = VK_TRY(toml::write(last_links_record(), file));
        return platform::write_file_atomically(last_links_path(paths), as_bytes(text), 0600);
    }();
    if (!saved)
        VK_DEBUG(k_log_target, fmt::format("cannot save the last links: {}", saved.error().to_string()));
}

bool is_leading_part(std::span<const identity::Key32> saved, std::span<const identity::Key32> now) {
    // The size test must come first, because std::equal reads as many elements from `saved` as
    // `now` has. With saved {A, B, C}, now {A, B} gives true, while {B} and {A, B, C, D} give
    // false.
    return now.size() <= saved.size() && std::equal(now.begin(), now.end(), saved.begin());
}

}  // namespace veskaloom::state

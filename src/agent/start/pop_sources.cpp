/*
 * Settles which PoPs a start may link to, by two separate routes. One turns paired edge addresses
 * and key files into link targets and never touches the cache. The other weighs a list file
 * against the cached list and returns a single winner, saving a newly accepted signed list for
 * later starts. Key files for both PoPs and list signers go through the same bounded reader.
 * Problems with the operator's input come back as errors, while an old or unsaved cache only logs
 * a warning.
 */
#include "agent/start/pop_sources.hpp"

#include <fmt/format.h>

#include "agent/identity/identity.hpp"
#include "agent/poplist/pop_cache.hpp"
#include "base/ipv4.hpp"
#include "base/key_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"

namespace veskaloom::start {

namespace fs = std::filesystem;

namespace {

std::optional<Ipv4Endpoint> edge_endpoint(const std::string& text) {
    if (auto endpoint = Ipv4Endpoint::parse(text)) return endpoint;
    return Ipv4Endpoint::parse(text + ":" + std::to_string(k_default_edge_port));
}

void warn_if_stale(const poplist::CachedPopList& cache, u64 now_unix_s) {
    // Both times are unsigned, so a cache dated after the present clock counts as age 0. A plain
    // subtraction would wrap to a huge age and warn wrongly.
    const u64 age = now_unix_s > cache.fetched_at ? now_unix_s - cache.fetched_at : 0;
    // The limit is one second short of 31 days, so the first age to warn is 2678400, which the
    // message divides by 86400 and prints as 31.
    if (age > k_stale_pop_list_secs)
        VK_WARN(k_log_target,
                fmt::format("the PoP list is {} days old (no newer list was reachable); still using it",
                            age / 86400));
}

}  // namespace

Result<std::string> read_key_file(const fs::path& path) {
    auto bytes = platform::read_file_capped(path, k_key_file_cap);
    if (!bytes) {
        if (bytes.error().kind() == ErrorKind::too_large)
            return Error(path.string() + " is too large to be a key file", ErrorKind::too_large);
        return bytes.release_error().context("cannot read " + path.string());
    }
    const std::string_view text = as_text(*bytes);
    // The whole file is checked before trimming, so bad bytes anywhere in it fail the read, not
    // just those in the key itself.
    if (!is_valid_utf8(text))
        return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data)
            .context("cannot read " + path.string());
    // Returns a copy because the view looks into the local byte buffer, which is gone once this
    // function returns.
    return std::string(trim_white_space(text));
}

Result<std::vector<linkmgr::PopTarget>> pops_from_edge_args(std::span<const std::string> edges,
                                                            std::span<const fs::path> pop_keys) {
    // Must come before the loop, which uses one index for both spans. Two empty spans pass and
    // give an empty result.
    if (edges.size() != pop_keys.size())
        return Error(fmt::format("--edge and --pop-key must be given in pairs ({} --edge, {} --pop-key)",
                                 edges.size(), pop_keys.size()),
                     ErrorKind::invalid_input);
    std::vector<linkmgr::PopTarget> pops;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // The address is checked before its key file is opened, so a pair wrong in both reports
        // the address. The first bad pair ends the call and no partial list is returned.
        const auto endpoint = edge_endpoint(edges[i]);
        if (!endpoint)
            return Error("--edge " + edges[i] + " is not an IPv4 ADDR:PORT", ErrorKind::invalid_input);
        const std::string key_text = VK_TRY(read_key_file(pop_keys[i]));
        const auto key = decode_key_base64(key_text);
        if (!key)
            return Error(pop_keys[i].string() + " does not hold a base64 PoP public key",
                         ErrorKind::invalid_data);

        linkmgr::PopTarget pop;
        pop.name = "edge" + std::to_string(i + 1);
        pop.key = *key;
        pop.endpoint = *endpoint;
        pops.push_back(std::move(pop));
    }
    return pops;
}

Result<poplist::LoadedPopList> load_pop_list_for_run(const cli::RunArgs& args, const config::Config& config,
                                                     const platform::AgentPaths& paths,
                                                     std::span<const poplist::Ed25519PublicKey> trusted_keys,
                                                     u64 now_unix_s) {
    // Loaded even when a file is named, because the cache is both the fallback for an unreadable
    // file and the serial to compare with.
    std::optional<poplist::CachedPopList> cache = poplist::load_pop_cache(paths.state_dir, trusted_keys);
    const std::optional<fs::path>& file = args.pop_list ? args.pop_list : config.poplist.file;

    if (!file) {
        if (!cache) return Error(std::string(k_no_pop_list), ErrorKind::not_found);
        warn_if_stale(*cache, now_unix_s);
        return std::move(cache->loaded);
    }

    auto bytes = poplist::read_pop_list_file(*file);
    if (!bytes) {
        // Only a failed read can fall back to the cache. A file that is read but does not decode
        // ends the call below, even when a cache exists.
        if (args.pop_list || !cache) return bytes.release_error();
        VK_WARN(k_log_target, fmt::format("{}; using the cached list (serial {})", bytes.error().to_string(),
                                          cache->loaded.list.serial));
        return std::move(cache->loaded);
    }

    poplist::LoadedPopList loaded =
        VK_TRY(poplist::decode_pop_list(*bytes, file->string(), trusted_keys, args.insecure_pop_list));
    // An unsigned list leaves before the serial comparison, so however high its serial is, it
    // cannot replace the cached signed list.
    if (!loaded.signed_list) {
        VK_WARN(k_log_target, fmt::format("using an UNSIGNED PoP list ({}); testing only", file->string()));
        return loaded;
    }
    if (cache) {
        const u64 cached_serial = cache->loaded.list.serial;
        // With serial 12 in the cache, a file with 10 loses to the cache, a file with 12 is used
        // without rewriting the cache, and a file with 13 goes on to be saved.
        if (cached_serial > loaded.list.serial) {
            VK_WARN(k_log_target,
                    fmt::format("{} has serial {}, older than the cached list ({}); using the cached list",
                                file->string(), loaded.list.serial, cached_serial));
            return std::move(cache->loaded);
        }
        if (cached_serial == loaded.list.serial) return loaded;
    }
    // A failed save does not fail the start, since the list in hand is already decoded. The next
    // start then compares against whatever the cache still holds.
    if (auto saved = poplist::save_pop_cache(paths.state_dir, loaded, now_unix_s); !saved)
        VK_WARN(k_log_target, fmt::format("cannot cache the PoP list: {}", saved.error().to_string()));
    return loaded;
}

}  // namespace veskaloom::start

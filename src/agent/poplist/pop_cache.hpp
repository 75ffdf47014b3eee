#pragma once
// pops.toml in the state folder: the last signed PoP list the agent accepted, so that it can
// start without the control plane and the boost service can read the same list. The signed
// text is verified again on every read, so the file itself is never trusted.

#include <filesystem>
#include <optional>
#include <span>

#include "agent/poplist/pop_list_file.hpp"

namespace veskaloom::poplist {

inline constexpr std::string_view pop_cache_name = "pops.toml";

struct CachedPopList {
    LoadedPopList loaded;  // source: the cache file's path; signed_list set; no ports
    u64 fetched_at = 0;    // Unix seconds when the list was accepted
};

// Nothing for every problem: a missing, unreadable, oversized (above 4 MiB) or broken file, a
// signed text that does not decode; only a text that decodes and does not verify under the
// trusted keys is logged ("ignoring cached PoP list").
std::optional<CachedPopList> load_pop_cache(const std::filesystem::path& state_dir,
                                            std::span<const Ed25519PublicKey> trusted_keys);

// Replaces pops.toml atomically with the signed form of `loaded`, creating the state folder
// privately when it is missing. An unsigned list is not cached: nothing is written, no error.
Result<void> save_pop_cache(const std::filesystem::path& state_dir, const LoadedPopList& loaded,
                            u64 now_unix_s);

}  // namespace veskaloom::poplist

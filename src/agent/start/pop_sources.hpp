#pragma once
// Where a starting agent gets its PoPs: the operator's --edge/--pop-key pairs, or the signed PoP
// list from a file or from the cache pops.toml, and the key files that name PoP and list keys.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli/command_line.hpp"
#include "agent/config/config.hpp"
#include "agent/linkmgr/pop_target.hpp"
#include "agent/poplist/pop_list_file.hpp"
#include "base/log_targets.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::start {

// The target of every log line of a start.
inline constexpr std::string_view k_log_target = log::k_cli_target;

// The largest key file that is read.
inline constexpr std::size_t k_key_file_cap = 4096;

// A cached list older than this many seconds (31 days or more) is used with a warning.
inline constexpr u64 k_stale_pop_list_secs = 2678399;

// The port of an --edge given without one.
inline constexpr u16 k_default_edge_port = 7844;

// The text of a key file with the white space around it removed. Errors: "cannot read <path>"
// with the cause (a missing file, anything but a regular file, text that is not UTF-8), and
// "<path> is too large to be a key file" above k_key_file_cap bytes.
Result<std::string> read_key_file(const std::filesystem::path& path);

// One link target per --edge/--pop-key pair, in command-line order, named edge1, edge2, ...
// An --edge is an IPv4 ADDR:PORT or a bare IPv4 address (port 7844). Errors: "--edge and
// --pop-key must be given in pairs (<n> --edge, <m> --pop-key)", "--edge <text> is not an IPv4
// ADDR:PORT", the errors of read_key_file, and "<path> does not hold a base64 PoP public key".
Result<std::vector<linkmgr::PopTarget>> pops_from_edge_args(std::span<const std::string> edges,
                                                            std::span<const std::filesystem::path> pop_keys);

// The PoP list to start from: the file named by --pop-list, else by [poplist] file, else the
// cache. A signed file is compared with the cache by serial: an older file loses to the cache
// (with a warning), an equal one is used as it is, a newer one (or one without a cache) is
// cached; an unsigned file (--insecure-pop-list) is used with a warning and never cached. A
// [poplist] file that cannot be read falls back to the cache with a warning; --pop-list does
// not. Errors: the no-PoP-list message below, and those of read_pop_list_file and
// decode_pop_list. `now_unix_s` dates the cache's age and a new cache entry.
Result<poplist::LoadedPopList> load_pop_list_for_run(const cli::RunArgs& args, const config::Config& config,
                                                     const platform::AgentPaths& paths,
                                                     std::span<const poplist::Ed25519PublicKey> trusted_keys,
                                                     u64 now_unix_s);

inline constexpr std::string_view k_no_pop_list =
    "no PoP list: this agent does not know any PoP yet. Pass --pop-list FILE (or [poplist] file), or --edge "
    "ADDR:PORT --pop-key FILE for a single PoP";

}  // namespace veskaloom::start

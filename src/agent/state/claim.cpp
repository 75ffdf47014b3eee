/*
 * Stores and reads the agent's claim as one TOML record, and supplies the wall clock in whole
 * seconds. The same record table serves both directions, so what is saved has the keys that
 * loading requires. Loading gives no reason when it fails, whereas saving returns its error.
 */
#include "agent/state/claim.hpp"

#include <chrono>
#include <cstdint>

#include "platform/access.hpp"
#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::state {

namespace {

const toml::Record<ClaimRecord>& claim_record() {
    static const auto record = toml::Record<ClaimRecord>("ClaimRecord", toml::UnknownKeys::ignore)
                                   .required("agent_id", &ClaimRecord::agent_id, toml::string())
                                   .required("account_label", &ClaimRecord::account_label, toml::string())
                                   .required("claimed_at", &ClaimRecord::claimed_at, toml::integer<u64>())
                                   .required("api_url", &ClaimRecord::api_url, toml::string())
                                   .field("website", &ClaimRecord::website, toml::string());
    return record;
}

std::filesystem::path claim_path(const platform::AgentPaths& paths) { return paths.state_dir / "claim.toml"; }

}  // namespace

std::optional<ClaimRecord> load_claim(const platform::AgentPaths& paths) {
    // Read without a size limit; only regular files are read at all.
    auto bytes = platform::read_file_prefix(claim_path(paths), SIZE_MAX);
    if (!bytes) return std::nullopt;
    auto record = toml::read(as_text(*bytes), claim_record());
    // A broken record gives the same answer as a missing file, so a start goes on with a warning
    // instead of stopping.
    if (!record) return std::nullopt;
    return record.release_value();
}

Result<void> save_claim(const ClaimRecord& record, const platform::AgentPaths& paths) {
    VK_TRY(platform::ensure_private_dir(paths.state_dir));
    // The text is complete before the file is touched, so a record that cannot be written as TOML
    // leaves the old claim in place.
    const std::string text = VK_TRY(toml::write(claim_record(), record));
    return platform::write_file_atomically(claim_path(paths), as_bytes(text), 0600);
}

u64 unix_time_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, and casting -1 to u64 would give
    // 18446744073709551615. As 0 it makes a cached PoP list look fresh rather than immensely old.
    return secs < 0 ? 0 : static_cast<u64>(secs);
}

}  // namespace veskaloom::state

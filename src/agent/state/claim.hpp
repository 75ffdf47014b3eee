#pragma once
// The record of the agent's claim, `claim.toml` in the state folder.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::state {

struct ClaimRecord {
    std::string agent_id;
    std::string account_label;
    u64 claimed_at = 0;  // Unix seconds of the approval
    std::string api_url;
    std::optional<std::string> website;

    bool operator==(const ClaimRecord&) const = default;
};

// The claim, or nothing (not claimed) when the file is missing, unreadable or broken.
std::optional<ClaimRecord> load_claim(const platform::AgentPaths& paths);

// Makes the state folder (private) when it is missing, then replaces `claim.toml`.
Result<void> save_claim(const ClaimRecord& record, const platform::AgentPaths& paths);

// Whole seconds since 1970-01-01 UTC by the system clock; 0 when the clock is set earlier.
u64 unix_time_secs();

}  // namespace veskaloom::state

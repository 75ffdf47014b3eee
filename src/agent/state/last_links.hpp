#pragma once
// `last-links.toml`: the locations behind the agent's links in its last automatic choice, read
// at start so that the link manager tries them first.

#include <span>
#include <vector>

#include "agent/identity/identity.hpp"
#include "platform/paths.hpp"

namespace veskaloom::state {

// The location ids in file order; empty when the file is missing, above 4096 bytes or broken.
// Entries that are not the Base64 form of 32 bytes are skipped.
std::vector<identity::Key32> load_last_links(const platform::AgentPaths& paths);

// Replaces the file; a failure is logged, not returned.
void save_last_links(const platform::AgentPaths& paths, std::span<const identity::Key32> ids);

// Whether `now` is a leading part of `saved` (equal, shorter with the same first ids, or
// empty). The runtime saves a new list only when it is not, so links that drop away at the
// end never shorten the file.
bool is_leading_part(std::span<const identity::Key32> saved, std::span<const identity::Key32> now);

}  // namespace veskaloom::state

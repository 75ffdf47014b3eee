#pragma once
// Carrying the pairing of an agent that ran for a user (its key, claim, settings and caches)
// over to the machine-wide install, so that the service keeps this computer's identity.

#include <span>

#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/paths.hpp"

namespace veskaloom::service {

// The largest file taken over.
inline constexpr std::size_t k_pairing_file_cap = 4 << 20;

// Only when `target`'s state folder has no identity.key and `source`'s has one: checks the
// source's agent.toml (its error is returned), then copies agent.toml, claim.toml, pops.toml,
// tunnels.toml and identity.key in this order; a missing file is skipped. Root copies from a
// folder that the user controls, so a file is taken only when it is a regular file of one of
// `owners`, no larger than k_pairing_file_cap, read without following a link. agent.toml is
// written 0640 into the settings folder, whose access list lets the service read it; the
// state files 0600. Gives whether it copied. Errors: "cannot read <source file>" and "cannot
// write <target file>" with their causes.
Result<bool> carry_pairing_over(const platform::AgentPaths& source, const platform::AgentPaths& target,
                                std::span<const platform::UserId> owners);

}  // namespace veskaloom::service

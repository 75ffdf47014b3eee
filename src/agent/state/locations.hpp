#pragma once
// `locations.toml`: the locations the owner chose by hand in the app. It exists only while the
// choice is manual.

#include <optional>
#include <string_view>

#include "agent/identity/identity.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::state {

struct ChosenLocations {
    identity::Key32 primary;
    std::optional<identity::Key32> backup;

    bool operator==(const ChosenLocations&) const = default;
};

// The text of `locations.toml`: `primary` required, `backup` optional, each the Base64 form of
// a 32-byte location id; unknown keys are passed over.
Result<ChosenLocations> deserialize_locations_file(std::string_view text);

// The chosen locations, or nothing for automatic choice: silently when the file is missing,
// above 4096 bytes or unreadable, with a warning when it is broken.
std::optional<ChosenLocations> load_chosen_locations(const platform::AgentPaths& paths);

// Writes the choice; a failure is also logged as a warning.
Result<void> save_chosen_locations(const platform::AgentPaths& paths, const ChosenLocations& chosen);

// Back to automatic choice: deletes the file (a missing file counts as deleted) and logs it;
// a failure is also logged as a warning.
Result<void> clear_chosen_locations(const platform::AgentPaths& paths);

}  // namespace veskaloom::state

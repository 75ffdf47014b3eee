#pragma once
// The user's boost-routing choice (`boost.toml`) and the boost engine's published status
// (`boost/status.json`), both in the state folder.

#include "agent/state/boost_status.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::state {

// The record of `boost.toml`.
struct Setting {
    bool on = true;
};

Result<void> save_boost_choice(const platform::AgentPaths& paths, bool on);
// On unless `boost.toml` says otherwise: missing, unreadable or broken reads as on.
bool load_boost_choice(const platform::AgentPaths& paths);

// The engine's status file; the `boost` sub-folder must exist (the service installer makes it).
Result<void> write_boost_status(const BoostStatus& status, const platform::AgentPaths& paths);
// The choice, and the engine's status when the choice is on and the status file says "on" or
// "failed"; "starting" while it is on and the file is missing, broken or says anything else.
BoostView read_boost_status(const platform::AgentPaths& paths);

}  // namespace veskaloom::state

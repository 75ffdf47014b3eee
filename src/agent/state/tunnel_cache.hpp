#pragma once
// `tunnels.toml`: a cache of the tunnels as users see them. Nothing in the agent reads it; the
// service installer carries it over with the other state files.

#include <span>

#include "agent/views/tunnel_view.hpp"
#include "platform/paths.hpp"

namespace veskaloom::state {

// Writes `config_version` and one [[tunnels]] block per row. A failed write is logged at debug
// level; a row the TOML writer cannot put down means no file and no log.
void write_tunnel_cache(const platform::AgentPaths& paths, u64 config_version,
                        std::span<const views::TunnelView> rows);

}  // namespace veskaloom::state

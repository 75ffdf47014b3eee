/*
 * Assembles the runtime: the setup's values are moved in, while the data path, sockets, jobs,
 * random source and clock are bound by reference and must outlive it.
 */
#include "agent/runtime/agent_runtime.hpp"

namespace veskaloom::runtime {

// Members are initialised in the order the class declares them, not the order written here;
// reading from `parts` keeps quality_ independent of that order.
AgentRuntime::AgentRuntime(RuntimeSetup setup, RuntimeParts parts)
    : link_manager_(std::move(setup.link_manager)),
      config_(std::move(setup.config)),
      paths_(std::move(setup.paths)),
      keypair_(std::move(setup.keypair)),
      saved_link_locations_(std::move(setup.last_links)),
      pop_list_keys_(std::move(setup.pop_list_keys)),
      warnings_(std::move(setup.warnings)),
      pop_list_(std::move(setup.pop_list)),
      account_(std::move(setup.account)),
      claimed_(setup.claimed),
      player_log_(std::move(setup.player_log)),
      player_addresses_file_(std::move(setup.player_addresses_file)),
      data_path_(parts.data_path),
      sockets_(parts.sockets),
      jobs_(parts.jobs),
      random_(parts.random),
      clock_(parts.clock),
      started_ms_(parts.started_ms),
      events_(std::move(parts.events)),
      pid_(parts.pid),
      os_text_(std::move(parts.os_text)),
      quality_(quality::new_quality_tracker(parts.random)) {}

}  // namespace veskaloom::runtime

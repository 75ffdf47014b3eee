#pragma once
// The one start path of every agent: the console's `run` calls run_agent on its main thread, an
// agent host on its thread "veskaloom-agent". Everything that can stop a start happens before
// the runtime exists, in prepare_agent_start, which leaves nothing running when it fails.

#include "agent/cli/command_line.hpp"
#include "agent/config/config.hpp"
#include "agent/runtime/agent_start.hpp"
#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "platform/paths.hpp"

namespace veskaloom::start {

// A start ready for the runtime, with the lock on the runtime folder's agent.lock that keeps
// every other agent off that folder until this one has stopped.
struct PreparedStart {
    platform::LockFile lock;
    runtime::AgentStart start;
};

// In this order: makes the state and runtime folders (private when new), locks agent.lock,
// applies ports.toml, loads or creates the identity, loads the claim and the trusted PoP-list
// keys, gets the PoPs (from --edge/--pop-key pairs, else the PoP list), reads the last links and
// builds the link manager with the chosen locations. Before the lock only the two folders are
// made; after it only identity.key (a new identity) and pops.toml (a newer list) are written.
// Errors: "cannot create the state directory <dir>" / "cannot create the runtime directory
// <dir>" / "cannot create <lock file>" / "cannot lock <lock file>" with their causes; "another
// Veskaloom agent is already running with runtime directory <dir>. Stop it first (or use
// `veskaloom status`)"; the identity's errors; those of the key files and the PoP sources;
// "the PoP list (<source>) has no PoP that accepts links".
Result<PreparedStart> prepare_agent_start(const cli::RunArgs& args, platform::AgentPaths paths,
                                          config::Config config, runtime::HostOptions host);

// prepare_agent_start, then the runtime until the agent stops; the lock is released when this
// returns. Gives the first error of the two.
Result<void> run_agent(const cli::RunArgs& args, platform::AgentPaths paths, config::Config config,
                       runtime::HostOptions host);

}  // namespace veskaloom::start

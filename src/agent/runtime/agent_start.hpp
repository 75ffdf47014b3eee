#pragma once
// What a start hands to the agent's runtime: everything run_agent gathered before the runtime
// exists (the link manager, the configuration, the identity, the PoP list, the warnings), and
// what the caller adds: a host's stop signal and the further user of the status socket.

#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/identity/identity.hpp"
#include "agent/linkmgr/link_manager.hpp"
#include "agent/poplist/pop_list_file.hpp"
#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/paths.hpp"

namespace veskaloom::runtime {

// A host's request to stop its agent.
struct StopRequest {};

// The agent's end of a host's stop signal: the request, or its sender dropped without sending,
// both stop the agent.
using StopSignal = async::OneShotReceiver<StopRequest>;

// What the caller of a start adds to it.
struct HostOptions {
    // Present when a host (a service main, the desktop program) runs the agent on a thread of its
    // own. Without it the agent is the process's own: it stops on SIGINT, SIGQUIT, SIGHUP and
    // SIGTERM, and only then are those signals caught.
    std::optional<StopSignal> stop;
    // A further user who may ask the agent over its status socket.
    std::optional<platform::UserId> pipe_user;
    // A missing or unusable PoP list becomes a start-up warning and the agent starts without
    // any PoP, instead of the start failing.
    bool start_without_pops = false;
};

// Everything run_agent hands to the runtime, which owns it from then on.
struct AgentStart {
    linkmgr::LinkManager link_manager;
    config::Config config;  // with ports.toml applied
    platform::AgentPaths paths;
    identity::AgentKeypair identity;
    std::vector<identity::Key32> last_links;              // the same list that seeded the link manager
    std::vector<poplist::Ed25519PublicKey> trusted_keys;  // for lists fetched later
    std::vector<std::string> warnings;                    // start-up warnings, in order
    // The list the agent started from; absent for --edge pairs and for a start without PoPs.
    std::optional<poplist::LoadedPopList> pop_list;
    std::optional<std::string> account_label;  // absent when not claimed
    std::optional<platform::UserId> pipe_user;
    bool claimed = false;
    std::optional<StopSignal> stop;
};

// Builds the agent's single-threaded runtime on the calling thread and runs the agent on it
// until it stops: by a signal (unhosted), by the host's stop signal, or by a failure of its
// start-up, which is returned. Blocks the calling thread for the agent's whole life.
Result<void> run_agent_runtime(AgentStart start);

}  // namespace veskaloom::runtime

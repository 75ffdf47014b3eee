// STAND-IN until the agent's runtime is built: it holds the place of the runtime's entry point
// so that everything before it (the command line, run_agent, the agent host) builds and runs.
// Replaced as a whole, this file and its line in CMakeLists.txt, by the runtime itself.
#include "agent/runtime/agent_start.hpp"

namespace veskaloom::runtime {

Result<void> run_agent_runtime(AgentStart start) {
    (void)start;
    return Error("the agent runtime is not built yet", ErrorKind::unsupported);
}

}  // namespace veskaloom::runtime

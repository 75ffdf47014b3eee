// The agent runtime end to end against simulated PoPs over real UDP on loopback.

#include <gtest/gtest.h>

#include "agent/runtime/agent_start.hpp"
#include "agent/runtime/running_agent.hpp"

namespace veskaloom::runtime {
namespace {

using test::RunningAgent;
using test::simulated_pops;

TEST(AgentMain, ComesUpServingThroughTheSimulatedPops) {
    RunningAgent agent(simulated_pops(3));
    agent.run();
    EXPECT_TRUE(agent.reaches_state("serving"));
    const std::optional<documents::Status> status = agent.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->links.size(), 2u);
    EXPECT_EQ(status->account, "tester");
    EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace veskaloom::runtime

#include "benchkit/serving_stage.hpp"

#include <thread>

namespace veskaloom::bench {

Result<std::unique_ptr<test::EdgeStage>> open_serving_stage(test::StageSettings settings) {
    VK_TRY(test::enter_private_network());
    std::unique_ptr<test::EdgeStage> stage =
        VK_TRY(test::EdgeStage::open(std::move(settings)).context("cannot open the stage"));
    VK_TRY(stage->start_agent({"--log-level", "info"}));
    if (!stage->wait_for_state("serving", std::chrono::seconds(30))) return Error("the agent is not serving");
    // The PoP takes the active link once a keepalive has come on it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return stage;
}

}  // namespace veskaloom::bench

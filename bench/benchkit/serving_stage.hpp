#pragma once
// The stage of the benchmarks that run `veskaloom run` behind the edge simulator: this process
// in a network namespace of its own, the simulator and the agent started, and the agent serving
// with its link active.

#include <memory>

#include "base/result.hpp"
#include "e2e/edge_stage.hpp"

namespace veskaloom::bench {

Result<std::unique_ptr<test::EdgeStage>> open_serving_stage(test::StageSettings settings);

}  // namespace veskaloom::bench

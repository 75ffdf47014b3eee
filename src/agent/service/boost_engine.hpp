#pragma once
// Boost routing's engine as its service sees it: a function that runs until the service asks
// it to stop, or until it fails.

#include <functional>

#include "agent/boost/run_engine.hpp"
#include "base/async/oneshot.hpp"
#include "base/result.hpp"

namespace veskaloom::service {

using boost::BoostSettings;
using BoostStopSignal = async::OneShotReceiver<boost::BoostStop>;

// Runs boost routing on the calling thread until `stop` fires (or its sender goes), then
// returns success; an error when it cannot run on.
using BoostEngine = std::function<Result<void>(const BoostSettings&, BoostStopSignal)>;

// The engine of this program.
using boost::run_boost_engine;

}  // namespace veskaloom::service

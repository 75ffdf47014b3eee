#pragma once
// Boost status: what the engine tells the agent and its app through `status.json` in the
// `boost` sub-folder of the state folder. The engine builds it at every step from its state and
// offers it to a watch; a writer task writes each new status to the file, so that an idle
// engine writes it once.

#include <memory>
#include <optional>
#include <string>

#include "agent/boost/pop_table.hpp"
#include "agent/boost/pop_tracking.hpp"
#include "agent/state/boost_status.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/watch.hpp"
#include "platform/paths.hpp"

namespace veskaloom::boost {

// What the status is built from.
struct StatusSource {
    bool on = false;
    bool adapter_open = false;
    const std::optional<std::string>& error_text;
    const PopTable& table;
    const std::optional<WayTrack>& way_track;
};

// Off when boost is off; on with the adapter open; failed when it is not open and a failure is
// recorded (whose text then shows); else waiting. Only while on: the active PoPs in list order
// with their round trips, and the way in use: where it enters, what it saves (whole ms), its
// usual and home PoPs by name and its history.
state::BoostStatus build_boost_status(const StatusSource& source);

using StatusSender = async::WatchSender<state::BoostStatus>;
using StatusReceiver = async::WatchReceiver<state::BoostStatus>;

// Writes the watch's newest status to the file, at once and then at every change, until the
// sender is gone and its last status is written. A failed write is logged and left for the next
// change. The writes run on `pool`.
async::Task<void> publish_boost_status(platform::AgentPaths paths, StatusReceiver statuses,
                                       async::BlockingPool& pool);

}  // namespace veskaloom::boost

#pragma once
// Boost routing as the boost service runs it: the engine on a single-threaded loop of its own,
// with its blocking pool, the front listener and the status file's writer, until it is asked to
// stop. What it leaves behind is the status "off": the adapter, and with it every route through
// it, is gone when it returns.

#include "agent/boost/engine.hpp"
#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::boost {

// The request to stop, from the service's stop handler.
struct BoostStop {};

// Runs boost routing on the calling thread until `stop` gets its value or its sender goes; then
// closes the adapter, writes the status "off" and returns. Fails only at start, with one of
// "cannot listen on this computer: <cause>", the error of reading the front listener's address,
// "cannot open a UDP socket: <cause>" and "no random numbers"; once running, problems show in
// the log and the status file. Needs CAP_NET_ADMIN and CAP_NET_RAW.
Result<void> run_boost_engine(BoostSettings settings, async::OneShotReceiver<BoostStop> stop);

// The settings of the install at `paths`: agent.toml (which must belong to root alone, as its
// folder must, for its keys decide what is routed; check_trusted_config), its PoP-list keys and
// file and its TCP buffer budget. Errors: those of check_trusted_config, load_config and
// parse_trusted_pop_list_keys.
Result<BoostSettings> load_boost_settings(const platform::AgentPaths& paths);

}  // namespace veskaloom::boost

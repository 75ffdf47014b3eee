#pragma once
// Endpoint lookups of captured flows: which way to take to a game endpoint, asked of the edge
// through the way measurement on the blocking pool. Each lookup is a task of its own on the
// engine's loop that reports to the engine over its lookup channel.

#include <memory>

#include "agent/boost/captured.hpp"
#include "agent/boost/way_prober.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/channel.hpp"
#include "base/async/executor.hpp"

namespace veskaloom::boost {

// The capacity of the engine's lookup channel.
inline constexpr std::size_t k_lookup_channel_capacity = 1024;

// The way to `key`'s endpoint: "/v1/endpoint/<number>/<tcp|udp>/<port>" with the number that the
// PoP list pairs with the address, asked through measure_ways on `pool`. None when no PoP pairs
// the address, and when the job fails.
async::Task<LookupAnswer> lookup_endpoint(std::shared_ptr<WayProber> prober, async::BlockingPool& pool,
                                          LookupKey key);

// One lookup, given k_lookup_time_limit_ms: sends its answer on `replies`, or none marked timed
// out when it took longer (its job then runs to its end and its answer is dropped). Waits for
// room in the channel.
async::Task<void> run_endpoint_lookup_task(std::shared_ptr<WayProber> prober, async::BlockingPool& pool,
                                           async::Sender<LookupReply> replies, LookupKey key);

}  // namespace veskaloom::boost

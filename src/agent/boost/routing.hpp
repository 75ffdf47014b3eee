#pragma once
// The boost adapter's routes and the watch on the network. The routes are kept equal to the
// wanted set of game addresses, one /32 route each, except that a route that live flows still
// use stays until they end. A failure of boost routing drops the adapter and waits before the
// next attempt. The watch notices when the way to the PoPs moves to another interface.
// Everything here runs on the engine's task, at its step or on its failure paths.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/boost/adapter.hpp"
#include "agent/boost/pop_table.hpp"
#include "agent/boost/way_prober.hpp"

namespace veskaloom::boost {

// How long boost routing waits after a failure before it makes an adapter again.
inline constexpr u64 k_adapter_retry_ms = 30000;

// The engine's adapter and what it knows about its routes.
struct BoostRouting {
    std::unique_ptr<AdapterSession> session;
    // Addresses with a route through the adapter made by this engine, ascending.
    AddressSet routes;
    // The last failure, until an adapter opens.
    std::optional<std::string> error_text;
    // No adapter is made before this engine time.
    u64 adapter_retry_at = 0;
};

// Makes the routes equal to `wanted`, keeping the routes of addresses `in_use` by live flows.
// Without a session nothing changes. A route that cannot be made is left out and one that
// cannot be removed stays in the set, each tried again at the next call.
void sync_boost_routes(BoostRouting& routing, const AddressSet& wanted, const AddressSet& in_use);

// Records the failure (logged once per distinct text), closes the adapter, whose routes go with
// it, and puts the next attempt k_adapter_retry_ms after `now`.
void fail_boost_routing(BoostRouting& routing, u64 now, std::string_view text);

// Takes the interface that leads to the first PoP of the current list around the adapter (0
// when none does) into the prober. True when it changed: the engine then forgets its idle
// lookups and measures the PoPs again.
bool check_network_change(WayProber& prober);

}  // namespace veskaloom::boost

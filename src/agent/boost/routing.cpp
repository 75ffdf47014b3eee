/*
 * Reconciles the host routes through the boost adapter with a wanted set, drops the adapter on
 * failure, and watches which interface leads to the PoPs. The set in BoostRouting ties this
 * together: an address enters it after its route was added, and leaves it after its route was
 * deleted or along with the whole adapter. What the set holds is thus what the next sync may have
 * to undo.
 */
#include "agent/boost/routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/boost/bypass.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/routes.hpp"

namespace veskaloom::boost {

void sync_boost_routes(BoostRouting& routing, const AddressSet& wanted, const AddressSet& in_use) {
    if (!routing.session) return;
    const u32 adapter = routing.session->interface_index();
    // Gathered first, so that the set is not changed while the loop walks it.
    std::vector<Ipv4Address> stale;
    for (const Ipv4Address address : routing.routes)
        if (!wanted.contains(address) && !in_use.contains(address)) stale.push_back(address);
    for (const Ipv4Address address : stale) {
        // A route left behind would keep sending its address into the adapter: it stays in the
        // set, so that the next step tries again and the adapter is not closed under it.
        if (Result<void> deleted = platform::delete_host_route(adapter, address); !deleted) {
            VK_DEBUG(log::k_boost_engine_target,
                     fmt::format("cannot remove the route to {}: {}", address.to_string(),
                                 deleted.error().to_string()));
            continue;
        }
        routing.routes.erase(address);
    }
    for (const Ipv4Address address : wanted) {
        if (routing.routes.contains(address)) continue;
        if (Result<void> added = platform::add_host_route(adapter, address); !added) {
            VK_WARN(log::k_boost_engine_target,
                    fmt::format("cannot route {}: {}", address.to_string(), added.error().to_string()));
            continue;
        }
        routing.routes.insert(address);
    }
}

void fail_boost_routing(BoostRouting& routing, u64 now, std::string_view text) {
    if (routing.error_text != text)
        VK_ERROR(log::k_boost_engine_target,
                 fmt::format("{}; trying again every {} s", text, k_adapter_retry_ms / 1000));
    routing.error_text = std::string(text);
    routing.session.reset();
    // A new adapter starts without routes: addresses left here would be skipped by the next sync
    // and stay unrouted.
    routing.routes.clear();
    routing.adapter_retry_at = now + k_adapter_retry_ms;
}

bool check_network_change(WayProber& prober) {
    const std::shared_ptr<const PopTable> table = snapshot_ways(prober);
    const std::vector<poplist::PopEntry>* entries = table->entries();
    if (entries == nullptr) return false;
    const auto first = std::find_if(entries->begin(), entries->end(),
                                    [](const poplist::PopEntry& pop) { return !pop.ipv4.empty(); });
    if (first == entries->end()) return false;
    const u32 index = best_route_interface(first->ipv4.front()).value_or(0);
    // The exchange stores the new index and gives back the old one to compare. Losing the way
    // altogether counts too: 3 becomes 0, and the way's return makes it 3 again, two changes.
    if (prober.interface_index->exchange(index) == index) return false;
    VK_INFO(log::k_boost_engine_target, "the network changed", {"interface", index});
    return true;
}

}  // namespace veskaloom::boost

/*
 * Derives from the PoP list the addresses to route, the PoP behind an address and the endpoints to
 * measure.
 */
#include "agent/boost/pop_table.hpp"

#include "agent/linkmgr/pop_target.hpp"

namespace veskaloom::boost {

AddressSet pop_addresses(const poplist::PopList* list) {
    AddressSet addresses;
    if (list == nullptr) return addresses;
    for (const poplist::PopEntry& pop : list->entries) {
        // A retired PoP adds no address here, though find_pop_by_address still finds it.
        if (pop.state == poplist::PopState::retired) continue;
        for (const poplist::RoutedAddress& pair : pop.routed) addresses.insert(pair.address);
    }
    return addresses;
}

std::optional<PopByAddress> find_pop_by_address(const poplist::PopList* list, Ipv4Address address) {
    if (list == nullptr) return std::nullopt;
    // The result points into the list, so the caller must keep the list alive while using it.
    for (const poplist::PopEntry& pop : list->entries)
        for (const poplist::RoutedAddress& pair : pop.routed)
            if (pair.address == address) return PopByAddress{&pop, pair.value};
    return std::nullopt;
}

std::vector<PopEndpoint> measurement_endpoints(const poplist::LoadedPopList& loaded) {
    std::vector<PopEndpoint> endpoints;
    for (const linkmgr::PopTarget& target : linkmgr::make_pop_table(loaded.list, loaded.ports))
        endpoints.push_back({*target.pop_id, target.endpoint});
    return endpoints;
}

}  // namespace veskaloom::boost

#pragma once
// The PoP list as boost routing uses it: the list with the round trips and scores of the last
// measurement, the game addresses it routes, and lookups of the PoP behind an address.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "agent/poplist/pop_list_file.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::boost {

using AddressSet = std::set<Ipv4Address>;

// Shared read-only and replaced whole; an empty table (no list) until the first list arrives.
struct PopTable {
    std::shared_ptr<const poplist::LoadedPopList> list;
    std::map<u16, u32> round_trips;  // PoP id to median round trip, ms
    std::map<u16, double> scores;    // PoP id to round trip plus ten times the loss percentage

    const std::vector<poplist::PopEntry>* entries() const { return list ? &list->list.entries : nullptr; }
};

// The addresses of the (number, address) pairs of every PoP that is not retired, sorted and
// without repeats: the addresses boost routing routes into its adapter.
AddressSet pop_addresses(const poplist::PopList* list);

// The first PoP, in list order and of any state, whose pairs hold the address, with the number
// the pair gives it.
struct PopByAddress {
    const poplist::PopEntry* pop = nullptr;
    u32 number = 0;
};
std::optional<PopByAddress> find_pop_by_address(const poplist::PopList* list, Ipv4Address address);

// Where a PoP is measured: its first IPv4 address and its port.
struct PopEndpoint {
    u16 pop_id = 0;
    Ipv4Endpoint endpoint;
};

// The endpoints of the active PoPs with an id and an IPv4 address, in list order; the port
// from the list's port table, else the PoPs' usual port.
std::vector<PopEndpoint> measurement_endpoints(const poplist::LoadedPopList& loaded);

}  // namespace veskaloom::boost

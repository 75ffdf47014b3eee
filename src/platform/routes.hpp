#pragma once
// IPv4 host routes of our own through an interface, and the kernel's choice of route toward
// an address. Our routes carry a routing protocol number of their own, so that `ip route`
// shows whose they are and so that deleting one never removes a route someone else made.

#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

// The routing protocol number of our routes ("proto 79" in `ip route`).
inline constexpr u8 k_route_protocol = 79;

// Makes the /32 route to `destination` through the interface, on the link (no gateway), metric
// 0, in the main table. A route of equal destination and metric that exists already is the
// error kind already_exists. Errors are the system error. Needs CAP_NET_ADMIN.
Result<void> add_host_route(u32 interface_index, Ipv4Address destination);

// Deletes our /32 route to `destination` through the interface; a route made by anybody else
// is left alone. A route that is not there counts as deleted. Errors are the system error.
Result<void> delete_host_route(u32 interface_index, Ipv4Address destination);

// Where the kernel would send a packet to the destination (with no source, mark or interface
// asked for).
struct BestRoute {
    u32 interface_index = 0;
    std::optional<Ipv4Address> source;  // the source address it would choose
};

// The kernel's choice of route toward `destination`; none when it has no route (network
// unreachable). Other errors are the system error.
Result<std::optional<BestRoute>> best_route(Ipv4Address destination);

}  // namespace veskaloom::platform

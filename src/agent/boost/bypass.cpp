#include "agent/boost/bypass.hpp"

#include <fmt/format.h>

#include "agent/boost/adapter.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/routes.hpp"
#include "platform/socket_options.hpp"

namespace veskaloom::boost {

namespace {

// Stands for the Internet when the destination's own route enters the adapter.
constexpr Ipv4Address k_internet_probe{1, 1, 1, 1};

std::optional<platform::BestRoute> kernel_route(Ipv4Address destination) {
    Result<std::optional<platform::BestRoute>> route = platform::best_route(destination);
    return route ? *route : std::nullopt;
}

// The interface by which traffic of `route` leaves without entering the adapter: its own, or,
// when it enters the adapter, that of the route toward the Internet.
std::optional<u32> around_adapter(const platform::BestRoute& route) {
    if (route.source != k_adapter_address) return route.interface_index;
    const std::optional<platform::BestRoute> internet = kernel_route(k_internet_probe);
    if (!internet || internet->source == k_adapter_address) return std::nullopt;
    return internet->interface_index;
}

}  // namespace

std::optional<u32> best_route_interface(Ipv4Address destination) {
    const std::optional<platform::BestRoute> route = kernel_route(destination);
    if (!route) return std::nullopt;
    return around_adapter(*route);
}

void bind_around_boost_adapter(int socket, Ipv4Address destination) {
    u32 index = 0;
    if (const std::optional<platform::BestRoute> route = kernel_route(destination);
        route && route->source == k_adapter_address) {
        const std::optional<u32> physical = around_adapter(*route);
        if (!physical || *physical == 0) {
            VK_DEBUG(log::k_boost_target, "cannot go around the boost adapter: network unreachable");
            return;
        }
        index = *physical;
    }
    if (Result<void> bound = platform::bind_to_interface(socket, index); !bound)
        VK_DEBUG(log::k_boost_target,
                 fmt::format("cannot go around the boost adapter: {}", bound.error().to_string()));
}

}  // namespace veskaloom::boost

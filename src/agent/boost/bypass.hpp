#pragma once
// Traffic that must not enter the boost adapter although its destination is routed into it:
// the agent's links to its PoPs, the engine's probes and the connections it makes to the
// edge. Such a socket is bound to the interface that the best route around the adapter uses.

#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::boost {

// The interface of the best route to `destination` that does not lead into the boost adapter:
// the kernel's route to it, or when that enters the adapter, its route toward the Internet
// (1.1.1.1). None when neither leads anywhere else.
std::optional<u32> best_route_interface(Ipv4Address destination);

// Makes the socket (UDP or TCP, not yet connected) leave by the physical interface when its
// destination is routed into the adapter, and lifts any such binding when it is not. Never
// fails its caller: a problem is logged at debug and the socket keeps its routing.
void bind_around_boost_adapter(int socket, Ipv4Address destination);

}  // namespace veskaloom::boost

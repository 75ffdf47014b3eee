#pragma once
// Host names to IPv4 addresses, for local game servers given by name.

#include <optional>
#include <string_view>

#include "base/ipv4.hpp"

namespace veskaloom::platform {

// An IPv4 literal as it is and "localhost" as 127.0.0.1: the answers known without asking the
// system. Nothing for any other host. Never blocks.
std::optional<Ipv4Address> known_host_v4(std::string_view host);

// known_host_v4, else the first IPv4 answer of the system's name resolution. Blocks while the
// lookup runs, so the agent calls it from a blocking job; nothing when the name does not
// resolve to an IPv4 address.
std::optional<Ipv4Address> resolve_host_v4(std::string_view host);

}  // namespace veskaloom::platform

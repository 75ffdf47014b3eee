#pragma once
// The way a lookup found to a game endpoint at the edge: at which PoP a connection should
// enter, what that saves against the usual way, and the legs behind it that the status shows.

#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::boost {

struct FoundWay {
    std::optional<double> saved_ms;  // how much this way saves against the usual PoP
    u16 entry_pop = 0;               // where the connection enters the edge
    std::optional<double> between_ms;
    std::optional<double> host_ms;
    std::optional<u16> home_pop;
    u16 usual_pop = 0;
    Ipv4Address entry_address;  // the address at the entry PoP under which the endpoint answers

    bool operator==(const FoundWay&) const = default;
};

// Whether two ways run through different PoPs (another entry, usual or home PoP), so that a
// history of one says nothing about the other.
bool different_route(const FoundWay& a, const FoundWay& b);

// Logs at info that a connection takes the way: `message` with the entry PoP and, when the way
// has one, its saving as fields.
void log_way_taken(std::string_view target, std::string_view message, const FoundWay& way);

// The endpoint is a shared port: many games behind one address and port, told apart by the
// host name a player's client writes first.
struct SharedPort {
    bool operator==(const SharedPort&) const = default;
};

// What a lookup answers: no way known (monostate), a shared port, or a way.
using LookupAnswer = std::variant<std::monostate, SharedPort, FoundWay>;

}  // namespace veskaloom::boost

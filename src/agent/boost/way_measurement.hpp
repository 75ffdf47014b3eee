#pragma once
// Way measurement: at which PoP should a new connection to a game endpoint of the edge enter?
// The edge's lookup service at the PoP nearest to this PC says whether the endpoint is served,
// whether it is a shared port, which PoPs the game host's agent is linked to and how far the
// PoPs are from each other; with this PC's own scores of the PoPs that gives, for every PoP
// where the endpoint can be entered, the expected time to the game host. The fastest wins when
// it saves at least 5 ms against the usual way.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/boost/found_way.hpp"
#include "agent/boost/way_prober.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/bytes.hpp"

namespace veskaloom::boost {

// One link of the game host's agent.
struct WayLink {
    u16 pop_id = 0;
    bool active = false;  // its role is "active"
    std::optional<double> agent_rtt_ms;

    bool operator==(const WayLink&) const = default;
};

// The lookup service's answer about an endpoint.
struct WayInfo {
    enum class State : u8 {
        online,
        shared,  // a shared port
        other,   // not served now
    };
    State state = State::other;
    // Online only: how the game host reaches other PoPs, its agent's links, and the round
    // trips from the answering PoP to others.
    bool mesh = false;
    std::vector<WayLink> links;
    std::map<u16, double> pop_rtt_ms;

    bool operator==(const WayInfo&) const = default;
};

// Reads an answer body; none when it is unreadable (not JSON, no string `state`, or an online
// answer without a bool `mesh`, an array `links` or an object `pop_rtt_ms`). Links without a
// `pop_id` of 0 to 65535 or a string `role` are skipped, and so are round trips whose name is
// not a 16-bit decimal number or whose value is not a non-negative finite number; an
// `agent_rtt_ms` that is not one counts as absent.
std::optional<WayInfo> parse_way_info(ByteView body);

// "/v1/endpoint/<number>/<tcp|udp>/<port>": the lookup of a captured flow's endpoint.
std::string endpoint_lookup_path(u32 number, u8 protocol, u16 port);

// Asks one PoP's lookup service: HTTPS to its host name text, or with the prober's probe port
// plain HTTP to its first IPv4 address. None without a host (name or address), without an
// answer, for a status other than 200 and for an unreadable answer. Blocking (at most the
// prober's client limit).
std::optional<WayInfo> fetch_way_info(const WayProber& prober, const poplist::PopEntry& pop,
                                      std::string_view path);

// The order in which candidates are asked: by score, ascending (the total order of doubles).
bool compare_by_lookup_rank(double a, double b);

// The way to `destination` (a game address that the list pairs with a PoP) for a new
// connection, asking at most two candidates and the game host's home PoP with `path`. Works on
// the table it takes at its start. Blocking; runs in the blocking pool.
LookupAnswer measure_ways(const WayProber& prober, Ipv4Address destination, std::string_view path);

// measure_ways on the pool; the answer comes through the handle.
async::OneShotReceiver<LookupAnswer> measure_ways_job(async::BlockingPool& pool,
                                                      std::shared_ptr<WayProber> prober,
                                                      Ipv4Address destination, std::string path);

// The port a PoP's lookup service answers on: the probe port when there is one, else the port
// its host name text ends in (":<decimal>"), else 443. None when the text after the last ":"
// is not a port.
std::optional<u16> pop_service_port(const WayProber& prober, const poplist::PopEntry& pop);

// Whether a flow is the edge's own traffic, never looked up: UDP to a PoP's link port, or TCP
// to the lookup service of the PoP that owns the address.
bool check_flow_against_ways(const WayProber& prober, u8 protocol, Ipv4Endpoint destination);

}  // namespace veskaloom::boost

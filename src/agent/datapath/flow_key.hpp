#pragma once
// The key of one player flow and the address rules the data path applies to players.

#include <cstddef>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::datapath {

// One player flow: the player's address and port (the source of the player's packets), the
// edge address and port the player sent to, and the IP protocol (6 or 17). Compared whole.
struct FlowKey {
    Ipv4Address player_ip;
    u16 player_port = 0;
    Ipv4Address public_ip;
    u16 public_port = 0;
    u8 protocol = 0;

    Ipv4Endpoint player() const { return {player_ip, player_port}; }
    Ipv4Endpoint public_endpoint() const { return {public_ip, public_port}; }
    bool operator==(const FlowKey&) const = default;
};

// Hashes flow keys under a secret seed: the player half of a key is chosen by whoever sends
// packets, so an unseeded hash would let them pile every flow into one bucket.
class FlowKeyHash {
public:
    explicit FlowKeyHash(u64 seed = 0);
    std::size_t operator()(const FlowKey& key) const;

private:
    u64 k0_;
    u64 k1_;
};

// False for the private, loopback, link-local and shared (RFC 6598) ranges; true for every other
// IPv4 address, 0.0.0.0 included.
bool is_public_ipv4(Ipv4Address address);

// Whether an address may stand for a player or for the edge address a player sent to: not
// 0.0.0.0, 255.255.255.255, loopback or multicast.
bool is_routable_flow_address(Ipv4Address address);

}  // namespace veskaloom::datapath

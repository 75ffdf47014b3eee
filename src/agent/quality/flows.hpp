#pragma once
// What the quality module reads of the data path's flow table: one player flow's key and the
// few facts the player rows show. The data path fills these; nothing here refers back to it.

#include <array>
#include <compare>
#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "proto/records.hpp"

namespace veskaloom::quality {

// One player flow: the player's address and port, the public address and port the player
// sent to, and the IP protocol. Ordered as the player rows are: player address as a number,
// player port, public address, public port, protocol.
struct FlowKey {
    Ipv4Address player_ip;
    u16 player_port = 0;
    Ipv4Address public_ip;
    u16 public_port = 0;
    u8 protocol = 0;  // 6 TCP, 17 UDP

    // The flow a PoP's player sample names (its first 13 bytes).
    static FlowKey of(const proto::PlayerSample& sample);
    // The 13 bytes in wire order: player address, port, public address, port, protocol.
    std::array<u8, 13> bytes() const;

    auto operator<=>(const FlowKey&) const = default;
};

// One flow of the flow table, as the players document needs it.
struct FlowFacts {
    FlowKey key;
    u64 tunnel_id = 0;
    u64 first_seen = 0;  // the flow's first packet, agent milliseconds
    u16 pop_id = 0;      // the PoP whose link delivered the flow's latest packet; 0 when unknown

    bool operator==(const FlowFacts&) const = default;
};

// Looks a flow up in the data path's flow table.
class FlowLookup {
public:
    virtual ~FlowLookup() = default;
    // The tunnel of the flow, when the table holds it.
    virtual std::optional<u64> tunnel_of(const FlowKey& key) const = 0;
};

}  // namespace veskaloom::quality

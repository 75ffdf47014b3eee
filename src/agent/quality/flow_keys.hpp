#pragma once
// The data path's flow keys as the quality module needs them: taken from a PoP's player
// sample, as the 13 bytes the row ids hash, and in the order of the player rows.

#include <array>

#include "agent/datapath/flow_key.hpp"
#include "base/bytes.hpp"
#include "proto/records.hpp"

namespace veskaloom::quality {

using datapath::FlowKey;

// The flow a player sample names (its first 13 bytes).
FlowKey flow_key_of(const proto::PlayerSample& sample);

// Player address, port, public address, port, protocol, as on the wire.
std::array<u8, 13> flow_key_bytes(const FlowKey& key);

// By player address as a number, player port, public address, public port, then protocol.
struct FlowKeyLess {
    bool operator()(const FlowKey& a, const FlowKey& b) const;
};

}  // namespace veskaloom::quality

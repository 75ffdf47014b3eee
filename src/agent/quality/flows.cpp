/*
 * Builds a flow key from a player sample, turning its address octets into address values, and
 * writes a key out as bytes.
 */
#include "agent/quality/flows.hpp"

namespace veskaloom::quality {

FlowKey FlowKey::of(const proto::PlayerSample& sample) {
    return {Ipv4Address::from_octets(sample.player_ip), sample.player_port,
            Ipv4Address::from_octets(sample.public_ip), sample.public_port, sample.protocol};
}

// Addresses start at 0 and 6, big-endian ports at 4 and 10.
std::array<u8, 13> FlowKey::bytes() const {
    std::array<u8, 13> out{};
    player_ip.to_bytes(out.data());
    store_be16(out.data() + 4, player_port);
    public_ip.to_bytes(out.data() + 6);
    store_be16(out.data() + 10, public_port);
    out[12] = protocol;
    return out;
}

}  // namespace veskaloom::quality

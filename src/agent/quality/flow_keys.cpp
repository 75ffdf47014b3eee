/*
 * Copies, serialises and orders flow keys field by field, with the same field order in all three
 * functions.
 */
#include "agent/quality/flow_keys.hpp"

#include <tuple>

namespace veskaloom::quality {

FlowKey flow_key_of(const proto::PlayerSample& sample) {
    return {sample.player_ip, sample.player_port, sample.public_ip, sample.public_port, sample.protocol};
}

// The offsets follow from the widths 4, 2, 4, 2 and 1, which fill all 13 bytes without padding.
std::array<u8, 13> flow_key_bytes(const FlowKey& key) {
    std::array<u8, 13> out{};
    key.player_ip.to_bytes(out.data());
    store_be16(out.data() + 4, key.player_port);
    key.public_ip.to_bytes(out.data() + 6);
    store_be16(out.data() + 10, key.public_port);
    out[12] = key.protocol;
    return out;
}

// A later field counts only when all earlier ones are equal.
bool FlowKeyLess::operator()(const FlowKey& a, const FlowKey& b) const {
    return std::tie(a.player_ip, a.player_port, a.public_ip, a.public_port, a.protocol) <
           std::tie(b.player_ip, b.player_port, b.public_ip, b.public_port, b.protocol);
}

}  // namespace veskaloom::quality

/*
 * Hashes flow keys with a seeded two-round mix, and sorts addresses into public or not and
 * routable or not by their leading octets or special values.
 */
#include "agent/datapath/flow_key.hpp"

namespace veskaloom::datapath {
namespace {

// The finaliser of MurmurHash3 (fmix64): every input bit reaches every output bit.
u64 mix(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

FlowKeyHash::FlowKeyHash(u64 seed)
    : k0_(mix(seed ^ 0x9e3779b97f4a7c15ULL)), k1_(mix(seed + 0x632be59bd9b4e019ULL)) {}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const {
    const u64 addresses = (u64{key.player_ip.to_u32()} << 32) | key.public_ip.to_u32();
    // The fields occupy separate bits: protocol 0 to 7, public port 8 to 23, player port 24 to 39.
    // Different port and protocol sets therefore never pack to the same number.
    const u64 ports = (u64{key.player_port} << 24) | (u64{key.public_port} << 8) | key.protocol;
    return static_cast<std::size_t>(mix(mix(addresses ^ k0_) ^ ports ^ k1_));
}

bool is_public_ipv4(Ipv4Address address) {
    const auto octets = address.octets();
    if (octets[0] == 10 || octets[0] == 127) return false;
    // The mask keeps the upper four bits, so 172.16 to 172.31 match.
    if (octets[0] == 172 && (octets[1] & 0xf0) == 16) return false;
    if (octets[0] == 192 && octets[1] == 168) return false;
    if (octets[0] == 169 && octets[1] == 254) return false;
    // The mask keeps the upper two bits, so 100.64 to 100.127 match.
    if (octets[0] == 100 && (octets[1] & 0xc0) == 64) return false;
    return true;
}

bool is_routable_flow_address(Ipv4Address address) {
    return !address.is_unspecified() && !address.is_broadcast() && !address.is_loopback() &&
           !address.is_multicast();
}

}  // namespace veskaloom::datapath

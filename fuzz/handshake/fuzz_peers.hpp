#pragma once
// Fixed agent and PoP keys for the handshake fuzz targets.

#include <cstdlib>

#include "base/random.hpp"
#include "proto/handshake/handshake.hpp"

namespace veskaloom::handshake::fuzzing {

inline constexpr u16 k_pop_id = 3;

struct FuzzPeers {
    SeededRandom random{1};
    PrivateKey agent_key;
    PrivateKey pop_key;

    FuzzPeers() {
        if (!random.fill(agent_key.view()) || !random.fill(pop_key.view())) std::abort();
    }
    const PrivateKey& agent() const { return agent_key; }
    const PrivateKey& pop() const { return pop_key; }
    PublicKey pop_public() const { return *x25519_public_key(key_view(pop_key)); }
};

}  // namespace veskaloom::handshake::fuzzing

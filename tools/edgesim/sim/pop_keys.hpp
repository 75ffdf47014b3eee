#pragma once
// The simulator's keys are drawn from its seed, so that a run can be repeated with the same
// PoP keys and the same list key. They are test keys: nothing about them is secret.

#include "base/bytes.hpp"
#include "proto/handshake/noise_crypto.hpp"

namespace veskaloom::edgesim {

struct PopKeys {
    handshake::PrivateKey private_key;
    handshake::PublicKey public_key{};
};

PopKeys pop_keys(u64 seed, u16 pop_id);

// The 32-byte seed of the Ed25519 key that signs the simulator's PoP list.
SecretBytes<32> list_signing_seed(u64 seed);

}  // namespace veskaloom::edgesim

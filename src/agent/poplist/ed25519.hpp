#pragma once
// Ed25519 signature checks (RFC 8032) in the strict form: a signature whose S is not below the
// group order, whose R is a point of small order, or whose public key is of small order or not
// canonically encoded does not verify. libsodium's verification is strict in exactly this way.

#include <array>

#include "base/bytes.hpp"

namespace veskaloom::poplist {

using Ed25519PublicKey = std::array<u8, 32>;
using Ed25519Signature = std::array<u8, 64>;

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature);

// True for the canonical encoding of a point of the prime-order group: on the curve, not of
// small order and without a small-order component. Every key that can verify a signature is.
bool ed25519_is_valid_public_key(const Ed25519PublicKey& key);

}  // namespace veskaloom::poplist

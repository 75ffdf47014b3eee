#include "agent/poplist/ed25519.hpp"

#include <sodium.h>

namespace veskaloom::poplist {

namespace {
// sodium_init picks the fastest implementations; it is idempotent and thread-safe.
void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}
}  // namespace

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_is_valid_public_key(const Ed25519PublicKey& key) {
    ensure_sodium();
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace veskaloom::poplist

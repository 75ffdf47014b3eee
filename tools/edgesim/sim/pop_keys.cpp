/*
 * Derives each key from the simulator's seed mixed with a constant for its purpose, so equal seeds
 * give equal keys.
 */
#include "edgesim/sim/pop_keys.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/random.hpp"
#include "edgesim/sim/pop_settings.hpp"

namespace veskaloom::edgesim {

namespace {
template <std::size_t N>
SecretBytes<N> draw(u64 seed) {
    SeededRandom random(seed);
    std::array<u8, N> bytes{};
    (void)random.fill(bytes);  // a seeded source never fails
    SecretBytes<N> secret(bytes);
    // The array is a second copy of the key bytes, so it is wiped once the secret holds them.
    secure_wipe(bytes.data(), N);
    return secret;
}
}  // namespace

// The shift keeps the constant clear of the 16 bits of the id, so under one seed two PoPs never
// share a draw.
PopKeys pop_keys(u64 seed, u16 pop_id) {
    PopKeys keys{.private_key = draw<32>(seed ^ (u64{0x706f70} << 24) ^ pop_id)};
    auto public_key = handshake::x25519_public_key(handshake::key_view(keys.private_key));
    if (public_key.is_error()) {
        // X25519 of 32 bytes fails only when OpenSSL itself is broken.
        VK_ERROR(k_log_target, "cannot derive a PoP key", {"error", public_key.error().to_string()});
        std::abort();
    }
    keys.public_key = *public_key;
    return keys;
}

// This constant differs from the PoP keys' value for every id, so the list key has a draw of its
// own.
SecretBytes<32> list_signing_seed(u64 seed) { return draw<32>(seed ^ 0x6c697374); }

}  // namespace veskaloom::edgesim

#pragma once
// The three primitives of Noise_IK_25519_ChaChaPoly_BLAKE2s on OpenSSL: X25519, ChaCha20-Poly1305
// and BLAKE2s-256 with its HMAC. One NoiseCrypto holds the OpenSSL contexts a handshake needs and
// reuses them for every step; no key stays in them once a call returns.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::handshake {

inline constexpr std::size_t k_key_size = 32;  // X25519 keys, BLAKE2s output, cipher keys
inline constexpr std::size_t k_tag_size = 16;  // Poly1305 tag

using PublicKey = std::array<u8, k_key_size>;
using PrivateKey = SecretBytes<k_key_size>;
// A key or digest held in a state that wipes itself as a whole.
using KeyBytes = std::array<u8, k_key_size>;
using KeyView = std::span<const u8, k_key_size>;

inline KeyView key_view(const PrivateKey& key) { return KeyView(key.data(), k_key_size); }

// The X25519 public key of a private key.
Result<PublicKey> x25519_public_key(KeyView private_key);

class NoiseCrypto {
public:
    // The contexts of the calling thread, made on first use. Handshake steps run one at a time
    // on their thread and leave nothing in the contexts between calls.
    static Result<NoiseCrypto*> for_this_thread();

    NoiseCrypto(NoiseCrypto&&) noexcept;
    NoiseCrypto& operator=(NoiseCrypto&&) noexcept;
    ~NoiseCrypto();

    // X25519; fails on a low-order peer key (an all-zero shared secret).
    Result<void> dh(KeyView local, KeyView remote, KeyBytes& shared);

    // BLAKE2s-256 over the concatenation of the parts.
    Result<void> hash(std::initializer_list<ByteView> parts, KeyBytes& out);
    // HMAC-BLAKE2s over the concatenation of the parts.
    Result<void> hmac(ByteView key, std::initializer_list<ByteView> parts, KeyBytes& out);

    // ChaCha20-Poly1305 with the Noise nonce (32 zero bits, then the counter little-endian).
    // `out` takes the ciphertext and its tag: plaintext size + k_tag_size bytes.
    Result<void> encrypt(KeyView key, u64 nonce, ByteView ad, ByteView plaintext, MutableByteView out);
    // `out` takes ciphertext size - k_tag_size bytes; fails when the tag does not match.
    Result<void> decrypt(KeyView key, u64 nonce, ByteView ad, ByteView ciphertext, MutableByteView out);

private:
    static Result<NoiseCrypto> create();
    struct Contexts;
    explicit NoiseCrypto(std::unique_ptr<Contexts> contexts);

    std::unique_ptr<Contexts> contexts_;
};

}  // namespace veskaloom::handshake

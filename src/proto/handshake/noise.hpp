#pragma once
// The Noise IK pattern with 25519, ChaChaPoly and BLAKE2s
// (Noise_IK_25519_ChaChaPoly_BLAKE2s), both roles:
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
// The initiator knows the responder's static key in advance and sends its own encrypted in the
// first message. Every secret is wiped with OPENSSL_cleanse when the state goes away.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "proto/handshake/noise_crypto.hpp"

namespace veskaloom::handshake {

inline constexpr std::string_view k_noise_protocol_name = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

// Message sizes around a payload of n bytes.
inline constexpr std::size_t k_noise_initiation_overhead = k_key_size + k_key_size + 2 * k_tag_size;
inline constexpr std::size_t k_noise_response_overhead = k_key_size + k_tag_size;

// A random source that holds one ephemeral private key: the first request for exactly 32 bytes
// takes it out; any other request, or a second one, fails. It lets the caller draw the key from
// its own source at a moment of its choosing, and lets tests fix it.
class EphemeralKeySlot final : public RandomSource {
public:
    EphemeralKeySlot() = default;
    explicit EphemeralKeySlot(const PrivateKey& key) : key_(key), filled_(true) {}
    // Fills the slot from `source`.
    Result<void> draw_from(RandomSource& source);
    Result<void> fill(std::span<u8> out) override;

private:
    PrivateKey key_;
    bool filled_ = false;
};

// A Noise cipher state: a key and its nonce counter. Without a key it passes data through.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(KeyView key);
    CipherState(const CipherState& other);
    CipherState& operator=(const CipherState& other);
    ~CipherState();

    bool has_key() const { return has_key_; }
    // Encrypts `plaintext` into `out` (plaintext + 16 bytes, or plaintext alone without a key);
    // gives the length written.
    Result<std::size_t> encrypt_with_ad(ByteView ad, ByteView plaintext, MutableByteView out);
    // Decrypts `ciphertext` into `out`; gives the length written.
    Result<std::size_t> decrypt_with_ad(ByteView ad, ByteView ciphertext, MutableByteView out);

private:
    KeyBytes key_{};
    u64 nonce_ = 0;
    bool has_key_ = false;
};

class NoiseIk {
public:
    // The initiator: our static key, the prologue and the responder's static public key.
    static Result<NoiseIk> initiator(KeyView local_static, ByteView prologue, const PublicKey& remote_static);
    // The responder: our static key and the prologue; it learns the initiator's static key from
    // the first message.
    static Result<NoiseIk> responder(KeyView local_static, ByteView prologue);

    NoiseIk(NoiseIk&&) noexcept;
    NoiseIk& operator=(NoiseIk&&) noexcept;
    ~NoiseIk();

    // Writes our next handshake message with `payload` into `out`; gives its length. The
    // ephemeral key is taken from `ephemeral_source` (32 bytes, asked for once).
    Result<std::size_t> write_message(RandomSource& ephemeral_source, ByteView payload, MutableByteView out);
    // Reads the peer's next handshake message; gives the length of the payload put in
    // `payload_out`.
    Result<std::size_t> read_message(ByteView message, MutableByteView payload_out);

    // Both messages have been processed.
    bool finished() const;
    // The peer's static key: known from the start to an initiator, after message 1 to a
    // responder.
    std::optional<PublicKey> remote_static() const;

    // The two transport ciphers (initiator to responder, responder to initiator) once finished.
    Result<std::pair<CipherState, CipherState>> split();

    struct State;  // opaque outside noise.cpp

private:
    explicit NoiseIk(std::unique_ptr<State> state);
    static Result<NoiseIk> create(bool initiator, KeyView local_static, ByteView prologue,
                                  const std::optional<PublicKey>& remote_static);

    std::unique_ptr<State> state_;
};

}  // namespace veskaloom::handshake

#pragma once
// The agent's long-term X25519 identity, kept as Base64 text (base/key_text.hpp) in
// `identity.key` in the state folder, created once and never rewritten, and its short
// fingerprint.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/key_text.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::identity {

using Key32 = veskaloom::Key32;

struct AgentKeypair {
    SecretBytes<32> private_key;  // as generated: X25519 clamps it on every use
    Key32 public_key;             // always derived from the private half
};

// The first 8 bytes of the SHA-256 digest of a public key, in digest order.
struct KeyFingerprint {
    std::array<u8, 8> bytes;
    // The bytes read little-endian: the first digest byte is the lowest.
    u64 value() const;
};

KeyFingerprint key_fingerprint(const Key32& public_key);
// Four groups of four lower-case hex digits joined by hyphens: "1a2b-3c4d-5e6f-7081".
std::string format_fingerprint(const KeyFingerprint& fingerprint);

Result<Key32> public_key_from_private(const SecretBytes<32>& private_key);
Result<AgentKeypair> keypair_from_private(const SecretBytes<32>& private_key);
// 32 bytes from the source as the private key.
Result<AgentKeypair> generate_keypair(RandomSource& random);

// Reads an existing key file. A missing file (or folder) gives the plain not-found error, so
// that callers can tell it from every other failure.
Result<AgentKeypair> read_identity_key(const std::filesystem::path& path);

struct LoadedIdentity {
    AgentKeypair keypair;
    bool created = false;  // this call made the key
};

// Reads `identity.key` in the state folder, or creates it when it is missing. A damaged or
// unreadable key is never replaced.
Result<LoadedIdentity> load_or_create_identity(const platform::AgentPaths& paths);

}  // namespace veskaloom::identity

/*
 * Loads the agent's X25519 key pair from the state directory, or creates it when the key file does
 * not exist. Only the private key is stored, as base64 text; the public key is derived from it
 * again on each load. load_or_create_identity tells a missing file from other failures by the
 * error kind that read_identity_key passes on. Buffers that held the key as text or plain bytes
 * are wiped along the way. Fingerprints are a short form of the public key, taken from its SHA-256
 * digest.
 */
#include "agent/identity/identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/access.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace veskaloom::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_log_target = log::k_identity_target;
// 32 bytes take 44 characters in padded base64, so this leaves ample room while bounding what is
// read from a wrong file.
constexpr std::size_t k_key_file_read_limit = 256;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

u64 KeyFingerprint::value() const {
    u64 value = 0;
    // Reads the bytes as little-endian, starting from the last: 01 02 followed by zeros gives
    // 0x0201. The test decrements i before the body uses it, so the unsigned index reaches 0
    // without wrapping.
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

KeyFingerprint key_fingerprint(const Key32& public_key) {
    u8 digest[SHA256_DIGEST_LENGTH];
    SHA256(public_key.data(), public_key.size(), digest);
    KeyFingerprint fingerprint{};
    // Keeps only the leading bytes of the digest, as many as the fingerprint holds.
    std::copy_n(digest, fingerprint.bytes.size(), fingerprint.bytes.begin());
    return fingerprint;
}

std::string format_fingerprint(const KeyFingerprint& fingerprint) {
    const std::string hex = to_hex(fingerprint.bytes);
    // Needs 16 hex digits, that is 8 bytes: 0123456789abcdef becomes 0123-4567-89ab-cdef.
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

Result<Key32> public_key_from_private(const SecretBytes<32>& private_key) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    Key32 public_key{};
    std::size_t length = public_key.size();
    // OpenSSL takes the buffer size in length and writes back the size it used, so the last check
    // rejects a key that did not fill all 32 bytes.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
        length != public_key.size())
        return Error("cannot derive the X25519 public key");
    return public_key;
}

Result<AgentKeypair> keypair_from_private(const SecretBytes<32>& private_key) {
    const auto public_key = VK_TRY(public_key_from_private(private_key));
    return AgentKeypair{private_key, public_key};
}

Result<AgentKeypair> generate_keypair(RandomSource& random) {
    SecretBytes<32> private_key;
    // X25519 accepts any 32 bytes as a private key, so random bytes need no further selection.
    if (!random.fill(private_key.view())) return Error("the random source failed");
    return keypair_from_private(private_key);
}

Result<AgentKeypair> read_identity_key(const fs::path& path) {
    auto read = platform::read_file_prefix(path, k_key_file_read_limit);
    if (!read) {
        Error error = read.release_error();
        // Passed on without added text or a changed kind, since load_or_create_identity creates a
        // key on not_found alone.
        if (error.kind() == ErrorKind::not_found) return error;
        return Error(
            "cannot read the agent key " + path.string() + ": " + error.to_string() + ". Run this as root",
            error.kind(), error.os_error());
    }
    // Set up before the first check, so the early returns below wipe the key text too.
    WipeOnExit wipe(*read);
    const std::string_view text = as_text(*read);
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    std::optional<Key32> decoded = decode_key_base64(text);
    if (!decoded)
        return Error("the agent key " + path.string() +
                         " is damaged. Move it away to create a new identity (the agent must "
                         "then be claimed again)",
                     ErrorKind::invalid_data);
    SecretBytes<32> private_key(*decoded);
    // decoded is a plain array that does not wipe itself, so it is cleared as soon as private_key
    // has the bytes.
    secure_wipe(decoded->data(), decoded->size());
    // A check that fails counts as not readable by others. Either way the key is still loaded;
    // this only warns.
    if (platform::readable_by_others(path).value_or(false))
        VK_WARN(k_log_target, "other users can read the agent key; make it private", {"path", path.string()},
                {"fix", "chmod 600 " + path.string()});
    return keypair_from_private(private_key);
}

Result<LoadedIdentity> load_or_create_identity(const platform::AgentPaths& paths) {
    const fs::path key_path = paths.state_dir / "identity.key";
    auto existing = read_identity_key(key_path);
    if (existing) return LoadedIdentity{existing.release_value(), false};
    // A damaged or unreadable key is an error and not a reason to create one: a new key would be a
    // new identity, and the agent would have to be claimed again.
    if (existing.error().kind() != ErrorKind::not_found) return existing.release_error();

    const std::string state_dir = paths.state_dir.string();
    VK_TRY(platform::ensure_private_dir(paths.state_dir).with_context([&] {
        return "cannot create the state directory " + state_dir +
               ". Run as the user that owns it, or pass --state-dir";
    }));
    // The folder may have existed already, made by someone else or opened up since.
    if (auto safe = platform::check_secret_folder(paths.state_dir); !safe)
        return Error("the state directory " + state_dir +
                         " is not safe for the agent key: " + safe.error().to_string() +
                         ". Make it yours and private (chmod 700 " + state_dir + "), or pass --state-dir",
                     ErrorKind::permission_denied);

    // Generated before the file is created, so a failing random source leaves no empty key file
    // behind to be taken for a damaged one on the next start.
    auto generated = generate_keypair(platform::system_random());
    if (!generated) return Error("the system random source failed");
    AgentKeypair keypair = generated.release_value();

    platform::NewFile file = VK_TRY(platform::NewFile::create(key_path, 0600).with_context([&] {
        return "cannot create " + key_path.string();
    }));
    std::string text = encode_key_base64(keypair.private_key.view());
    WipeOnExit wipe(text);
    text.push_back('\n');  // within the capacity the encoder left, so nothing is copied
    // The pair is returned only after the write succeeded; otherwise the agent would run with an
    // identity it could not load again. The flag true tells the caller that the key is new.
    VK_TRY(file.write_and_close(as_bytes(text)));
    return LoadedIdentity{std::move(keypair), true};
}

}  // namespace veskaloom::identity

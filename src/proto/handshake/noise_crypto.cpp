/*
 * Provides the handshake's X25519, BLAKE2s, HMAC and ChaCha20-Poly1305 operations through
 * OpenSSL's EVP interface. The algorithm objects are fetched once for the process, while each
 * thread that calls for_this_thread() gets its own set of contexts, so such threads share no
 * working state. The digest and cipher contexts are reused directly, whereas each HMAC runs on a
 * duplicate of a context prepared in create(). X25519 keys exist as OpenSSL objects only for the
 * length of one call.
 */
#include "proto/handshake/noise_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <limits>
#include <optional>

namespace veskaloom::handshake {

namespace {

// Fetched once for the life of the process; the per-handshake contexts point at them.
struct Algorithms {
    EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);

    // A fetch gives null when no loaded provider offers the algorithm. create() tests this first,
    // so the operations can use the pointers without checking them again.
    bool complete() const { return blake2s && hmac && chacha; }
};

const Algorithms& algorithms() {
    // Initialised on the first call, once even if several threads arrive together. A failed fetch
    // is therefore not tried again.
    static const Algorithms instance;
    return instance;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Error crypto_error(const char* what) { return Error(what, ErrorKind::other); }

// The EVP update calls take int lengths, so a larger size would not survive the cast.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// Drops the key schedule a cipher context holds (OpenSSL clears it as it frees it), so that no
// handshake key outlives the call that used it.
struct CipherReset {
    EVP_CIPHER_CTX* ctx;
    ~CipherReset() { EVP_CIPHER_CTX_reset(ctx); }
};

struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// The counter goes in lowest byte first after four zero bytes: 258 (0x0102) gives 00 00 00 00 02
// 01 00 00 00 00 00 00.
void noise_nonce(u64 counter, u8 (&nonce)[12]) {
    for (int i = 0; i < 4; ++i) nonce[i] = 0;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<u8>(counter >> (8 * i));
}

}  // namespace

Result<PublicKey> x25519_public_key(KeyView private_key) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    if (!key) return crypto_error("x25519 private key refused");
    PublicKey out{};
    std::size_t length = out.size();
    // `length` goes in as the room available and comes back as the bytes written; anything other
    // than 32 is refused.
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size())
        return crypto_error("x25519 public key failed");
    return out;
}

struct NoiseCrypto::Contexts {
    EVP_MD_CTX* digest = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;

    // OpenSSL's free functions accept null, so a set that create() could only partly allocate is
    // still released correctly.
    ~Contexts() {
        EVP_MD_CTX_free(digest);
        EVP_MAC_CTX_free(mac);
        EVP_CIPHER_CTX_free(cipher);
    }
};

NoiseCrypto::NoiseCrypto(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
NoiseCrypto::NoiseCrypto(NoiseCrypto&&) noexcept = default;
NoiseCrypto& NoiseCrypto::operator=(NoiseCrypto&&) noexcept = default;
NoiseCrypto::~NoiseCrypto() = default;

Result<NoiseCrypto> NoiseCrypto::create() {
    const Algorithms& algs = algorithms();
    if (!algs.complete()) return crypto_error("BLAKE2s, HMAC or ChaCha20-Poly1305 unavailable");
    auto contexts = std::make_unique<Contexts>();
    contexts->digest = EVP_MD_CTX_new();
    contexts->mac = EVP_MAC_CTX_new(algs.hmac);
    contexts->cipher = EVP_CIPHER_CTX_new();
    if (!contexts->digest || !contexts->mac || !contexts->cipher)
        return crypto_error("cannot allocate crypto contexts");
    // The parameter takes a non-const pointer, hence an array and not a literal. The length 0
    // passed with it makes OpenSSL measure the string itself.
    char digest_name[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    // Set once on the unkeyed context; each duplicate made in hmac() inherits the digest.
    if (EVP_MAC_CTX_set_params(contexts->mac, params) != 1) return crypto_error("cannot set the HMAC digest");
    return NoiseCrypto(std::move(contexts));
}

Result<NoiseCrypto*> NoiseCrypto::for_this_thread() {
    thread_local std::optional<NoiseCrypto> crypto;
    // If create() fails, the optional stays empty and the next call on this thread tries again.
    // The returned pointer is valid only while the thread lives, so it must not be kept beyond
    // that.
    if (!crypto) crypto.emplace(VK_TRY(create()));
    return &*crypto;
}

Result<void> NoiseCrypto::dh(KeyView local, KeyView remote, KeyBytes& shared) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.data(), local.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
    if (!own || !peer) return crypto_error("x25519 key refused");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    std::size_t length = shared.size();
    // OpenSSL refuses an all-zero result, which a low-order peer key would give.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size()) {
        // The failed call may have left bytes in the caller's buffer, so they are cleared before
        // returning.
        OPENSSL_cleanse(shared.data(), shared.size());
        return crypto_error("x25519 failed");
    }
    return {};
}

Result<void> NoiseCrypto::hash(std::initializer_list<ByteView> parts, KeyBytes& out) {
    EVP_MD_CTX* ctx = contexts_->digest;
    // Restarts the reused context, so nothing from an earlier digest, finished or not, flows into
    // this one.
    if (EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) != 1) return crypto_error("BLAKE2s failed");
    for (ByteView part : parts)
        if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return crypto_error("BLAKE2s failed");
    unsigned int length = 0;
    // `out` is first written here, after the parts have been read, so it may be the same buffer as
    // one of them.
    if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size())
        return crypto_error("BLAKE2s failed");
    return {};
}

Result<void> NoiseCrypto::hmac(ByteView key, std::initializer_list<ByteView> parts, KeyBytes& out) {
    // A keyed HMAC context holds the key and its padded states; each call keys a copy of the
    // unkeyed one and frees it (OpenSSL clears it as it frees it).
    const std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> keyed(EVP_MAC_CTX_dup(contexts_->mac));
    EVP_MAC_CTX* ctx = keyed.get();
    // The null parameter list keeps the digest the duplicate came with. A failed duplication shows
    // up as a null context and is caught before use.
    if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1)
        return crypto_error("HMAC-BLAKE2s failed");
    for (ByteView part : parts)
        if (EVP_MAC_update(ctx, part.data(), part.size()) != 1) return crypto_error("HMAC-BLAKE2s failed");
    std::size_t length = 0;
    if (EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size())
        return crypto_error("HMAC-BLAKE2s failed");
    return {};
}

Result<void> NoiseCrypto::encrypt(KeyView key, u64 nonce, ByteView ad, ByteView plaintext,
                                  MutableByteView out) {
    // The output size must match exactly: 100 bytes of plaintext need 116, neither more nor less.
    if (out.size() != plaintext.size() + k_tag_size || !fits_int(plaintext.size()) || !fits_int(ad.size()))
        return crypto_error("cipher buffer size");
    EVP_CIPHER_CTX* ctx = contexts_->cipher;
    const CipherReset reset{ctx};
    u8 iv[12];
    noise_nonce(nonce, iv);
    int length = 0;
    // A null output pointer marks the input as associated data, which has to go in before the
    // plaintext. The tag exists only once the final call has run, so it is fetched last.
    if (EVP_EncryptInit_ex(ctx, algorithms().chacha, nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, k_tag_size, out.data() + plaintext.size()) != 1)
        return crypto_error("ChaCha20-Poly1305 failed");
    return {};
}

Result<void> NoiseCrypto::decrypt(KeyView key, u64 nonce, ByteView ad, ByteView ciphertext,
                                  MutableByteView out) {
    // The length test comes first so that the subtraction cannot wrap around; an empty message is
    // 16 bytes, its tag alone.
    if (ciphertext.size() < k_tag_size || out.size() != ciphertext.size() - k_tag_size ||
        !fits_int(ciphertext.size()) || !fits_int(ad.size()))
        return crypto_error("cipher buffer size");
    EVP_CIPHER_CTX* ctx = contexts_->cipher;
    const CipherReset reset{ctx};
    u8 iv[12];
    noise_nonce(nonce, iv);
    // OpenSSL wants a writable tag pointer although it only reads it.
    u8 tag[k_tag_size];
    // The tag is the tail of the input: for 48 bytes out.size() is 32, so bytes 32 to 47 are
    // copied.
    for (std::size_t i = 0; i < k_tag_size; ++i) tag[i] = ciphertext[out.size() + i];
    int length = 0;
    // The expected tag must be set before the final call, which does the comparison. Until that
    // succeeds, the bytes in `out` are unauthenticated.
    if (EVP_DecryptInit_ex(ctx, algorithms().chacha, nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, k_tag_size, tag) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &length, ciphertext.data(), static_cast<int>(out.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx, out.data() + length, &length) != 1) {
        // The plaintext was written before its tag was checked, so it is wiped to keep the caller
        // from using forged data.
        OPENSSL_cleanse(out.data(), out.size());
        return crypto_error("ChaCha20-Poly1305 authentication failed");
    }
    return {};
}

}  // namespace veskaloom::handshake

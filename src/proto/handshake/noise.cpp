/*
 * Runs the two-message Noise IK exchange as a small state machine. create() seeds a running hash
 * and a chaining key, and each message then mixes its key agreements and ciphertexts into them.
 * Both sides must do the same mixing in the same order, because later cipher keys and associated
 * data depend on the earlier steps. write_message works on the live State and marks it failed on
 * error, while read_message works on a copy that replaces the live one only on success. After both
 * messages, split() turns the final chaining key into the two transport ciphers.
 */
#include "proto/handshake/noise.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace veskaloom::handshake {

namespace {

Error noise_error(const char* what) { return Error(what, ErrorKind::invalid_data); }

void copy_into(ByteView from, u8* to) { std::copy(from.begin(), from.end(), to); }

}  // namespace

// A failing source returns before filled_ is set, so an empty slot stays empty and fill() keeps
// refusing.
Result<void> EphemeralKeySlot::draw_from(RandomSource& source) {
    VK_TRY(source.fill(key_.view()));
    filled_ = true;
    return {};
}

Result<void> EphemeralKeySlot::fill(std::span<u8> out) {
    // A refused request does not use up the key: asking a filled slot for 16 bytes fails and
    // leaves it filled, while asking for 32 empties it.
    if (!filled_ || out.size() != key_.size()) return noise_error("no ephemeral key to give");
    copy_into(key_.view(), out.data());
    OPENSSL_cleanse(key_.data(), key_.size());
    filled_ = false;
    return {};
}

// nonce_ starts at 0 from its member initialiser, so installing a new cipher in mix_key also
// restarts the counter.
CipherState::CipherState(KeyView key) : has_key_(true) { copy_into(key, key_.data()); }

// A copy takes the key and the nonce together, which is what a trial read on a copied State needs.
// Two copies that both went on encrypting would repeat nonces under one key, so only one of them
// may continue.
CipherState::CipherState(const CipherState& other) = default;
CipherState& CipherState::operator=(const CipherState& other) = default;
CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, MutableByteView out) {
    // With a key, a 10-byte plaintext needs 26 bytes of room; without one it needs 10, because no
    // tag is added.
    const std::size_t length = plaintext.size() + (has_key_ ? k_tag_size : 0);
    if (out.size() < length) return noise_error("noise output buffer too small");
    if (!has_key_) {
        copy_into(plaintext, out.data());
        return length;
    }
    // Nonce 2^64 - 1 is reserved; a handshake never comes near it.
    if (nonce_ == ~u64{0}) return noise_error("noise nonce exhausted");
    NoiseCrypto& crypto = *VK_TRY(NoiseCrypto::for_this_thread());
    // The buffer is trimmed because NoiseCrypto::encrypt accepts only an output of exactly
    // plaintext plus tag.
    VK_TRY(crypto.encrypt(key_, nonce_, ad, plaintext, out.first(length)));
    // Moves only after success, which keeps the counter in step with a peer that counts only what
    // it has decrypted.
    ++nonce_;
    return length;
}

Result<std::size_t> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, MutableByteView out) {
    if (!has_key_) {
        if (out.size() < ciphertext.size()) return noise_error("noise output buffer too small");
        copy_into(ciphertext, out.data());
        return ciphertext.size();
    }
    // Must come before the subtraction below, which would wrap around for a ciphertext shorter
    // than its tag.
    if (ciphertext.size() < k_tag_size) return noise_error("noise message too short");
    const std::size_t length = ciphertext.size() - k_tag_size;
    if (out.size() < length) return noise_error("noise output buffer too small");
    if (nonce_ == ~u64{0}) return noise_error("noise nonce exhausted");
    NoiseCrypto& crypto = *VK_TRY(NoiseCrypto::for_this_thread());
    VK_TRY(crypto.decrypt(key_, nonce_, ad, ciphertext, out.first(length)));
    // A ciphertext that fails authentication returns earlier and so uses up no nonce.
    ++nonce_;
    return length;
}

// Everything a handshake knows, kept in one value so that reading a message can work on a copy
// and commit only when the message was genuine: a forged reply leaves the handshake as it was.
struct NoiseIk::State {
    enum class Role { initiator, responder };
    // first and second name the message due next, whichever side sends it. failed matches neither
    // writes_now() nor reads_now() nor finished(), so nothing can leave that step.
    enum class Step { first, second, done, failed };

    Role role = Role::initiator;
    Step step = Step::first;
    // Carries the key agreement results from one mix_key to the next and at the end feeds split().
    KeyBytes chaining_key{};
    // Running digest of the exchange, also used as associated data for each encryption, so two
    // sides with different transcripts fail at the next tag check.
    KeyBytes hash{};
    KeyBytes local_static{};
    KeyBytes local_ephemeral{};
    PublicKey local_static_public{};
    // Set by create() for an initiator and by read_initiation_rest for a responder, so it holds a
    // value wherever the message steps dereference it.
    std::optional<PublicKey> remote_static;
    std::optional<PublicKey> remote_ephemeral;
    CipherState cipher;

    State() = default;
    State(const State&) = default;
    State& operator=(const State&) = default;
    // The cipher member wipes its key in its own destructor, so only the raw arrays need wiping
    // here.
    ~State() {
        OPENSSL_cleanse(chaining_key.data(), chaining_key.size());
        OPENSSL_cleanse(hash.data(), hash.size());
        OPENSSL_cleanse(local_static.data(), local_static.size());
        OPENSSL_cleanse(local_ephemeral.data(), local_ephemeral.size());
    }

    bool writes_now() const {
        return (step == Step::first && role == Role::initiator) ||
               (step == Step::second && role == Role::responder);
    }
    bool reads_now() const {
        return (step == Step::first && role == Role::responder) ||
               (step == Step::second && role == Role::initiator);
    }
};

namespace {

using State = NoiseIk::State;

// The old hash is both an input and the output. That works because NoiseCrypto::hash writes its
// result only after it has taken in all the parts.
Result<void> mix_hash(NoiseCrypto& crypto, State& state, ByteView data) {
    return crypto.hash({state.hash, data}, state.hash);
}

// HKDF with HMAC-BLAKE2s, two outputs.
Result<void> hkdf2(NoiseCrypto& crypto, KeyView chaining_key, ByteView input, KeyBytes& first,
                   KeyBytes& second) {
    KeyBytes temp_key;
    const u8 one = 1;
    const u8 two = 2;
    // chaining_key may be the same buffer as `first`, as it is in mix_key. It is read only in this
    // step, before `first` is overwritten.
    Result<void> result = crypto.hmac(chaining_key, {input}, temp_key);
    if (result) result = crypto.hmac(temp_key, {ByteView(&one, 1)}, first);
    // Takes the finished first output as input, so these two steps cannot be swapped.
    if (result) result = crypto.hmac(temp_key, {first, ByteView(&two, 1)}, second);
    OPENSSL_cleanse(temp_key.data(), temp_key.size());
    return result;
}

Result<void> mix_key(NoiseCrypto& crypto, State& state, ByteView input) {
    KeyBytes cipher_key;
    Result<void> result = hkdf2(crypto, state.chaining_key, input, state.chaining_key, cipher_key);
    // Each encryption in the two messages follows a fresh mix_dh, so each runs under a new key
    // with nonce 0.
    if (result) state.cipher = CipherState(cipher_key);
    OPENSSL_cleanse(cipher_key.data(), cipher_key.size());
    return result;
}

Result<void> mix_dh(NoiseCrypto& crypto, State& state, KeyView local, KeyView remote) {
    KeyBytes shared;
    Result<void> result = crypto.dh(local, remote, shared);
    if (result) result = mix_key(crypto, state, shared);
    // Reached on failure too, which is why the result is held in a variable instead of being
    // returned early.
    OPENSSL_cleanse(shared.data(), shared.size());
    return result;
}

// The hash as it stood before this message is the associated data, and the ciphertext is mixed in
// afterwards. decrypt_and_hash keeps the same order, so both sides end on the same hash.
Result<std::size_t> encrypt_and_hash(NoiseCrypto& crypto, State& state, ByteView plaintext,
                                     MutableByteView out) {
    const std::size_t length = VK_TRY(state.cipher.encrypt_with_ad(state.hash, plaintext, out));
    VK_TRY(mix_hash(crypto, state, out.first(length)));
    return length;
}

Result<std::size_t> decrypt_and_hash(NoiseCrypto& crypto, State& state, ByteView ciphertext,
                                     MutableByteView out) {
    const std::size_t length = VK_TRY(state.cipher.decrypt_with_ad(state.hash, ciphertext, out));
    // Mixes the received ciphertext, not the plaintext in `out`, to match the bytes the writer
    // hashed.
    VK_TRY(mix_hash(crypto, state, ciphertext));
    return length;
}

// Both messages open with "e": the sender's ephemeral public key, hashed.
Result<void> write_ephemeral(NoiseCrypto& crypto, State& state, RandomSource& source, MutableByteView out) {
    if (!source.fill(state.local_ephemeral)) return noise_error("no ephemeral key");
    const PublicKey ephemeral_public = VK_TRY(x25519_public_key(state.local_ephemeral));
    // The key travels in clear. write_next has already checked that `out` has room for it.
    copy_into(ephemeral_public, out.data());
    return mix_hash(crypto, state, ephemeral_public);
}

Result<void> read_ephemeral(NoiseCrypto& crypto, State& state, ByteView message) {
    PublicKey remote{};
    // read_next has already compared the message with the full overhead, so at least 32 bytes are
    // present.
    copy_into(message.first(k_key_size), remote.data());
    state.remote_ephemeral = remote;
    return mix_hash(crypto, state, remote);
}

// The tokens after "e" of "-> e, es, s, ss"; `out` starts behind the ephemeral key.
Result<std::size_t> write_initiation_rest(NoiseCrypto& crypto, State& state, ByteView payload,
                                          MutableByteView out) {
    // "es": the responder reaches the same secret from its static key and our ephemeral one in
    // read_initiation_rest.
    VK_TRY(mix_dh(crypto, state, state.local_ephemeral, *state.remote_static));
    // The static key takes 32 + 16 = 48 bytes encrypted, so the payload's ciphertext starts at
    // offset 48 of `out`.
    std::size_t offset = VK_TRY(encrypt_and_hash(crypto, state, state.local_static_public, out));
    VK_TRY(mix_dh(crypto, state, state.local_static, *state.remote_static));
    offset += VK_TRY(encrypt_and_hash(crypto, state, payload, out.subspan(offset)));
    return offset;
}

Result<std::size_t> read_initiation_rest(NoiseCrypto& crypto, State& state, ByteView rest,
                                         MutableByteView payload_out) {
    VK_TRY(mix_dh(crypto, state, state.local_static, *state.remote_ephemeral));
    PublicKey remote_static{};
    // The 48-byte slice decrypts to exactly the 32 bytes that remote_static holds.
    VK_TRY(decrypt_and_hash(crypto, state, rest.first(k_key_size + k_tag_size), remote_static));
    state.remote_static = remote_static;
    // "ss" needs the static key just decrypted, so it cannot run any earlier. The payload's tag
    // then depends on the secret shared by both static keys, and knowing a peer's public key alone
    // is not enough to pass it.
    VK_TRY(mix_dh(crypto, state, state.local_static, remote_static));
    return decrypt_and_hash(crypto, state, rest.subspan(k_key_size + k_tag_size), payload_out);
}

// The tokens after "e" of "<- e, ee, se".
Result<std::size_t> write_response_rest(NoiseCrypto& crypto, State& state, ByteView payload,
                                        MutableByteView out) {
    VK_TRY(mix_dh(crypto, state, state.local_ephemeral, *state.remote_ephemeral));
    // "se" replaces the cipher from the step above before it was ever used; that step still
    // counts, because its result lives on in the chaining key.
    VK_TRY(mix_dh(crypto, state, state.local_ephemeral, *state.remote_static));
    return encrypt_and_hash(crypto, state, payload, out);
}

Result<std::size_t> read_response_rest(NoiseCrypto& crypto, State& state, ByteView rest,
                                       MutableByteView payload_out) {
    VK_TRY(mix_dh(crypto, state, state.local_ephemeral, *state.remote_ephemeral));
    // Mirrors the responder's "se" with our static key and its ephemeral key. The order of these
    // two calls must match write_response_rest.
    VK_TRY(mix_dh(crypto, state, state.local_static, *state.remote_ephemeral));
    return decrypt_and_hash(crypto, state, rest, payload_out);
}

Result<std::size_t> write_next(NoiseCrypto& crypto, State& state, RandomSource& source, ByteView payload,
                               MutableByteView out) {
    const bool initiating = state.step == State::Step::first;
    // 96 bytes for the first message and 48 for the second, so a 127-byte payload makes an
    // initiation of 223 bytes.
    const std::size_t overhead = initiating ? k_noise_initiation_overhead : k_noise_response_overhead;
    // Even this refusal makes write_message mark the handshake failed, so the caller has to size
    // `out` beforehand.
    if (out.size() < overhead + payload.size()) return noise_error("noise output buffer too small");
    VK_TRY(write_ephemeral(crypto, state, source, out));
    const MutableByteView rest = out.subspan(k_key_size);
    return k_key_size + VK_TRY(initiating ? write_initiation_rest(crypto, state, payload, rest)
                                          : write_response_rest(crypto, state, payload, rest));
}

Result<std::size_t> read_next(NoiseCrypto& crypto, State& state, ByteView message,
                              MutableByteView payload_out) {
    const bool initiating = state.step == State::Step::first;
    const std::size_t overhead = initiating ? k_noise_initiation_overhead : k_noise_response_overhead;
    // Guarantees the fixed slices taken later: a 96-byte initiation leaves 64 after the ephemeral
    // key, 48 for the static key and 16 for the tag of an empty payload.
    if (message.size() < overhead) return noise_error("noise message too short");
    VK_TRY(read_ephemeral(crypto, state, message));
    const ByteView rest = message.subspan(k_key_size);
    return initiating ? read_initiation_rest(crypto, state, rest, payload_out)
                      : read_response_rest(crypto, state, rest, payload_out);
}

}  // namespace

NoiseIk::NoiseIk(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to destroy it. A moved-from object
// holds no state, so it may only be destroyed or assigned to.
NoiseIk::NoiseIk(NoiseIk&&) noexcept = default;
NoiseIk& NoiseIk::operator=(NoiseIk&&) noexcept = default;
NoiseIk::~NoiseIk() = default;

Result<NoiseIk> NoiseIk::initiator(KeyView local_static, ByteView prologue, const PublicKey& remote_static) {
    return create(true, local_static, prologue, remote_static);
}

Result<NoiseIk> NoiseIk::responder(KeyView local_static, ByteView prologue) {
    return create(false, local_static, prologue, std::nullopt);
}

Result<NoiseIk> NoiseIk::create(bool initiator, KeyView local_static, ByteView prologue,
                                const std::optional<PublicKey>& remote_static) {
    if (initiator && !remote_static) return noise_error("no remote static key");
    NoiseCrypto& crypto = *VK_TRY(NoiseCrypto::for_this_thread());
    auto state = std::make_unique<State>();
    state->role = initiator ? State::Role::initiator : State::Role::responder;
    copy_into(local_static, state->local_static.data());
    // An initiator sends this key encrypted in its message; a responder hashes it below as the
    // pre-message.
    state->local_static_public = VK_TRY(x25519_public_key(local_static));
    state->remote_static = remote_static;
    // A protocol name longer than the hash is hashed into h; ck starts equal to h.
    static_assert(k_noise_protocol_name.size() > k_key_size);
    VK_TRY(crypto.hash({as_bytes(k_noise_protocol_name)}, state->hash));
    state->chaining_key = state->hash;
    // The prologue is never sent. If the two sides pass different bytes, the responder's first
    // decryption fails.
    VK_TRY(mix_hash(crypto, *state, prologue));
    // The pre-message "<- s": both sides hash the responder's static key.
    VK_TRY(mix_hash(crypto, *state, initiator ? *remote_static : state->local_static_public));
    return NoiseIk(std::move(state));
}

Result<std::size_t> NoiseIk::write_message(RandomSource& ephemeral_source, ByteView payload,
                                           MutableByteView out) {
    // Returns without touching the state, so a call out of turn does not spoil the handshake.
    if (!state_->writes_now()) return noise_error("noise message out of turn");
    NoiseCrypto& crypto = *VK_TRY(NoiseCrypto::for_this_thread());
    const bool initiating = state_->step == State::Step::first;
    auto written = write_next(crypto, *state_, ephemeral_source, payload, out);
    if (!written) {
        // A half-written message leaves the state unusable.
        state_->step = State::Step::failed;
        // Wipes the whole buffer, so that no part of an abandoned message is left to be sent.
        OPENSSL_cleanse(out.data(), out.size());
        return written;
    }
    state_->step = initiating ? State::Step::second : State::Step::done;
    return written;
}

Result<std::size_t> NoiseIk::read_message(ByteView message, MutableByteView payload_out) {
    if (!state_->reads_now()) return noise_error("noise message out of turn");
    NoiseCrypto& crypto = *VK_TRY(NoiseCrypto::for_this_thread());
    // If the read fails, the live step, hash and cipher are unchanged, and the caller can try
    // another message for the same step.
    State attempt = *state_;
    const bool initiating = attempt.step == State::Step::first;
    auto read = read_next(crypto, attempt, message, payload_out);
    if (!read) {
        // payload_out lies outside the copied state, so discarding the copy does not undo what was
        // written there.
        OPENSSL_cleanse(payload_out.data(), payload_out.size());
        return read;
    }
    attempt.step = initiating ? State::Step::second : State::Step::done;
    *state_ = attempt;
    return read;
}

bool NoiseIk::finished() const { return state_->step == State::Step::done; }

// A static key decrypted from a message that failed later does not show up here, because it was
// dropped with the copy.
std::optional<PublicKey> NoiseIk::remote_static() const { return state_->remote_static; }

// The chaining key is left as it is, so a second call would give the same keys with nonces back at
// 0. Take one pair for each handshake.
Result<std::pair<CipherState, CipherState>> NoiseIk::split() {
    if (!finished()) return noise_error("noise handshake not finished");
    NoiseCrypto& crypto = *VK_TRY(NoiseCrypto::for_this_thread());
    KeyBytes first;
    KeyBytes second;
    Result<void> derived = hkdf2(crypto, state_->chaining_key, {}, first, second);
    std::pair<CipherState, CipherState> ciphers{CipherState(first), CipherState(second)};
    OPENSSL_cleanse(first.data(), first.size());
    OPENSSL_cleanse(second.data(), second.size());
    // Tested only after the wipes, so that an early return cannot skip them.
    VK_TRY(std::move(derived));
    return ciphers;
}

}  // namespace veskaloom::handshake

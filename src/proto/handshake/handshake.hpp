#pragma once
// The handshake packets: one Noise IK initiation (control message 1) from the agent and one
// reply (control message 2) from the PoP, both in unauthenticated control envelopes. The reply
// either refuses the agent or hands it a session; after it the Noise state is dropped and the
// session is authenticated with its MAC key alone.
//
// The prologue binds the handshake to this protocol and to the PoP: "veskaloom agent v1" and the
// PoP id as u16 big-endian. The agent's initiation is always 256 bytes long, and a PoP answers
// no initiation shorter than that nor with a reply longer than the initiation, so a forged
// source address cannot make it amplify traffic.

#include <array>
#include <optional>

#include "base/bytes.hpp"
#include "base/outcome.hpp"
#include "base/random.hpp"
#include "proto/handshake/handshake_error.hpp"
#include "proto/handshake/noise.hpp"
#include "proto/handshake/payload.hpp"

namespace veskaloom::handshake {

inline constexpr std::string_view k_prologue_text = "veskaloom agent v1";
inline constexpr std::size_t k_prologue_size = k_prologue_text.size() + 2;
// The largest Noise message: a datagram less the envelope, the type byte and the sender index.
inline constexpr std::size_t k_max_noise_message =
    proto::k_max_datagram_len - proto::k_envelope_header_len - 5;
inline constexpr std::size_t k_initiation_size =
    proto::k_envelope_header_len + 5 + k_noise_initiation_overhead + k_min_initiation_payload;
static_assert(k_initiation_size == 256);

using Prologue = std::array<u8, k_prologue_size>;
Prologue handshake_prologue(u16 pop_id);

class HandshakeState;

// The decrypted reply payload, wiped when it goes away.
class ReplyPayload {
public:
    ReplyPayload() = default;
    ReplyPayload(const ReplyPayload& other) = default;
    ReplyPayload& operator=(const ReplyPayload& other) = default;
    ~ReplyPayload();

    ByteView view() const { return ByteView(bytes_).first(size_); }

private:
    friend Outcome<ReplyPayload, HandshakeError> read_handshake_reply(HandshakeState&, ByteView);
    std::array<u8, k_max_noise_message> bytes_{};
    std::size_t size_ = 0;
};

// The agent's side of one handshake, from its initiation until the reply is read.
class HandshakeState {
public:
    HandshakeState(NoiseIk noise, u32 sender_index) : noise_(std::move(noise)), sender_index_(sender_index) {}

    u32 sender_index() const { return sender_index_; }
    // A reply has been read; the Noise state is gone.
    bool finished() const { return !noise_; }

private:
    friend Outcome<ReplyPayload, HandshakeError> read_handshake_reply(HandshakeState&, ByteView);
    std::optional<NoiseIk> noise_;
    u32 sender_index_;
};

struct Initiation {
    HandshakeState state;
    ByteBuffer datagram;
};

// Builds the agent's initiation to a PoP: draws the Noise ephemeral key (32 bytes) and then
// the sender index (4 bytes) from `random`.
Outcome<Initiation, HandshakeError> build_handshake_initiation(const PrivateKey& agent_private_key,
                                                               const PublicKey& pop_public_key, u16 pop_id,
                                                               const InitiationPayload& payload,
                                                               RandomSource& random);

// Checks a datagram as the reply to `state` and decrypts it. On success the state is finished.
Outcome<ReplyPayload, HandshakeError> read_handshake_reply(HandshakeState& state, ByteView datagram);
// read_handshake_reply, then the payload into a session or a refusal.
Outcome<HandshakeReply, HandshakeError> parse_handshake_reply(HandshakeState& state, ByteView datagram);

// The PoP's side: an initiation that decrypted and parsed, with the state to answer it.
struct ReceivedInitiation {
    NoiseIk noise;
    u32 sender_index = 0;
    PublicKey agent_public_key{};
    InitiationPayload payload;
    std::size_t datagram_size = 0;
};

// Reads an agent's initiation to the PoP with this key and id.
Outcome<ReceivedInitiation, HandshakeError> read_handshake_initiation(const PrivateKey& pop_private_key,
                                                                      u16 pop_id, ByteView datagram);
// Answers an initiation with a reply payload as given (tests use it for odd payloads).
Outcome<ByteBuffer, HandshakeError> seal_handshake_reply(ReceivedInitiation& initiation, ByteView payload,
                                                         RandomSource& random);
// Answers an initiation with a session or a refusal.
Outcome<ByteBuffer, HandshakeError> build_handshake_reply(ReceivedInitiation& initiation,
                                                          const HandshakeReply& reply, RandomSource& random);

}  // namespace veskaloom::handshake

/*
 * Runs both ends of a two-message Noise handshake carried in control datagrams. The agent calls
 * build_handshake_initiation, keeps the returned HandshakeState and passes it to
 * read_handshake_reply or parse_handshake_reply. The PoP calls read_handshake_initiation and
 * answers through build_handshake_reply, which serializes the payload and leaves encryption and
 * framing to seal_handshake_reply. The agent's random sender index travels in both messages and
 * ties a reply to its initiation.
 */
#include "proto/handshake/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "proto/control.hpp"

namespace veskaloom::handshake {

namespace {

using Kind = HandshakeError::Kind;

HandshakeError error(Kind kind) { return HandshakeError::of(kind); }

// The control message in a handshake datagram, with the packet errors of the handshake.
template <typename Message>
Outcome<Message, HandshakeError> decode_handshake_message(ByteView datagram) {
    auto packet = proto::decode_control_packet(datagram);
    if (!packet) return HandshakeError::packet_error(packet.error());
    const auto* message = std::get_if<Message>(&packet->message);
    // A well-formed control packet of another type ends here, for example an initiation arriving
    // where a reply is expected.
    if (!message) return error(Kind::unexpected_message);
    return *message;
}

// Puts a Noise message into an unauthenticated control envelope.
template <typename Message>
Outcome<ByteBuffer, HandshakeError> frame_handshake_message(u32 sender_index, ByteView noise) {
    std::array<u8, proto::k_max_datagram_len> buffer;
    const proto::Message message = Message{sender_index, noise};
    auto length = proto::encode_unauthenticated_control(message, buffer);
    if (!length) return HandshakeError::invalid_argument("handshake message too long");
    // Copies only the encoded bytes out of the stack buffer, so the returned datagram owns its
    // storage.
    return ByteBuffer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

}  // namespace

// Both sides must build identical bytes, because Noise mixes the prologue into its handshake hash:
// a different PoP id makes decryption fail. The text fills bytes 0 to 17 and the id bytes 18 and
// 19, so id 0x0102 ends the prologue with 01 02.
Prologue handshake_prologue(u16 pop_id) {
    Prologue prologue{};
    std::copy(k_prologue_text.begin(), k_prologue_text.end(), prologue.begin());
    store_be16(prologue.data() + k_prologue_text.size(), pop_id);
    return prologue;
}

// Clears the whole array and not just size_ bytes, so it also covers a read that failed before
// size_ was set. Each copy wipes its own storage.
ReplyPayload::~ReplyPayload() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Outcome<Initiation, HandshakeError> build_handshake_initiation(const PrivateKey& agent_private_key,
                                                               const PublicKey& pop_public_key, u16 pop_id,
                                                               const InitiationPayload& payload,
                                                               RandomSource& random) {
    if (payload.versions.empty()) return HandshakeError::invalid_argument("no versions offered");
    const Prologue prologue = handshake_prologue(pop_id);
    const InitiationPayloadBytes items = write_initiation_payload(payload);

    auto noise = NoiseIk::initiator(key_view(agent_private_key), prologue, pop_public_key);
    if (!noise) return error(Kind::noise);
    EphemeralKeySlot ephemeral;
    // The key is drawn before the index; swapping the two draws would change the datagram that a
    // deterministic RandomSource produces.
    if (!ephemeral.draw_from(random)) return error(Kind::random_source);
    u8 index_bytes[4];
    if (!random.fill(index_bytes)) return error(Kind::random_source);
    const u32 sender_index = load_be32(index_bytes);

    std::array<u8, k_max_noise_message> message;
    if (k_noise_initiation_overhead + items.size() > message.size())
        return HandshakeError::invalid_argument("handshake payload too long");
    auto written = noise->write_message(ephemeral, items, message);
    if (!written) return error(Kind::noise);
    ByteBuffer datagram = VK_TRY(frame_handshake_message<proto::HandshakeInitiationMsg>(
        sender_index, ByteView(message).first(*written)));
    // The Noise state moves into the HandshakeState, since the same state has to decrypt the
    // reply.
    return Initiation{HandshakeState(noise.release_value(), sender_index), std::move(datagram)};
}

Outcome<ReplyPayload, HandshakeError> read_handshake_reply(HandshakeState& state, ByteView datagram) {
    const proto::HandshakeReplyMsg reply =
        VK_TRY(decode_handshake_message<proto::HandshakeReplyMsg>(datagram));
    // Compared before any decryption, so a reply meant for another handshake leaves this state
    // untouched and still waiting.
    if (reply.sender_index != state.sender_index_) return error(Kind::sender_index_mismatch);
    if (!state.noise_) return error(Kind::already_finished);
    ReplyPayload payload;
    auto read = state.noise_->read_message(reply.noise, payload.bytes_);
    if (!read) return error(Kind::noise);
    payload.size_ = *read;
    // Dropped only after a successful read. A failed read leaves finished() false, while a second
    // reply with the right index gets already_finished.
    state.noise_.reset();
    return payload;
}

Outcome<HandshakeReply, HandshakeError> parse_handshake_reply(HandshakeState& state, ByteView datagram) {
    const ReplyPayload payload = VK_TRY(read_handshake_reply(state, datagram));
    auto reply = parse_reply_payload(payload.view());
    // The state is already finished by now, so a reply that decrypts but does not parse cannot be
    // read again with it.
    if (!reply) return HandshakeError::payload_error(reply.error());
    return std::move(reply).value();
}

Outcome<ReceivedInitiation, HandshakeError> read_handshake_initiation(const PrivateKey& pop_private_key,
                                                                      u16 pop_id, ByteView datagram) {
    const proto::HandshakeInitiationMsg initiation =
        VK_TRY(decode_handshake_message<proto::HandshakeInitiationMsg>(datagram));
    // Refuses initiations under 256 bytes before the private key is used, so they cost no key
    // agreement.
    if (datagram.size() < k_initiation_size) return error(Kind::initiation_too_short);

    const Prologue prologue = handshake_prologue(pop_id);
    auto noise = NoiseIk::responder(key_view(pop_private_key), prologue);
    if (!noise) return error(Kind::noise);
    std::array<u8, k_max_noise_message> plaintext;
    auto read = noise->read_message(initiation.noise, plaintext);
    if (!read) return error(Kind::noise);
    auto parsed = parse_initiation_payload(ByteView(plaintext).first(*read));
    // Wiped before the parse result is examined, so a payload that fails to parse is cleared too.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!parsed) return HandshakeError::payload_error(parsed.error());
    // In the IK pattern the first message carries the initiator's static key, so it is present
    // once read_message has succeeded.
    const PublicKey agent_public_key = *noise->remote_static();
    return ReceivedInitiation{noise.release_value(), initiation.sender_index, agent_public_key,
                              std::move(parsed).value(), datagram.size()};
}

Outcome<ByteBuffer, HandshakeError> seal_handshake_reply(ReceivedInitiation& initiation, ByteView payload,
                                                         RandomSource& random) {
    // The left side is the size of the finished reply datagram. For a 256-byte initiation a
    // 256-byte reply passes and 257 is refused. The test precedes the key draw and the Noise
    // write, so after a refusal the initiation can still be answered with a smaller payload.
    if (proto::k_envelope_header_len + 5 + k_noise_response_overhead + payload.size() >
        initiation.datagram_size)
        return error(Kind::reply_larger_than_request);
    EphemeralKeySlot ephemeral;
    if (!ephemeral.draw_from(random)) return error(Kind::random_source);
    std::array<u8, k_max_noise_message> message;
    auto written = initiation.noise.write_message(ephemeral, payload, message);
    if (!written) return error(Kind::noise);
    // Echoes the agent's own index, which read_handshake_reply compares with the one in its state.
    return frame_handshake_message<proto::HandshakeReplyMsg>(initiation.sender_index,
                                                             ByteView(message).first(*written));
}

Outcome<ByteBuffer, HandshakeError> build_handshake_reply(ReceivedInitiation& initiation,
                                                          const HandshakeReply& reply, RandomSource& random) {
    std::array<u8, k_max_noise_message> payload;
    auto length = write_reply_payload(reply, payload);
    if (!length) return HandshakeError::invalid_argument("handshake reply payload too long");
    // The result is held instead of returned directly, so the plaintext payload is wiped whether
    // or not sealing succeeded.
    auto datagram = seal_handshake_reply(initiation, ByteView(payload).first(*length), random);
    OPENSSL_cleanse(payload.data(), payload.size());
    return datagram;
}

}  // namespace veskaloom::handshake

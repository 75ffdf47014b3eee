/*
 * Checks the Noise IK handshake against published vectors, then its behaviour on bad input. The
 * vector test turns the hex of each entry into keys and payloads, runs the two handshake messages
 * and one transport message each way, and compares the bytes on the wire. Fixed ephemeral keys
 * make that comparison possible. The other tests draw keys from a seeded generator and cover
 * forged replies, calls out of turn and the single use of an ephemeral key slot.
 */
#include "proto/handshake/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace veskaloom::handshake {
namespace {

using Vector = std::map<std::string, std::string>;

// The entries of the published vectors file for our protocol, each a map of its "key=value" lines.
std::vector<Vector> load_vectors() {
    std::ifstream file(VESKALOOM_NOISE_VECTORS);
    std::vector<Vector> vectors;
    Vector current;
    std::string line;
    // Runs at each blank line. Looking up a missing "handshake" inserts an empty value, but
    // clear() then removes it, so repeated blank lines add no entry.
    auto finish = [&] {
        if (current["handshake"] == k_noise_protocol_name) vectors.push_back(current);
        current.clear();
    };
    while (std::getline(file, line)) {
        if (line.empty()) {
            finish();
            continue;
        }
        const auto equals = line.find('=');
        // Splits at the first '=', so a value may itself contain one; lines without '=' are
        // skipped.
        if (equals != std::string::npos) current[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // The last entry may end with the file, with no blank line after it.
    finish();
    return vectors;
}

// A missing key gives an empty buffer without a failure, since an entry may have no prologue;
// malformed hex does record one.
ByteBuffer hex(const Vector& vector, const std::string& key) {
    const auto found = vector.find(key);
    if (found == vector.end()) return {};
    auto bytes = from_hex(found->second);
    EXPECT_TRUE(bytes.has_value()) << key;
    return bytes ? bytes.release_value() : ByteBuffer{};
}

PrivateKey key(const Vector& vector, const std::string& name) {
    const ByteBuffer bytes = hex(vector, name);
    std::array<u8, k_key_size> raw{};
    EXPECT_EQ(bytes.size(), raw.size()) << name;
    // Copying only the shorter length keeps a value of the wrong size, already reported above,
    // from overrunning either buffer.
    std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
    return PrivateKey(raw);
}

// Sends one message from `writer` to `reader` and checks the bytes on the wire and the payload
// that arrives.
void exchange(NoiseIk& writer, NoiseIk& reader, RandomSource& ephemeral, const ByteBuffer& payload,
              const ByteBuffer& expected) {
    // The 64 spare bytes let a message that is too long reach the comparison below instead of
    // failing for lack of room.
    std::vector<u8> message(expected.size() + 64);
    const auto written = writer.write_message(ephemeral, payload, message);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    message.resize(*written);
    EXPECT_EQ(to_hex(message), to_hex(expected));

    std::vector<u8> received(message.size());
    const auto read = reader.read_message(message, received);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    received.resize(*read);
    EXPECT_EQ(to_hex(received), to_hex(payload));
}

// Both sides pass empty associated data, and the message grows by exactly the tag: 10 payload
// bytes take 10 + k_tag_size.
void transport(CipherState& sender, CipherState& receiver, const ByteBuffer& payload,
               const ByteBuffer& expected) {
    std::vector<u8> message(payload.size() + k_tag_size);
    ASSERT_TRUE(sender.encrypt_with_ad({}, payload, message).has_value());
    EXPECT_EQ(to_hex(message), to_hex(expected));
    std::vector<u8> received(payload.size());
    ASSERT_TRUE(receiver.decrypt_with_ad({}, message, received).has_value());
    EXPECT_EQ(received, payload);
}

TEST(NoiseIk, PublishedVectorsMatchByteForByte) {
    const std::vector<Vector> vectors = load_vectors();
    // An unreadable file yields no vectors, and without this check the loop would pass having
    // tested nothing.
    ASSERT_EQ(vectors.size(), 4u) << "cannot read " << VESKALOOM_NOISE_VECTORS;
    for (const Vector& vector : vectors) {
        SCOPED_TRACE(vector.count("prologue") ? "with prologue" : "without prologue");
        const PrivateKey initiator_static = key(vector, "init_static");
        const PrivateKey responder_static = key(vector, "resp_static");
        const ByteBuffer prologue = hex(vector, "prologue");
        const auto responder_public = x25519_public_key(key_view(responder_static));
        ASSERT_TRUE(responder_public.has_value());

        auto initiator = NoiseIk::initiator(key_view(initiator_static), prologue, *responder_public);
        auto responder = NoiseIk::responder(key_view(responder_static), prologue);
        ASSERT_TRUE(initiator.has_value());
        ASSERT_TRUE(responder.has_value());

        // The slot stands in for the random source and hands over the vector's ephemeral key,
        // which makes the ciphertext reproducible.
        EphemeralKeySlot initiator_ephemeral(key(vector, "gen_init_ephemeral"));
        exchange(*initiator, *responder, initiator_ephemeral, hex(vector, "msg_0_payload"),
                 hex(vector, "msg_0_ciphertext"));
        // The initiator's static key travels encrypted in the first message, so the responder
        // learns it only by reading that.
        ASSERT_TRUE(responder->remote_static().has_value());
        EXPECT_EQ(*responder->remote_static(), *x25519_public_key(key_view(initiator_static)));

        EphemeralKeySlot responder_ephemeral(key(vector, "gen_resp_ephemeral"));
        exchange(*responder, *initiator, responder_ephemeral, hex(vector, "msg_1_payload"),
                 hex(vector, "msg_1_ciphertext"));
        EXPECT_TRUE(initiator->finished());
        EXPECT_TRUE(responder->finished());

        auto initiator_ciphers = initiator->split();
        auto responder_ciphers = responder->split();
        ASSERT_TRUE(initiator_ciphers.has_value());
        ASSERT_TRUE(responder_ciphers.has_value());
        // Both sides get the ciphers in the same order: the first carries initiator to responder,
        // the second the way back.
        transport(initiator_ciphers->first, responder_ciphers->first, hex(vector, "msg_2_payload"),
                  hex(vector, "msg_2_ciphertext"));
        transport(responder_ciphers->second, initiator_ciphers->second, hex(vector, "msg_3_payload"),
                  hex(vector, "msg_3_ciphertext"));
    }
}

struct Pair {
    NoiseIk initiator;
    NoiseIk responder;
};

// Both sides must be given the same prologue; if it differed, the first message would fail to
// authenticate.
Pair fresh_pair(SeededRandom& random) {
    PrivateKey initiator_static;
    PrivateKey responder_static;
    EXPECT_TRUE(random.fill(initiator_static.view()).has_value());
    EXPECT_TRUE(random.fill(responder_static.view()).has_value());
    const u8 prologue[] = {'p'};
    auto responder_public = x25519_public_key(key_view(responder_static));
    auto initiator = NoiseIk::initiator(key_view(initiator_static), prologue, *responder_public);
    auto responder = NoiseIk::responder(key_view(responder_static), prologue);
    return Pair{initiator.release_value(), responder.release_value()};
}

TEST(NoiseIk, ForgedReplyLeavesTheHandshakeWaitingForTheGenuineOne) {
    SeededRandom random(7);
    Pair pair = fresh_pair(random);
    std::vector<u8> first(k_noise_initiation_overhead);
    std::vector<u8> second(k_noise_response_overhead);
    std::vector<u8> payload(8);
    ASSERT_TRUE(pair.initiator.write_message(random, {}, first).has_value());
    ASSERT_TRUE(pair.responder.read_message(first, payload).has_value());
    ASSERT_TRUE(pair.responder.write_message(random, {}, second).has_value());

    std::vector<u8> forged = second;
    // The last byte belongs to the authentication tag, so one flipped bit is enough to make the
    // reply fail.
    forged.back() ^= 1;
    EXPECT_FALSE(pair.initiator.read_message(forged, payload).has_value());
    const u8 zero_key[k_noise_response_overhead] = {};  // a low-order ephemeral key
    EXPECT_FALSE(pair.initiator.read_message(zero_key, payload).has_value());
    // Forty bytes hold the 32-byte ephemeral key but only half of the 16-byte tag.
    EXPECT_FALSE(pair.initiator.read_message(ByteView(second).first(40), payload).has_value());
    EXPECT_FALSE(pair.initiator.finished());

    // Success here shows that the three failed reads left the initiator's keys and transcript hash
    // as they were; otherwise the genuine tag would not verify.
    ASSERT_TRUE(pair.initiator.read_message(second, payload).has_value());
    EXPECT_TRUE(pair.initiator.finished());
}

TEST(NoiseIk, MessagesOutOfTurnAreRefused) {
    SeededRandom random(8);
    Pair pair = fresh_pair(random);
    // The buffers have ample room, so the refusals come from the order of calls and not from size.
    std::vector<u8> message(256);
    std::vector<u8> payload(256);
    EXPECT_FALSE(pair.responder.write_message(random, {}, message).has_value());
    EXPECT_FALSE(pair.initiator.read_message(message, payload).has_value());
    EXPECT_FALSE(pair.initiator.split().has_value());
}

TEST(EphemeralKeySlot, GivesItsKeyOnceAndOnlyWhole) {
    SeededRandom random(9);
    EphemeralKeySlot slot;
    u8 key[k_key_size];
    EXPECT_FALSE(slot.fill(key).has_value());
    ASSERT_TRUE(slot.draw_from(random).has_value());
    // A 16-byte request is refused without using up the key, as the full request after it still
    // succeeds.
    EXPECT_FALSE(slot.fill(std::span<u8>(key, 16)).has_value());
    EXPECT_TRUE(slot.fill(key).has_value());
    EXPECT_FALSE(slot.fill(key).has_value());
}

}  // namespace
}  // namespace veskaloom::handshake

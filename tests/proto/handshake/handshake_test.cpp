/*
 * Runs both ends of the handshake against each other in one process. Peers builds an initiation
 * and reads it as the responder, then a reply is made from the received state and parsed with the
 * initiator's state. Replies come either from build_handshake_reply, for well-formed sessions and
 * refusals, or from exchange(), which seals hand-made payload bytes so that the parser meets input
 * the builder would not produce. The order matters: a reply depends on the initiation it answers,
 * and an initiation state accepts one reply and is then finished.
 */
#include "proto/handshake/handshake.hpp"

#include <gtest/gtest.h>

#include "proto/handshake/handshake_test_support.hpp"

namespace veskaloom::handshake {
namespace {

using test::k_pop_id;
using test::Peers;

// Items for hand-made reply payloads.
ByteBuffer be(u64 value, std::size_t width) {
    // Writes value big-endian into width bytes: be(0x1122, 8) gives six zero bytes, then 11 22.
    // width must not exceed 8, since shifting a u64 by 64 or more is undefined.
    ByteBuffer out(width);
    for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<u8>(value >> (8 * i));
    return out;
}
ByteBuffer concat(std::initializer_list<ByteBuffer> parts) {
    ByteBuffer out;
    for (const ByteBuffer& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// An item is a type byte, a 2-byte big-endian length and the value, so item(1, {0}) gives 01 00 01
// 00.
ByteBuffer item(u8 type, const ByteBuffer& value) { return concat({{type}, be(value.size(), 2), value}); }
ByteBuffer timing(u32 a, u32 b, u32 c, u32 d, u32 e) {
    return concat({be(a, 4), be(b, 4), be(c, 4), be(d, 4), be(e, 4)});
}
// Status 0 means accepted. Together with the next three items it forms the smallest acceptance
// that the tests use; the error cases drop or replace one of them at a time.
const ByteBuffer k_status_ok = item(1, {0});
const ByteBuffer k_session = item(2, be(0x1122, 8));
const ByteBuffer k_mac_key = item(3, ByteBuffer(16, 0xAB));
const ByteBuffer k_version = item(4, {1});

// Builds an initiation, answers it with `payload` and parses the answer.
Outcome<HandshakeReply, HandshakeError> exchange(const ByteBuffer& payload) {
    // New peers on each call, because an initiation state cannot be used again once it has
    // finished.
    Peers peers;
    Initiation initiation = peers.initiate();
    ReceivedInitiation received = peers.receive(initiation);
    // Sealing does not look at the payload's items, so malformed ones reach the parser encrypted
    // and intact.
    auto reply = seal_handshake_reply(received, payload, peers.random);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().text());
    return parse_handshake_reply(initiation.state, *reply);
}

std::string error_text(const Outcome<HandshakeReply, HandshakeError>& outcome) {
    return outcome ? "ok" : outcome.error().text();
}

// Stands in for a random source that has failed, to reach an error path that a working one does
// not take.
class FailingRandom final : public RandomSource {
public:
    Result<void> fill(std::span<u8>) override { return Error("no entropy"); }
};

TEST(HandshakeInitiation, IsAlways256BytesAndCarriesTheCutName) {
    // The name is 65 bytes long. Cutting at 64 would leave half a character, so the whole
    // character goes and 63 bytes are sent.
    const std::string multibyte = std::string(63, 'a') + "\xC3\xA9";  // 'é' straddles byte 64
    struct Case {
        std::string name;
        std::string sent;
    };
    const Case cases[] = {
        {"", ""},
        {std::string(64, 'n'), std::string(64, 'n')},
        {std::string(70, 'x'), std::string(64, 'x')},
        {multibyte, std::string(63, 'a')},
    };
    for (const Case& c : cases) {
        Peers peers;
        Initiation initiation = peers.initiate(Peers::payload(c.name));
        // The size is the same for an empty name and a full one, so the datagram length does not
        // reveal the length of the name.
        EXPECT_EQ(initiation.datagram.size(), 256u);
        ReceivedInitiation received = peers.receive(initiation);
        EXPECT_EQ(received.payload.name, c.sent);
        EXPECT_EQ(received.payload.timestamp, tai64n_timestamp({1'700'000'000, 5}));
        EXPECT_EQ(received.payload.versions, proto::VersionSet{2});
        EXPECT_EQ(received.payload.role, 1);
        EXPECT_EQ(received.payload.link_epoch, 9u);
        EXPECT_EQ(received.payload.reserved, 0u);
        EXPECT_EQ(received.sender_index, initiation.state.sender_index());
        // The responder learns the agent's public key from the handshake itself; nothing hands it
        // over separately here.
        EXPECT_EQ(received.agent_public_key, *x25519_public_key(key_view(peers.agent())));
    }
}

TEST(HandshakeInitiation, PaddingFillsThePayloadTo127Bytes) {
    // Items 1..6 total 47 bytes plus the name; the padding item makes up the rest.
    for (const auto& [name_length, padding] :
         {std::pair<std::size_t, std::size_t>{0, 77}, std::pair<std::size_t, std::size_t>{64, 13}}) {
        // The 47 bytes are six 3-byte item headers plus values of 12, 4, 1, 8 and 4 bytes. The
        // padding item adds its own 3-byte header: 47 + 0 + 3 + 77 = 127 and 47 + 64 + 3 + 13 =
        // 127.
        const InitiationPayloadBytes bytes =
            write_initiation_payload(Peers::payload(std::string(name_length, 'n')));
        const std::size_t padding_at = 47 + name_length;
        EXPECT_EQ(bytes[padding_at], 255);
        EXPECT_EQ(load_be16(&bytes[padding_at + 1]), padding);
        EXPECT_EQ(padding_at + 3 + padding, bytes.size());
    }
}

TEST(HandshakeInitiation, BuildErrors) {
    Peers peers;
    InitiationPayload no_versions = Peers::payload();
    no_versions.versions = {};
    auto refused =
        build_handshake_initiation(peers.agent(), peers.pop_public, k_pop_id, no_versions, peers.random);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "invalid argument: no versions offered");

    // The source's own text, "no entropy", is replaced by the handshake's error.
    FailingRandom failing;
    auto no_random =
        build_handshake_initiation(peers.agent(), peers.pop_public, k_pop_id, Peers::payload(), failing);
    ASSERT_FALSE(no_random.has_value());
    EXPECT_EQ(no_random.error().text(), "random source failed");
}

TEST(HandshakeReply, AcceptedSessionCarriesEveryField) {
    Peers peers;
    Initiation initiation = peers.initiate();
    ReceivedInitiation received = peers.receive(initiation);
    AcceptedSession sent;
    sent.session_id = 0x0102030405060708;
    std::fill_n(sent.mac_key.data(), sent.mac_key.size(), 0x5A);
    sent.envelope_version = 1;
    sent.timing = {100, 300, 2000, 9000, 60000};
    sent.reflexive = ReflexiveAddress{{203, 0, 113, 9}, 40000};
    sent.session_info_id = 77;
    sent.default_mtu = 1380;
    auto datagram = build_handshake_reply(received, sent, peers.random);
    ASSERT_TRUE(datagram.has_value()) << datagram.error().text();
    // A reply must not be larger than the request it answers, even with all optional fields
    // present.
    EXPECT_LE(datagram->size(), initiation.datagram.size());

    auto reply = parse_handshake_reply(initiation.state, *datagram);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_TRUE(initiation.state.finished());
    const auto& session = std::get<AcceptedSession>(*reply);
    EXPECT_EQ(session.session_id, sent.session_id);
    EXPECT_TRUE(constant_time_equal(session.mac_key.view(), sent.mac_key.view()));
    EXPECT_EQ(session.envelope_version, 1);
    EXPECT_EQ(session.timing, sent.timing);
    EXPECT_EQ(session.reflexive, sent.reflexive);
    EXPECT_EQ(session.session_info_id, 77u);
    EXPECT_EQ(session.default_mtu, 1380);
}

TEST(HandshakeReply, MinimalAcceptanceTakesTheDefaults) {
    // Item 200 is unknown and item 255 is padding; both are skipped without an error.
    auto reply = exchange(
        concat({k_status_ok, k_session, k_mac_key, k_version, item(200, {1, 2}), item(255, ByteBuffer(9))}));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    const auto& session = std::get<AcceptedSession>(*reply);
    EXPECT_EQ(session.timing, KeepaliveTiming{});
    // Repeats the defaults as numbers, since comparing with KeepaliveTiming{} alone would still
    // pass if the defaults changed.
    EXPECT_EQ(session.timing, (KeepaliveTiming{250, 750, 1000, 5000, 30000}));
    EXPECT_FALSE(session.reflexive.has_value());
    EXPECT_EQ(session.session_info_id, 0u);
    EXPECT_EQ(session.default_mtu, 1400);
}

TEST(HandshakeReply, RefusalsByStatus) {
    struct Case {
        ByteBuffer payload;
        Refusal::Kind kind;
        std::string debug;
    };
    // A refusal is a successfully parsed reply, not an error. Status 3 may carry the responder's
    // versions in item 9: 0b111 loses bit 0 and becomes 6, and without the item the set is empty.
    // An unknown status keeps its number, and the extra byte after it is ignored.
    const Case cases[] = {
        {item(1, {1}), Refusal::Kind::unknown_agent, "UnknownAgent"},
        {item(1, {2}), Refusal::Kind::suspended, "Suspended"},
        {item(1, {3}), Refusal::Kind::unsupported_version,
         "UnsupportedVersion { pop_versions: VersionSet(0) }"},
        {concat({item(1, {3}), item(9, be(0b111, 4))}), Refusal::Kind::unsupported_version,
         "UnsupportedVersion { pop_versions: VersionSet(6) }"},
        {item(1, {4}), Refusal::Kind::draining, "Draining"},
        {item(1, {9, 9}), Refusal::Kind::other, "Other(9)"},
    };
    for (const Case& c : cases) {
        auto reply = exchange(c.payload);
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        const auto& refusal = std::get<Refusal>(*reply);
        EXPECT_EQ(refusal.kind, c.kind);
        EXPECT_EQ(refusal.debug_text(), c.debug);
    }
}

TEST(HandshakeReply, PayloadErrors) {
    // A valid base to which a case appends one bad or repeated item, so that the item is the cause
    // of the error.
    const ByteBuffer accepted = concat({k_status_ok, k_session, k_mac_key, k_version});
    struct Case {
        ByteBuffer payload;
        std::string error;
    };
    // A short value in item 5 or 6 reports a truncated message, while the other short items report
    // a TLV value too short. ByteBuffer{2, 0, 8, 1} announces 8 bytes and holds one, so it fails
    // while items are being split.
    const Case cases[] = {
        {ByteBuffer{}, "missing required field tag 1"},
        {item(2, be(1, 8)), "missing required field tag 1"},
        {item(1, {}), "invalid field: TLV value too short"},
        {concat({item(1, {3}), item(9, {1, 2, 3})}), "invalid field: TLV value too short"},
        {concat({k_status_ok, ByteBuffer{2, 0, 8, 1}}), "message truncated"},
        {concat({accepted, k_session}), "duplicate field tag 2"},
        {concat({k_status_ok, item(2, be(0, 8)), k_mac_key, k_version}), "invalid field: session id zero"},
        {concat({k_status_ok, item(2, be(1, 7)), k_mac_key, k_version}),
         "invalid field: TLV value too short"},
        {concat({k_status_ok, k_session, k_version}), "missing required field tag 3"},
        {concat({k_status_ok, k_session, item(3, ByteBuffer(15)), k_version}),
         "invalid field: TLV value too short"},
        {concat({k_status_ok, k_session, k_mac_key}), "missing required field tag 4"},
        {concat({k_status_ok, k_session, k_mac_key, item(4, {})}), "invalid field: TLV value too short"},
        {concat({accepted, item(5, timing(250, 250, 1000, 5000, 30000))}), "invalid field: keepalive timing"},
        {concat({accepted, item(5, timing(250, 750, 1000, 5000, 0))}), "invalid field: keepalive timing"},
        {concat({accepted, item(5, ByteBuffer(19, 1))}), "message truncated"},
        {concat({accepted, item(6, ByteBuffer(5))}), "message truncated"},
        {concat({accepted, item(7, ByteBuffer(7))}), "invalid field: TLV value too short"},
        {concat({accepted, item(8, be(1279, 2))}), "invalid field: mtu_default"},
        {concat({accepted, item(8, be(1445, 2))}), "invalid field: mtu_default"},
        {concat({accepted, item(8, {5})}), "invalid field: TLV value too short"},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the payload's hex text identifies the one that failed.
        SCOPED_TRACE(to_hex(c.payload));
        EXPECT_EQ(error_text(exchange(c.payload)), "handshake payload: " + c.error);
    }
}

TEST(HandshakeReply, SenderIndexIsCheckedBeforeDecryption) {
    Peers peers;
    Initiation initiation = peers.initiate();
    ReceivedInitiation received = peers.receive(initiation);
    auto reply = build_handshake_reply(received, Refusal::from_status(1), peers.random);
    ASSERT_TRUE(reply.has_value());

    ByteBuffer wrong_index = *reply;
    // Offset 28 holds the type byte and the sender index starts at 29. The index lies outside the
    // encrypted part, which lets a stray reply be refused without any Noise work.
    wrong_index[proto::k_envelope_header_len + 1] ^= 0xFF;
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, wrong_index)), "sender index mismatch");
    ByteBuffer forged = *reply;
    // Damages the end of the encrypted part while the index still matches, so this one fails in
    // decryption.
    forged.back() ^= 1;
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, forged)), "noise handshake failed");
    // Neither failure may use up the state; otherwise one forged packet would stop the real reply
    // from being accepted.
    EXPECT_FALSE(initiation.state.finished());

    // This reply is a refusal, yet it finishes the handshake just as an acceptance does, so
    // parsing it a second time fails.
    EXPECT_TRUE(parse_handshake_reply(initiation.state, *reply).has_value());
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, *reply)), "handshake already finished");
}

TEST(HandshakeReply, OtherPacketsAreNotReplies) {
    Peers peers;
    Initiation initiation = peers.initiate();
    std::array<u8, proto::k_max_datagram_len> buffer;
    const u8 mac_key[proto::k_mac_key_len] = {};

    const proto::Message ping = proto::Ping{1, 3};
    // The buffer is larger than the packet, so the written length is needed to pass on just the
    // packet's bytes.
    const std::size_t ping_len = *proto::encode_unauthenticated_control(ping, buffer);
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, ByteView(buffer).first(ping_len))),
              "unexpected handshake message");

    const proto::Message keepalive = proto::Keepalive{};
    const std::size_t keepalive_len = *proto::encode_authenticated_control(keepalive, 5, 1, mac_key, buffer);
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, ByteView(buffer).first(keepalive_len))),
              "unexpected handshake message");

    // The same keepalive without a session.
    std::fill_n(buffer.begin() + 4, 24, 0);
    // The packet decoder refuses this before its type is looked at, so the text carries the
    // decoder's error behind a prefix.
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, ByteView(buffer).first(keepalive_len))),
              "handshake packet: authentication class does not match session");

    // 27 bytes is one short of a header. The text gathers a prefix from each layer it passes
    // through: handshake, packet, envelope.
    EXPECT_EQ(error_text(parse_handshake_reply(initiation.state, ByteView(buffer).first(27))),
              "handshake packet: envelope: envelope shorter than header");
    EXPECT_FALSE(initiation.state.finished());
}

TEST(HandshakeResponder, RefusesWhatItMustNotAnswer) {
    Peers peers;
    Initiation initiation = peers.initiate();

    // One byte less than the fixed 256, so the length check refuses it before any decryption.
    const ByteView cut = ByteView(initiation.datagram).first(255);
    auto short_one = read_handshake_initiation(peers.pop(), k_pop_id, cut);
    ASSERT_FALSE(short_one.has_value());
    EXPECT_EQ(short_one.error().text(), "handshake initiation too short");

    // The PoP id takes part in the handshake, so a wrong one makes Noise fail and has no error of
    // its own.
    auto other_pop = read_handshake_initiation(peers.pop(), k_pop_id + 1, initiation.datagram);
    ASSERT_FALSE(other_pop.has_value());
    EXPECT_EQ(other_pop.error().text(), "noise handshake failed");

    ReceivedInitiation received = peers.receive(initiation);
    // Of 256 bytes, the envelope takes 28, type and sender index take 5, and Noise adds its
    // overhead. One byte more than what is left makes the reply 257 bytes.
    const ByteBuffer too_long(256 - 28 - 5 - k_noise_response_overhead + 1);
    auto larger = seal_handshake_reply(received, too_long, peers.random);
    ASSERT_FALSE(larger.has_value());
    EXPECT_EQ(larger.error().text(), "handshake reply larger than request");
}

TEST(HandshakeResponder, InitiationPayloadErrors) {
    // Items 1 to 5 are enough: item 6 is absent here and the payload still parses, with the
    // padding item skipped.
    const ByteBuffer items = concat(
        {item(1, ByteBuffer(12)), item(2, be(2, 4)), item(3, {'a', 'g'}), item(4, {1}), item(5, be(3, 8))});
    auto parsed = parse_initiation_payload(concat({items, item(255, ByteBuffer(20))}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->name, "ag");
    EXPECT_EQ(parsed->link_epoch, 3u);

    struct Case {
        ByteBuffer payload;
        std::string error;
    };
    // 0xC3 starts a two-byte UTF-8 character whose second byte is absent. A name of 65 bytes is
    // refused here, whereas the sending side cuts it to 64. Item 6 may be left out, but if present
    // it must have its full length.
    const Case cases[] = {
        {concat({item(1, ByteBuffer(12)), item(2, be(2, 4)), item(3, {}), item(4, {1})}),
         "missing required field tag 5"},
        {concat({items, item(3, {})}), "duplicate field tag 3"},
        {concat({item(1, ByteBuffer(11)), item(2, be(2, 4)), item(3, {}), item(4, {1}), item(5, be(3, 8))}),
         "invalid field: TLV value too short"},
        {concat(
             {item(1, ByteBuffer(12)), item(2, be(2, 4)), item(3, {0xC3}), item(4, {1}), item(5, be(3, 8))}),
         "text field is not valid UTF-8"},
        {concat({item(1, ByteBuffer(12)), item(2, be(2, 4)), item(3, ByteBuffer(65, 'a')), item(4, {1}),
                 item(5, be(3, 8))}),
         "invalid field: agent name too long"},
        {concat({items, item(6, {0})}), "invalid field: TLV value too short"},
    };
    for (const Case& c : cases) {
        auto outcome = parse_initiation_payload(c.payload);
        EXPECT_EQ(outcome ? "ok" : outcome.error().text(), c.error);
    }
}

}  // namespace
}  // namespace veskaloom::handshake

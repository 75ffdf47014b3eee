/*
 * Checks the control message codec at two levels: bare bodies through encode_message and
 * decode_message, then whole datagrams through the envelope functions that wrap them. Tables of
 * hex bodies and messages pin the exact error text of refused input, while round trips and literal
 * layouts pin the accepted bytes. The packet tests build a valid datagram with unauthenticated()
 * or authenticated() and then overwrite single header fields, which isolates the check under test.
 * Message types fall into two classes, and the packet tests rely on that split: one class needs a
 * session and a MAC, the other must have neither.
 */
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include <array>

#include "codec_test_support.hpp"

namespace veskaloom::proto {
namespace {

using test::decode_error_text;
using test::encode;
using test::hex;

constexpr std::array<u8, 16> k_key = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Spaces in body_hex only group the digits by field; hex() strips them before decoding.
struct BodyCase {
    const char* name;
    const char* body_hex;
    const char* outcome;  // "ok" or the error text
};

// A keepalive has 24 fixed bytes: type and flag of 1 byte each, two fields of 8, one of 4 and one
// of 2. Items follow as a 1-byte tag, a 2-byte big-endian length and the value, so 010002 0578 is
// tag 1 with the value 1400. An unknown tag such as 9 is skipped, while a repeated known tag is
// refused.
TEST(ControlMessage, DecodeEdgeCases) {
    const std::string probe_1472_in_1000(2 * 1000, '0');
    // In a report, the type is followed by 4 bytes, the part index, the part count, 2 flag bytes,
    // a 2-byte record count and a 1-byte stride. So 0000 00012e reads as flags 0, one record,
    // stride 46; the record itself is absent, hence the truncation error. An MTU probe names a
    // size 28 above its body length: 35 - 28 = 7 bytes, which is just its fixed fields.
    const BodyCase cases[] = {
        {"empty body", "", "message truncated"},
        {"type 0x0d", "0d", "unknown message type 0x0d"},
        {"type 0", "00", "unknown message type 0x00"},
        {"type 64", "40", "unknown message type 0x40"},
        {"mesh 0x20 alone", "20", "ok"},
        {"mesh 0x3f with payload", "3f0102", "ok"},
        {"initiation without noise", "01 00000001", "message truncated"},
        {"initiation with 1 noise byte", "01 00000001 aa", "ok"},
        {"reply without noise", "02 00000001", "message truncated"},
        {"keepalive 23 bytes", "03 01 0000000000000001 0000000000000002 00000003 00", "message truncated"},
        {"keepalive 24 bytes", "03 01 0000000000000001 0000000000000002 00000003 0004", "ok"},
        {"keepalive item 1 twice",
         "03 01 0000000000000001 0000000000000002 00000003 0004 010002 0578 010002 0578",
         "duplicate field tag 1"},
        {"keepalive item 2 twice",
         "03 00 0000000000000001 0000000000000002 00000003 0004 02000400000001 02000400000001",
         "duplicate field tag 2"},
        {"keepalive item 9 skipped", "03 00 0000000000000001 0000000000000002 00000003 0004 090001ff", "ok"},
        {"keepalive item 1 short", "03 00 0000000000000001 0000000000000002 00000003 0004 010001 05",
         "invalid field: TLV value too short"},
        {"keepalive item 2 short", "03 00 0000000000000001 0000000000000002 00000003 0004 020003 000001",
         "invalid field: TLV value too short"},
        {"keepalive item past end", "03 00 0000000000000001 0000000000000002 00000003 0004 010004 0578",
         "message truncated"},
        {"keepalive item header past end", "03 00 0000000000000001 0000000000000002 00000003 0004 0100",
         "message truncated"},
        {"echo 23 bytes", "04 0000000000000001 00 7f000001 1f90 00000000000000", "message truncated"},
        {"page request 2 bytes", "05 00", "message truncated"},
        {"session info page without arrays", "06 01 0000000000000001 0000 0001", "message truncated"},
        {"MTU probe 6 bytes", "07 00000001 00", "message truncated"},
        {"MTU probe size 35 in 7 bytes", "07 00000001 0023", "ok"},
        {"MTU probe size 34", "07 00000001 0022", "invalid field: MTU probe size"},
        {"MTU probe size 36 in 7 bytes", "07 00000001 0024", "invalid field: MTU probe size"},
        {"ack 6 bytes", "08 00000001 05", "message truncated"},
        {"close 1 byte", "09", "message truncated"},
        {"ping 8 bytes", "0a 00000000000000", "message truncated"},
        {"ping 11 bytes", "0a 0000000000000001 0000", "invalid field: ping padding too short"},
        {"ping 12 bytes", "0a 0000000000000001 000000", "ok"},
        {"ping non-zero padding", "0a 0000000000000001 ffffff", "ok"},
        {"pong 11 bytes", "0b 0000000000000001 0001", "message truncated"},
        {"error 1 byte", "0c", "message truncated"},
        {"error code 1 short", "0c 01 000000", "message truncated"},
        {"error code 7, no detail", "0c 07", "ok"},
        {"TLV list empty", "0e", "ok"},
        {"report header short", "0f 00000001 00 01 00", "message truncated"},
        {"report without sample array", "0f 00000001 00 01 0000", "message truncated"},
        {"report count 0", "0f 00000001 00 00 0000 00002e", "invalid field: player report part out of range"},
        {"report index equals count", "0f 00000001 02 02 0000 00002e",
         "invalid field: player report part out of range"},
        {"report count 9", "0f 00000001 00 09 0000 00002e", "invalid field: player report part out of range"},
        {"report stride 45", "0f 00000001 00 01 0000 00002d", "invalid field: record stride too small"},
        {"report records past end", "0f 00000001 00 01 0000 00012e", "message truncated"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and c.name tells
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(decode_error_text(hex(c.body_hex)), c.outcome) << c.name;

    // The size field sits at offset 5, after the type and a 4-byte field. It says 1472 while the
    // body has 1000 bytes instead of 1472 - 28 = 1444, so the probe is refused until resize()
    // appends the missing zeros.
    ByteBuffer probe(1000, 0);
    probe[0] = message_type::mtu_probe;
    store_be16(&probe[5], 1472);
    EXPECT_EQ(decode_error_text(probe), "invalid field: MTU probe size");
    probe.resize(1444);
    EXPECT_EQ(decode_error_text(probe), "ok");

    // A ping body is read from any bytes, not only from a datagram: at most 65544 of them.
    ByteBuffer ping(65544, 0);
    // Type and token take 9 bytes, which leaves 65544 - 9 = 65535 bytes of padding, the largest
    // count that 16 bits can hold. The byte pushed below makes it 65536.
    ping[0] = message_type::ping;
    EXPECT_EQ(decode_error_text(ping), "ok");
    ping.push_back(0);
    EXPECT_EQ(decode_error_text(ping), "invalid field: ping too long");
}

TEST(ControlMessage, TooManySamplesInOnePart) {
    // The header announces 0x0020 = 32 records of 0x2e = 46 bytes. With the 11 header bytes, 31
    // records take 1437 bytes and would fit a 1444-byte body, but 32 take 1483. All 32 are really
    // appended, so the refusal cannot be mistaken for truncation.
    ByteBuffer body = hex("0f 00000001 00 01 0000 0020 2e");
    for (int i = 0; i < 32; ++i) {
        ByteBuffer sample = hex("0a000001 1f90 c0000201 6987 06 00 0001 0002");
        // The literal above covers the first 18 bytes of a record; zeros fill the rest up to the
        // stride.
        sample.resize(46, 0);
        body.insert(body.end(), sample.begin(), sample.end());
    }
    EXPECT_EQ(decode_error_text(body), "invalid field: too many player samples in one part");
}

// Every message encodes to message_encoded_len bytes and reads back to the same bytes.
TEST(ControlMessage, RoundTrips) {
    // These locals outlive the messages built from them, so the bytes stay valid whether a message
    // copies them or refers to them.
    const ByteBuffer noise = hex("aabbcc");
    const ByteBuffer detail = hex("6e6f");
    const ByteBuffer mesh_payload = hex("0102");
    PlayerSample sample;
    sample.player_ip = {10, 0, 0, 1};
    sample.player_port = 50000;
    sample.public_ip = {192, 0, 2, 1};
    sample.public_port = 25565;
    sample.protocol = k_ip_protocol_udp;
    sample.kind = 7;
    sample.entry_pop = 3;
    sample.via_pop = 4;
    sample.value_20_us = 35000;
    sample.value_44 = 9;
    const std::array<PlayerSample, 2> samples = {sample, sample};
    EndpointRecord endpoint;
    endpoint.tunnel_id = 11;
    endpoint.pool_id = 2;
    endpoint.protocol = k_ip_protocol_tcp;
    endpoint.first_port = 25565;
    const std::array<EndpointRecord, 1> endpoints = {endpoint};
    const std::array<AddressRecord, 1> addresses = {AddressRecord{2, {192, 0, 2, 1}}};
    const std::array<TlvRecord, 1> tunnels = {TlvRecord{11, 2, 5}};

    // Keepalive appears with and without its optional items. The two probes use 35 and 1472, the
    // sizes next to the refused 34 and 1473 in EncodeRefusals.
    const Message messages[] = {
        HandshakeInitiationMsg{0x01020304, noise},
        HandshakeReplyMsg{0x01020304, noise},
        Keepalive{true, 3, 4000, 12000, 125, std::nullopt, std::nullopt},
        Keepalive{false, 3, 4000, 12000, 125, u16{1400}, u32{600}},
        KeepaliveEcho{4000, true, true, {{198, 51, 100, 7}, 40000}, 99},
        PageRequest{7},
        SessionInfoPage{5, 0, 2, endpoints, addresses, {}},
        MtuProbe{9, 1472},
        MtuProbe{10, 35},
        MtuProbeAck{9, 1460},
        Close{CloseReason::deselected},
        Ping{0x1122334455667788, 3},
        Pong{0x1122334455667788, 12, true},
        ErrorMsg{ErrorMsg::UnsupportedVersion{VersionSet{6}}},
        ErrorMsg{ErrorMsg::Other{7, detail}},
        TlvList{"0.1.0", "linux 6.1", RecordList<TlvRecord>(tunnels), FailoverItem{1, 2, 3000, 60}},
        PlayerReportPart{77, 1, 2, true, samples},
        MeshMessage{0x21, mesh_payload},
    };
    for (const Message& message : messages) {
        const ByteBuffer body = encode(message);
        // The type leads the body. For MeshMessage it comes from the message itself, here 0x21, so
        // wire_type has to look at the value and not just at the alternative held.
        EXPECT_EQ(body[0], wire_type(message));
        auto decoded = decode_message(body);
        ASSERT_TRUE(decoded.has_value()) << int(body[0]) << ": " << decoded.error().text();
        // Comparing the re-encoded bytes avoids the need for an equality operator on messages: a
        // field lost in decoding shows up as a difference in the hex text. int() makes the type
        // print as a number instead of a character.
        EXPECT_EQ(to_hex(encode(*decoded)), to_hex(body)) << "type " << int(body[0]);
    }
}

// A round trip cannot notice a mistake that encoder and decoder share, such as swapped fields, so
// these cases compare with literal bytes.
TEST(ControlMessage, FixedLayouts) {
    // 5000 becomes 0x1388 in 8 bytes, and 1400 becomes item 1 with length 2 and value 0x0578. The
    // items follow the fixed fields in tag order.
    EXPECT_EQ(to_hex(encode(Keepalive{true, 0x0102, 5000, 7, 8, u16{1400}, u32{9}})),
              "03"
              "01"
              "0000000000000102"
              "0000000000001388"
              "00000007"
              "0008"
              "0100020578"
              "02000400000009");
    // Both flags share one byte. With the first false and the second true it is 0x02, so the
    // second flag is bit 1.
    EXPECT_EQ(to_hex(encode(KeepaliveEcho{5000, false, true, {{127, 0, 0, 1}, 8080}, 3})),
              "04"
              "0000000000001388"
              "02"
              "7f000001"
              "1f90"
              "0000000000000003");
    EXPECT_EQ(to_hex(encode(Ping{1, 3})),
              "0a"
              "0000000000000001"
              "000000");
    // The probe's body is padded so that body plus the 28 bytes of overhead equals the probed
    // size: 1308 - 28 = 1280.
    EXPECT_EQ(encode(MtuProbe{1, 1308}).size(), 1308u - 28u);
    // The stride 0x2e is written even when there are no records, because the decoder refuses a
    // smaller stride whatever the count is.
    EXPECT_EQ(to_hex(encode(PlayerReportPart{1, 0, 1, false, {}})),
              "0f"
              "00000001"
              "00"
              "01"
              "0000"
              "0000"
              "2e");

    // The body ends right after the 24 fixed bytes, so both optional items must stay unset instead
    // of reading as zero.
    auto keepalive = decode_message(hex("03 ff 0000000000000001 0000000000000002 00000003 0004"));
    ASSERT_TRUE(keepalive.has_value());
    const auto& k = std::get<Keepalive>(*keepalive);
    EXPECT_TRUE(k.active);
    EXPECT_FALSE(k.inner_mtu.has_value());
    EXPECT_FALSE(k.rttvar_us.has_value());

    // The echo's own fields end after 24 bytes. The trailing eeee is ignored, and session_info_id
    // still reads 9.
    auto echo = decode_message(hex("04 0000000000000001 ff 7f000001 1f90 0000000000000009 eeee"));
    ASSERT_TRUE(echo.has_value());
    const auto& e = std::get<KeepaliveEcho>(*echo);
    EXPECT_TRUE(e.draining);
    EXPECT_TRUE(e.second_flag);
    EXPECT_EQ(e.reflexive, (Ipv4Endpoint{{127, 0, 0, 1}, 8080}));
    EXPECT_EQ(e.session_info_id, 9u);

    // Padding length is not a field on the wire; it follows from the body length, here 13 - 9 = 4.
    auto ping = decode_message(hex("0a 0000000000000001 00000000"));
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(std::get<Ping>(*ping).padding_len, 4u);
}

TEST(ControlMessage, FlagsCloseReasonsAndVersionSets) {
    // The flag byte 0xff is accepted as set but written back as 01, so decoding and encoding again
    // need not reproduce foreign bytes.
    auto pong = decode_message(hex("0b 0000000000000005 0007 ff"));
    ASSERT_TRUE(pong.has_value());
    EXPECT_TRUE(std::get<Pong>(*pong).flagged);
    EXPECT_EQ(to_hex(encode(*pong)),
              "0b"
              "0000000000000005"
              "0007"
              "01");

    // An unknown reason is no error: the number 9 is kept, shown as Other(9) and encoded
    // unchanged.
    auto close = decode_message(hex("09 09"));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(debug_text(std::get<Close>(*close).reason), "Other(9)");
    EXPECT_EQ(to_hex(encode(*close)), "0909");
    EXPECT_EQ(debug_text(CloseReason::suspended), "Suspended");

    // Version v is bit v of the mask, and bit 0 is dropped on decoding: 3 = 0b11 becomes 2, which
    // contains version 1. The two bytes after the mask are ignored.
    auto error = decode_message(hex("0c 01 00000003 ffff"));
    ASSERT_TRUE(error.has_value());
    const auto& unsupported = std::get<ErrorMsg::UnsupportedVersion>(std::get<ErrorMsg>(*error).value);
    EXPECT_EQ(unsupported.pop_versions, VersionSet{2});
    EXPECT_EQ(unsupported.pop_versions.debug_text(), "VersionSet(2)");
    EXPECT_TRUE(unsupported.pop_versions.contains(1));

    // 0xfffe sets all flag bits but the lowest, so this shows that the other bits do not turn
    // forwarded on.
    auto report = decode_message(hex("0f 00000001 00 01 fffe 0000 2e"));
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(std::get<PlayerReportPart>(*report).forwarded);
}

TEST(ControlMessage, EncodeRefusals) {
    struct EncodeCase {
        const char* name;
        Message message;
        const char* error;
    };
    // A body may have 1444 bytes, type byte included. A mesh payload of 1444 therefore makes 1445
    // and is refused, while 1443 passes below. A probe of 1473 fails for the same reason: 1473 -
    // 28 = 1445.
    const ByteBuffer big(1444);
    const EncodeCase cases[] = {
        {"empty Noise message", HandshakeInitiationMsg{1, {}}, "invalid field: empty Noise message"},
        {"empty Noise reply", HandshakeReplyMsg{1, {}}, "invalid field: empty Noise message"},
        {"probe size 34", MtuProbe{1, 34}, "invalid field: MTU probe size"},
        {"probe size 1473", MtuProbe{1, 1473}, "field or message too long"},
        {"ping padding 2", Ping{1, 2}, "invalid field: ping padding too short"},
        {"other error with code 1", ErrorMsg{ErrorMsg::Other{1, {}}},
         "invalid field: use ErrorMsg::UnsupportedVersion"},
        {"mesh type 64", MeshMessage{64, {}}, "invalid field: mesh type out of range"},
        {"mesh type 31", MeshMessage{31, {}}, "invalid field: mesh type out of range"},
        {"body of 1445 bytes", MeshMessage{32, ByteView(big).first(1444)}, "field or message too long"},
    };
    for (const auto& c : cases) {
        // 2000 bytes is more than any case needs, so a refusal cannot come from lack of room.
        ByteBuffer out(2000);
        auto written = encode_message(c.message, out);
        ASSERT_FALSE(written.has_value()) << c.name;
        EXPECT_EQ(written.error().text(), c.error) << c.name;
    }
    ByteBuffer body_1444(1444);
    EXPECT_TRUE(encode_message(MeshMessage{32, ByteView(big).first(1443)}, body_1444).has_value());

    // A pong takes 1 + 8 + 2 + 1 = 12 bytes, so 11 is one too few. The error names the size the
    // caller has to provide.
    ByteBuffer small(11);
    EXPECT_EQ(encode_message(Pong{}, small).error().text(), "output buffer too small, 12 bytes needed");
}

TEST(ControlMessage, AuthenticationClassByType) {
    // The counter is an int because a u8 would wrap from 255 to 0 and the loop would never end.
    // Types outside the expected ranges, unknown ones included, must give false.
    for (int type = 0; type < 256; ++type) {
        const bool expected =
            (type >= 3 && type <= 9) || type == 14 || type == 15 || (type >= 32 && type <= 63);
        EXPECT_EQ(is_authenticated_type(static_cast<u8>(type)), expected) << type;
    }
}

// --- control envelopes ---

ByteBuffer unauthenticated(const Message& message) {
    ByteBuffer out(k_max_datagram_len);
    auto written = encode_unauthenticated_control(message, out);
    EXPECT_TRUE(written.has_value());
    // Cuts the buffer to the datagram's real length; after a failed encode the result is empty.
    out.resize(written ? *written : 0);
    return out;
}

// Takes types from the authenticated class only, and session must not be 0:
// encode_authenticated_control refuses both mistakes. The result is already sealed with k_key.
ByteBuffer authenticated(const Message& message, u64 session, u64 sequence) {
    ByteBuffer out(k_max_datagram_len);
    auto written = encode_authenticated_control(message, session, sequence, k_key, out);
    EXPECT_TRUE(written.has_value());
    out.resize(written ? *written : 0);
    return out;
}

std::string packet_error_text(ByteView datagram) {
    auto decoded = decode_control_packet(datagram);
    return decoded ? "ok" : decoded.error().text();
}

TEST(ControlPacket, BuildsAndReadsBothClasses) {
    // 28 header bytes, the type, an 8-byte token and 3 bytes of padding make 40. After version 1
    // and kind 4 the header is 26 zero bytes, or 52 hex digits: no entry PoP, session, sequence or
    // MAC.
    const ByteBuffer ping = unauthenticated(Ping{0xabcdef, 3});
    ASSERT_EQ(ping.size(), 40u);
    EXPECT_EQ(to_hex(ByteView(ping).first(28)), "0104" + std::string(52, '0'));
    auto ping_packet = decode_control_packet(ping);
    ASSERT_TRUE(ping_packet.has_value());
    EXPECT_EQ(ping_packet->session_id, 0u);
    EXPECT_EQ(std::get<Ping>(ping_packet->message).token, 0xabcdefu);

    const u64 sequence = make_sequence(0, 5);
    const ByteBuffer keepalive = authenticated(Keepalive{true, 1, 2, 3, 4, {}, {}}, 0x77, sequence);
    EXPECT_EQ(keepalive.size(), 28u + 24u);
    // Stops at byte 20, where the MAC begins; the MAC is checked by the call below.
    // decode_control_packet receives no key, so a successful decode says nothing about the MAC.
    EXPECT_EQ(to_hex(ByteView(keepalive).first(20)),
              "01040000"
              "0000000000000077"
              "0000000000000005");
    EXPECT_EQ(*verify_envelope_mac(k_key, keepalive), MacCheck::match);
    auto packet = decode_control_packet(keepalive);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->session_id, 0x77u);
    EXPECT_EQ(packet->sequence, sequence);
    EXPECT_TRUE(std::get<Keepalive>(packet->message).active);
}

TEST(ControlPacket, EncodeRefusals) {
    ByteBuffer out(k_max_datagram_len);
    EXPECT_EQ(encode_authenticated_control(Ping{}, 1, 1, k_key, out).error().text(),
              "invalid field: message is not MAC-authenticated");
    EXPECT_EQ(encode_authenticated_control(Close{}, 0, 1, k_key, out).error().text(),
              "invalid field: session id zero");
    EXPECT_EQ(encode_unauthenticated_control(Keepalive{}, out).error().text(),
              "invalid field: message needs a session");
    // Close needs 28 + 2 = 30 bytes, one more than there is. The ping below needs 28 + 12 = 40.
    ByteBuffer small(29);
    EXPECT_EQ(encode_authenticated_control(Close{}, 1, 1, k_key, small).error().text(),
              "output buffer too small, 30 bytes needed");
    EXPECT_EQ(encode_unauthenticated_control(Ping{1, 3}, small).error().text(),
              "output buffer too small, 40 bytes needed");
    const ByteBuffer big(1444);
    EXPECT_EQ(encode_authenticated_control(MeshMessage{40, big}, 1, 1, k_key, out).error().text(),
              "field or message too long");
}

TEST(ControlPacket, DecodeRefusals) {
    ByteBuffer empty_body = unauthenticated(Ping{});
    // Keeps the bare header, which is still a valid envelope. The error then comes from the body
    // decoder and carries its prefix.
    empty_body.resize(28);
    EXPECT_EQ(packet_error_text(empty_body), "control body: message truncated");

    // Version, session and sequence are set so that the envelope itself is valid and its kind is
    // the reason for refusal. Clearing the session afterwards shows that envelope errors are
    // reported before the kind.
    ByteBuffer to_agent(40, 0);
    to_agent[0] = 1;
    to_agent[1] = 1;
    store_be64(&to_agent[4], 9);
    store_be64(&to_agent[12], 1);
    EXPECT_EQ(packet_error_text(to_agent), "not a control packet: ToAgent");
    store_be64(&to_agent[4], 0);
    EXPECT_EQ(packet_error_text(to_agent), "envelope: data packet without session");

    // A keepalive with session 0: build it authenticated, then clear session, sequence and MAC.
    ByteBuffer keepalive = authenticated(Keepalive{}, 5, 1);
    // Bytes 4 to 27 hold session, sequence and MAC. All three must be cleared: a sequence or MAC
    // left over without a session would be refused by the envelope decoder before the class check
    // is reached.
    std::fill(keepalive.begin() + 4, keepalive.begin() + 28, u8{0});
    EXPECT_EQ(packet_error_text(keepalive), "authentication class does not match session");

    ByteBuffer ping = unauthenticated(Ping{1, 3});
    // The sequence must be set together with the session, or the envelope would be refused for a
    // zero counter first.
    store_be64(&ping[4], 5);
    store_be64(&ping[12], 1);
    EXPECT_EQ(packet_error_text(ping), "authentication class does not match session");

    auto error = decode_control_packet(empty_body);
    EXPECT_EQ(to_error(error.error()).to_string(), "control body: message truncated");
}

TEST(ControlPacket, ErrorEnvelopeIsReadPastTheUsualChecks) {
    // The changes below leave version, kind and session as they were, the header fields that
    // decode_error_envelope still checks.
    ByteBuffer datagram = unauthenticated(ErrorMsg{ErrorMsg::UnsupportedVersion{VersionSet{4}}});
    store_be64(&datagram[12], 99);  // a sequence: decode_envelope would refuse this
    datagram[3] = 1;                // an entry PoP, likewise
    datagram.resize(1600, 0);       // longer than any datagram
    auto error = decode_error_envelope(datagram);
    ASSERT_TRUE(error.has_value()) << error.error().text();
    EXPECT_EQ(std::get<ErrorMsg::UnsupportedVersion>(error->value).pop_versions, VersionSet{4});

    struct Case {
        const char* name;
        ByteBuffer bytes;
        const char* error;
    };
    // Each buffer starts as a valid error datagram and gets one change, so the expected text
    // belongs to that change alone. Wrong version, kind and session share one message; the ping
    // passes those checks and fails on its type.
    ByteBuffer with_session = unauthenticated(ErrorMsg{ErrorMsg::Other{3, {}}});
    store_be64(&with_session[4], 1);
    ByteBuffer version_2 = unauthenticated(ErrorMsg{ErrorMsg::Other{3, {}}});
    version_2[0] = 2;
    ByteBuffer kind_1 = unauthenticated(ErrorMsg{ErrorMsg::Other{3, {}}});
    kind_1[1] = 1;
    ByteBuffer bad_body = unauthenticated(ErrorMsg{ErrorMsg::Other{3, {}}});
    bad_body.resize(28);
    const Case cases[] = {
        {"27 bytes", ByteBuffer(27), "message truncated"},
        {"with session", with_session, "invalid field: not a version-1 error envelope"},
        {"version 2", version_2, "invalid field: not a version-1 error envelope"},
        {"kind 1", kind_1, "invalid field: not a version-1 error envelope"},
        {"empty body", bad_body, "message truncated"},
        {"a ping", unauthenticated(Ping{1, 3}), "invalid field: not an error message"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_error_envelope(c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().text(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace veskaloom::proto

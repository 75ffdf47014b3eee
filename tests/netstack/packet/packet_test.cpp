/*
 * Exercises the packet code on raw IPv4 bytes: parsing, MSS clamping, building answers, checksums
 * and the vnet header. The tests typically build a good packet, edit a few bytes and check the
 * parsed view or the resulting bytes. Plain byte positions rest on a 20-byte IP header: in TCP, 24
 * is the sequence number, 28 the acknowledgement, 32 the data offset, 33 the flags, 34 the window
 * and 36 the checksum; in UDP, 24 is the length and 26 the checksum.
 */
#include <gtest/gtest.h>

#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/packet/vnet_header.hpp"
#include "stackkit/segments.hpp"

namespace veskaloom::packet {
namespace {

using netstack::test::fix_checksums;
using netstack::test::make_ipv4_packet;
using netstack::test::make_tcp_packet;
using netstack::test::make_udp_packet;
using netstack::test::mss_option;
using netstack::test::tcp_checksum_ok;
using netstack::test::TcpSpec;

const Ipv4Endpoint player{Ipv4Address(198, 51, 100, 7), 40000};
const Ipv4Endpoint server{Ipv4Address(203, 0, 113, 9), 25565};

ByteBuffer syn_packet(ByteBuffer options = {}) {
    return make_tcp_packet({player, server, 1000, 0, tcp_flag::syn, 65535, std::move(options), {}});
}

TEST(Ipv4View, ParsesTcpAndUdpWithPortsAndIgnoresTrailingBytes) {
    ByteBuffer tcp =
        make_tcp_packet({player, server, 1, 2, tcp_flag::syn | tcp_flag::ack, 100, {}, {1, 2, 3}});
    // One byte beyond the packet: the total length stays 20 + 20 + 3 = 43 in a buffer of 44, and
    // the payload must remain 3 bytes.
    tcp.push_back(0xEE);
    const auto view = parse_ipv4_packet(tcp);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->total_length, 43);
    EXPECT_TRUE(view->is_tcp());
    EXPECT_EQ(view->source_endpoint(), player);
    EXPECT_EQ(view->destination_endpoint(), server);
    EXPECT_EQ(view->tcp_flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(tcp_payload(tcp, *view).size(), 3u);

    const u8 data[] = {9, 9};
    const auto udp = parse_ipv4_packet(make_udp_packet(player, server, data));
    ASSERT_TRUE(udp);
    EXPECT_TRUE(udp->is_udp());
    EXPECT_EQ(udp->destination_port, server.port);
}

struct InvalidCase {
    const char* name;
    ByteBuffer bytes;
    InvalidPacket expected;
};

ByteBuffer with_total_length(ByteBuffer bytes, u16 total) {
    store_be16(&bytes[2], total);
    return bytes;
}

ByteBuffer truncated(ByteBuffer bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// The datagram really has 8 + 2 = 10 bytes. A claimed 7 is less than the UDP header; a claimed 12
// is acceptable only when more fragments follow, since they may carry the rest.
ByteBuffer udp_with_length(u16 udp_length, bool more_fragments) {
    ByteBuffer bytes = make_udp_packet(player, server, ByteBuffer(2));
    store_be16(&bytes[24], udp_length);
    if (more_fragments) bytes[6] |= 0x20;
    return bytes;
}

TEST(Ipv4View, RejectsBrokenPackets) {
    const ByteBuffer tcp40 = make_tcp_packet({player, server, 0, 0, tcp_flag::ack, 1, {}, {}});
    ByteBuffer six = tcp40;
    // The high half is the version and the low half the header length in 4-byte words: 0x65 is
    // version 6, and the 0x44 below is version 4 with a 16-byte header.
    six[0] = 0x65;
    ByteBuffer short_ihl = tcp40;
    short_ihl[0] = 0x44;
    ByteBuffer bad_offset = tcp40;
    // The high half counts 4-byte words: 4 gives 16 bytes, less than a TCP header, and the 6 below
    // gives 24 where only 20 are left.
    bad_offset[32] = 0x40;
    ByteBuffer long_offset = tcp40;
    long_offset[32] = 0x60;
    // Truncated means bytes are lacking, malformed that the fields contradict each other. Cutting
    // to 39 bytes leaves the total length of 40 unmet; lowering the total to 39 as well passes
    // that check but leaves 19 bytes, one short of a TCP header.
    const InvalidCase cases[] = {
        {"empty", {}, InvalidPacket::empty},
        {"version 6", six, InvalidPacket::version_not_4},
        {"header below 20", short_ihl, InvalidPacket::malformed},
        {"shorter than header", truncated(tcp40, 19), InvalidPacket::truncated},
        {"total below header", with_total_length(tcp40, 19), InvalidPacket::malformed},
        {"39 bytes of 40", truncated(tcp40, 39), InvalidPacket::truncated},
        {"tcp header cut", with_total_length(truncated(tcp40, 39), 39), InvalidPacket::truncated},
        {"data offset 4", bad_offset, InvalidPacket::malformed},
        {"data offset past payload", long_offset, InvalidPacket::malformed},
        {"udp short", make_ipv4_packet(protocol_udp, ByteBuffer(7)), InvalidPacket::truncated},
        {"udp length 7", udp_with_length(7, false), InvalidPacket::malformed},
        {"udp length 12 of 10", udp_with_length(12, false), InvalidPacket::malformed},
    };
    for (const auto& c : cases) {
        const auto result = parse_ipv4_packet(c.bytes);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.invalid(), c.expected) << c.name;
    }
    EXPECT_EQ(parse_ipv4_packet(six).version_found(), 6);
}

TEST(Ipv4View, Fragments) {
    ByteBuffer first = make_tcp_packet({player, server, 0, 0, tcp_flag::syn, 1, {}, {}});
    // This sets the more-fragments bit. The offset is still zero, so the ports are there to read.
    // Nothing recomputes the header checksum, and parsing has to succeed regardless.
    first[6] |= 0x20;
    const auto first_view = parse_ipv4_packet(first);
    ASSERT_TRUE(first_view);
    EXPECT_TRUE(first_view->more_fragments);
    EXPECT_TRUE(first_view->has_ports());

    for (u8 protocol : {protocol_tcp, protocol_udp}) {
        ByteBuffer later = make_ipv4_packet(protocol, ByteBuffer(3));
        // The offset counts units of 8 bytes, so this data starts 128 bytes in. Its 3 bytes could
        // not hold a TCP or UDP header, but a later fragment is not expected to have one.
        store_be16(&later[6], 0x0010);
        const auto view = parse_ipv4_packet(later);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->fragment_offset, 0x10);
        EXPECT_FALSE(view->has_ports());
    }
    const auto udp_first = parse_ipv4_packet(udp_with_length(12, true));
    ASSERT_TRUE(udp_first);
    EXPECT_TRUE(udp_first->is_udp());
}

TEST(Ipv4View, TcpPayloadIsEmptyWithoutTcp) {
    const u8 data[] = {1};
    const ByteBuffer udp = make_udp_packet(player, server, data);
    EXPECT_TRUE(tcp_payload(udp, *parse_ipv4_packet(udp)).empty());
}

TEST(MssClamp, ClampsAlignedAndOddOptionsKeepingTheChecksum) {
    const ByteBuffer aligned_options = {1, 1, 2, 4, 0x05, 0xB4};  // NOP NOP MSS 1460
    const ByteBuffer odd_options = {1, 2, 4, 0x05, 0xB4};         // NOP MSS 1460
    // The first list puts the MSS value at byte 44, the second at byte 43, where it straddles two
    // 16-bit checksum words and cannot be updated as a single word.
    for (const auto& options : {aligned_options, odd_options}) {
        ByteBuffer syn = syn_packet(options);
        // The limit is the MTU less the IP and TCP headers: 1400 - 40 = 1360.
        const MssClampOutcome outcome = clamp_tcp_mss(syn, 1400);
        EXPECT_EQ(outcome, (MssClampOutcome{MssClampOutcome::Kind::clamped, 1460, 1360}));
        EXPECT_TRUE(tcp_checksum_ok(syn));
        const std::size_t value_at = 40 + options.size() - 2;
        EXPECT_EQ(load_be16(&syn[value_at]), 1360);
    }
}

TEST(MssClamp, LeavesOtherPacketsAlone) {
    using Kind = MssClampOutcome::Kind;
    struct Case {
        const char* name;
        ByteBuffer bytes;
        Kind expected;
    };
    // Kind 2 is the MSS option, whose length has to be 4. The length of 0 in the next packet would
    // keep a walk over the options on one spot forever.
    ByteBuffer short_mss = syn_packet({2, 3, 5, 0});
    ByteBuffer zero_length = syn_packet({3, 0, 0, 0});
    // An MSS already at the limit of 1360 stays as it is. Kind 0 ends the option list, so the MSS
    // bytes behind it do not count.
    const Case cases[] = {
        {"small mss", syn_packet(mss_option(1360)), Kind::unchanged},
        {"no options", syn_packet(), Kind::no_mss_option},
        {"end of options first", syn_packet({0, 2, 4, 5, 0xB4}), Kind::no_mss_option},
        {"mss length 3", short_mss, Kind::invalid},
        {"option length 0", zero_length, Kind::invalid},
        {"not a syn", make_tcp_packet({player, server, 0, 0, tcp_flag::ack, 1, mss_option(1460), {}}),
         Kind::not_applicable},
        {"udp", make_udp_packet(player, server, ByteBuffer(4)), Kind::not_applicable},
        {"empty", {}, Kind::invalid},
    };
    for (const auto& c : cases) {
        ByteBuffer copy = c.bytes;
        EXPECT_EQ(clamp_tcp_mss(copy, 1400).kind, c.expected) << c.name;
        EXPECT_EQ(copy, c.bytes) << c.name;
    }
    ByteBuffer tiny_mtu = syn_packet(mss_option(1460));
    // 30 - 40 must stop at 0 instead of wrapping to 65526.
    EXPECT_EQ(clamp_tcp_mss(tiny_mtu, 30).new_value, 0);
}

TEST(Builders, ResetsFollowTheResetRule) {
    const ByteBuffer syn = syn_packet();
    // A segment without ACK is answered with sequence 0 and an acknowledgement that covers it:
    // 1000 plus 1 for the SYN.
    const auto reset = build_tcp_reset(syn, *parse_ipv4_packet(syn));
    ASSERT_TRUE(reset);
    const auto view = parse_ipv4_packet(*reset);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->source_endpoint(), server);
    EXPECT_EQ(view->destination_endpoint(), player);
    EXPECT_EQ(view->tcp_flags, tcp_flag::rst | tcp_flag::ack);
    EXPECT_EQ(load_be32(&(*reset)[24]), 0u);
    EXPECT_EQ(load_be32(&(*reset)[28]), 1001u);
    EXPECT_TRUE(tcp_checksum_ok(*reset));
    EXPECT_EQ(ipv4_header_checksum(ByteView(*reset).first(20)), 0);

    const ByteBuffer data =
        make_tcp_packet({player, server, 5, 777, tcp_flag::ack | tcp_flag::fin, 1, {}, {1, 2}});
    const auto data_reset = build_tcp_reset(data, *parse_ipv4_packet(data));
    ASSERT_TRUE(data_reset);
    // A segment with ACK is answered by RST alone, and its acknowledgement number 777 becomes the
    // sequence number.
    EXPECT_EQ((*data_reset)[33], tcp_flag::rst);
    EXPECT_EQ(load_be32(&(*data_reset)[24]), 777u);

    const ByteBuffer rst = make_tcp_packet({player, server, 5, 0, tcp_flag::rst, 0, {}, {}});
    // A reset gets no reset back, or two ends could trade them endlessly.
    EXPECT_FALSE(build_tcp_reset(rst, *parse_ipv4_packet(rst)));
}

TEST(Builders, AckCarriesItsWindow) {
    const auto ack = build_tcp_ack(player, server, 10, 20, 0);
    const auto view = parse_ipv4_packet(ack);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tcp_flags, tcp_flag::ack);
    EXPECT_EQ(load_be16(&ack[34]), 0);
    EXPECT_TRUE(tcp_checksum_ok(ack));
    EXPECT_EQ(load_be16(&build_tcp_segment(player, server, 0, 0, 0)[34]), bare_tcp_window);
}

TEST(Builders, UdpReplySizesAndChecksum) {
    // 1472 + 8 + 20 = 1500 bytes still fit; one more payload byte, tried at the end, is refused.
    const auto full = build_udp_reply_packet(server, player, ByteBuffer(1472, 0xAB), 7);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 1500u);
    const auto view = parse_ipv4_packet(*full);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->is_udp());
    EXPECT_EQ(view->identification, 7);
    EXPECT_EQ(transport_checksum(server.address, player.address, protocol_udp, ByteView(*full).subspan(20)),
              0);
    EXPECT_FALSE(build_udp_reply_packet(server, player, ByteBuffer(1473), 7));
}

TEST(Builders, UdpChecksumOfZeroIsSentAsAllOnes) {
    // Choose the two payload bytes that make the computed checksum come out as zero.
    const auto probe = build_udp_reply_packet(server, player, ByteBuffer(2, 0), 0);
    // The probe shares addresses, ports and length with the reply, so the two sums differ only by
    // the payload, which is zero here.
    const u16 checksum = load_be16(&(*probe)[26]);
    ByteBuffer payload(2);
    store_be16(payload.data(), checksum);  // adding ~sum to the sum makes it 0xFFFF
    const auto reply = build_udp_reply_packet(server, player, payload, 0);
    // In UDP over IPv4 a checksum of 0 means that none was computed, so a computed 0 goes out as
    // 0xFFFF, its ones'-complement equal.
    EXPECT_EQ(load_be16(&(*reply)[26]), 0xFFFF);
}

// RFC 1071 word by word: the form the fast sum must agree with.
u16 simple_checksum(ByteView bytes, u64 sum) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += load_be16(&bytes[i]);
    // An odd last byte is the high half of a zero-padded word: 0xAB adds 0xAB00.
    if (i < bytes.size()) sum += u64{bytes[i]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<u16>(~sum);
}

struct ChecksumPattern {
    const char* name;
    u8 (*byte)(std::size_t index);
};

// Random bytes, and the sums that sit at the edges of ones'-complement arithmetic.
const ChecksumPattern checksum_patterns[] = {
    {"mixed", [](std::size_t i) { return static_cast<u8>((i * 2654435761u) >> 13); }},
    {"zeros", [](std::size_t) { return u8{0}; }},
    {"ones", [](std::size_t) { return u8{0xFF}; }},
    {"high bytes only", [](std::size_t i) { return static_cast<u8>(i % 2 == 0 ? 0xFF : 0); }},
};

TEST(Checksum, EqualsTheWordByWordSumAtEveryLengthAndAlignment) {
    constexpr std::size_t max_length = 2000;
    for (const ChecksumPattern& pattern : checksum_patterns) {
        // The 8 spare bytes leave room for the largest shift: 7 + 2000 is within 2008.
        ByteBuffer buffer(max_length + 8);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = pattern.byte(i);
        for (std::size_t alignment = 0; alignment < 8; ++alignment) {
            for (std::size_t length = 0; length <= max_length; ++length) {
                const ByteView bytes = ByteView(buffer).subspan(alignment, length);
                // 0x1FFFE is wider than 16 bits, so a sum that lost the carry of its start value
                // would show.
                for (u64 start : {u64{0}, u64{0x1FFFE}}) {
                    ASSERT_EQ(checksum_finish(checksum_add(bytes, start)), simple_checksum(bytes, start))
                        << pattern.name << ", alignment " << alignment << ", length " << length << ", start "
                        << start;
                }
            }
        }
    }
}

TEST(Checksum, SumsInEvenPiecesAsInOne) {
    ByteBuffer bytes(1501);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 3);
    const ByteView whole(bytes);
    for (std::size_t split : {std::size_t{0}, std::size_t{2}, std::size_t{38}, std::size_t{1000}}) {
        // The first piece's sum is the start value of the second. Splits must be even, because
        // after an odd one the high and low halves of the words would trade places. The lone byte
        // of the 1501 falls at the very end, where padding belongs.
        const u64 pieces = checksum_add(whole.subspan(split), checksum_add(whole.first(split)));
        EXPECT_EQ(checksum_finish(pieces), checksum_finish(checksum_add(whole))) << "split at " << split;
    }
}

TEST(Checksum, IncrementalUpdateMatchesRecomputation) {
    ByteBuffer bytes = make_tcp_packet({player, server, 1, 2, tcp_flag::ack, 3, {}, {4, 5, 6}});
    const u16 old_word = load_be16(&bytes[34]);
    // The old checksum and the old window word have to be read before the store and fix_checksums
    // replace them.
    const u16 updated = checksum_update(load_be16(&bytes[36]), old_word, 0x1234);
    store_be16(&bytes[34], 0x1234);
    fix_checksums(bytes);
    EXPECT_EQ(updated, load_be16(&bytes[36]));
}

TEST(VnetHeader, ReadsAndWritesTheLittleEndianLayout) {
    // Fields of two bytes have the low byte first: 0x48 0x05 is 0x0548, or 1352. The final 0x45
    // belongs to the packet behind the header and must not be taken for part of it.
    const ByteBuffer frame = {0x01, 0x81, 0x34, 0x00, 0x48, 0x05, 0x14, 0x00, 0x10, 0x00, 0x45};
    const auto header = parse_vnet_header(frame);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, (VnetHeader{.flags = vnet_flag::needs_checksum,
                                   .gso_type = 0x81,
                                   .header_length = 52,
                                   .gso_size = 1352,
                                   .checksum_start = 20,
                                   .checksum_offset = 16}));
    // gso() must give tcp_v4 although the top bit of the type is set, while gso_type keeps 0x81 so
    // that writing restores the same byte.
    EXPECT_EQ(header->gso(), VnetGso::tcp_v4);
    EXPECT_TRUE(vnet_checksum_trusted(*header));
    ByteBuffer written(vnet_header_size);
    write_vnet_header(*header, written);
    EXPECT_EQ(written, ByteBuffer(frame.begin(), frame.begin() + vnet_header_size));

    EXPECT_FALSE(parse_vnet_header(ByteBuffer(vnet_header_size - 1)).has_value());
    EXPECT_FALSE(vnet_checksum_trusted({}));
    EXPECT_TRUE(vnet_checksum_trusted({.flags = vnet_flag::data_valid}));
}

// The kernel leaves the pseudo-header sum in the checksum field; completing it gives the
// checksum a NIC would have written, for even and odd payload lengths.
TEST(VnetHeader, CompletesAPartialChecksum) {
    for (const std::size_t length : {0u, 1u, 1360u, 60001u}) {
        ByteBuffer payload(length);
        for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<u8>(i * 13 + 5);
        const ByteBuffer whole =
            make_tcp_packet({{{10, 0, 0, 1}, 40000}, {{10, 0, 0, 2}, 7000}, 1, 2, 0x18, 512, {}, payload});
        ByteBuffer partial = whole;
        const u16 segment_length = static_cast<u16>(whole.size() - 20);
        // checksum_finish complements its result, so the ~ undoes that and leaves the bare
        // pseudo-header sum. It goes to 20 + 16 = 36, the field that the header below points at.
        store_be16(&partial[36], static_cast<u16>(~checksum_finish(pseudo_header_sum(
                                     {10, 0, 0, 1}, {10, 0, 0, 2}, protocol_tcp, segment_length))));
        const VnetHeader header{
            .flags = vnet_flag::needs_checksum, .checksum_start = 20, .checksum_offset = 16};
        ASSERT_TRUE(complete_checksum(header, partial)) << length;
        EXPECT_EQ(partial, whole) << length;
    }
}

TEST(VnetHeader, RefusesAChecksumFieldOutsideThePacket) {
    // Offset 19 from start 20 puts the two-byte field at bytes 39 and 40, but the last byte here
    // is 39. A start of 60 lies wholly outside.
    ByteBuffer packet(40, 0xAB);
    const ByteBuffer before = packet;
    EXPECT_FALSE(complete_checksum(
        {.flags = vnet_flag::needs_checksum, .checksum_start = 20, .checksum_offset = 19}, packet));
    EXPECT_FALSE(complete_checksum({.flags = vnet_flag::needs_checksum, .checksum_start = 60}, packet));
    EXPECT_EQ(packet, before);
    EXPECT_TRUE(complete_checksum({.checksum_start = 60}, packet));  // nothing partial
}

}  // namespace
}  // namespace veskaloom::packet

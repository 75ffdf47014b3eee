// Cutting a large TCP segment (as a TUN device with TSO hands it over) into MSS-sized ones: the
// pieces carry the payload in order with sequence numbers, IP identifications, lengths and both
// checksums right, and the flags that belong to one end only.

#include "netstack/packet/tcp_segmentation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"
#include "stackkit/segments.hpp"

namespace veskaloom::packet {
namespace {

using netstack::test::make_tcp_packet;
using netstack::test::make_udp_packet;
using netstack::test::tcp_checksum_ok;
using netstack::test::timestamps_option;

const Ipv4Endpoint player{Ipv4Address(10, 99, 0, 2), 40000};
const Ipv4Endpoint server{Ipv4Address(198, 51, 100, 10), 25565};
// 4096 bytes short of wrapping: in the 60001-byte case the fifth segment starts at offset 4 * 1357
// = 5428 and so carries sequence number 1332.
constexpr u32 first_sequence = 0xFFFFF000;  // wraps inside the larger cases
// The second segment gets 0xFFFF and the third 0, so the wrap of this counter is covered too.
constexpr u16 first_identification = 0xFFFE;
constexpr std::size_t segment_buffer = 1500;

ByteBuffer large_packet(std::size_t payload_length, u8 flags, ByteBuffer options = {}) {
    ByteBuffer payload(payload_length);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so that a piece taken from
    // the wrong place shows.
    for (std::size_t i = 0; i < payload_length; ++i) payload[i] = static_cast<u8>(i * 7 + i / 251);
    ByteBuffer packet = make_tcp_packet(
        {player, server, first_sequence, 77, flags, 1024, std::move(options), std::move(payload)});
    store_be16(&packet[4], first_identification);
    // The new identification makes the header checksum stale. The field is zeroed first because it
    // lies within the 20 bytes being summed.
    store_be16(&packet[10], 0);
    store_be16(&packet[10], ipv4_header_checksum(ByteView(packet).first(20)));
    return packet;
}

std::vector<ByteBuffer> segments_of(ByteView packet, u16 mss) {
    std::vector<ByteBuffer> segments;
    ByteBuffer out(segment_buffer);
    // One buffer serves for all segments, so each is copied out before the next can overwrite it.
    const bool cut = segment_tcp(
        packet, mss, out, [&](ByteView segment) { segments.emplace_back(segment.begin(), segment.end()); });
    EXPECT_TRUE(cut);
    return segments;
}

struct Case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores, and no
    // two cases may share one.
    std::string name;
    std::size_t payload;
    u16 mss;
    u8 flags;
    ByteBuffer options;
    // Payload divided by mss, rounded up, but at least 1: 60001 / 1357 gives 45, the last with 293
    // bytes, and an empty payload still makes one segment.
    std::size_t segments;
};

class SegmentTcp : public testing::TestWithParam<Case> {};

TEST_P(SegmentTcp, CutsIntoValidSegmentsThatCarryThePayloadInOrder) {
    const Case& c = GetParam();
    const ByteBuffer packet = large_packet(c.payload, c.flags, c.options);
    const auto original = parse_ipv4_packet(packet);
    ASSERT_TRUE(original);
    const ByteView payload = tcp_payload(packet, *original);
    const std::vector<ByteBuffer> segments = segments_of(packet, c.mss);
    ASSERT_EQ(segments.size(), c.segments);

    ByteBuffer carried;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ByteBuffer& segment = segments[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        const auto view = parse_ipv4_packet(segment);
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->is_tcp());
        EXPECT_EQ(view->total_length, segment.size());
        EXPECT_EQ(checksum_finish(checksum_add(ByteView(segment).first(20))), 0);
        EXPECT_TRUE(tcp_checksum_ok(segment));
        EXPECT_EQ(view->identification, static_cast<u16>(first_identification + i));
        // carried holds just the earlier segments' bytes at this point, so its size is this
        // segment's offset; it must not be extended before these checks.
        EXPECT_EQ(load_be32(&segment[24]), static_cast<u32>(first_sequence + carried.size()));
        EXPECT_EQ(load_be32(&segment[28]), 77u);
        // Ports, window and options are copied as they were.
        const std::size_t header_end = 20 + static_cast<std::size_t>(segment[32] >> 4) * 4;
        EXPECT_TRUE(std::equal(segment.begin() + 20, segment.begin() + 24, packet.begin() + 20));
        EXPECT_EQ(load_be16(&segment[34]), 1024);
        EXPECT_TRUE(std::equal(segment.begin() + 40, segment.begin() + static_cast<long>(header_end),
                               packet.begin() + 40));
        const bool last = i + 1 == segments.size();
        const u8 only_last = tcp_flag::fin | tcp_flag::psh;
        // FIN and PSH belong to the last segment, CWR to the first, and other flags to each. The
        // cwr case thus expects ACK and ECE throughout, CWR on segment 0 and PSH on segment 3; a
        // lone segment keeps its flags whole.
        const u8 expected_flags =
            static_cast<u8>((c.flags & ~(only_last | tcp_flag::cwr)) | (last ? c.flags & only_last : 0) |
                            (i == 0 ? c.flags & tcp_flag::cwr : 0));
        EXPECT_EQ(view->tcp_flags, expected_flags);
        const ByteView piece = tcp_payload(segment, *view);
        EXPECT_EQ(piece.size(), last ? c.payload - carried.size() : c.mss);
        carried.insert(carried.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(carried, ByteBuffer(payload.begin(), payload.end()));
}

constexpr u8 ack = tcp_flag::ack;
constexpr u8 ece = 0x40;

// The largest case fills the 16-bit total length of IPv4: 65535 less 40 bytes of headers leaves
// 65495 for the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentTcp,
    testing::Values(Case{"exact_multiple", 4 * 1360, 1360, ack | tcp_flag::psh, {}, 4},
                    Case{"odd_remainder_and_fin", 60001, 1357, ack | tcp_flag::psh | tcp_flag::fin, {}, 45},
                    Case{"largest_packet", 65535 - 40, 1360, ack | tcp_flag::psh, {}, 49},
                    Case{"timestamps_option", 5000, 1348, ack, timestamps_option(1, 2), 4},
                    Case{"cwr_on_first_only", 3001, 1000, ack | tcp_flag::cwr | ece | tcp_flag::psh, {}, 4},
                    Case{"fits_in_one", 999, 1360, ack | tcp_flag::psh | tcp_flag::fin, {}, 1},
                    Case{"no_payload", 0, 1360, ack | tcp_flag::fin, {}, 1},
                    Case{"one_byte_mss", 5, 1, ack | tcp_flag::psh, {}, 5}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// A packet that needs no cutting comes out as it went in.
TEST(SegmentTcpWhole, APacketWithinTheMssIsCopiedUnchanged) {
    // A payload equal to the mss is the upper edge of what stays whole. Comparing entire packets
    // also covers identification, flags and checksums.
    const ByteBuffer packet = large_packet(1360, ack | tcp_flag::psh);
    EXPECT_EQ(segments_of(packet, 1360), std::vector<ByteBuffer>{packet});
}

TEST(SegmentTcpRefusal, EmitsNothingForWhatCannotBeCut) {
    ByteBuffer fragment = large_packet(3000, ack);
    fragment[6] |= 0x20;  // more fragments
    ByteBuffer truncated = large_packet(3000, ack);
    // Only the buffer shrinks; the header still claims 3040 bytes.
    truncated.resize(2000);
    const ByteBuffer tcp = large_packet(3000, ack);
    const ByteBuffer udp = make_udp_packet(player, server, ByteBuffer(3000));
    // packet is a view, so the buffers above must outlive the table. The last case offers one byte
    // less than the 20 + 20 + 1360 = 1400 that a full segment takes.
    const struct {
        std::string name;
        ByteView packet;
        u16 mss;
        std::size_t buffer;
    } cases[] = {
        {"udp", udp, 1360, segment_buffer},
        {"fragment", fragment, 1360, segment_buffer},
        {"truncated", truncated, 1360, segment_buffer},
        {"empty", {}, 1360, segment_buffer},
        {"zero_mss", tcp, 0, segment_buffer},
        {"buffer_too_small", tcp, 1360, 1399},
    };
    for (const auto& c : cases) {
        ByteBuffer out(c.buffer);
        // Counts the callbacks, since a refusal must come before the first segment goes out, not
        // halfway through.
        std::size_t emitted = 0;
        EXPECT_FALSE(segment_tcp(c.packet, c.mss, out, [&](ByteView) { ++emitted; })) << c.name;
        EXPECT_EQ(emitted, 0u) << c.name;
    }
}

}  // namespace
}  // namespace veskaloom::packet

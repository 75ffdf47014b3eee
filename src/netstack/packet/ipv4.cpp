/*
 * Turns raw bytes into an Ipv4View and edits the MSS option of TCP SYNs in place.
 * parse_ipv4_packet checks the IPv4 header before parse_transport reads ports and flags, and each
 * length is checked before the bytes it covers are read. tcp_payload uses such a view but tests
 * its bounds against the buffer again. clamp_tcp_mss works without a view, doing its own checks
 * and writing only once all have passed.
 */
#include "netstack/packet/ipv4.hpp"

#include "netstack/packet/checksum.hpp"

namespace veskaloom::packet {
namespace {

constexpr std::size_t ipv4_min_header = 20;
constexpr std::size_t tcp_min_header = 20;
constexpr std::size_t udp_header = 8;
constexpr u8 tcp_option_end = 0;
constexpr u8 tcp_option_nop = 1;
constexpr u8 tcp_option_mss = 2;
// Options fill at most 60 - 20 = 40 bytes and each step advances at least one, so the limit does
// not cut a valid list short.
constexpr int max_options_walked = 40;

// Takes the view by value and returns it completed. Protocols other than TCP and UDP pass through
// with transport none, which is not an error.
Ipv4Parse parse_transport(ByteView bytes, Ipv4View view) {
    // Bounded by the total length, so bytes trailing the packet in the buffer are not counted as
    // payload.
    const ByteView payload = bytes.subspan(view.header_length, view.total_length - view.header_length);
    if (view.protocol == protocol_tcp) {
        if (payload.size() < tcp_min_header) return InvalidPacket::truncated;
        const std::size_t data_offset = payload[12] >> 4;
        // The data offset counts 32-bit words: 5 is the bare 20-byte header, and the options must
        // still lie inside the payload.
        if (data_offset < 5 || data_offset * 4 > payload.size()) return InvalidPacket::malformed;
        view.transport = Transport::tcp;
        view.source_port = load_be16(&payload[0]);
        view.destination_port = load_be16(&payload[2]);
        view.tcp_flags = payload[13];
    } else if (view.protocol == protocol_udp) {
        if (payload.size() < udp_header) return InvalidPacket::truncated;
        const u16 udp_length = load_be16(&payload[4]);
        if (udp_length < udp_header) return InvalidPacket::malformed;
        // A first fragment may announce a datagram longer than itself.
        if (!view.more_fragments && udp_length != payload.size()) return InvalidPacket::malformed;
        view.transport = Transport::udp;
        view.source_port = load_be16(&payload[0]);
        view.destination_port = load_be16(&payload[2]);
    }
    return view;
}

}  // namespace

Ipv4Parse parse_ipv4_packet(ByteView bytes) {
    if (bytes.empty()) return InvalidPacket::empty;
    const u8 version = bytes[0] >> 4;
    if (version != 4) return {InvalidPacket::version_not_4, version};
    // The low four bits count 32-bit words, so a first byte of 0x45 gives 20 bytes.
    const std::size_t header_length = std::size_t{bytes[0] & 0x0Fu} * 4;
    if (header_length < ipv4_min_header) return InvalidPacket::malformed;
    // From here on the 20 fixed header bytes can be read without further checks.
    if (bytes.size() < header_length) return InvalidPacket::truncated;
    const u16 total_length = load_be16(&bytes[2]);
    if (total_length < header_length) return InvalidPacket::malformed;
    if (bytes.size() < total_length) return InvalidPacket::truncated;

    Ipv4View view;
    view.header_length = static_cast<u8>(header_length);
    view.total_length = total_length;
    view.identification = load_be16(&bytes[4]);
    view.more_fragments = (bytes[6] & 0x20) != 0;
    view.fragment_offset = load_be16(&bytes[6]) & 0x1FFF;
    view.protocol = bytes[9];
    view.source = Ipv4Address::from_bytes(&bytes[12]);
    view.destination = Ipv4Address::from_bytes(&bytes[16]);
    // Later fragments begin in the middle of the transport data, so reading ports there would
    // yield payload bytes. Their view keeps transport none.
    if (view.fragment_offset != 0) return view;
    return parse_transport(bytes, view);
}

ByteView tcp_payload(ByteView bytes, const Ipv4View& view) {
    // Byte 12 of the TCP header holds the data offset read next.
    if (!view.is_tcp() || std::size_t{view.header_length} + 12 >= bytes.size()) return {};
    const std::size_t start =
        view.header_length + static_cast<std::size_t>(bytes[view.header_length + 12] >> 4) * 4;
    // For a 20-byte IPv4 header and data offset 8, the payload starts at 20 + 32 = 52; a total
    // length of 1452 then leaves 1400 bytes.
    if (view.total_length > bytes.size() || start > view.total_length) return {};
    return bytes.subspan(start, view.total_length - start);
}

MssClampOutcome clamp_tcp_mss(MutableByteView bytes, u16 mtu) {
    using Kind = MssClampOutcome::Kind;
    // One range test covers both the version, 4, and a header of at least 20 bytes.
    if (bytes.empty() || bytes[0] < 0x45 || bytes[0] > 0x4F || bytes.size() < 4) return {Kind::invalid};
    const std::size_t header_length = std::size_t{bytes[0] & 0x0Fu} * 4;
    const std::size_t total_length = load_be16(&bytes[2]);
    if (total_length < header_length || total_length > bytes.size()) return {Kind::invalid};
    // The header length and total length checks above also guarantee bytes 6..9 exist.
    if (bytes[9] != protocol_tcp || (load_be16(&bytes[6]) & 0x1FFF) != 0) return {Kind::not_applicable};

    const MutableByteView segment = bytes.subspan(header_length, total_length - header_length);
    if (segment.size() <= 13) return {Kind::invalid};
    if ((segment[13] & tcp_flag::syn) == 0) return {Kind::not_applicable};
    const std::size_t tcp_header = static_cast<std::size_t>(segment[12] >> 4) * 4;
    // The minimum of 20 also guarantees that the checksum field at bytes 16 and 17 exists.
    if (tcp_header < tcp_min_header || tcp_header > segment.size()) return {Kind::invalid};

    std::size_t at = tcp_min_header;
    for (int walked = 0; at < tcp_header && walked < max_options_walked; ++walked) {
        const u8 kind = segment[at];
        if (kind == tcp_option_end) break;
        if (kind == tcp_option_nop) {
            ++at;
            continue;
        }
        if (at + 1 >= segment.size()) return {Kind::invalid};
        const std::size_t length = segment[at + 1];
        // The length includes the kind and length bytes, so anything below 2 is malformed, and a
        // zero would keep the walk in place.
        if (length < 2 || at + length > tcp_header) return {Kind::invalid};
        if (kind != tcp_option_mss) {
            at += length;
            continue;
        }
        if (length != 4) return {Kind::invalid};

        // An MTU of 1420 gives a limit of 1380, so an MSS of 1460 is lowered and one of 1300
        // stays. The test avoids wrapping below zero for tiny MTUs.
        const u16 limit = mtu < 40 ? 0 : static_cast<u16>(mtu - 40);
        const std::size_t value_at = at + 2;
        const u16 old_value = load_be16(&segment[value_at]);
        if (old_value <= limit) return {Kind::unchanged, old_value, old_value};

        // The checksum covers aligned 16-bit words; a value at an odd offset straddles two.
        const std::size_t first_word = value_at & ~std::size_t{1};
        // After one NOP the option starts at 21 and its value at 23, so the words at 22 and 24
        // both change.
        const std::size_t words = (value_at % 2 == 0) ? 1 : 2;
        u16 old_words[2];
        // The old words must be saved before the store, because the checksum update needs both
        // versions.
        for (std::size_t i = 0; i < words; ++i) old_words[i] = load_be16(&segment[first_word + 2 * i]);
        store_be16(&segment[value_at], limit);
        u16 checksum = load_be16(&segment[16]);
        for (std::size_t i = 0; i < words; ++i)
            checksum = checksum_update(checksum, old_words[i], load_be16(&segment[first_word + 2 * i]));
        store_be16(&segment[16], checksum);
        return {Kind::clamped, old_value, limit};
    }
    return {Kind::no_mss_option};
}

}  // namespace veskaloom::packet

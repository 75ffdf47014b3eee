#pragma once
// The script that stack_fuzz reads, shared with the seed writer. Each step starts with one byte:
// bits 0-3 pick the step (modulo k_step_count), bit 4 is the step's flag and bits 5-7 the socket
// (modulo k_socket_count). What each step reads after that byte:
//   packet    how (bit 0: aimed at the socket's 4-tuple, bit 1: checksums made valid), u16 length
//             (modulo 1600) and the packet's bytes
//   time      u16 milliseconds to let pass
//   transmit  how many packets to let out
//   answer    which of the stack's recent segments to answer (0 the latest, older ones give old
//             acknowledgments), TCP flags, u16 window, how far past the acknowledged sequence
//             the answer's sequence lies (in 64-byte steps, so data arrives out of order), the
//             options (a byte: bit 0 timestamps, then u16 value and u16 echo, bit 4 putting the
//             value in the high half; bit 1 a SACK block, then u16 offset past the stack's
//             sequence and u16 length, bit 5 moving it 4096 bytes back), the payload length (in
//             8-byte steps) and the payload; with the flag set the answer is held in flight
//             instead of delivered
//   flight    which held answer, then what becomes of it (modulo 3: delivered, dropped, or a
//             copy delivered and the answer kept), so that answers are reordered, lost and
//             duplicated
//   read      how much the owner reads (in 32-byte steps)
//   write     u16 length (modulo 9000) and the bytes the owner sends
//   owner     what the owner does (modulo 5: close, abort, release the held SYN-ACK, remove and
//             listen again, or set the send capacity to a u16 that follows, modulo the send
//             region's size, plus one)
//   syn       with the flag: u16 sequence, u16 MSS, window shift and offers (bit 0 SACK
//             permitted, bit 1 timestamps, then their u16 value) of a SYN from the socket's peer;
//             without it: time runs to the stack's next timer

#include <cstddef>
#include <iterator>
#include <vector>

#include "base/bytes.hpp"
#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::netstack::fuzzing {

enum class Step : u8 { packet, time, transmit, answer, flight, read, write, owner, syn };
inline constexpr u8 k_step_count = 9;
inline constexpr u8 k_step_flag = 0x10;
inline constexpr unsigned k_socket_shift = 5;
inline constexpr std::size_t k_socket_count = 3;

inline constexpr u8 k_packet_aimed = 0x01;
inline constexpr u8 k_packet_checksums = 0x02;

enum class FlightFate : u8 { delivered, dropped, duplicated };
inline constexpr u8 k_fate_count = 3;

enum class OwnerAction : u8 { close, abort, release_syn_ack, relisten, send_capacity };
inline constexpr u8 k_owner_action_count = 5;

inline constexpr u8 k_answer_timestamps = 0x01;
inline constexpr u8 k_answer_sack = 0x02;
inline constexpr u8 k_answer_high_timestamp = 0x10;
inline constexpr u8 k_answer_sack_behind = 0x20;

inline constexpr u8 k_syn_sack_permitted = 0x01;
inline constexpr u8 k_syn_timestamps = 0x02;

inline constexpr std::size_t k_offset_step = 64;
inline constexpr std::size_t k_answer_payload_step = 8;
inline constexpr std::size_t k_read_step = 32;

using Packet = std::vector<u8>;

// Makes the IPv4 header checksum and the TCP checksum of a TCP packet valid.
inline void refresh_checksums(MutableByteView packet) {
    const auto view = packet::parse_ipv4_packet(packet);
    if (!view || !view->is_tcp()) return;
    store_be16(&packet[10], 0);
    store_be16(&packet[10], packet::ipv4_header_checksum(packet.first(view->header_length)));
    const MutableByteView tcp = packet.subspan(view->header_length, view->total_length - view->header_length);
    store_be16(&tcp[16], 0);
    store_be16(&tcp[16],
               packet::transport_checksum(view->source, view->destination, packet::protocol_tcp, tcp));
}

// What a SYN from a socket's peer carries.
struct SynFields {
    u16 sequence = 0;
    u16 mss = 0;
    u8 shift = 0;
    u8 offers = 0;  // k_syn_sack_permitted, k_syn_timestamps
    u16 timestamp = 0;
};

// A SYN from `from` to `to` with an MSS, a window shift, and SACK permitted and timestamps as
// offered.
inline Packet syn_packet(const Ipv4Endpoint& from, const Ipv4Endpoint& to, const SynFields& syn) {
    auto bare = packet::build_tcp_segment(from, to, syn.sequence, 0, packet::tcp_flag::syn);
    Packet packet(bare.begin(), bare.end());
    const u8 options[] = {2, 4, static_cast<u8>(syn.mss >> 8), static_cast<u8>(syn.mss), 1, 3, 3, syn.shift};
    packet.insert(packet.end(), std::begin(options), std::end(options));
    if ((syn.offers & k_syn_sack_permitted) != 0) packet.insert(packet.end(), {1, 1, 4, 2});
    if ((syn.offers & k_syn_timestamps) != 0) {
        packet.insert(packet.end(), {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0});
        store_be16(&packet[packet.size() - 8], syn.timestamp);
    }
    store_be16(&packet[2], static_cast<u16>(packet.size()));
    packet[32] = static_cast<u8>((packet.size() - 20) / 4 << 4);
    refresh_checksums(packet);
    return packet;
}

inline constexpr u8 step_byte(Step step, std::size_t socket = 0, bool flag = false) {
    return static_cast<u8>(static_cast<u8>(step) | (flag ? k_step_flag : 0) | (socket << k_socket_shift));
}

}  // namespace veskaloom::netstack::fuzzing

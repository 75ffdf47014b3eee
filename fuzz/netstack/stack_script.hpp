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
//             payload length (in 8-byte steps) and the payload; with the flag set the answer is
//             held in flight instead of delivered
//   flight    which held answer, then what becomes of it (modulo 3: delivered, dropped, or a
//             copy delivered and the answer kept), so that answers are reordered, lost and
//             duplicated
//   read      how much the owner reads (in 32-byte steps)
//   write     u16 length (modulo 9000) and the bytes the owner sends
//   owner     what the owner does (modulo 5: close, abort, release the held SYN-ACK, remove and
//             listen again, or set the send capacity to a u16 that follows, modulo the send
//             region's size, plus one)
//   syn       with the flag: u16 sequence, u16 MSS and window shift of a SYN from the socket's
//             peer; without it: time runs to the stack's next timer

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

// A SYN from `from` to `to` with the given MSS and window shift.
inline Packet syn_packet(const packet::Endpoint& from, const packet::Endpoint& to, u16 sequence, u16 mss,
                         u8 shift) {
    auto bare = packet::build_tcp_segment(from, to, sequence, 0, packet::tcp_flag::syn);
    Packet packet(bare.begin(), bare.end());
    const u8 options[] = {2, 4, static_cast<u8>(mss >> 8), static_cast<u8>(mss), 1, 3, 3, shift};
    packet.insert(packet.end(), std::begin(options), std::end(options));
    store_be16(&packet[2], static_cast<u16>(packet.size()));
    packet[32] = 0x70;  // data offset: 28 bytes
    refresh_checksums(packet);
    return packet;
}

inline constexpr u8 step_byte(Step step, std::size_t socket = 0, bool flag = false) {
    return static_cast<u8>(static_cast<u8>(step) | (flag ? k_step_flag : 0) | (socket << k_socket_shift));
}

}  // namespace veskaloom::netstack::fuzzing

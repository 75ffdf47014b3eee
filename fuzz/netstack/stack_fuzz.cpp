// Arbitrary packets and owner calls against a stack with open sockets, read as the script of
// stack_script.hpp: raw packets, SYNs from a socket's peer, and a peer that answers any of the
// stack's recent segments and holds its answers in flight, to reorder, drop or duplicate them,
// so that handshakes complete and reassembly and loss recovery are reached. SYNs may offer SACK
// and timestamps, and answers may carry both. Every packet the stack emits must parse with valid
// checksums and well-formed options (each SACK block beyond the ACK it rides on), no buffer may
// overflow, no byte of a send region beyond the largest capacity it was given may be written,
// the next timer must be the earliest of every socket's timers, and none may be left due once
// the time is set.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "fuzzkit/script.hpp"
#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/stack.hpp"
#include "stack_script.hpp"
#include "stackkit/stack_peer.hpp"

using namespace veskaloom;
using namespace veskaloom::netstack;
using namespace veskaloom::netstack::fuzzing;
using veskaloom::fuzzing::Script;
using veskaloom::netstack::test::StackPeer;

namespace {

// Keeps just the latest segment. The stack gets a view into `last` and writes the packet there, so
// the segment must be checked and copied before the next transmit overwrites it.
class FuzzDevice final : public Device {
public:
    MutableByteView transmit(std::size_t length) override {
        // An IPv4 packet cannot be longer, as its total length field has 16 bits.
        if (length > 65535) std::abort();
        last.assign(length, 0);
        return last;
    }
    Packet last;
};

// The stack's latest segments, newest first, and the peer's answers in flight, oldest first.
constexpr std::size_t k_history = 16;
// When this many answers are held, the oldest is lost to make room for a new one.
constexpr std::size_t k_in_flight = 16;

const Ipv4Endpoint local{{203, 0, 113, 9}, 25565};
// The first two remotes share an address and differ in port, the first and third share a port and
// differ in address, so a stack that matched a segment on one of the two alone would mix up
// sockets.
const std::array<Ipv4Endpoint, k_socket_count> remotes{
    {{{198, 51, 100, 7}, 40000}, {{198, 51, 100, 7}, 40001}, {{192, 0, 2, 1}, 40000}}};
// Fills the send regions at the start; a byte that no longer holds it beyond the widest capacity
// was written out of bounds.
constexpr u8 untouched = 0xA5;

// Walks the options of a TCP segment, given from its first header byte, and aborts on one that a
// strict receiver could not step over.
void check_options(ByteView tcp) {
    // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, so options fill bytes
    // 20 to 31.
    const std::size_t options_end = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (options_end < 20 || options_end > tcp.size()) std::abort();
    const u32 ack = load_be32(&tcp[8]);
    for (std::size_t at = 20; at < options_end;) {
        const u8 kind = tcp[at];
        // Kind 0 ends the list and kind 1 is a single padding byte; neither has a length byte, so
        // both are handled before the length is read.
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        // A length counts its own kind and length bytes, so less than 2 is malformed, and 0 would
        // keep this loop on the same spot.
        if (at + 1 >= options_end || tcp[at + 1] < 2 || at + tcp[at + 1] > options_end) std::abort();
        const u8 length = tcp[at + 1];
        if (kind == 5) {
            // A SACK option is 2 bytes plus 8 for each block, so 10, 18 and so on; an option
            // without a block is refused.
            if (length < 10 || (length - 2) % 8 != 0) std::abort();
            for (std::size_t block = at + 2; block < at + length; block += 8) {
                const u32 begin = load_be32(&tcp[block]);
                const u32 end = load_be32(&tcp[block + 4]);
                // Sequence numbers wrap, so the difference is judged as a signed value: with ack
                // 0xFFFFFFF0 and begin 0x10 it is 0x20, which is ahead although begin is the
                // smaller number.
                if (static_cast<std::int32_t>(begin - ack) <= 0 ||
                    static_cast<std::int32_t>(end - begin) <= 0)
                    std::abort();
            }
        }
        at += length;
    }
}

void check_output(ByteView packet) {
    const auto view = packet::parse_ipv4_packet(packet);
    // The total length must equal the length asked of the device, so the stack may neither leave
    // spare bytes behind the packet nor claim more than it wrote.
    if (!view || !view->is_tcp() || view->total_length != packet.size()) std::abort();
    // Here and for TCP below, summing over the stored checksum as well gives 0 when it is right.
    if (packet::ipv4_header_checksum(packet.first(view->header_length)) != 0) std::abort();
    const ByteView tcp = packet.subspan(view->header_length);
    if (packet::transport_checksum(view->source, view->destination, packet::protocol_tcp, tcp) != 0)
        std::abort();
    check_options(tcp);
}

// The options of an answer as the script picks them: timestamps and a SACK block near the
// stack's sequence.
struct AnswerOptions {
    u8 choice = 0;
    u16 timestamp = 0;
    u16 echo = 0;
    u16 sack_offset = 0;
    u16 sack_length = 0;
};

// How many bytes this takes from the script depends on the choice byte: 1 with no option, 5 with
// one and 9 with both.
AnswerOptions read_answer_options(Script& script) {
    AnswerOptions options;
    options.choice = script.byte();
    if ((options.choice & k_answer_timestamps) != 0) {
        options.timestamp = script.u16be();
        options.echo = script.u16be();
    }
    if ((options.choice & k_answer_sack) != 0) {
        options.sack_offset = script.u16be();
        options.sack_length = script.u16be();
    }
    return options;
}

// The options' bytes, a multiple of four, with the SACK block placed after `sequence`.
Packet option_bytes(const AnswerOptions& picked, u32 sequence) {
    Packet options;
    const auto put32 = [&](u32 value) {
        options.resize(options.size() + 4);
        store_be32(&options[options.size() - 4], value);
    };
    if ((picked.choice & k_answer_timestamps) != 0) {
        // Two padding bytes, then kind 8 with length 10; with the two values this makes 12 bytes,
        // which keeps the header a multiple of four. The SACK option below is padded the same way,
        // so both together take 24 of the 40 bytes TCP allows.
        options.insert(options.end(), {1, 1, 8, 10});
        // The script gives 16 bits, and the shift puts them in the upper half: 0x8001 becomes
        // 0x80010000, so the upper part of the timestamp range is reached as well.
        put32(u32{picked.timestamp} << ((picked.choice & k_answer_high_timestamp) != 0 ? 16 : 0));
        put32(picked.echo);
    }
    if ((picked.choice & k_answer_sack) != 0) {
        options.insert(options.end(), {1, 1, 5, 10});
        // With the behind flag the block starts 4096 lower, so an offset of 100 begins 3996 before
        // `sequence`, in data the stack may already have had acknowledged. Unsigned arithmetic
        // wraps as sequence numbers do, and a length of 0 gives an empty block.
        const u32 begin =
            sequence + picked.sack_offset - ((picked.choice & k_answer_sack_behind) != 0 ? 4096 : 0);
        put32(begin);
        put32(begin + picked.sack_length);
    }
    return options;
}

// A segment from the peer that acknowledges `segment` of the stack, with the script's flags and
// options and payload, sent `offset` bytes past the sequence the stack acknowledged in it.
Packet answer(ByteView segment, u8 flags, u16 window, u32 offset, ByteView options, ByteView payload) {
    // Used without a check because `segment` comes from the history, where each packet has passed
    // check_output.
    const auto view = packet::parse_ipv4_packet(segment);
    const u8* tcp = segment.data() + view->header_length;
    u32 length = static_cast<u32>(packet::tcp_payload(segment, *view).size());
    // SYN and FIN each take one sequence number, so a SYN-ACK without payload is acknowledged with
    // its sequence plus 1.
    if (view->has_tcp_flag(packet::tcp_flag::syn)) ++length;
    if (view->has_tcp_flag(packet::tcp_flag::fin)) ++length;
    // Endpoints are swapped, and so are the numbers: the stack's acknowledgement at TCP byte 8
    // becomes the peer's sequence, and the stack's sequence at byte 4, plus the length, becomes
    // the acknowledgement.
    auto bare = packet::build_tcp_ack(view->destination_endpoint(), view->source_endpoint(),
                                      load_be32(tcp + 8) + offset, load_be32(tcp + 4) + length, window);
    Packet packet(bare.begin(), bare.end());
    packet.insert(packet.end(), options.begin(), options.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    // The bare segment has two 20-byte headers, so the IP total length is at byte 2, the TCP data
    // offset at 20 + 12 = 32 and the flags at 33. All three must be set again for what was
    // appended.
    store_be16(&packet[2], static_cast<u16>(packet.size()));
    // Twelve bytes of options give (20 + 12) / 4 = 8 words, stored as 0x80. This holds because
    // option_bytes returns a multiple of four.
    packet[32] = static_cast<u8>((20 + options.size()) / 4 << 4);
    packet[33] = static_cast<u8>(flags | packet::tcp_flag::ack);
    // Must come last, as every edit above changes bytes that the checksums cover.
    refresh_checksums(packet);
    return packet;
}

}  // namespace

// Device, stack, sockets and clock are made anew for each input, so a result depends on the
// input's bytes alone. Each step then runs one operation from the script, and the invariants are
// checked after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzDevice device;
    Stack stack(device, {1400, 7});
    std::array<std::array<u8, 4096>, k_socket_count> receive{};
    std::array<std::array<u8, 8192>, k_socket_count> send{};
    for (auto& region : send) region.fill(untouched);
    // The largest send capacity each region was given; the first socket starts with a part of it.
    std::array<std::size_t, k_socket_count> widest{};
    std::array<SocketHandle, k_socket_count> sockets{};
    // Also used to open a socket again after relisten. The regions are reused as they are, without
    // a new fill, so bytes written by the earlier socket stay in them.
    auto open = [&](std::size_t i) {
        auto handle = stack.open({receive[i], send[i], i == 1, i == 2 ? 1000u : 0u, 3000});
        if (!handle || !stack.listen(*handle, {remotes[i], local})) std::abort();
        // The first socket gets 2048 of its 8192 bytes, which leaves a tail where a stray write
        // shows.
        const std::size_t capacity = i == 0 ? 2048 : send[i].size();
        if (!stack.set_send_capacity(*handle, capacity)) std::abort();
        // Only ever grows: after a reopen with a smaller capacity, bytes written under the larger
        // one are still in the region and must not count as stray.
        widest[i] = std::max(widest[i], capacity);
        sockets[i] = *handle;
    };
    for (std::size_t i = 0; i < k_socket_count; ++i) open(i);

    std::deque<Packet> history;
    std::deque<Packet> in_flight;
    // Sends one segment, checks it and files it as the newest in the history; false means that the
    // stack had nothing to send, which ends the loops that call this.
    auto transmit = [&] {
        if (!stack.transmit()) return false;
        check_output(device.last);
        history.push_front(device.last);
        if (history.size() > k_history) history.pop_back();
        return true;
    };

    Script script(data, size);
    u64 now = 0;
    Packet packet;
    // The cap on steps bounds the time that a long input can take.
    for (int steps = 0; !script.done() && steps < 4096; ++steps) {
        // One byte holds the whole choice: its low four bits, modulo the number of steps, pick the
        // operation, and the bits above carry the socket and the flag. A step ignores what it has
        // no use for.
        const u8 op = script.byte();
        const bool flag = (op & k_step_flag) != 0;
        const std::size_t which = (op >> k_socket_shift) % k_socket_count;
        const SocketHandle socket = sockets[which];
        switch (static_cast<Step>((op & 0x0F) % k_step_count)) {
            case Step::packet: {
                const u8 how = script.byte();
                const ByteView raw = script.bytes(script.u16be() % 1600);
                packet.assign(raw.begin(), raw.end());
                // Aiming overwrites addresses and ports so that random bytes reach an open socket
                // and are not turned away as a stranger's. 24 bytes cover a plain 20-byte IP
                // header and both ports.
                if ((how & k_packet_aimed) != 0 && packet.size() >= 24) {
                    store_be32(&packet[12], remotes[which].address.to_u32());
                    store_be32(&packet[16], local.address.to_u32());
                    const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
                    // The header length comes from the fuzzer's own byte and may be up to 60, so
                    // the room for the ports is tested again: 0x45 puts them at byte 20, 0x4F
                    // needs 64 bytes.
                    if (packet.size() >= header + 4) {
                        store_be16(&packet[header], remotes[which].port);
                        store_be16(&packet[header + 2], local.port);
                    }
                }
                // Done after aiming, since new addresses and ports would make the checksums wrong
                // again.
                if ((how & k_packet_checksums) != 0) refresh_checksums(packet);
                stack.receive(packet);
                break;
            }
            case Step::time:
                // The clock moves forward by up to 65535 in a step and does not go back.
                now += script.u16be();
                stack.set_time(now);
                if (const auto next = stack.next_timer(); next && *next <= now) std::abort();
                break;
            case Step::transmit:
                for (int n = script.byte(); n > 0 && transmit(); --n) {
                }
                break;
            case Step::answer: {
                const std::size_t age = script.byte();
                // The low four bits are FIN, SYN, RST and PSH; answer adds ACK itself.
                const u8 flags = script.byte() & 0x0F;
                const u16 window = script.u16be();
                const u32 offset = static_cast<u32>(script.byte() * k_offset_step);
                const AnswerOptions picked = read_answer_options(script);
                const ByteView payload = script.bytes(script.byte() * k_answer_payload_step);
                // The empty history is tested after all reads, so the step takes its bytes from
                // the script whether or not there is a segment to answer, and the steps that
                // follow keep their meaning.
                if (history.empty()) break;
                // Index 0 is the newest segment, so a small age answers the latest one and a
                // larger age gives late or repeated acknowledgements.
                const ByteView segment = history[age % history.size()];
                const auto view = packet::parse_ipv4_packet(segment);
                const Packet options =
                    option_bytes(picked, load_be32(segment.data() + view->header_length + 4));
                Packet reply = answer(segment, flags, window, offset, options, payload);
                // Without the flag the answer arrives at once; with it the answer waits in flight
                // until a flight step decides its fate.
                if (!flag) {
                    stack.receive(reply);
                    break;
                }
                if (in_flight.size() == k_in_flight) in_flight.pop_front();
                in_flight.push_back(std::move(reply));
                break;
            }
            case Step::flight: {
                const std::size_t pick = script.byte();
                const auto fate = static_cast<FlightFate>(script.byte() % k_fate_count);
                if (in_flight.empty()) break;
                const auto held = in_flight.begin() + static_cast<std::ptrdiff_t>(pick % in_flight.size());
                // A dropped answer is erased unseen, a duplicated one is received and stays for
                // another delivery, and any other fate delivers it once. Receiving comes first
                // because erasing makes `held` invalid.
                if (fate != FlightFate::dropped) stack.receive(*held);
                if (fate != FlightFate::duplicated) in_flight.erase(held);
                break;
            }
            case Step::read: {
                const ByteView front = stack.receive_front(socket);
                // Consumes no more than the front view holds, so a large script value empties that
                // view and goes no further.
                stack.consume(socket, std::min<std::size_t>(front.size(), script.byte() * k_read_step));
                break;
            }
            // Up to 8999 bytes are offered, more than the 8192 of a full region, so writes that do
            // not fit are tried too.
            case Step::write: stack.send(socket, script.bytes(script.u16be() % 9000)); break;
            case Step::owner:
                switch (static_cast<OwnerAction>(script.byte() % k_owner_action_count)) {
                    case OwnerAction::close: stack.close(socket); break;
                    case OwnerAction::abort: stack.abort(socket); break;
                    case OwnerAction::release_syn_ack: stack.release_syn_ack(socket); break;
                    case OwnerAction::relisten:
                        // The old socket goes first, as the new one takes over its buffers and its
                        // remote; open then replaces the handle in `sockets`, which later steps
                        // read.
                        stack.remove(socket);
                        open(which);
                        break;
                    case OwnerAction::send_capacity: {
                        // Gives 1 to 8192, so zero and sizes beyond the region are not asked for.
                        const std::size_t capacity = script.u16be() % send[which].size() + 1;
                        // The stack must refuse a capacity below the bytes it still holds and
                        // accept any other: with 600 bytes held, 500 has to fail and 600 to
                        // succeed. A refused size does not count towards `widest`.
                        const bool fits = capacity >= stack.send_fill(socket);
                        if (stack.set_send_capacity(socket, capacity) != fits) std::abort();
                        if (fits) widest[which] = std::max(widest[which], capacity);
                        break;
                    }
                }
                break;
            case Step::syn:
                if (flag) {
                    const u16 sequence = script.u16be();
                    const u16 mss = script.u16be();
                    const u8 shift = script.byte();
                    const u8 offers = script.byte();
                    const u16 timestamp = (offers & k_syn_timestamps) != 0 ? script.u16be() : 0;
                    stack.receive(
                        syn_packet(remotes[which], local, {sequence, mss, shift, offers, timestamp}));
                } else if (const auto next = stack.next_timer()) {
                    // A jump straight to the next deadline lets retransmissions and other timeouts
                    // fire without the script having to guess the wait; max keeps the clock from
                    // going back if that deadline has passed.
                    now = std::max(now, *next);
                    stack.set_time(now);
                }
                break;
        }
        // Checked after every step, against a scan of the sockets' timers, so a wrong answer is
        // caught at the operation that caused it.
        if (stack.next_timer() != StackPeer::earliest_timer_by_scan(stack)) std::abort();
        for (std::size_t i = 0; i < k_socket_count; ++i) {
            if (stack.receive_fill(sockets[i]) > stack.receive_capacity(sockets[i]) ||
                stack.send_fill(sockets[i]) > stack.send_capacity(sockets[i]))
                std::abort();
        }
    }
    // Sends what is still due, so that it is checked as well before the regions are inspected; the
    // bound stops a stack that would go on sending forever.
    for (int n = 0; n < 100000 && transmit(); ++n) {
    }
    for (std::size_t i = 0; i < k_socket_count; ++i)
        if (std::any_of(send[i].begin() + static_cast<std::ptrdiff_t>(widest[i]), send[i].end(),
                        [](u8 b) { return b != untouched; }))
            std::abort();
    return 0;
}

// Arbitrary packets and owner calls against a stack with open sockets. The input is a script:
// each step picks an operation (a raw packet, optionally aimed at a socket's 4-tuple and given
// valid checksums; a SYN from a socket's peer; an answer to the stack's last segment, so that
// handshakes complete; time passing; output; reads, writes, close, abort, send capacities).
// Every packet the stack emits must parse with valid checksums, no buffer may overflow, no
// byte of a send region beyond the largest capacity it was given may be written, the next timer
// must be the earliest of every socket's timers, and none may be left due once the time is set.
// SYNs may offer SACK and timestamps, and answers may carry both: every option the stack sends
// must be well formed, and each SACK block must lie beyond the ACK it rides on.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/stack.hpp"
#include "support/script.hpp"
#include "support/stack_peer.hpp"

using namespace veskaloom;
using namespace veskaloom::netstack;
using veskaloom::fuzzing::Script;
using veskaloom::netstack::testing::StackPeer;

namespace {

class FuzzDevice final : public Device {
public:
    MutableByteView transmit(std::size_t length) override {
        if (length > 65535) std::abort();
        last.assign(length, 0);
        return last;
    }
    std::vector<u8> last;
};

constexpr std::size_t socket_count = 3;
const Endpoint local{0xCB007109, 25565};
const std::array<Endpoint, socket_count> remotes{
    {{0xC6336407, 40000}, {0xC6336407, 40001}, {0xC0000201, 40000}}};
constexpr u8 untouched = 0xA5;

void refresh_checksums(MutableByteView packet) {
    const auto view = packet::parse_ipv4_packet(packet);
    if (!view || !view->is_tcp()) return;
    store_be16(&packet[10], 0);
    store_be16(&packet[10], packet::ipv4_header_checksum(packet.first(view->header_length)));
    const MutableByteView tcp = packet.subspan(view->header_length, view->total_length - view->header_length);
    store_be16(&tcp[16], 0);
    store_be16(&tcp[16],
               packet::transport_checksum(view->source, view->destination, packet::protocol_tcp, tcp));
}

void check_options(ByteView tcp) {
    const std::size_t options_end = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (options_end < 20 || options_end > tcp.size()) std::abort();
    const u32 ack = load_be32(&tcp[8]);
    for (std::size_t at = 20; at < options_end;) {
        const u8 kind = tcp[at];
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (at + 1 >= options_end || tcp[at + 1] < 2 || at + tcp[at + 1] > options_end) std::abort();
        const u8 length = tcp[at + 1];
        if (kind == 5) {
            if (length < 10 || (length - 2) % 8 != 0) std::abort();
            for (std::size_t block = at + 2; block < at + length; block += 8) {
                const u32 begin = load_be32(&tcp[block]);
                const u32 end = load_be32(&tcp[block + 4]);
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
    if (!view || !view->is_tcp() || view->total_length != packet.size()) std::abort();
    if (packet::ipv4_header_checksum(packet.first(view->header_length)) != 0) std::abort();
    const ByteView tcp = packet.subspan(view->header_length);
    if (packet::transport_checksum(view->source, view->destination, packet::protocol_tcp, tcp) != 0)
        std::abort();
    check_options(tcp);
}

// A segment from the peer that acknowledges the stack's last segment, with the script's
// flags and payload.
// Timestamps and a SACK block near the ACK, as the script picks; a multiple of four bytes.
std::vector<u8> answer_options(Script& script, u32 ack) {
    const u8 choice = script.byte();
    std::vector<u8> options;
    const auto put32 = [&](u32 value) {
        options.resize(options.size() + 4);
        store_be32(&options[options.size() - 4], value);
    };
    if ((choice & 1) != 0) {
        options.insert(options.end(), {1, 1, 8, 10});
        put32(u32{script.u16be()} << (choice & 0x10 ? 16 : 0));
        put32(script.u16be());
    }
    if ((choice & 2) != 0) {
        options.insert(options.end(), {1, 1, 5, 10});
        const u32 begin = ack + script.u16be() - (choice & 0x20 ? 4096 : 0);
        put32(begin);
        put32(begin + script.u16be());
    }
    return options;
}

std::vector<u8> answer(ByteView last, u8 flags, u16 window, ByteView options, ByteView payload) {
    const auto view = packet::parse_ipv4_packet(last);
    const u8* tcp = last.data() + view->header_length;
    u32 length = static_cast<u32>(packet::tcp_payload(last, *view).size());
    if (view->has_tcp_flag(packet::tcp_flag::syn)) ++length;
    if (view->has_tcp_flag(packet::tcp_flag::fin)) ++length;
    auto bare = packet::build_tcp_ack(view->destination_endpoint(), view->source_endpoint(),
                                      load_be32(tcp + 8), load_be32(tcp + 4) + length, window);
    std::vector<u8> packet(bare.begin(), bare.end());
    packet.insert(packet.end(), options.begin(), options.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    store_be16(&packet[2], static_cast<u16>(packet.size()));
    packet[32] = static_cast<u8>((20 + options.size()) / 4 << 4);
    packet[33] = static_cast<u8>(flags | packet::tcp_flag::ack);
    refresh_checksums(packet);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzDevice device;
    Stack stack(device, {1400, 7});
    std::array<std::array<u8, 4096>, socket_count> receive{};
    std::array<std::array<u8, 8192>, socket_count> send{};
    for (auto& region : send) region.fill(untouched);
    // The largest send capacity each region was given; the first socket starts with a part of it.
    std::array<std::size_t, socket_count> widest{};
    std::array<SocketHandle, socket_count> sockets{};
    auto open = [&](std::size_t i) {
        auto handle = stack.open({receive[i], send[i], i == 1, i == 2 ? 1000u : 0u, 3000});
        if (!handle || !stack.listen(*handle, {remotes[i], local})) std::abort();
        const std::size_t capacity = i == 0 ? 2048 : send[i].size();
        if (!stack.set_send_capacity(*handle, capacity)) std::abort();
        widest[i] = std::max(widest[i], capacity);
        sockets[i] = *handle;
    };
    for (std::size_t i = 0; i < socket_count; ++i) open(i);

    Script script(data, size);
    u64 now = 0;
    std::vector<u8> packet;
    for (int steps = 0; !script.done() && steps < 4096; ++steps) {
        const u8 op = script.byte();
        const std::size_t which = (op >> 5) % socket_count;
        const SocketHandle socket = sockets[which];
        switch (op % 8) {
            case 0: {
                const ByteView raw = script.bytes(script.u16be() % 1600);
                packet.assign(raw.begin(), raw.end());
                if ((op & 0x10) != 0 && packet.size() >= 24) {
                    store_be32(&packet[12], remotes[which].address);
                    store_be32(&packet[16], local.address);
                    const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
                    if (packet.size() >= header + 4) {
                        store_be16(&packet[header], remotes[which].port);
                        store_be16(&packet[header + 2], local.port);
                    }
                }
                if ((op & 0x08) != 0) refresh_checksums(packet);
                stack.receive(packet);
                break;
            }
            case 1:
                now += script.u16be();
                stack.set_time(now);
                if (const auto next = stack.next_timer(); next && *next <= now) std::abort();
                break;
            case 2:
                for (int n = script.byte(); n > 0 && stack.transmit(); --n) check_output(device.last);
                break;
            case 3:
                if (!device.last.empty()) {
                    const u8 flags = script.byte() & 0x0F;
                    const u16 window = script.u16be();
                    const auto view = packet::parse_ipv4_packet(device.last);
                    const u32 ack = load_be32(device.last.data() + view->header_length + 4);
                    const std::vector<u8> options = answer_options(script, ack);
                    stack.receive(
                        answer(device.last, flags, window, options, script.bytes(script.byte() * 8)));
                }
                break;
            case 4: {
                const ByteView front = stack.receive_front(socket);
                stack.consume(socket, std::min<std::size_t>(front.size(), script.byte() * 32));
                break;
            }
            case 5: stack.send(socket, script.bytes(script.u16be() % 9000)); break;
            case 6: {
                const u8 action = script.byte() % 5;
                if (action == 0) stack.close(socket);
                if (action == 1) stack.abort(socket);
                if (action == 2) stack.release_syn_ack(socket);
                if (action == 3) {
                    stack.remove(socket);
                    open(which);
                }
                if (action == 4) {
                    const std::size_t capacity = script.u16be() % send[which].size() + 1;
                    const bool fits = capacity >= stack.send_fill(socket);
                    if (stack.set_send_capacity(socket, capacity) != fits) std::abort();
                    if (fits) widest[which] = std::max(widest[which], capacity);
                }
                break;
            }
            default:
                if ((op & 0x10) != 0) {
                    // A SYN from the socket's peer, with the script's MSS and window scale.
                    auto syn = packet::build_tcp_segment(remotes[which], local, script.u16be(), 0,
                                                         packet::tcp_flag::syn);
                    std::vector<u8> with_options(syn.begin(), syn.end());
                    const u16 mss = script.u16be();
                    const u8 options[] = {
                        2, 4, static_cast<u8>(mss >> 8), static_cast<u8>(mss), 1, 3, 3, script.byte()};
                    with_options.insert(with_options.end(), std::begin(options), std::end(options));
                    // SACK permitted and timestamps, as the script picks.
                    const u8 offers = script.byte();
                    if ((offers & 1) != 0) with_options.insert(with_options.end(), {1, 1, 4, 2});
                    if ((offers & 2) != 0) {
                        with_options.insert(with_options.end(), {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0});
                        store_be16(&with_options[with_options.size() - 8], script.u16be());
                    }
                    store_be16(&with_options[2], static_cast<u16>(with_options.size()));
                    with_options[32] = static_cast<u8>((with_options.size() - 20) / 4 << 4);
                    refresh_checksums(with_options);
                    stack.receive(with_options);
                } else if (const auto next = stack.next_timer()) {
                    now = std::max(now, *next);
                    stack.set_time(now);
                }
                break;
        }
        if (stack.next_timer() != StackPeer::earliest_timer_by_scan(stack)) std::abort();
        for (std::size_t i = 0; i < socket_count; ++i) {
            if (stack.receive_fill(sockets[i]) > stack.receive_capacity(sockets[i]) ||
                stack.send_fill(sockets[i]) > stack.send_capacity(sockets[i]))
                std::abort();
        }
    }
    for (int n = 0; n < 100000 && stack.transmit(); ++n) check_output(device.last);
    for (std::size_t i = 0; i < socket_count; ++i)
        if (std::any_of(send[i].begin() + static_cast<std::ptrdiff_t>(widest[i]), send[i].end(),
                        [](u8 b) { return b != untouched; }))
            std::abort();
    return 0;
}

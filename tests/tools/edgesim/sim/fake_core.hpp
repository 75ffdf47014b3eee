#pragma once
// A stand-in protocol core for tests of the simulator's plumbing: it answers every datagram by
// sending it back to its sender, and treats datagrams that begin with "player:" as player
// packets from the agent. It serves an active link once it has heard from anyone.

#include <string>
#include <vector>

#include "edgesim/sim/pop_core.hpp"

namespace veskaloom::edgesim::test {

class EchoCore final : public PopCore {
public:
    void receive(u64, const udp::endpoint& from, ByteView datagram) override {
        ++received;
        last_peer = from;
        const std::string_view text = as_text(datagram);
        if (text.starts_with("player:"))
            player_packets.emplace_back(datagram.begin(), datagram.end());
        else
            outgoing.push_back({from, ByteBuffer(datagram.begin(), datagram.end())});
    }
    void on_timer(u64) override {}
    u64 next_wakeup(u64 now) const override { return now + 60000; }
    void set_mode(u64, PopMode new_mode) override { mode = new_mode; }
    bool send_player_packet(u64, ByteView packet) override {
        if (!last_peer) return false;
        outgoing.push_back({*last_peer, ByteBuffer(packet.begin(), packet.end())});
        return true;
    }
    // The message's body, sent bare.
    bool send_control(u64, const proto::Message& message) override {
        if (!last_peer) return false;
        ByteBuffer body(proto::k_max_datagram_len);
        const auto written = proto::encode_message(message, body);
        if (!written) return false;
        body.resize(*written);
        outgoing.push_back({*last_peer, std::move(body)});
        return true;
    }
    void close_all(u64, proto::CloseReason) override {
        if (last_peer)
            outgoing.push_back({*last_peer, ByteBuffer(as_bytes("bye").begin(), as_bytes("bye").end())});
    }
    bool serves_active_link() const override { return last_peer.has_value(); }
    std::vector<PeerDatagram> take_outgoing() override { return std::exchange(outgoing, {}); }
    std::vector<ByteBuffer> take_player_packets() override { return std::exchange(player_packets, {}); }
    std::vector<std::pair<std::string, u64>> counters() const override { return {{"received", received}}; }

    u64 received = 0;
    PopMode mode = PopMode::active;
    std::optional<udp::endpoint> last_peer;
    std::vector<PeerDatagram> outgoing;
    std::vector<ByteBuffer> player_packets;
};

inline ByteBuffer bytes_of(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

}  // namespace veskaloom::edgesim::test

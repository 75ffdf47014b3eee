/*
 * Fits PopPeer to the PopCore interface. Datagrams, player packets and mode changes go down to the
 * peer, which keeps the sessions; what it wants sent is fetched with take_outgoing() and
 * take_player_packets(), so the caller has to ask for it. Sends towards an agent name no session,
 * and active_session() picks one anew each time. No timer work is done here.
 */
#include "edgesim/program/peer_core.hpp"

#include "base/async/ip.hpp"
#include "edgesim/core/pop_peer.hpp"

namespace veskaloom::edgesim {

namespace {

constexpr u64 k_idle_wakeup_ms = 60000;  // the PoP only answers; nothing of its own is due

HandshakeAnswer refuse(handshake::Refusal::Kind kind) {
    handshake::Refusal refusal;
    refusal.kind = kind;
    return HandshakeAnswer::refuse(refusal);
}

PopConfig config_of(const CoreInputs& inputs) {
    PopConfig config;
    config.pop_id = inputs.spec.id;
    config.private_key = inputs.keys.private_key;
    return config;
}

class PeerCore final : public PopCore {
public:
    // The id is widened to 64 bits and moved to bit 40 and up, so that PoPs sharing one seed are
    // seeded differently: id 1 flips bit 40, id 2 flips bit 41.
    explicit PeerCore(const CoreInputs& inputs)
        : random_(inputs.seed ^ (u64{inputs.spec.id} << 40) ^ 0x73657373), peer_(config_of(inputs), random_) {
        TunnelTable table;
        table.id = inputs.session_info.id;
        table.endpoints = inputs.session_info.endpoints;
        table.addresses = inputs.session_info.addresses;
        peer_.set_tunnels(std::move(table));
    }

    void receive(u64 now, const udp::endpoint& from, ByteView datagram) override {
        // The PoPs listen on IPv4 addresses only.
        if (const auto peer = async::ipv4_endpoint(from)) peer_.receive(now, *peer, datagram);
    }
    void on_timer(u64) override {}
    u64 next_wakeup(u64 now) const override { return now + k_idle_wakeup_ms; }

    // The draining flag is assigned on every call, so a change back to active clears it. Retired
    // behaves just like draining here. Only suspended closes the open sessions; the other modes
    // alter the flag and the answer to handshakes.
    void set_mode(u64, PopMode mode) override {
        using handshake::Refusal;
        peer_.config().draining = mode == PopMode::draining || mode == PopMode::retired;
        switch (mode) {
            case PopMode::active: peer_.set_handshake_answer(HandshakeAnswer::accept()); break;
            case PopMode::draining:
            case PopMode::retired: peer_.set_handshake_answer(refuse(Refusal::Kind::draining)); break;
            case PopMode::suspended:
                peer_.set_handshake_answer(refuse(Refusal::Kind::suspended));
                close_all(0, proto::CloseReason::suspended);
                break;
            case PopMode::refusing: peer_.set_handshake_answer(refuse(Refusal::Kind::unknown_agent)); break;
        }
    }

    bool send_player_packet(u64, ByteView packet) override {
        // Without an active session the result is false and the packet is not kept for later.
        const PopSession* session = active_session();
        return session && peer_.send_player_packet(session->id, packet);
    }

    bool send_control(u64, const proto::Message& message) override {
        const PopSession* session = active_session();
        return session && peer_.send_control(session->id, message);
    }

    void close_all(u64, proto::CloseReason reason) override {
        // The ids are collected before the first close, because close_session() acts on the peer
        // that owns the container being walked, and a change to it could invalidate the iterator.
        std::vector<u64> ids;
        for (const auto& [id, session] : peer_.sessions()) {
            if (!session.superseded_at && !session.closed_by_agent) ids.push_back(id);
        }
        for (const u64 id : ids) peer_.close_session(id, reason);
    }

    bool serves_active_link() const override { return active_session() != nullptr; }

    std::vector<PeerDatagram> take_outgoing() override {
        std::vector<PeerDatagram> out;
        for (auto& datagram : peer_.take_outbox())
            out.push_back({async::udp_endpoint(datagram.to), std::move(datagram.bytes)});
        return out;
    }

    std::vector<ByteBuffer> take_player_packets() override {
        std::vector<ByteBuffer> out;
        for (auto& packet : peer_.take_player_packets()) out.push_back(std::move(packet.packet));
        return out;
    }

    std::vector<std::pair<std::string, u64>> counters() const override {
        const auto& drops = peer_.drops();
        // Summed over the sessions the peer holds at this moment, including superseded and closed
        // ones, which active_session() passes over.
        u64 keepalives = 0;
        u64 closed_by_agent = 0;
        for (const auto& [id, session] : peer_.sessions()) {
            keepalives += session.keepalives;
            closed_by_agent += session.closed_by_agent.has_value();
        }
        return {{"initiations", peer_.initiations_received()},
                {"sessions", peer_.sessions().size()},
                {"keepalives", keepalives},
                {"closed_by_agent", closed_by_agent},
                {"drop_malformed", drops.malformed},
                {"drop_handshake_rejected", drops.handshake_rejected},
                {"drop_unknown_session", drops.unknown_session},
                {"drop_bad_mac", drops.bad_mac},
                {"drop_replay", drops.replay},
                {"drop_unexpected", drops.unexpected}};
    }

private:
    // The newest live session that its agent marks as its active link.
    const PopSession* active_session() const {
        const PopSession* found = nullptr;
        for (const auto& [id, session] : peer_.sessions()) {
            if (session.superseded_at || session.closed_by_agent) continue;
            // The last keepalive decides. Until there is one, a session with role 1 counts as
            // active, so a keepalive that says inactive overrules role 1.
            const bool active = session.last_keepalive ? session.last_keepalive->active : session.role == 1;
            // With `>=` the session visited later wins a tie: of two established at 100, the
            // second is taken.
            if (active && (!found || session.established >= found->established)) found = &session;
        }
        return found;
    }

    // Must stay declared before `peer_`, whose constructor is given it: members are initialised in
    // the order of declaration.
    SeededRandom random_;
    PopPeer peer_;
};

}  // namespace

std::unique_ptr<PopCore> make_peer_core(const CoreInputs& inputs) {
    return std::make_unique<PeerCore>(inputs);
}

}  // namespace veskaloom::edgesim

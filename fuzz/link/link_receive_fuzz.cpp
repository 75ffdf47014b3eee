// Datagrams into a link that is up: raw bytes, and bodies sealed with the session's key so that
// they pass the MAC and reach the control handling. The first byte picks which; a sealed input
// then gives the envelope kind and the sequence. The timer runs after every datagram.

#include <cstdlib>

#include "agent/link/link.hpp"
#include "edgesim/core/pop_peer.hpp"

using namespace veskaloom;

namespace {

constexpr edgesim::PeerAddress k_agent{{198, 51, 100, 7}, 40000};

edgesim::PopConfig pop_config() {
    edgesim::PopConfig config;
    config.pop_id = 3;
    SeededRandom key_random(3);
    if (!key_random.fill(config.private_key.view())) std::abort();
    return config;
}

struct Peers {
    SeededRandom random{1};
    SeededRandom pop_random{2};
    handshake::PrivateKey agent_key;
    handshake::TimestampRecord timestamps;
    link::LinkContext context{agent_key, random, timestamps, "fuzz"};
    edgesim::PopPeer pop{pop_config(), pop_random};
    link::Link link{link::LinkTarget{"fuzz", pop.public_key(), u16{3}, {192, 0, 2, 1}, 7844}, 1, 0, 0, 0};
    u64 now = 0;

    Peers() {
        if (!random.fill(agent_key.view())) std::abort();
    }

    // Opens a new link and lets it come up with the PoP.
    void reopen() {
        link = link::Link(link.pop, 1, 0, 0, now);
        link::link_open(link, now, context);
        for (int round = 0; round < 16 && !link.outgoing.empty(); ++round) {
            for (const ByteBuffer& datagram : std::exchange(link.outgoing, {}))
                pop.receive(now, k_agent, datagram);
            for (const edgesim::Datagram& datagram : pop.take_outbox())
                link::link_receive(link, now, context, datagram.bytes);
        }
        link.events.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static Peers peers;
    if (peers.link.state != link::LinkState::up || !peers.link.current) peers.reopen();
    if (peers.link.state != link::LinkState::up) std::abort();
    peers.now += 10;

    const ByteView input(data, size);
    if (size >= 10 && (data[0] & 1) != 0) {
        const auto kind = static_cast<proto::EnvelopeKind>(data[1] % 4 + 1);
        const u64 sequence = load_be64(data + 2);
        auto sealed =
            peers.pop.seal_with_sequence(peers.link.current->session_id, kind, sequence, input.subspan(10));
        if (sealed) link::link_receive(peers.link, peers.now, peers.context, *sealed);
    } else {
        link::link_receive(peers.link, peers.now, peers.context, input);
    }
    link::link_on_timer(peers.link, peers.now, peers.context);
    (void)link::link_next_wakeup(peers.link, peers.now);
    peers.link.outgoing.clear();
    peers.link.events.clear();
    return 0;
}

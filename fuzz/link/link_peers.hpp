#pragma once
// A link that is up with a simulated PoP, for link_receive_fuzz and the seed writer. Every link is
// made the same way, with a new PoP that draws from the same seed: each one hands out the same
// session id and MAC key, so that what the PoP sent to one link is genuine for the next.

#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include "agent/link/link.hpp"
#include "edgesim/core/pop_peer.hpp"

namespace veskaloom::link::fuzzing {

inline constexpr edgesim::PeerAddress k_agent_address{{198, 51, 100, 7}, 40000};
inline constexpr u16 k_pop_id = 3;

inline edgesim::PopConfig pop_config() {
    edgesim::PopConfig config;
    config.pop_id = k_pop_id;
    SeededRandom key_random(3);
    if (!key_random.fill(config.private_key.view())) std::abort();
    return config;
}

inline handshake::PrivateKey agent_key() {
    handshake::PrivateKey key;
    SeededRandom key_random(4);
    if (!key_random.fill(key.view())) std::abort();
    return key;
}

// The datagrams that went each way.
struct Traffic {
    std::vector<ByteBuffer> to_pop;
    std::vector<ByteBuffer> to_agent;
};

struct LinkPeers {
    handshake::PrivateKey key = agent_key();
    SeededRandom random{1};
    SeededRandom pop_random{2};
    handshake::TimestampRecord timestamps;
    LinkContext context{key, random, timestamps, "fuzz"};
    std::optional<edgesim::PopPeer> pop;
    std::optional<Link> link;
    u64 now = 0;

    // A new PoP and a new link to it, brought up; what went each way is added to `traffic`.
    void reopen(Traffic* traffic = nullptr) {
        random = SeededRandom(1);
        pop_random = SeededRandom(2);
        pop.emplace(pop_config(), pop_random);
        link.emplace(LinkTarget{"fuzz", pop->public_key(), k_pop_id, {{192, 0, 2, 1}, 7844}}, 1, 0, 0, now);
        link_open(*link, now, context);
        exchange(traffic);
        if (link->state != LinkState::up || !link->current) std::abort();
        link->events.clear();
    }

    // Carries datagrams both ways until neither side has anything to send.
    void exchange(Traffic* traffic = nullptr) {
        for (int round = 0; round < 16; ++round) {
            std::vector<ByteBuffer> to_pop = std::exchange(link->outgoing, {});
            for (const ByteBuffer& datagram : to_pop) pop->receive(now, k_agent_address, datagram);
            std::vector<edgesim::Datagram> to_agent = pop->take_outbox();
            for (const edgesim::Datagram& datagram : to_agent)
                link_receive(*link, now, context, datagram.bytes);
            if (to_pop.empty() && to_agent.empty()) return;
            if (traffic == nullptr) continue;
            std::move(to_pop.begin(), to_pop.end(), std::back_inserter(traffic->to_pop));
            for (edgesim::Datagram& datagram : to_agent)
                traffic->to_agent.push_back(std::move(datagram.bytes));
        }
    }
};

}  // namespace veskaloom::link::fuzzing

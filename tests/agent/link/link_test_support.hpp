#pragma once
// A link and a simulated PoP joined by a lossless, instant network in virtual time. Filters
// can drop datagrams either way; every datagram the link sends is logged with its time and
// control message type (0 for player data).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/link/link.hpp"
#include "base/random.hpp"
#include "edgesim/core/pop_peer.hpp"

namespace veskaloom::link::test {

inline constexpr u16 k_pop_id = 21;
inline constexpr edgesim::PeerAddress k_agent_address{{198, 51, 100, 7}, 40000};

// A SeededRandom that can be told what the next two-byte draw (the backoff factor) gives, or
// to fail every draw.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(u64 seed) : inner_(seed) {}

    std::optional<u16> backoff_draw;
    bool failing = false;

    Result<void> fill(std::span<u8> out) override {
        if (failing) return Error("random source failed");
        if (out.size() == 2 && backoff_draw) {
            store_be16(out.data(), *backoff_draw);
            return {};
        }
        return inner_.fill(out);
    }

private:
    SeededRandom inner_;
};

// The control message type of a datagram, or 0 when it is not a control envelope.
inline u8 message_type_of(ByteView datagram) {
    if (datagram.size() <= proto::k_envelope_header_len || datagram[1] != 4) return 0;
    return datagram[proto::k_envelope_header_len];
}

// Names a parameterised case by its `name` member.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

struct Sent {
    u64 at = 0;
    u8 type = 0;
};

struct Harness {
    ScriptedRandom agent_random{11};
    SeededRandom pop_random{12};
    handshake::PrivateKey agent_key;
    handshake::TimestampRecord timestamps;
    LinkContext context{agent_key, agent_random, timestamps, "test agent"};
    edgesim::PopPeer pop;
    Link link;
    u64 now = 0;

    std::function<bool(ByteView)> drop_to_pop;
    std::function<bool(ByteView)> drop_to_agent;
    std::vector<Sent> sent;
    std::vector<LinkEvent> events;
    std::vector<ByteBuffer> delivered;  // player packets the link gave back

    explicit Harness(bool pop_id_known = true, edgesim::PopConfig config = default_config())
        : pop(std::move(config), pop_random),
          link(LinkTarget{"test-pop",
                          pop.public_key(),
                          pop_id_known ? std::optional<u16>(k_pop_id) : std::nullopt,
                          {{192, 0, 2, 1}, 7844}},
               1, 0, 5, 0) {
        EXPECT_TRUE(agent_random.fill(agent_key.view()));
    }

    static edgesim::PopConfig default_config() {
        edgesim::PopConfig config;
        config.pop_id = k_pop_id;
        SeededRandom key_random(13);
        EXPECT_TRUE(key_random.fill(config.private_key.view()));
        return config;
    }

    // Opens the link at the current time; open() also lets the network settle.
    void start() { link_open(link, now, context); }
    void open() {
        start();
        settle();
    }

    // Carries datagrams both ways until nothing is in flight; true when the link received any.
    bool settle() {
        bool received = false;
        for (int round = 0; round < 1000; ++round) {
            const bool moved_up = to_pop();
            const bool moved_down = to_agent();
            received = received || moved_down;
            if (!moved_up && !moved_down) break;
        }
        take_events();
        return received;
    }

    // Hands what the link queued to the PoP; false when nothing was queued.
    bool to_pop() {
        if (link.outgoing.empty()) return false;
        for (ByteBuffer& datagram : std::exchange(link.outgoing, {})) {
            sent.push_back({now, message_type_of(datagram)});
            if (drop_to_pop && drop_to_pop(datagram)) continue;
            pop.receive(now, k_agent_address, datagram);
        }
        return true;
    }

    // Hands what the PoP queued to the link; false when nothing was queued.
    bool to_agent() {
        auto outbox = pop.take_outbox();
        for (const edgesim::Datagram& datagram : outbox) {
            if (drop_to_agent && drop_to_agent(datagram.bytes)) continue;
            receive(datagram.bytes);
        }
        return !outbox.empty();
    }

    LinkReceiveOutcome receive(ByteView datagram) {
        const LinkReceiveOutcome outcome = link_receive(link, now, context, datagram);
        if (outcome.kind == LinkReceiveOutcome::Kind::data)
            delivered.emplace_back(outcome.data.begin(), outcome.data.end());
        return outcome;
    }

    void take_events() {
        for (LinkEvent& event : std::exchange(link.events, {})) events.push_back(std::move(event));
    }

    // Runs the link's timer at every wake-up it asks for up to `until`, then sets now to it. A
    // link that asks to run again at once although nothing reached it since its timer ran would
    // spin: that fails.
    void run_until(u64 until) {
        for (int step = 0; step < 1'000'000; ++step) {
            const u64 wakeup = link_next_wakeup(link, now);
            if (wakeup > until) break;
            now = std::max(now, wakeup);
            link_on_timer(link, now, context);
            if (!settle() && link_next_wakeup(link, now) <= now) {
                ADD_FAILURE() << "the link asks to run again at once after its timer ran at " << now;
                break;
            }
        }
        now = std::max(now, until);
    }

    // Times at which the link sent messages of a type.
    std::vector<u64> times_of(u8 type) const {
        std::vector<u64> times;
        for (const Sent& s : sent)
            if (s.type == type) times.push_back(s.at);
        return times;
    }

    template <typename E>
    std::vector<E> events_of() const {
        std::vector<E> found;
        for (const LinkEvent& event : events)
            if (const auto* e = std::get_if<E>(&event.value)) found.push_back(*e);
        return found;
    }

    const edgesim::PopSession& session() const {
        const edgesim::PopSession* latest = pop.latest_session();
        EXPECT_NE(latest, nullptr);
        return *latest;
    }

    // Opens the link and brings it up; the PoP answers everything.
    void bring_up() {
        open();
        ASSERT_EQ(link.state, LinkState::up);
    }
};

}  // namespace veskaloom::link::test

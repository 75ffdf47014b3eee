#pragma once
// The link manager against several simulated PoPs in virtual time. Each PoP has its own delay
// each way, and the edge simulator's impairment (loss, jitter, duplication...) on what it sends
// the agent; a PoP can go silent, stop answering measurement pings, or be reached at an address
// that no PoP answers. The manager ticks at every step, as the runtime does after a wake-up, and
// no link may ask for its timer again at the time it just ran.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/linkmgr/link_manager.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "edgesim/core/pop_peer.hpp"
#include "edgesim/impair/impairment.hpp"

namespace veskaloom::linkmgr::test {

struct PopSpec {
    std::string site;
    u64 delay_up_ms = 10;    // agent to PoP
    u64 delay_down_ms = 10;  // PoP to agent
};

struct SimPop {
    std::unique_ptr<edgesim::PopPeer> peer;
    PopTarget target;
    u64 delay_up_ms = 10;
    u64 delay_down_ms = 10;
    edgesim::Impairment to_agent{0};  // after delay_down_ms
    bool silent = false;              // drops everything both ways
    bool answers_probes = true;       // measurement pings
};

struct TimedEvent {
    u64 at = 0;
    ManagerEvent event;
};

class Scenario {
public:
    explicit Scenario(std::vector<PopSpec> specs, bool automatic = true);

    LinkManager& manager() { return *manager_; }

    SimPop& pop(std::size_t i) { return pops_[i]; }
    const PopKey& key(std::size_t i) const { return pops_[i].target.key; }
    std::vector<PopTarget> table() const;
    u64 now() const { return now_; }

    // Moves time forward in steps, delivering datagrams and ticking the manager at each.
    void run_for(u64 ms, u64 step_ms = 1);
    // Runs until `done` holds (checked after every step) or `limit_ms` have passed.
    template <typename Done>
    bool run_until(Done done, u64 limit_ms, u64 step_ms = 1) {
        const u64 end = now_ + limit_ms;
        while (now_ < end) {
            step(step_ms);
            if (done()) return true;
        }
        return false;
    }
    // Hands a datagram to the manager as if it arrived on a link socket.
    ReceiveResult receive_on(u64 socket_id, ByteView datagram) {
        return manager_->on_datagram(now_, context_, socket_id, datagram);
    }
    // Hands what the manager queued to the network without ticking.
    void flush() { send_queued(); }

    // The PoP index of the active link; the PoP (index into the scenario) behind each link.
    std::optional<std::size_t> active_pop() const;
    std::vector<std::size_t> linked_pops() const;
    bool all_links_up() const;

    const std::vector<TimedEvent>& events() const { return events_; }
    template <typename E>
    std::vector<std::pair<u64, E>> events_of() const {
        std::vector<std::pair<u64, E>> found;
        for (const TimedEvent& timed : events_)
            if (const auto* e = std::get_if<E>(&timed.event.value)) found.emplace_back(timed.at, *e);
        return found;
    }
    // The scenario PoP a manager event's socket or address belongs to.
    std::optional<std::size_t> pop_of_socket(u64 socket_id) const;
    std::optional<std::size_t> pop_of_address(Ipv4Endpoint endpoint) const;

private:
    struct Flight {
        bool to_agent = false;
        std::size_t pop = 0;
        std::optional<u64> socket_id;  // absent: the measurement socket
        ByteBuffer bytes;
    };

    void step(u64 step_ms);
    void deliver_due();
    void send_queued();
    void send_to_pop(std::size_t pop, std::optional<u64> socket_id, ByteBuffer bytes);

    ManualClock wall_;
    SeededRandom random_;
    SeededRandom pop_random_;
    handshake::PrivateKey agent_key_;
    handshake::TimestampRecord timestamps_;
    link::LinkContext context_;
    std::vector<SimPop> pops_;
    std::unique_ptr<LinkManager> manager_;
    u64 now_ = 0;
    std::multimap<u64, Flight> in_flight_;
    std::map<u64, std::size_t> sockets_;  // link socket id to scenario PoP
    std::vector<TimedEvent> events_;
    bool spin_reported_ = false;
};

}  // namespace veskaloom::linkmgr::test

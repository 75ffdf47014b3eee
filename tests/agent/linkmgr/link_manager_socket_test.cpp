// The agent's link manager against three simulated PoPs over real UDP sockets on loopback,
// driven by a small harness in place of the agent runtime.

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/linkmgr/link_manager.hpp"
#include "base/async/ip.hpp"
#include "edgesim/program/peer_core.hpp"
#include "edgesim/sim/list_server.hpp"
#include "edgesim/sim/list_text.hpp"
#include "tools/edgesim/sim/sim_test_support.hpp"

namespace veskaloom::edgesim {
namespace {

namespace asio = boost::asio;
using linkmgr::LinkManager;
using linkmgr::ManagerEvent;

// Shared by the simulator, the list's signing key and the public key that checks it; the last two
// must match or the fetched list fails verification.
constexpr u64 k_seed = 14;
constexpr u64 k_tick_ms = 20;

// Sends what the manager queued, feeds back what arrives, ticks every k_tick_ms.
class AgentHarness {
    // First, since the manager is made from them.
    SystemClock clock_;
    SystemClock wall_;

public:
    explicit AgentHarness(std::vector<linkmgr::PopTarget> pops)
        : manager(true, std::move(pops), now(), wall_), measure_socket_(io_, loopback_any()) {
        // step() polls on the test's own thread, so a blocking receive with nothing waiting would
        // stall the ticks and the other sockets.
        measure_socket_.non_blocking(true);
    }

    u64 now() const { return clock_.monotonic_ms(); }

    // Sockets are read and the manager ticks only inside this call; between calls the agent stands
    // still while real time goes on. `done` is evaluated after each step.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return test::eventually(
            [&] {
                step();
                return done();
            },
            limit);
    }

    // Empty when there is no active link, when that link is not up, or when its PoP id is unknown.
    std::optional<u16> active_pop() const {
        const auto* link = manager.active_link();
        return link && link->state == link::LinkState::up ? link->pop.id : std::nullopt;
    }
    std::size_t links_up() const {
        std::size_t up = 0;
        for (const auto& link : manager.links()) up += link.state == link::LinkState::up ? 1 : 0;
        return up;
    }

    LinkManager manager;
    std::vector<std::pair<u64, std::optional<u16>>> active_changes;  // (now, PoP id)

private:
    struct LinkSocket {
        udp::socket socket;
        udp::endpoint pop;
    };

    static udp::endpoint loopback_any() { return {asio::ip::address_v4::loopback(), 0}; }

    // Input first, then the tick, then flush(), so that answers and whatever the tick queued leave
    // in the same step.
    void step() {
        std::array<u8, 2048> buffer;
        udp::endpoint from;
        boost::system::error_code error;
        // Handling a datagram may open or close links, but sockets_ changes only in flush(), so
        // this iteration stays valid.
        for (auto& [id, link] : sockets_) {
            while (true) {
                const std::size_t size = link.socket.receive_from(asio::buffer(buffer), from, 0, error);
                // An empty queue shows up as an error on a non-blocking socket, which ends the
                // loop; other errors end it too, until the next step.
                if (error) break;
                (void)manager.on_datagram(now(), context_, id, ByteView(buffer).first(size));
            }
        }
        while (true) {
            const std::size_t size = measure_socket_.receive_from(asio::buffer(buffer), from, 0, error);
            if (error) break;
            (void)manager.on_measure_datagram(now(), ByteView(buffer).first(size));
        }
        if (now() >= next_tick_) {
            manager.tick(now(), context_);
            // Counted from now, not from the missed deadline, so a slow step is not followed by a
            // burst of ticks.
            next_tick_ = now() + k_tick_ms;
        }
        flush();
    }

    void flush() {
        // Events go before the outbox: a link just opened needs its socket in the map, or its
        // first datagrams would find none and be dropped.
        for (auto& event : manager.take_events()) {
            if (const auto* opened = std::get_if<ManagerEvent::LinkOpened>(&event.value)) {
                LinkSocket link{udp::socket(io_, loopback_any()), async::udp_endpoint(opened->endpoint)};
                link.socket.non_blocking(true);
                sockets_.emplace(opened->socket_id, std::move(link));
            } else if (const auto* closed = std::get_if<ManagerEvent::LinkClosed>(&event.value)) {
                sockets_.erase(closed->socket_id);
            } else if (const auto* changed = std::get_if<ManagerEvent::ActiveChanged>(&event.value)) {
                active_changes.emplace_back(now(), changed->pop_id);
            }
        }
        // A failed send is treated like a datagram lost on the way.
        boost::system::error_code ignored;
        for (const auto& datagram : manager.take_outbox()) {
            const auto it = sockets_.find(datagram.socket_id);
            // A link closed by the events above may still have datagrams queued; they are skipped.
            if (it != sockets_.end())
                it->second.socket.send_to(asio::buffer(datagram.bytes), it->second.pop, 0, ignored);
        }
        for (const auto& datagram : manager.take_measure_outbox()) {
            measure_socket_.send_to(asio::buffer(datagram.bytes), async::udp_endpoint(datagram.to), 0,
                                    ignored);
        }
    }

    // Declared before the sockets built on it, so it also outlives them. It is never run, as the
    // harness makes only synchronous calls.
    asio::io_context io_;
    udp::socket measure_socket_;
    std::map<u64, LinkSocket> sockets_;
    u64 next_tick_ = 0;
    SeededRandom random_{k_seed};
    handshake::PrivateKey agent_key_{std::array<u8, 32>{9, 8, 7}};
    handshake::TimestampRecord timestamps_;
    link::LinkContext context_{agent_key_, random_, timestamps_, "link manager test"};
};

class LinkManagerAgainstSimulator : public testing::Test {
protected:
    // Each step needs the one before: the list server signs the running simulator's list, and the
    // agent is built from the fetched table, hence the optional.
    void SetUp() override {
        ASSERT_TRUE(sim.start().has_value());
        ASSERT_TRUE(list_server.listen(0).has_value());
        agent.emplace(fetch_pop_table());
        // Two links up means the active one and a standby, so the failover tests start with
        // somewhere to move to.
        ASSERT_TRUE(agent->run_until([&] { return agent->active_pop() && agent->links_up() == 2; }));
    }

    // GET /v1/poplist, verified with the simulator's list key, as the agent's refresh would.
    std::vector<linkmgr::PopTarget> fetch_pop_table() {
        namespace http = boost::beast::http;
        asio::io_context client_io;
        asio::ip::tcp::socket socket(client_io);
        socket.connect({asio::ip::address_v4::loopback(), list_server.port()});
        http::request<http::string_body> request(http::verb::get, std::string(k_pop_list_path), 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        const auto signed_list = poplist::decode_signed_pop_list(response.body());
        const auto key = poplist::parse_pop_list_key(list_public_key_text(k_seed));
        EXPECT_TRUE(signed_list && key.has_value());
        const auto list = poplist::verify_pop_list(*signed_list, std::span(&*key, 1));
        EXPECT_TRUE(list);
        std::map<u16, u16> ports;
        // The simulated PoPs share one UDP port, picked at run time because the config asks for
        // port 0, so each id maps to it.
        for (const auto& entry : list->entries) ports[entry.id] = sim.simulator.port();
        return linkmgr::make_pop_table(*list, ports);
    }

    test::RunningSimulator sim{
        SimConfig{.seed = k_seed, .port = 0, .pops = numbered_pops(3, test::first_test_address())},
        make_peer_core};
    // The text is built from the simulator's current list when the callback runs, so a fetch after
    // a command can see its effect.
    ListServer list_server{sim.io, [this] { return signed_pop_list_text(sim.simulator.list(), k_seed); }};
    std::optional<AgentHarness> agent;
};

TEST_F(LinkManagerAgainstSimulator, KillingTheActivePopFailsOverWithinTheSilenceLimitAndATick) {
    const u16 first = *agent->active_pop();
    // Taken before the command, so the measured span includes the time the kill itself takes.
    const u64 killed_at = agent->now();
    EXPECT_EQ(sim.command("kill " + std::to_string(first)), "ok");
    // The first half matters: an empty optional also compares unequal to `first`, so a mere loss
    // of the active link would pass for a failover.
    ASSERT_TRUE(agent->run_until([&] { return agent->active_pop() && agent->active_pop() != first; }));
    const u64 moved_at = agent->active_changes.back().first;
    // Silence is noticed on a tick, which adds up to 20 ms; the other 100 ms allow for scheduling
    // on a real clock.
    EXPECT_LE(moved_at - killed_at, link::KeepaliveTiming{}.active_silence_ms + k_tick_ms + 100);
}

TEST_F(LinkManagerAgainstSimulator, DrainingMovesTheActiveLink) {
    const u16 first = *agent->active_pop();
    EXPECT_EQ(sim.command("drain " + std::to_string(first)), "ok");
    ASSERT_TRUE(agent->run_until([&] { return agent->active_pop() && agent->active_pop() != first; }));
}

TEST_F(LinkManagerAgainstSimulator, ListRefreshOverHttpChangesThePopTable) {
    const std::string fourth = Ipv4Address(test::first_test_address().to_u32() + 3).to_string();
    EXPECT_EQ(sim.command("add 4 " + fourth + " name=Fourth"), "ok");
    EXPECT_EQ(sim.command("mode 3 retired"), "ok");
    // The new table can be read back at once, with no run_until() in between.
    agent->manager.replace_pops(fetch_pop_table());
    std::vector<std::optional<u16>> ids;
    for (const auto& pop : agent->manager.pops()) ids.push_back(pop.pop_id);
    EXPECT_EQ(ids, (std::vector<std::optional<u16>>{1, 2, 4}));
    EXPECT_EQ(agent->manager.pops().back().name, "Fourth");
}

// Over real sockets the figures come out of the simulator's impairment too; the shares are checked
// over many samples in virtual time (linkmgr_test), here only that they stay in range.
TEST_F(LinkManagerAgainstSimulator, LossAndRoundTripFiguresFollowTheImpairment) {
    const u16 active = *agent->active_pop();
    EXPECT_EQ(sim.command("impair " + std::to_string(active) + " to-agent loss=5% delay=20ms"), "ok");
    // Looked up at each use, as the manager keeps running in between and a stored reference might
    // not stay valid.
    const auto active_link = [&]() -> const link::Link& { return *agent->manager.active_link(); };
    const u64 answered = active_link().keepalives_answered;
    const u64 lost = active_link().keepalives_lost;
    ASSERT_TRUE(agent->run_until(
        [&] {
            // Waits for 32 more keepalives to be settled either way. The counters belong to one
            // link, so the baselines mean something only while the same PoP is active.
            return agent->active_pop() == active &&
                   active_link().keepalives_answered + active_link().keepalives_lost >= answered + lost + 32;
        },
        std::chrono::seconds(30)));
    const double srtt_ms = *active_link().srtt / 1000.0;
    // The delay applies in one direction, so it enters a round trip once and sets the floor at 20
    // ms.
    EXPECT_GE(srtt_ms, 20.0);
    EXPECT_LE(srtt_ms, 60.0);
    EXPECT_GT(active_link().keepalives_answered, answered);
    const double lost_share = static_cast<double>(active_link().keepalives_lost - lost) /
                              static_cast<double>(active_link().keepalives_answered - answered +
                                                  active_link().keepalives_lost - lost);
    // With 32 settled, 6 lost gives 0.19 and passes while 7 gives 0.22 and fails; 5% loss would
    // average under 2.
    EXPECT_LT(lost_share, 0.2);
}

}  // namespace
}  // namespace veskaloom::edgesim

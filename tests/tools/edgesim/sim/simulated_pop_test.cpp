/*
 * Drives one SimulatedPop by hand, with an EchoCore inside and a clock that is just a number of
 * milliseconds. A datagram offered at some time crosses the from-agent path, reaches the core on
 * advance, and its echo crosses the to-agent path before take_sends hands it out. Both paths can
 * therefore delay, drop or duplicate it.
 */
#include "edgesim/sim/simulated_pop.hpp"

#include <gtest/gtest.h>

#include "tools/edgesim/sim/fake_core.hpp"

namespace veskaloom::edgesim {
namespace {

using test::bytes_of;
using test::EchoCore;

const udp::endpoint k_agent(boost::asio::ip::make_address_v4("127.0.0.1"), 40000);

// The PoP owns the core; `core` is a borrowed pointer for looking inside it and is valid as long
// as `pop` holds its value.
struct Harness {
    explicit Harness(PopSpec spec = {.id = 1}) {
        auto owned = std::make_unique<EchoCore>();
        core = owned.get();
        pop.emplace(std::move(spec), std::move(owned), 99);
    }
    // Delivery times of every echo sent from `start` on, for datagrams offered at `start`.
    std::vector<u64> echo_times(u64 start, int count) {
        for (int i = 0; i < count; ++i) pop->offer(start, k_agent, bytes_of("x"));
        std::vector<u64> times;
        // Steps through 1000 ms one at a time, advancing before collecting, since an unimpaired
        // echo is due in the same millisecond. Later echoes would be missed.
        for (u64 now = start; now < start + 1000; ++now) {
            pop->advance(now);
            for (std::size_t i = pop->take_sends(now).size(); i > 0; --i) times.push_back(now);
        }
        return times;
    }

    EchoCore* core = nullptr;
    std::optional<SimulatedPop> pop;
};

TEST(SimulatedPop, UnimpairedEchoLeavesAtOnce) {
    Harness h;
    h.pop->offer(5, k_agent, bytes_of("hello"));
    h.pop->advance(5);
    const auto sends = h.pop->take_sends(5);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].peer, k_agent);
    EXPECT_EQ(sends[0].bytes, bytes_of("hello"));
}

TEST(SimulatedPop, DelaysAddUpOverBothDirections) {
    Harness h({.id = 1, .to_agent = {.delay_ms = 7}, .from_agent = {.delay_ms = 13}});
    h.pop->offer(100, k_agent, bytes_of("x"));
    EXPECT_EQ(h.pop->next_wakeup(100), 113u);
    // Offered at 100, at the core at 113, out at 120. The third echo belongs to the datagram
    // offered above.
    EXPECT_EQ(h.echo_times(100, 2), (std::vector<u64>{120, 120, 120}));
}

TEST(SimulatedPop, BlackoutEitherWaySilencesThePop) {
    for (const auto direction : {Direction::to_agent, Direction::from_agent}) {
        Harness h;
        h.pop->path(direction).configure({.blackout = true});
        EXPECT_TRUE(h.echo_times(0, 5).empty());
        EXPECT_EQ(h.pop->path(direction).counters().blacked_out, 5u);
    }
}

TEST(SimulatedPop, DuplicatesReachTheCoreTwice) {
    // 1000 permille duplicates without exception.
    Harness h({.id = 1, .from_agent = {.duplicate_permille = 1000}});
    EXPECT_EQ(h.echo_times(0, 2).size(), 4u);
    EXPECT_EQ(h.core->received, 4u);
}

TEST(SimulatedPop, PlayerPacketsGoBothWays) {
    Harness h({.id = 1, .to_agent = {.delay_ms = 4}});
    // Refused because the core has not heard from a peer yet.
    EXPECT_FALSE(h.pop->send_player_packet(0, bytes_of("to player")));
    h.pop->offer(0, k_agent, bytes_of("player: from agent"));
    h.pop->advance(0);
    EXPECT_EQ(h.pop->take_player_packets(), std::vector<ByteBuffer>{bytes_of("player: from agent")});
    EXPECT_TRUE(h.pop->send_player_packet(1, bytes_of("to player")));
    // Sent at 1 with a delay of 4, so it is due at 5 and not before.
    EXPECT_TRUE(h.pop->take_sends(4).empty());
    EXPECT_EQ(h.pop->take_sends(5).size(), 1u);
}

TEST(SimulatedPop, ModeReachesTheCore) {
    Harness h;
    h.pop->set_mode(0, PopMode::suspended);
    EXPECT_EQ(h.core->mode, PopMode::suspended);
    EXPECT_EQ(h.pop->spec().mode, PopMode::suspended);
}

}  // namespace
}  // namespace veskaloom::edgesim

// One tick of the link manager with a full PoP table (1024 PoPs, every one measured) and its two
// links up: the ranking, the standby check and the active-link choice it runs after every
// wake-up. Reports the heap allocations per tick too.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "agent/linkmgr/link_manager.hpp"
#include "edgesim/core/pop_peer.hpp"
#include "proto/control.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;

constexpr std::size_t k_pops = 1024;
// The PoP at table index i gets id 1 + i, so the table runs from id 1 to id 1024, and answer_probe
// relies on the same rule.
constexpr u16 k_first_pop_id = 1;

// Answers a measurement ping with the pong of the PoP it went to.
void answer_probe(linkmgr::LinkManager& manager, u64 now, const linkmgr::MeasureDatagram& ping) {
    const auto packet = proto::decode_control_packet(ping.bytes);
    if (!packet) return;
    const auto* request = std::get_if<proto::Ping>(&packet->message);
    if (!request) return;
    const u16 pop_id = static_cast<u16>(k_first_pop_id + (ping.to.address.to_u32() & 0xffff));
    std::array<u8, 64> buffer;
    const proto::Message pong = proto::Pong{request->token, pop_id, false};
    const auto length = proto::encode_unauthenticated_control(pong, buffer);
    if (length) manager.on_measure_datagram(now, std::span<const u8>(buffer).first(*length));
}

struct World {
    ManualClock wall;
    SeededRandom random{1};
    SeededRandom pop_random{2};
    handshake::PrivateKey agent_key;
    handshake::TimestampRecord timestamps;
    link::LinkContext context{agent_key, random, timestamps, "bench agent"};
    std::vector<std::unique_ptr<edgesim::PopPeer>> peers;  // the two PoPs that get links
    std::unique_ptr<linkmgr::LinkManager> manager;
    // Simulated time. The constructor's loop advances it, not step(), and it stays at 5000
    // afterwards.
    u64 now = 0;

    World() {
        (void)random.fill(agent_key.view());
        std::vector<linkmgr::PopTarget> table(k_pops);
        for (std::size_t i = 0; i < k_pops; ++i) {
            linkmgr::PopTarget& pop = table[i];
            pop.name = "pop" + std::to_string(i);
            pop.site = "site" + std::to_string(i);
            pop.pop_id = static_cast<u16>(k_first_pop_id + i);
            pop.endpoint = {{10, 0, static_cast<u8>(i / 256), static_cast<u8>(i % 256)},
                            linkmgr::k_default_pop_port};
            // The first two PoPs get a real peer whose public key matches its private one, so a
            // handshake can complete. The rest get random bytes as their key and exist only as
            // ranked entries that answer probes.
            if (i < 2) {
                edgesim::PopConfig config;
                config.pop_id = *pop.pop_id;
                (void)pop_random.fill(config.private_key.view());
                peers.push_back(std::make_unique<edgesim::PopPeer>(std::move(config), pop_random));
                pop.key = peers.back()->public_key();
            } else {
                (void)pop_random.fill(pop.key);
            }
        }
        manager = std::make_unique<linkmgr::LinkManager>(true, std::move(table), now, wall);
        // Until the round has completed and both links are up and chosen.
        for (; now < 5000; ++now) step();
    }

    void step() {
        wall.advance(1);
        manager->tick(now, context);
        for (const linkmgr::MeasureDatagram& ping : manager->take_measure_outbox())
            answer_probe(*manager, now, ping);
        // Replies from the peers can make the manager queue more datagrams, so several rounds let
        // an exchange progress within one time step. What is still queued after the fourth waits
        // for the next step.
        for (int round = 0; round < 4; ++round) {
            for (linkmgr::LinkDatagram& datagram : manager->take_outbox())
                if (datagram.socket_id <= peers.size())
                    peers[datagram.socket_id - 1]->receive(
                        now, {{10, 9, 9, 9}, static_cast<u16>(datagram.socket_id)}, datagram.bytes);
            for (auto& peer : peers)
                for (edgesim::Datagram& reply : peer->take_outbox())
                    manager->on_datagram(now, context, reply.to.port, reply.bytes);
        }
        manager->take_events();
    }
};

void BM_TickWith1024PopsAndTwoLinks(benchmark::State& state) {
    World world;
    if (world.manager->links().size() != 2 || !world.manager->active_link()) {
        state.SkipWithError("links did not come up");
        return;
    }
    auto tick = [&] {
        world.manager->tick(world.now, world.context);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) tick();
    // Counted over 100 ticks after the timed loop, so the figure doesn't depend on the iteration
    // count: 250 allocations would give 2.5 per tick.
    test::AllocationScope allocations;
    constexpr int k_ticks = 100;
    for (int i = 0; i < k_ticks; ++i) tick();
    state.counters["allocs_per_tick"] = static_cast<double>(allocations.count()) / k_ticks;
}
BENCHMARK(BM_TickWith1024PopsAndTwoLinks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

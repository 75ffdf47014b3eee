// Writing the players document of 1024 players (each with every leg, an estimate and a full
// 90-step history: the largest the agent makes) and a status document of a busy agent, each
// into a fresh buffer of 128 bytes as the status socket does; and building the players
// document from a tracker that follows 1024 flows. Goals: under 2 ms and under 0.2 ms to write.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/quality/player_docs.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::documents;

// Times work on fixed inputs built in memory. big_players_doc() and busy_status() each go to
// write_document(), which serialises one unchanged document into a new string on every pass and
// reports its size and allocations. BM_BuildPlayersDoc1024 instead fills a tracker and a flow
// table once and times only the building of player documents from them, with no writing. Values
// are constants or come from loop indexes, so every run has the same input, and all setup stays
// outside the timed loops.
LegDoc measured_leg(double rtt_ms) {
    LegDoc leg;
    leg.state = "ok";
    leg.method = "tcp_live";
    leg.rtt_ms = rtt_ms;
    leg.jitter_ms = 1.5;
    leg.resent_pct = 0.4;
    leg.age_s = 3;
    return leg;
}

PlayersDoc big_players_doc() {
    PlayersDoc doc;
    doc.as_of_ms = 1700000000123;
    doc.reporting = true;
    doc.links = {{3, "Frankfurt", "active", "up", 12.3, 0.5, 1.2},
                 {4, "Paris", "standby", "up", 18.1, 0.7, 0.0}};
    doc.last_failover = FailoverDoc{4, 3, 250, 3600};
    for (u64 tunnel = 1; tunnel <= 16; ++tunnel)
        doc.tunnels.push_back(
            {tunnel, "Survival " + std::to_string(tunnel), "minecraft-java", measured_leg(0.4)});
    // Rows are spread over the 16 tunnels made above: row 17 belongs to tunnel 2.
    for (u32 n = 0; n < k_max_player_rows; ++n) {
        PlayerDoc player;
        player.id = "00ff00ff00ff00ff";
        player.tunnel_id = n % 16 + 1;
        player.player = "198.51." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ":50000";
        player.public_address = "203.0.113.5:25565";
        player.proto = "tcp";
        player.entry_pop = 4;
        player.entry_name = "Paris";
        player.via_pop = 3;
        player.via_name = "Frankfurt";
        player.connected_s = 1200 + n;
        player.reported_ago_s = 1;
        // The first leg varies from 35 to 44 ms, so the rows do not all carry the same number. The
        // estimate below is the sum of the four legs: 35.0 + 8.1 + 12.3 + 0.4 = 55.8 for row 0,
        // with the same n % 10 added to both.
        player.legs = {measured_leg(35.0 + n % 10), measured_leg(8.1), measured_leg(12.3), measured_leg(0.4)};
        player.estimate_ms = 55.8 + n % 10;
        // Every 17th step from 0 is a gap, giving 6 empty steps and 84 values, so the writer meets
        // both cases. Step 20 gives 30.0 + 7 * 0.7 = 34.9.
        for (int step = 0; step < 90; ++step)
            player.history.player_rtt_ms.push_back(
                step % 17 == 0 ? std::nullopt : std::optional<double>(30.0 + step % 13 * 0.7));
        // Moving hands over the 90-step history without copying it; player is not used again.
        doc.players.push_back(std::move(player));
    }
    return doc;
}

Status busy_status() {
    Status status;
    status.agent_version = "0.1.0";
    status.pid = 4242;
    status.state = "serving";
    status.account = "Ana";
    status.uptime_s = 86400;
    status.last_failover = FailoverView{4, 3, 250, 3600};
    status.links = {LinkView{3, "Frankfurt", "198.51.100.7:7844", "active", "up", 12.345, 0.5, 12, 1380,
                             false, "192.0.2.9:40000", 3600, std::nullopt},
                    LinkView{4, "Paris", "198.51.100.8:7844", "standby", "up", 18.125, 0.75, 0, 1380, false,
                             "192.0.2.9:40001", 3600, std::nullopt}};
    for (u16 pop = 5; pop < 13; ++pop)
        status.others.push_back({pop, "PoP " + std::to_string(pop), 30u + pop, false});
    // Ids 1 to 16 give ports 25565 to 25580, the same for the public and the local address.
    for (u64 id = 1; id <= 16; ++id) {
        views::TunnelView tunnel;
        tunnel.tunnel_id = id;
        tunnel.proto = "tcp";
        tunnel.public_address = "203.0.113.5:" + std::to_string(25564 + id);
        tunnel.port_count = 1;
        tunnel.label = "Survival " + std::to_string(id);
        tunnel.profile = "minecraft-java";
        tunnel.local = "192.168.1.20:" + std::to_string(25564 + id);
        status.tunnels.push_back(tunnel);
    }
    status.players = 64;
    status.flows = 80;
    status.inner_mtu = 1380;
    status.pop_list = PopListView{"/var/lib/veskaloom/pops.toml", 17, true};
    status.counters["packets_in"] = 123456789;
    status.counters["packets_out"] = 123456000;
    status.counters["drops"]["banned"] = 2;
    status.counters["drops"]["no_endpoint"] = 40;
    // One entry for each of the 64 players set above, which makes this map a large part of the
    // document.
    for (int n = 1; n <= 64; ++n)
        status.counters["loopback_addresses"]["198.51.100." + std::to_string(n)] =
            "127.64.0." + std::to_string(n);
    status.counters["player_reports"] = serialize_report_counters({500, 4000, 1, 2, 3});
    status.warnings = {"the PoP list is 40 days old"};
    return status;
}

// The document is built by the caller before the loop and only read here, so a pass measures
// nothing but writing. The write function must append to the string it is given.
template <typename Document, typename Write>
void write_document(benchmark::State& state, const Document& document, Write write) {
    std::size_t bytes = 0;
    veskaloom::test::AllocationScope allocations;
    for (auto _ : state) {
        std::string text;
        // The string is made anew on each pass so that growing from 128 bytes is part of the
        // measured time. Moved out of the loop, it would keep its capacity and hide those
        // allocations.
        text.reserve(128);
        write(document, text);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Each pass writes the same document, so the last size stands for all: 1000 passes of 5000
    // bytes are 5,000,000 bytes processed.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    // An average over the passes: 3000 allocations in 1000 passes show as 3.
    state.counters["allocs_per_doc"] = benchmark::Counter(static_cast<double>(allocations.count()) /
                                                          static_cast<double>(state.iterations()));
}

void BM_WritePlayersDoc1024(benchmark::State& state) {
    write_document(state, big_players_doc(), serialize_players_doc);
}
// Shown in microseconds, so the 2 ms goal reads as 2000.
BENCHMARK(BM_WritePlayersDoc1024)->Unit(benchmark::kMicrosecond);

void BM_WriteStatusDoc(benchmark::State& state) {
    write_document(state, busy_status(), serialize_status_doc);
}
// The 0.2 ms goal reads as 200 here.
BENCHMARK(BM_WriteStatusDoc)->Unit(benchmark::kMicrosecond);

// The runtime's side: 1024 reported live players, each with a full history.
void BM_BuildPlayersDoc1024(benchmark::State& state) {
    quality::QualityTracker tracker;
    datapath::FlowTable flows(1 << 20, 0);
    for (u32 n = 0; n < 1024; ++n) {
        // The same key goes into the flow table and the tracker, and both get the same tunnel id,
        // so each tracked player has its live flow.
        const quality::FlowKey key{Ipv4Address(198, 51, static_cast<u8>(n / 256), static_cast<u8>(n % 256)),
                                   50000, Ipv4Address(203, 0, 113, 5), 25565, 6};
        flows.insert(key, n % 16 + 1, 3, 0);
        quality::TrackedPlayer& player = tracker.players[key];
        player.tunnel_id = n % 16 + 1;
        player.reporting_pop = 3;
        // The entry and via PoPs differ, and both have a name in pop_names below.
        player.entry_pop = 4;
        player.via_pop = 3;
        player.rtt_us = 35000;
        player.flags = quality::k_flag_mesh_measured;
        player.method = quality::k_method_tcp_live;
        // All 90 steps are filled, without gaps, at the same 35 ms as rtt_us.
        for (u64 step = 0; step < 90; ++step) player.history.record(step, 35.0f);
    }
    const std::vector<quality::LinkEntry> links{{"Frankfurt", "up", 12345, 500, 3, 0, true}};
    quality::PlayerDocInputs inputs;
    inputs.now = 900000;
    inputs.links = links;
    inputs.pop_names = {{3, "Frankfurt"}, {4, "Paris"}};
    // Passing the result to DoNotOptimize keeps the compiler from dropping a build whose result is
    // otherwise unused.
    for (auto _ : state) benchmark::DoNotOptimize(quality::build_player_docs(tracker, flows, inputs));
}
BENCHMARK(BM_BuildPlayersDoc1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The agent runtime: the work after one wake-up with 64 PoPs, 256 tunnels and 1024 player
// flows (in virtual time, the runtime's part timed alone), the two status documents of that
// agent, and an idle agent serving through four simulated PoPs for 30 s: how often it wakes (in
// virtual time) and how much CPU its thread takes (for real, on loopback).

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "agent/runtime/running_agent.hpp"
#include "agent/runtime/runtime_world.hpp"
#include "agent/views/tunnel_view.hpp"

namespace {

using namespace veskaloom;
using runtime::AgentState;
using runtime::StatusAnswer;
using runtime::StatusQuery;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_pops = 64;
constexpr u64 k_tunnels = 256;
constexpr std::size_t k_flows = 1024;
const Ipv4Address k_public(198, 51, 100, 10);

edgesim::TunnelTable many_tunnels() {
    edgesim::TunnelTable table{7, {}, {runtime::test::pool(1, k_public)}};
    for (u64 id = 1; id <= k_tunnels; ++id)
        table.endpoints.push_back(
            runtime::test::tunnel(id, proto::k_ip_protocol_udp, static_cast<u16>(20000 + id)));
    return table;
}

// A serving agent with every tunnel pointed at a local game server and 1024 UDP player flows.
std::unique_ptr<runtime::test::RuntimeWorld> busy_world() {
    auto world = std::make_unique<runtime::test::RuntimeWorld>(
        runtime::test::WorldOptions{.pops = k_pops, .tunnels = many_tunnels()});
    if (!world->serve(60000)) throw std::runtime_error("the agent did not come up");
    world->run_until([&] { return world->backend().tunnel_table().endpoints().size() == k_tunnels; }, 60000);
    // The flows stay for the whole run instead of expiring after their idle time.
    world->backend().tunnel_table().set_default_udp_idle_ms(std::numeric_limits<u64>::max());
    for (u64 id = 1; id <= k_tunnels; ++id)
        (void)views::set_tunnel_local_target(world->backend().tunnel_table(), id,
                                             {"127.0.0.1", static_cast<u16>(30000 + id)});
    const u16 pop = *world->runtime().link_manager().active_link()->pop.id;
    const ByteBuffer payload{1, 2, 3, 4};
    for (std::size_t i = 0; i < k_flows; ++i) {
        const Ipv4Endpoint player{Ipv4Address(203, 0, static_cast<u8>(i / 250), static_cast<u8>(1 + i % 250)),
                                  50000};
        const Ipv4Endpoint game{k_public, static_cast<u16>(20001 + i % k_tunnels)};
        (void)world->backend().handle_link_packet(world->now(), pop,
                                                  backend::l4::test::udp_packet(player, game, payload));
    }
    if (world->backend().flows().size() != k_flows) throw std::runtime_error("the flows did not open");
    return world;
}

// The runtime's work after a wake-up every millisecond, the simulated network's own part not
// timed: mostly nothing due, and every so often the flush (each second), the player log (each
// 5 s), link history (each 5 s), the agent report and the server checks (each 30 s).
void BM_WakeupWith64Pops256Tunnels1024Flows(benchmark::State& state) {
    std::unique_ptr<runtime::test::RuntimeWorld> world = busy_world();
    double longest_us = 0;
    for (auto _ : state) {
        world->clock.advance(1);
        world->deliver_due();
        const auto started = Clock::now();
        world->runtime().after_wakeup(world->now());
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        world->carry_sent();
        state.SetIterationTime(seconds);
        longest_us = std::max(longest_us, seconds * 1e6);
    }
    state.counters["longest_us"] = longest_us;
    state.counters["flows"] = static_cast<double>(world->backend().flows().size());
    state.counters["serving"] = world->runtime().state() == AgentState::serving;
}
BENCHMARK(BM_WakeupWith64Pops256Tunnels1024Flows)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// A status socket client's answer: both documents of that agent, written as JSON.
void BM_StatusAnswerWith64Pops256Tunnels1024Flows(benchmark::State& state) {
    std::unique_ptr<runtime::test::RuntimeWorld> world = busy_world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto [reply, answer] = async::make_oneshot<StatusAnswer>();
        world->command(StatusQuery{std::move(reply)});
        const std::optional<StatusAnswer> answered = answer.try_recv();
        bytes = answered->status.size() + answered->players.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusAnswerWith64Pops256Tunnels1024Flows)->Unit(benchmark::kMillisecond);

double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    timespec spent{};
    clock_gettime(clock, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// An agent serving through four simulated PoPs (two links up: the active and the standby) with
// nothing else to do, over 30 s once it has settled, in virtual time as its loop sleeps: until
// the runtime's deadline or the next datagram from a PoP. With the keepalive timing PoPs hand out
// (the active link every 250 ms, the standby every second) the keepalives and their echoes are
// most wake-ups; with keepalives every 5 s what is left is the runtime's own.
void BM_IdleAgentWakeupsOn4Pops(benchmark::State& state) {
    constexpr u64 seconds = 30;
    handshake::KeepaliveTiming timing;
    if (state.range(0) != 0) {
        timing.active_interval_ms = timing.standby_interval_ms = static_cast<u32>(state.range(0));
        timing.active_silence_ms = timing.standby_silence_ms = static_cast<u32>(3 * state.range(0));
    }
    for (auto _ : state) {
        runtime::test::RuntimeWorld world(runtime::test::WorldOptions{.pops = 4, .timing = timing});
        if (!world.serve()) throw std::runtime_error("the agent did not come up");
        world.run_for(10000);
        state.counters["wakeups_per_s"] = static_cast<double>(world.run_as_woken(seconds * 1000)) / seconds;
        state.counters["serving"] = world.runtime().state() == AgentState::serving;
    }
}
BENCHMARK(BM_IdleAgentWakeupsOn4Pops)
    ->ArgName("keepalive_ms")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same agent for real: the runtime on its own thread against simulated PoPs on loopback,
// over 30 s once it has settled: the CPU time its thread takes.
void BM_IdleAgentCpuOn4Pops(benchmark::State& state) {
    constexpr int seconds = 30;
    for (auto _ : state) {
        runtime::test::RunningAgent agent(runtime::test::simulated_pops(4));
        agent.run();
        if (!agent.reaches_state("serving")) throw std::runtime_error("the agent did not come up");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double cpu = thread_cpu_seconds(agent.thread);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["cpu_percent"] = (thread_cpu_seconds(agent.thread) - cpu) * 100.0 / seconds;
        (void)agent.stop();
    }
}
BENCHMARK(BM_IdleAgentCpuOn4Pops)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

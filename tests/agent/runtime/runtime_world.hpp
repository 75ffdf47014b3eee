#pragma once
// The runtime's core in virtual time against simulated PoPs (the edge simulator's PoP cores),
// as agent_main drives it: datagrams arrive as commands, and after every step the runtime works
// as after a wake-up. The sockets toward the PoPs are a virtual network with a delay each way
// and failures on demand; blocking jobs are recorded for the test to answer; the data path is
// the real backend, whose game-server side records what it is asked and opens every UDP flow.
// Tests and benchmarks share it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backend/l4/data_path_world.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "agent/runtime/data_path.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "edgesim/core/pop_peer.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::runtime::test {

inline constexpr u16 k_first_pop_id = 101;
inline constexpr u64 k_network_delay_ms = 10;

// The virtual network: a socket per link toward its PoP, the measurement socket, and what each
// sent.
class VirtualNetwork final : public PopSockets {
public:
    struct Sent {
        std::optional<u64> link_id;  // none: the measurement socket
        Ipv4Endpoint to;
        ByteBuffer bytes;
    };

    Result<Opened> open_link_socket(u64 link_id, Ipv4Endpoint pop) override;
    bool has_link_socket(u64 link_id) const override { return links.contains(link_id); }
    SendOutcome send_on_link(u64 link_id, ByteView datagram) override;
    ManySent send_many_on_link(u64 link_id, std::span<const ByteView> datagrams) override {
        many_sends.push_back(datagrams.size());
        return PopSockets::send_many_on_link(link_id, datagrams);
    }
    void close_link_socket(u64 link_id) override { links.erase(link_id); }
    void send_measurement(Ipv4Endpoint to, ByteView datagram) override;
    std::optional<Ipv4Address> local_ipv4() override { return lan_address; }

    std::map<u64, Ipv4Endpoint> links;    // open sockets: link id to PoP
    std::map<u64, int> opens;             // by link id, every open that succeeded
    std::vector<Sent> sent;               // in order, taken by the world each step
    std::vector<std::size_t> many_sends;  // the datagrams of each call that sent a run on a link
    // Failures on demand: the next sends on any link, and whether opens fail.
    std::vector<SendOutcome> next_send_failures;
    bool opens_fail = false;
    std::optional<std::string> buffer_warning;
    std::optional<Ipv4Address> lan_address = Ipv4Address(192, 168, 1, 20);
};

// The real backend and its user-space stack over a game-server side that records what it is
// asked; no task events come back.
class WorldDataPath final : public DataPath {
public:
    WorldDataPath() : backend_(datapath::TunnelTable(), backend::l4::L4Limits{}, 5, game_servers) {}

    backend::l4::L4Backend& backend() override { return backend_; }
    const backend::l4::L4Backend& backend() const override { return backend_; }
    void poll(u64 now) override { backend_.poll(now); }
    PollSchedule schedule(u64 now) const override { return poll_schedule_of(backend_, now); }
    void sweep(u64 now) override { backend_.sweep(now); }
    void close_tcp_to_target(Ipv4Endpoint target) override { closed_targets.push_back(target); }
    void watch(const async::Notify&) override {}
    bool take_wakeup() override { return false; }
    std::optional<bool> handle_task_event(u64) override { return std::nullopt; }

    backend::l4::test::RecordingGameServers game_servers;
    std::vector<Ipv4Endpoint> closed_targets;

private:
    backend::l4::L4Backend backend_;
};

// Blocking jobs as the runtime asked for them.
class RecordingJobs final : public RuntimeJobs {
public:
    struct ConnectTiming {
        u64 tunnel_id = 0;
        Ipv4Endpoint target;
        config::ProxyProtocol proxy = config::ProxyProtocol::off;
    };
    struct Fetch {
        std::vector<std::string> urls;
        u64 serial = 0;
    };
    struct HistoryWrite {
        std::filesystem::path path;
        std::string text;
    };

    void time_local_target_connect(u64 tunnel_id, Ipv4Endpoint target, config::ProxyProtocol proxy) override {
        connect_timings.push_back({tunnel_id, target, proxy});
    }
    void check_local_ports(std::vector<UdpPortCheck> checks) override {
        udp_checks.push_back(std::move(checks));
    }
    void run_guard_probe(guard::GuardTarget target) override { guard_probes.push_back(target); }
    void resolve_local_targets(std::vector<TargetToResolve> targets) override {
        resolutions.push_back(std::move(targets));
    }
    void fetch_pop_list(std::vector<std::string> urls, std::vector<poplist::Ed25519PublicKey>,
                        u64 serial) override {
        fetches.push_back({std::move(urls), serial});
    }
    void write_player_history(std::filesystem::path path, std::string text) override {
        history_writes.push_back({std::move(path), std::move(text)});
        history_write_running = true;
    }
    bool player_history_write_running() override { return history_write_running; }

    std::vector<ConnectTiming> connect_timings;
    std::vector<std::vector<UdpPortCheck>> udp_checks;
    std::vector<guard::GuardTarget> guard_probes;
    std::vector<std::vector<TargetToResolve>> resolutions;
    std::vector<Fetch> fetches;
    std::vector<HistoryWrite> history_writes;
    bool history_write_running = false;
};

inline proto::EndpointRecord tunnel(u64 id, u8 protocol, u16 port, std::string_view label = {},
                                    u32 pool = 1) {
    proto::EndpointRecord record = backend::l4::test::endpoint(id, protocol, port, 1, {}, pool);
    record.label = *proto::RecordText<63>::from(label);
    return record;
}

inline proto::AddressRecord pool(u32 id, Ipv4Address address) {
    return backend::l4::test::pool_address(address, id);
}

// A TCP tunnel 7 "Survival" on 25565 and a UDP tunnel 9 on 2456, both on 198.51.100.10.
inline edgesim::TunnelTable minecraft_and_valheim(u64 id = 5) {
    return {
        id,
        {tunnel(7, proto::k_ip_protocol_tcp, 25565, "Survival"), tunnel(9, proto::k_ip_protocol_udp, 2456)},
        {pool(1, {198, 51, 100, 10})}};
}

struct WorldPop {
    std::unique_ptr<edgesim::PopPeer> peer;
    linkmgr::PopTarget target;
    bool silent = false;  // drops everything both ways
};

struct WorldOptions {
    std::size_t pops = 2;
    bool automatic = true;
    bool claimed = true;
    // The PoPs' places; "site<index>" each when empty.
    std::vector<std::string> sites = {};
    std::vector<std::string> warnings = {};
    // Tunnels every PoP reports in its session info.
    edgesim::TunnelTable tunnels = {};
    // The keepalive timing the PoPs hand out.
    handshake::KeepaliveTiming timing = {};
};

class RuntimeWorld {
public:
    explicit RuntimeWorld(WorldOptions options = {});

    AgentRuntime& runtime() { return *runtime_; }
    backend::l4::L4Backend& backend() { return data_path.backend(); }
    WorldPop& pop(std::size_t i) { return pops_[i]; }
    u16 pop_id(std::size_t i) const { return static_cast<u16>(k_first_pop_id + i); }
    u64 now() const { return runtime_->now(); }
    const platform::AgentPaths& paths() const { return paths_; }

    // Moves time forward in steps; at each, delivers what is due and lets the runtime work as
    // after a wake-up.
    void run_for(u64 ms, u64 step_ms = 5);
    template <typename Done>
    bool run_until(Done done, u64 limit_ms, u64 step_ms = 5) {
        const u64 end = now() + limit_ms;
        while (now() < end) {
            step(step_ms);
            if (done()) return true;
        }
        return false;
    }
    // Runs for `ms` as the agent's loop does: it sleeps until the runtime's deadline or the next
    // datagram that arrives, whichever is first, and works after each wake-up. Gives the number
    // of wake-ups.
    u64 run_as_woken(u64 ms);
    // Runs until the runtime serves through an up active link.
    bool serve(u64 limit_ms = 10000);
    // Hands a command to the runtime now.
    void command(RuntimeCommand command) { runtime_->handle_command(std::move(command)); }
    // One step taken apart, for benchmarks that time the runtime's part alone: what is due
    // reaches its side (how many datagrams reached the agent), then what was sent goes on its way.
    std::size_t deliver_due();
    void carry_sent();

    // The PoP behind the active link.
    std::optional<std::size_t> active_pop() const;
    std::optional<std::size_t> pop_at(Ipv4Endpoint address) const;
    // The user-facing events pushed so far, as "kind level text".
    std::vector<std::string> event_lines() const;

    VirtualNetwork network;
    RecordingJobs jobs;
    WorldDataPath data_path;
    ManualClock clock{1'000'000};

private:
    struct Flight {
        bool to_agent = false;
        std::size_t pop = 0;
        std::optional<u64> link_id;  // none: the measurement socket
        ByteBuffer bytes;
    };

    void step(u64 step_ms);

    veskaloom::test::TempDir dir_;
    platform::AgentPaths paths_;
    SeededRandom random_{3};
    SeededRandom pop_random_{4};
    std::vector<WorldPop> pops_;
    std::unique_ptr<AgentRuntime> runtime_;
    std::multimap<u64, Flight> in_flight_;
};

}  // namespace veskaloom::runtime::test

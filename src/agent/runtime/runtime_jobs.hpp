#pragma once
// The runtime's background work on the agent's loop and its blocking pool. Each job owns copies
// of its inputs and reports back into the command channel: pool jobs with a blocking send, the
// connect timing (a task on the loop) with a waiting send. A report that finds the channel
// closed (the runtime has stopped) is dropped. Every wait is bounded: 2 s for the connect
// timing, 200 ms per UDP port check, 1.2 s per guard probe, 10 s per PoP-list URL.

#include <optional>

#include "agent/runtime/runtime_command.hpp"
#include "agent/runtime/runtime_io.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/async/oneshot.hpp"

namespace veskaloom::runtime {

inline constexpr u64 k_connect_timing_limit_ms = 2000;

// The report of one connect timing: connected with the time it took in µs (at least 1, at
// most 0xFFFFFFFF), or not.
LocalServerCheck connect_timing_check(u64 tunnel_id, Ipv4Endpoint target, std::optional<u64> connect_us);

// One LocalServerCheck per target, from the system's table of ports in use (when it can be
// read) and a probe datagram each.
std::vector<LocalServerCheck> check_udp_ports(const std::vector<UdpPortCheck>& checks);

// Each host looked up in order (an IPv4 literal as it is, "localhost" as 127.0.0.1).
TargetsResolved resolve_targets(const std::vector<TargetToResolve>& targets);

// Connects to the target within 2 s, writes the tunnel's PROXY probe header (a failed write is
// ignored) and closes; then reports the time the connect took.
async::Task<void> time_local_target_connect(u64 tunnel_id, Ipv4Endpoint target, config::ProxyProtocol proxy,
                                            async::Sender<RuntimeCommand> commands);

class PoolJobs final : public RuntimeJobs {
public:
    PoolJobs(async::Executor executor, async::BlockingPool& pool, async::Sender<RuntimeCommand> commands);

    void time_local_target_connect(u64 tunnel_id, Ipv4Endpoint target, config::ProxyProtocol proxy) override;
    void check_local_ports(std::vector<UdpPortCheck> checks) override;
    void run_guard_probe(guard::GuardTarget target) override;
    void resolve_local_targets(std::vector<TargetToResolve> targets) override;
    void fetch_pop_list(std::vector<std::string> urls, std::vector<poplist::Ed25519PublicKey> keys,
                        u64 serial) override;
    void write_player_history(std::filesystem::path path, std::string text) override;
    bool player_history_write_running() override;

    // Waits until the running history write, if any, has ended.
    async::Task<void> history_write_finished();

private:
    // Runs `job` on the pool and sends the command it gives.
    template <typename Job>
    void report(Job job);

    async::Executor executor_;
    async::BlockingPool& pool_;
    async::Sender<RuntimeCommand> commands_;
    std::optional<async::OneShotReceiver<Ack>> history_write_;
};

}  // namespace veskaloom::runtime

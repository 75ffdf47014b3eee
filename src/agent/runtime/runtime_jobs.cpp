/*
 * Runs the work that the runtime starts without waiting for it, and sends the results back as
 * RuntimeCommands. Connect timing is a coroutine on the executor; the jobs that block go to the
 * pool and report with blocking_send. Each job carries its own arguments and sender, so none
 * reaches back into PoolJobs. The history write sends no command: its end is seen through
 * history_write_, which can be polled or awaited.
 */
#include "agent/runtime/runtime_jobs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>

#include "agent/datapath/proxy_header.hpp"
#include "agent/guard/probe.hpp"
#include "agent/poplist/pop_list_fetch.hpp"
#include "agent/udpcheck/udp_check.hpp"
#include "base/async/ip.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "platform/name_lookup.hpp"
#include "platform/ports_in_use.hpp"

namespace veskaloom::runtime {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connects and writes the probe header; gives whether the connect succeeded.
async::Task<bool> connect_and_greet(tcp::socket& socket, Ipv4Endpoint target, config::ProxyProtocol proxy) {
    // as_tuple hands the error back as a value, so a refused connect becomes a plain false and not
    // an exception.
    const auto [connect_error] =
        co_await socket.async_connect(async::tcp_endpoint(target), asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return false;
    // An empty header means there is nothing to send. The result of the write is ignored, because
    // the answer is only whether the connect succeeded.
    const ByteView header = datapath::probe_proxy_header(proxy);
    if (!header.empty())
        (void)co_await asio::async_write(socket, asio::buffer(header.data(), header.size()),
                                         asio::as_tuple(asio::use_awaitable));
    co_return true;
}

}  // namespace

// An empty `connect_us` stands for a connect that failed or ran out of time; both give unreachable
// with a time of 0.
LocalServerCheck connect_timing_check(u64 tunnel_id, Ipv4Endpoint target, std::optional<u64> connect_us) {
    LocalServerCheck check;
    check.tunnel_id = tunnel_id;
    check.target = target;
    check.connected = connect_us.has_value();
    check.state = connect_us ? ServerCheckState::reachable : ServerCheckState::unreachable;
    // The lower bound keeps 0 for checks that did not connect: a connect measured as 0 us is
    // reported as 1. The upper bound stops a long time from wrapping in the cast to u32.
    if (connect_us)
        check.connect_us = static_cast<u32>(std::clamp<u64>(*connect_us, 1, std::numeric_limits<u32>::max()));
    return check;
}

std::vector<LocalServerCheck> check_udp_ports(const std::vector<UdpPortCheck>& checks) {
    // Listed once, so that every target of the batch is judged against the same view of the ports
    // in use.
    const std::optional<std::vector<platform::UsedPort>> used = platform::list_used_local_ports();
    std::vector<LocalServerCheck> results;
    for (const UdpPortCheck& entry : checks) {
        const udpcheck::UdpPortStatus status =
            udpcheck::udp_port_answers(entry.target.address, entry.target.port, used);
        LocalServerCheck check;
        check.tunnel_id = entry.tunnel_id;
        check.target = entry.target;
        // The cast carries the bare number over, so the values of UdpPortStatus must stay in step
        // with ServerCheckState, where 1 is reachable and 2 unreachable. `connected` and
        // `connect_us` keep their defaults, as no TCP connection is made here.
        check.state = static_cast<ServerCheckState>(status);
        results.push_back(check);
    }
    return results;
}

// Looks the names up one after another and answers for all of them together, so one slow name
// delays the whole report. A name without an address still gets its entry, which keeps the results
// in the order asked.
TargetsResolved resolve_targets(const std::vector<TargetToResolve>& targets) {
    TargetsResolved resolved;
    for (const TargetToResolve& entry : targets)
        resolved.targets.push_back({entry.tunnel_id, platform::resolve_host_v4(entry.target.host)});
    return resolved;
}

async::Task<void> time_local_target_connect(u64 tunnel_id, Ipv4Endpoint target, config::ProxyProtocol proxy,
                                            async::Sender<RuntimeCommand> commands) {
    // The socket lives in this coroutine because connect_and_greet only borrows it and must not
    // outlive it.
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto started = std::chrono::steady_clock::now();
    // The deadline covers the connect and the header write together. No value means that time ran
    // out, which value_or below treats like a failed connect.
    const std::optional<bool> connected =
        co_await async::with_deadline(started + std::chrono::milliseconds(k_connect_timing_limit_ms),
                                      connect_and_greet(socket, target, proxy));
    std::optional<u64> connect_us;
    if (connected.value_or(false))
        connect_us = static_cast<u64>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count());
    // Closed before the send, which may wait for room in the channel, so the game server does not
    // hold an idle connection meanwhile.
    boost::system::error_code ignored;
    socket.close(ignored);
    RuntimeCommand check = connect_timing_check(tunnel_id, target, connect_us);
    (void)co_await commands.send(std::move(check));
}

PoolJobs::PoolJobs(async::Executor executor, async::BlockingPool& pool,
                   async::Sender<RuntimeCommand> commands)
    : executor_(std::move(executor)), pool_(pool), commands_(std::move(commands)) {}

// Runs `job` on a pool thread and sends the one command it returns. blocking_send may hold that
// thread while the channel is full; a refused send is ignored, since nobody is left to read the
// report.
template <typename Job>
void PoolJobs::report(Job job) {
    pool_.post(
        [job = std::move(job), commands = commands_]() mutable { (void)commands.blocking_send(job()); });
}

// The runtime:: prefix is needed: inside the class the plain name finds this method, not the free
// coroutine.
void PoolJobs::time_local_target_connect(u64 tunnel_id, Ipv4Endpoint target, config::ProxyProtocol proxy) {
    async::spawn(executor_, runtime::time_local_target_connect(tunnel_id, target, proxy, commands_));
}

// Posts directly and not through report, because one job here sends a command per target. The
// first refused send ends the loop, as the later ones would fail too.
void PoolJobs::check_local_ports(std::vector<UdpPortCheck> checks) {
    pool_.post([checks = std::move(checks), commands = commands_] {
        for (LocalServerCheck& check : check_udp_ports(checks))
            if (!commands.blocking_send(std::move(check))) return;
    });
}

void PoolJobs::run_guard_probe(guard::GuardTarget target) {
    report([target] { return RuntimeCommand(GuardProbeResult{target, guard::probe_local_target(target)}); });
}

void PoolJobs::resolve_local_targets(std::vector<TargetToResolve> targets) {
    report([targets = std::move(targets)] { return RuntimeCommand(resolve_targets(targets)); });
}

void PoolJobs::fetch_pop_list(std::vector<std::string> urls, std::vector<poplist::Ed25519PublicKey> keys,
                              u64 serial) {
    report([urls = std::move(urls), keys = std::move(keys), serial] {
        return RuntimeCommand(poplist::fetch_pop_list(urls, keys, serial));
    });
}

void PoolJobs::write_player_history(std::filesystem::path path, std::string text) {
    // Ack carries no data and only marks the end of the write. There is a single handle, so
    // starting another write before the last has ended leaves the earlier one untracked.
    history_write_ = pool_.spawn([path = std::move(path), text = std::move(text)] {
        runtime::write_player_history(path, text);
        return Ack{};
    });
}

bool PoolJobs::player_history_write_running() {
    if (!history_write_) return false;
    // A received result means the write has ended; a closed channel covers one that ended without
    // giving a result. Dropping the handle makes later calls answer false at once.
    if (history_write_->try_recv() || history_write_->is_closed()) {
        history_write_.reset();
        return false;
    }
    return true;
}

// Lets a caller wait for the pending write; returns at once when none was started or when
// player_history_write_running has already seen it end.
async::Task<void> PoolJobs::history_write_finished() {
    if (!history_write_) co_return;
    (void)co_await history_write_->recv();
    history_write_.reset();
}

}  // namespace veskaloom::runtime

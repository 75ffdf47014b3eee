/*
 * Each operation wraps its arguments and a new one-shot sender in a RuntimeCommand, puts it on the
 * command channel and awaits the other end. The operations share just the channel's sender, so
 * replies to overlapping calls cannot be mixed up. A failed send and a dropped reply both come
 * back as an empty optional, which each method turns into its own return type.
 */
#include "agent/runtime/agent_control.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/time.hpp"

namespace veskaloom::runtime {

namespace {

// Sends the command `make` builds around a new reply; gives the receiving end, or none when the
// runtime has stopped.
template <typename Reply, typename Make>
async::Task<std::optional<async::OneShotReceiver<Reply>>> send_asking(
    const async::Sender<RuntimeCommand>& commands, Make make) {
    auto [reply, answer] = async::make_oneshot<Reply>();
    RuntimeCommand command = make(std::move(reply));
    const async::SendResult<RuntimeCommand> sent = co_await commands.send(std::move(command));
    if (!sent) co_return std::nullopt;
    // A structured binding is not moved implicitly on return, so without std::move this would ask
    // for a copy of the receiver.
    co_return std::move(answer);
}

// Waits for the reply without a time limit.
template <typename Reply, typename Make>
async::Task<std::optional<Reply>> ask(const async::Sender<RuntimeCommand>& commands, Make make) {
    std::optional<async::OneShotReceiver<Reply>> answer =
        co_await send_asking<Reply>(commands, std::move(make));
    if (!answer) co_return std::nullopt;
    co_return co_await answer->recv();
}

}  // namespace

async::Task<std::optional<RuntimeSnapshot>> AgentControl::snapshot() const {
    std::optional<async::OneShotReceiver<RuntimeSnapshot>> answer =
        co_await send_asking<RuntimeSnapshot>(commands_, [](async::OneShotSender<RuntimeSnapshot> reply) {
            return RuntimeCommand(Snapshot{std::move(reply)});
        });
    if (!answer) co_return std::nullopt;
    // Taken after the send, so waiting for room in the channel costs nothing: a send that took 2 s
    // still leaves the runtime the full 3 s of the default limit.
    const async::TimePoint limit = std::chrono::steady_clock::now() + snapshot_limit_;
    // The outer optional is empty when the limit passed, the inner one when the reply was dropped.
    std::optional<std::optional<RuntimeSnapshot>> snapshot =
        co_await async::with_deadline(limit, answer->recv());
    if (!snapshot) co_return std::nullopt;
    co_return std::move(*snapshot);
}

async::Task<bool> AgentControl::set_local_target(u64 tunnel_id, config::LocalTarget target) const {
    // Capturing by reference works because `target` stays in this coroutine's frame during the
    // await. The lambda may run just once, as it moves the target out.
    const std::optional<Ack> done = co_await ask<Ack>(commands_, [&](async::OneShotSender<Ack> reply) {
        return RuntimeCommand(SetLocalTarget{std::move(target), tunnel_id, std::move(reply)});
    });
    co_return done.has_value();
}

async::Task<bool> AgentControl::set_proxy_protocol(u64 tunnel_id, config::ProxySetting setting) const {
    const std::optional<Ack> done = co_await ask<Ack>(commands_, [&](async::OneShotSender<Ack> reply) {
        return RuntimeCommand(SetProxyProtocol{tunnel_id, setting, std::move(reply)});
    });
    co_return done.has_value();
}

async::Task<std::optional<PlayerVisits>> AgentControl::server_players(u64 server_id, u64 limit) const {
    co_return co_await ask<PlayerVisits>(commands_, [&](async::OneShotSender<PlayerVisits> reply) {
        return RuntimeCommand(ServerPlayers{server_id, limit, std::move(reply)});
    });
}

async::Task<ChooseResult> AgentControl::choose_locations(PickedLocations choice) const {
    const std::optional<ChooseResult> result =
        co_await ask<ChooseResult>(commands_, [&](async::OneShotSender<ChooseResult> reply) {
            return RuntimeCommand(ChooseLocations{choice, std::move(reply)});
        });
    co_return result.value_or(ChooseResult::gone);
}

}  // namespace veskaloom::runtime

#pragma once
// AgentControl: the local app server's handle into the runtime. Each operation sends its
// command, waiting for room in the channel, and awaits the runtime's reply on a one-shot of its
// own; any number may be outstanding. When the runtime has stopped (the send fails) or drops the
// reply, the operation gives its "gone" value at once: none, false, or ChooseResult::gone.
// Only the snapshot has a time limit, counted from when the channel took the command.

#include <chrono>
#include <optional>

#include "agent/runtime/runtime_command.hpp"
#include "base/async/channel.hpp"
#include "base/async/executor.hpp"

namespace veskaloom::runtime {

inline constexpr std::chrono::milliseconds k_snapshot_limit{3000};

class AgentControl {
public:
    explicit AgentControl(async::Sender<RuntimeCommand> commands,
                          std::chrono::milliseconds snapshot_limit = k_snapshot_limit)
        : commands_(std::move(commands)), snapshot_limit_(snapshot_limit) {}

    // None also when no reply came within the limit.
    async::Task<std::optional<RuntimeSnapshot>> snapshot() const;
    async::Task<bool> set_local_target(u64 tunnel_id, config::LocalTarget target) const;
    async::Task<bool> set_proxy_protocol(u64 tunnel_id, config::ProxySetting setting) const;
    async::Task<std::optional<PlayerVisits>> server_players(u64 server_id, u64 limit) const;
    async::Task<ChooseResult> choose_locations(PickedLocations choice) const;

private:
    async::Sender<RuntimeCommand> commands_;
    std::chrono::milliseconds snapshot_limit_;
};

}  // namespace veskaloom::runtime

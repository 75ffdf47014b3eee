#pragma once
// The data path's sockets toward the local game servers, on the owner's loop: a connect task per
// new player connection, two copy tasks per bridged connection (player to server, server to
// player), a receive task per UDP flow. The tasks reach the owner only through its task channel
// (task_events.hpp) and the owner's wake-up; the owner's task calls everything here.
//
// UDP flows share one receive buffer: a flow's task waits until its socket is readable, then
// takes each datagram into that buffer (MSG_TRUNC, so none is ever passed on cut) and copies it
// into a pooled buffer of its exact length for the owner. A full task channel holds the tasks
// back instead of losing datagrams.

#include <memory>
#include <optional>
#include <unordered_map>

#include "agent/backend/l4/backend.hpp"
#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/async/notify.hpp"
#include "base/async/task.hpp"

namespace veskaloom::backend::l4 {

// How long a game server has to accept a player's connection.
inline constexpr u64 k_game_server_connect_limit_ms = 5000;

class SocketSide final : public GameServerSide {
public:
    // Tasks run on `executor`'s loop, report on `events` and raise `wake_up`.
    SocketSide(async::Executor executor, async::Sender<L4TaskEvent> events, async::Notify wake_up);
    // Stops every task; their sockets close.
    ~SocketSide() override;
    SocketSide(const SocketSide&) = delete;
    SocketSide& operator=(const SocketSide&) = delete;

    void start_connect(const ConnectRequest& request) override;
    void cancel_connect(u64 connection_id) override;
    Result<std::unique_ptr<ServerStream>> bridge(platform::UniqueFd stream, ByteBuffer proxy_header,
                                                 std::size_t chunk_size) override;
    Result<void> open_udp_flow(const UdpFlowRequest& request) override;
    void send_udp(u64 flow_id, ByteView datagram) override;
    void close_udp_flow(u64 flow_id) override;
    void recycle(ByteBuffer buffer) override;

    std::size_t connects_running() const { return connects_.size(); }

    // What the tasks share with the side, and keep while they unwind.
    struct Shared;

private:
    struct UdpFlow;

    async::Executor executor_;
    std::shared_ptr<Shared> shared_;
    std::unordered_map<u64, async::AbortOnDrop> connects_;
    std::unordered_map<u64, std::unique_ptr<UdpFlow>> udp_flows_;
};

// Connects from `source` (port 0 chosen by the system) to `target`, leaving by `interface` when
// one is given (platform::start_tcp_connect), within `limit_ms`: the connected socket, "timed out"
// (kind timed_out) after the limit, or the system error of the connect.
async::Task<Result<platform::UniqueFd>> connect_tcp(Ipv4Address source, Ipv4Endpoint target,
                                                    std::optional<u32> interface, u64 limit_ms);

// The data path of an owner on `executor`'s loop: a backend whose game-server side is a
// SocketSide reporting on `events` and raising `wake_up`, which the owner waits on and polls
// after. Raises the limit of open files first (a failure is logged).
std::unique_ptr<L4Backend> create_l4_backend(const async::Executor& executor, datapath::TunnelTable tunnels,
                                             L4Limits limits, u64 seed, async::Sender<L4TaskEvent> events,
                                             async::Notify wake_up);

}  // namespace veskaloom::backend::l4

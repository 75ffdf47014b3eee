#pragma once
// STAND-IN until the data path's game-server side (the user-space TCP stack's polling, the
// game-server connections and UDP flow sockets with their task events) is built: the backend
// alone, so that links, tunnels, server lists and the documents run end to end. Player TCP
// waits for a game-server connection that never starts, and a player UDP flow cannot open its
// socket. Replaced as a whole by the data path's own driver.

#include <memory>

#include "agent/backend/l4/backend.hpp"
#include "agent/runtime/data_path.hpp"

namespace veskaloom::runtime {

class BackendDataPath final : public DataPath, private backend::l4::GameServerSide {
public:
    BackendDataPath(datapath::TunnelTable tunnels, backend::l4::L4Limits limits, u64 seed);

    backend::l4::L4Backend& backend() override { return *backend_; }
    const backend::l4::L4Backend& backend() const override { return *backend_; }
    void poll(u64) override {}
    PollSchedule schedule(u64) const override { return {}; }
    void sweep(u64 now) override { backend_->sweep(now); }
    void close_tcp_to_target(Ipv4Endpoint) override {}
    void watch(const async::Notify&) override {}
    bool take_wakeup() override { return false; }
    std::optional<bool> handle_task_event(u64) override { return std::nullopt; }

private:
    void start_connect(const backend::l4::ConnectRequest&) override {}
    void cancel_connect(u64) override {}
    Result<void> open_udp_flow(const backend::l4::UdpFlowRequest&) override;
    void send_udp(u64, ByteView) override {}
    void close_udp_flow(u64) override {}

    std::unique_ptr<backend::l4::L4Backend> backend_;
};

}  // namespace veskaloom::runtime

/*
 * Implements the DataPath interface by forwarding to an owned L4 backend, and adds the channel and
 * wake-up through which that backend's tasks reach the loop. The loop registers its Notify with
 * watch, then collects wake-ups with take_wakeup and events with handle_task_event.
 */
#pragma once
// The data path on the agent's loop: the backend over its socket side, whose tasks report on
// the data path's own task channel and raise its wake-up.

#include <memory>
#include <utility>

#include "agent/backend/l4/backend.hpp"
#include "agent/backend/l4/task_events.hpp"
#include "agent/runtime/data_path.hpp"
#include "base/async/channel.hpp"
#include "base/async/executor.hpp"

namespace veskaloom::runtime {

class LoopDataPath final : public DataPath {
public:
    LoopDataPath(const async::Executor& executor, datapath::TunnelTable tunnels, backend::l4::L4Limits limits,
                 u64 seed);

    backend::l4::L4Backend& backend() override { return *backend_; }
    const backend::l4::L4Backend& backend() const override { return *backend_; }
    void poll(u64 now) override { backend_->poll(now); }
    PollSchedule schedule(u64 now) const override { return poll_schedule_of(*backend_, now); }
    void sweep(u64 now) override { backend_->sweep(now); }
    void close_tcp_to_target(Ipv4Endpoint target) override { backend_->close_tcp_to_target(target); }
    void watch(const async::Notify& wake) override;
    bool take_wakeup() override { return wake_up_.try_take(); }
    std::optional<bool> handle_task_event(u64 now) override;

private:
    using TaskChannel =
        std::pair<async::Sender<backend::l4::L4TaskEvent>, async::Receiver<backend::l4::L4TaskEvent>>;
    LoopDataPath(const async::Executor& executor, datapath::TunnelTable tunnels, backend::l4::L4Limits limits,
                 u64 seed, TaskChannel channel);

    // The order of these members matters. The backend's initializer uses wake_up_, so wake_up_ has
    // to be constructed first, and members are destroyed in reverse, so the backend goes while the
    // receiver and the wake-up still exist.
    async::Notify wake_up_;
    async::Receiver<backend::l4::L4TaskEvent> events_;
    std::unique_ptr<backend::l4::L4Backend> backend_;
};

}  // namespace veskaloom::runtime

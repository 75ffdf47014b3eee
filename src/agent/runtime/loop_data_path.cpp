/*
 * Connects the backend's socket tasks to the loop through one channel and one wake-up. The tasks
 * hold the sending end, and the loop takes their events one at a time and passes each back into
 * the backend.
 */
#include "agent/runtime/loop_data_path.hpp"

#include "agent/backend/l4/socket_side.hpp"
#include "base/overloaded.hpp"

namespace veskaloom::runtime {

LoopDataPath::LoopDataPath(const async::Executor& executor, datapath::TunnelTable tunnels,
                           backend::l4::L4Limits limits, u64 seed)
    : LoopDataPath(executor, std::move(tunnels), std::move(limits), seed,
                   async::make_channel<backend::l4::L4TaskEvent>(backend::l4::k_task_event_capacity)) {}

// Takes the channel as a parameter so that its two ends can be split: the receiver stays here and
// the sender moves into the backend.
LoopDataPath::LoopDataPath(const async::Executor& executor, datapath::TunnelTable tunnels,
                           backend::l4::L4Limits limits, u64 seed, TaskChannel channel)
    : events_(std::move(channel.second)),
      backend_(backend::l4::create_l4_backend(executor, std::move(tunnels), std::move(limits), seed,
                                              std::move(channel.first), wake_up_)) {}

void LoopDataPath::watch(const async::Notify& wake) {
    events_.watch(wake);
    wake_up_.watch(wake);
}

// Handles at most one event, so the caller repeats it until it gets nullopt, which means the
// channel is empty. True reports a failed game server connect; a successful one and a UDP reply
// give false.
std::optional<bool> LoopDataPath::handle_task_event(u64 now) {
    std::optional<backend::l4::L4TaskEvent> event = events_.try_recv();
    if (!event) return std::nullopt;
    return std::visit(Overloaded{
                          [&](backend::l4::ConnectResult& connected) {
                              // Read before the move below, which may empty the stream.
                              const bool failed = !connected.stream;
                              backend_->finish_game_server_connect(now, std::move(connected));
                              return failed;
                          },
                          [&](backend::l4::UdpDatagram& datagram) {
                              backend_->forward_udp_reply(now, std::move(datagram));
                              return false;
                          },
                      },
                      *event);
}

}  // namespace veskaloom::runtime

#pragma once
// The runtime's sockets toward the PoPs on the agent's loop: a UDP socket per link, each read by
// a task of its own that hands every datagram to the runtime as a LinkDatagram, and the
// measurement socket, whose reader hands datagrams on as MeasureDatagrams with their sender.
//
// Readers take up to k_reader_batch buffers a call into a batch allocated once; link sockets
// let the kernel coalesce runs of datagrams into those buffers (UDP GRO). Every datagram is
// copied once, into a buffer of its exact length: one the runtime gave back when there is one. A
// datagram larger than 2048 bytes is dropped whole (it is no datagram of the edge protocol). A
// link's datagrams go out many per call, a run of equal ones as one message the kernel cuts apart
// (UDP_SEGMENT). A receive error makes a reader pause 50 ms. A reader waits for room in the command
// channel and ends when the channel has closed.

#include <map>
#include <memory>
#include <optional>

#include "agent/runtime/runtime_command.hpp"
#include "agent/runtime/runtime_io.hpp"
#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/async/task.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::runtime {

inline constexpr std::size_t k_reader_buffer_size = 2048;
inline constexpr std::size_t k_reader_batch = 16;
inline constexpr u64 k_reader_error_pause_ms = 50;
// Buffers given back and kept for the link readers: about what the command channel holds.
inline constexpr std::size_t k_spare_buffers = 512;

// Reads the measurement socket (the descriptor is the task's) until the runtime has stopped.
async::Task<void> measure_socket_reader(platform::UniqueFd socket, async::Sender<RuntimeCommand> commands);

class PopSocketSet final : public PopSockets {
public:
    // `measure` is a second descriptor of the measurement socket, only sent through.
    PopSocketSet(async::Executor executor, async::Sender<RuntimeCommand> commands,
                 platform::UniqueFd measure);
    PopSocketSet(const PopSocketSet&) = delete;
    PopSocketSet& operator=(const PopSocketSet&) = delete;
    ~PopSocketSet() override;

    Result<Opened> open_link_socket(u64 link_id, Ipv4Endpoint pop) override;
    bool has_link_socket(u64 link_id) const override { return links_.contains(link_id); }
    SendOutcome send_on_link(u64 link_id, ByteView datagram) override;
    ManySent send_many_on_link(u64 link_id, std::span<const ByteView> datagrams) override;
    void give_back(ByteBuffer datagram) override;
    void close_link_socket(u64 link_id) override;
    void send_measurement(Ipv4Endpoint to, ByteView datagram) override;
    std::optional<Ipv4Address> local_ipv4() override;

private:
    struct LinkSocket;

    async::Executor executor_;
    async::Sender<RuntimeCommand> commands_;
    platform::UniqueFd measure_;
    std::map<u64, std::unique_ptr<LinkSocket>> links_;
    // Shared with the readers, which run on the same loop.
    std::shared_ptr<std::vector<ByteBuffer>> spare_ = std::make_shared<std::vector<ByteBuffer>>();
};

}  // namespace veskaloom::runtime

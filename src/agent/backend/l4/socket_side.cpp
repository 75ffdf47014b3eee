/*
 * Runs the sockets toward the game servers as coroutines on one loop, and joins them to the
 * backend through a channel, wake-ups and shared state. A connect task sends its socket as an
 * event; the owner hands that socket to bridge(), which starts one copy task per direction around
 * two chunk rings. Each UDP flow has a task that copies datagrams into pooled buffers, which come
 * back through recycle(). The shared state has no locks, so everything here must run on that one
 * loop. Dropping a map entry or a stream stops the tasks behind it.
 */
#include "agent/backend/l4/socket_side.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "agent/backend/l4/chunk_ring.hpp"
#include "agent/datapath/flow_key.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/game_server_sockets.hpp"
#include "platform/os_error.hpp"
#include "platform/tcp_listener.hpp"

namespace veskaloom::backend::l4 {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view k_log_target = log::k_backend_l4_target;
// Every IPv4 datagram fits into the shared receive buffer.
constexpr std::size_t k_receive_buffer_size = 65536;
// Pooled datagram buffers hold anything the links can carry; larger ones are made to measure.
constexpr std::size_t k_pooled_datagram_size = 2048;
// Caps the idle pool at 1024 buffers of 2048 bytes, which is 2 MiB.
constexpr std::size_t k_max_pooled_datagrams = 1024;
// A busy flow lets the others in after this many datagrams.
constexpr std::size_t k_datagrams_per_wake = 64;
constexpr std::chrono::milliseconds k_receive_retry{100};
constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);

// Only the number crosses over, so the error must carry a system error value.
Error from_asio(const boost::system::error_code& error) { return platform::os_error(error.value()); }

}  // namespace

// Connect and UDP tasks hold this by shared_ptr, so it stays valid for a task that is still
// unwinding after the SocketSide has gone.
struct SocketSide::Shared {
    Shared(async::Sender<L4TaskEvent> task_events, async::Notify owner)
        : events(std::move(task_events)), wake_up(std::move(owner)) {}

    async::Sender<L4TaskEvent> events;
    async::Notify wake_up;
    // One buffer serves all UDP flows. That works because a task receives and copies out without
    // suspending in between; a co_await there would let another flow overwrite the bytes.
    ByteBuffer receive_buffer = ByteBuffer(k_receive_buffer_size);
    std::vector<ByteBuffer> spare_datagrams;

    // An exactly sized copy, in a pooled buffer when it fits one.
    ByteBuffer copy_datagram(ByteView bytes) {
        ByteBuffer copy;
        // Assigning at most 2048 bytes to a buffer with that capacity does not reallocate, so the
        // capacity survives, and recycle() knows a pooled buffer by it. A 3000-byte datagram skips
        // the pool and gets its own allocation.
        if (bytes.size() <= k_pooled_datagram_size) {
            if (spare_datagrams.empty()) {
                copy.reserve(k_pooled_datagram_size);
            } else {
                copy = std::move(spare_datagrams.back());
                spare_datagrams.pop_back();
            }
        }
        copy.assign(bytes.begin(), bytes.end());
        return copy;
    }
};

namespace {

using Shared = SocketSide::Shared;

// ---- Game-server connects -------------------------------------------------------------------

async::Task<void> wait_writable(tcp::socket& socket) {
    (void)co_await socket.async_wait(tcp::socket::wait_write, k_as_tuple);
}

}  // namespace

async::Task<Result<platform::UniqueFd>> connect_tcp(Ipv4Address source, Ipv4Endpoint target,
                                                    std::optional<u32> interface, u64 limit_ms) {
    Result<platform::UniqueFd> started = platform::start_tcp_connect(source, target, interface);
    if (!started) co_return started.release_error();
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code error;
    // Until assign succeeds the UniqueFd owns the descriptor and closes it on the error return;
    // afterwards the asio socket owns it, and release() prevents a second close.
    socket.assign(tcp::v4(), started->get(), error);
    if (error) co_return from_asio(error);
    started->release();
    const async::TimePoint limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // Writable only means that the connect has ended, well or badly, so the wait's own result is
    // ignored and finish_tcp_connect reads the outcome. On a timeout the socket closes as the
    // coroutine returns.
    if (!co_await async::with_deadline(limit, wait_writable(socket)))
        co_return Error("timed out", ErrorKind::timed_out, ETIMEDOUT);
    if (Result<void> connected = platform::finish_tcp_connect(socket.native_handle()); !connected)
        co_return connected.release_error();
    // Takes the descriptor out of asio again, so that bridge() can later assign it to a socket of
    // its own.
    co_return platform::UniqueFd(socket.release());
}

namespace {

// Both parameters are taken by value: the coroutine outlives the call to start_connect, whose
// request is only a reference.
async::Task<void> connect_game_server_task(std::shared_ptr<Shared> shared, ConnectRequest request) {
    Result<platform::UniqueFd> stream = co_await connect_tcp(
        request.source, request.target, request.unicast_interface, k_game_server_connect_limit_ms);
    ConnectResult result;
    result.connection_id = request.connection_id;
    result.stream = std::move(stream);
    L4TaskEvent event(std::move(result));
    // A closed channel drops the result; the stream closes with it.
    (void)co_await shared->events.send(std::move(event));
}

// ---- Bridged connections --------------------------------------------------------------------

// One bridged connection, shared by its stream (the owner's side) and its two copy tasks.
struct Bridge {
    // Each copy task holds its own shared_ptr to this, so the socket and the rings outlive the
    // stream until both tasks have unwound.
    Bridge(const async::Executor& executor, async::Notify owner, std::size_t chunk)
        : socket(executor), wake_owner(std::move(owner)), chunk_size(chunk) {}

    tcp::socket socket;
    async::Notify wake_owner;
    // The stream fills this ring and the writer task drains it; to_player runs the other way,
    // filled by the reader task and drained by the owner.
    ChunkRing to_server;
    ChunkRing to_player;
    async::Notify wake_writer;  // a chunk toward the server, or its end
    async::Notify wake_reader;  // room for a chunk from the server
    std::size_t chunk_size;
    // The owner found the way to the server full and waits for room.
    bool owner_waits_for_room = false;
    // Set by the owner once no more chunks will come; chunks already in the ring are still written
    // first.
    bool sending_finished = false;
    // Final once set: the writer task ends, send_chunk refuses everything and all_sent reports
    // true.
    bool write_failed = false;
    // Set on an error as well as on an orderly end; received chunks may still wait in to_player.
    bool read_ended = false;
};

async::Task<void> player_to_server_task(std::shared_ptr<Bridge> bridge, ByteBuffer proxy_header) {
    // The header is written before the ring is looked at, so the game server reads it ahead of the
    // player's first byte. If that write fails, the loop below is skipped and the owner is told at
    // the end.
    if (!proxy_header.empty()) {
        const auto [error, written] =
            co_await asio::async_write(bridge->socket, asio::buffer(proxy_header), k_as_tuple);
        if (error) bridge->write_failed = true;
    }
    while (!bridge->write_failed) {
        if (bridge->to_server.empty()) {
            // Checked only with the ring empty, so the end of sending goes out behind the last
            // queued chunk. Only the sending half shuts down; the game server can still answer
            // through the reader task.
            if (bridge->sending_finished) {
                boost::system::error_code ignored;
                bridge->socket.shutdown(tcp::socket::shutdown_send, ignored);
                bridge->wake_owner.notify();
                co_return;
            }
            // After waking, the loop looks at the ring and the flag again, so one wake-up may
            // stand for several chunks, or for none.
            co_await bridge->wake_writer.wait();
            continue;
        }
        // The write reads straight from the ring, so the chunk stays at the front until the write
        // is complete; consuming it earlier would free the slot for new bytes.
        const ByteView chunk = bridge->to_server.front();
        const auto [error, written] =
            co_await asio::async_write(bridge->socket, asio::buffer(chunk.data(), chunk.size()), k_as_tuple);
        if (error) break;
        bridge->to_server.consume(written);
        // The exchange clears the flag, so the owner is woken only when send_chunk has turned it
        // away since the last wake-up, not after each chunk.
        if (std::exchange(bridge->owner_waits_for_room, false)) bridge->wake_owner.notify();
    }
    // Reached after a failed header or a failed chunk. The wake-up lets the owner notice even if
    // it was not waiting for room.
    bridge->write_failed = true;
    bridge->wake_owner.notify();
}

async::Task<void> server_to_player_task(std::shared_ptr<Bridge> bridge) {
    for (;;) {
        // With the ring full the task stops reading, so unread bytes pile up in the kernel and TCP
        // slows the game server down.
        if (bridge->to_player.full()) {
            co_await bridge->wake_reader.wait();
            continue;
        }
        // The socket reads directly into the ring's next slot, and push() then makes just the
        // bytes read visible to the owner. The chunk size is looked up for each read, so a change
        // applies from the next one.
        const MutableByteView slot = bridge->to_player.back(bridge->chunk_size);
        const auto [error, read] =
            co_await bridge->socket.async_read_some(asio::buffer(slot.data(), slot.size()), k_as_tuple);
        if (error || read == 0) break;
        bridge->to_player.push(read);
        bridge->wake_owner.notify();
    }
    bridge->read_ended = true;
    bridge->wake_owner.notify();
}

// The owner's end of a bridge. bridge_ is declared first because the constructor moves its
// argument there and then starts both tasks from the member; moving that order would hand the
// tasks an empty pointer.
class BridgedStream final : public ServerStream {
public:
    BridgedStream(const async::Executor& executor, std::shared_ptr<Bridge> bridge, ByteBuffer proxy_header)
        : bridge_(std::move(bridge)),
          writer_(
              async::spawn(executor, player_to_server_task(bridge_, std::move(proxy_header))).abort_handle()),
          reader_(async::spawn(executor, server_to_player_task(bridge_)).abort_handle()) {}

    ~BridgedStream() override {
        boost::system::error_code ignored;
        bridge_->socket.close(ignored);
    }

    // False means that nothing was taken: the caller keeps its bytes and offers them again later.
    // The flag set here is what makes the writer task wake the owner once a chunk has left the
    // ring.
    bool send_chunk(ByteView chunk) override {
        if (bridge_->write_failed || bridge_->to_server.full()) {
            bridge_->owner_waits_for_room = true;
            return false;
        }
        bridge_->to_server.push(chunk);
        bridge_->wake_writer.notify();
        return true;
    }
    void finish_sending() override {
        bridge_->sending_finished = true;
        bridge_->wake_writer.notify();
    }
    // A chunk leaves the ring only after its write, so one still being written counts as unsent.
    // After a failed write the rest cannot be delivered, and true keeps the owner from waiting for
    // it.
    bool all_sent() const override { return bridge_->to_server.empty() || bridge_->write_failed; }
    ByteView received() const override { return bridge_->to_player.front(); }
    void consume_received(std::size_t count) override {
        // The reader task sleeps only on a full ring, so it needs waking only on the step from
        // full to not full. Consuming part of a chunk may leave the ring full, and then nothing is
        // woken.
        const bool was_full = bridge_->to_player.full();
        bridge_->to_player.consume(count);
        if (was_full && !bridge_->to_player.full()) bridge_->wake_reader.notify();
    }
    // The end is held back until the owner has consumed the last chunk; otherwise the player's
    // connection would be closed ahead of those bytes.
    bool receive_ended() const override { return bridge_->read_ended && bridge_->to_player.empty(); }
    // Aborts only the reader task; the socket stays open, so the writer can still deliver the
    // player's bytes.
    void stop_receiving() override { reader_.reset(); }
    void set_chunk_size(std::size_t bytes) override {
        // When the size shrinks, larger idle buffers are given back; growing needs nothing here,
        // as later reads ask for the new size.
        if (bytes < bridge_->chunk_size) bridge_->to_player.release_free_buffers_above(bytes);
        bridge_->chunk_size = bytes;
    }

private:
    std::shared_ptr<Bridge> bridge_;
    async::AbortOnDrop writer_;
    std::optional<async::AbortOnDrop> reader_;
};

// ---- UDP flows ------------------------------------------------------------------------------

async::Task<void> udp_flow_task(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket,
                                u64 flow_id) {
    for (;;) {
        // Waits for readiness only, without tying the shared buffer to a flow that may stay quiet
        // for long.
        const auto [error] = co_await socket->async_wait(udp::socket::wait_read, k_as_tuple);
        // Tested before the error, because closing the socket also ends the wait with one; that
        // must end the task, not start a retry.
        if (!socket->is_open()) co_return;
        if (error) {
            // Without the pause, an error that persists would make this loop spin.
            co_await async::sleep_for(k_receive_retry);
            continue;
        }
        // Refused and oversized datagrams count toward the 64 too, so a stream of errors cannot
        // hold the loop either. Datagrams left over make the next wait finish at once.
        for (std::size_t taken = 0; taken < k_datagrams_per_wake; ++taken) {
            const Result<std::size_t> received =
                platform::receive_datagram(socket->native_handle(), shared->receive_buffer);
            if (!received) {
                const ErrorKind kind = received.error().kind();
                // What an unreachable port answered to an earlier datagram.
                if (kind == ErrorKind::connection_refused || kind == ErrorKind::connection_reset) continue;
                // would_block just means that the socket is drained, so the task goes back to
                // waiting without a pause.
                if (kind != ErrorKind::would_block) co_await async::sleep_for(k_receive_retry);
                break;
            }
            if (*received > shared->receive_buffer.size()) continue;  // cut short: never passed on
            UdpDatagram datagram;
            datagram.flow_id = flow_id;
            // Copied before the send below, which may suspend on a full channel while another flow
            // receives into the shared buffer.
            datagram.bytes = shared->copy_datagram(ByteView(shared->receive_buffer).first(*received));
            L4TaskEvent event(std::move(datagram));
            // False means that the channel is closed: nobody will take further datagrams, so the
            // task ends.
            if (!co_await shared->events.send(std::move(event))) co_return;
        }
    }
}

}  // namespace

struct SocketSide::UdpFlow {
    std::shared_ptr<udp::socket> socket;
    async::AbortOnDrop task;

    UdpFlow(std::shared_ptr<udp::socket> flow_socket, async::AbortOnDrop receive_task)
        : socket(std::move(flow_socket)), task(std::move(receive_task)) {}
    // Not copyable, since the destructor closes the socket that a copy would still be using.
    UdpFlow(const UdpFlow&) = delete;
    UdpFlow& operator=(const UdpFlow&) = delete;
    // Closing the socket ends the task's wait at once; the task is stopped too.
    ~UdpFlow() {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
};

SocketSide::SocketSide(async::Executor executor, async::Sender<L4TaskEvent> events, async::Notify wake_up)
    : executor_(std::move(executor)),
      shared_(std::make_shared<Shared>(std::move(events), std::move(wake_up))) {}

// Defined here because destroying the map needs the complete UdpFlow type, which the header only
// declares. Members go in reverse order, so flows and connects are stopped before this side lets
// go of the shared state.
SocketSide::~SocketSide() = default;

void SocketSide::start_connect(const ConnectRequest& request) {
    async::JoinHandle<void> task = async::spawn(executor_, connect_game_server_task(shared_, request));
    // The entry stays after the task has finished, until cancel_connect erases it. Reusing an id
    // would abort the earlier task.
    connects_.insert_or_assign(request.connection_id, async::AbortOnDrop(task.abort_handle()));
}

// Also called for connects that have ended, and harmless for an unknown id. A result already in
// the channel still arrives; the backend ignores it when it no longer knows the id.
void SocketSide::cancel_connect(u64 connection_id) { connects_.erase(connection_id); }

Result<std::unique_ptr<ServerStream>> SocketSide::bridge(platform::UniqueFd stream, ByteBuffer proxy_header,
                                                         std::size_t chunk_size) {
    // Game messages are small and want to go at once.
    (void)platform::set_tcp_nodelay(stream.get());
    auto bridge = std::make_shared<Bridge>(executor_, shared_->wake_up, chunk_size);
    boost::system::error_code error;
    bridge->socket.assign(tcp::v4(), stream.get(), error);
    // On this return `stream` still owns the descriptor and closes it.
    if (error) return from_asio(error);
    stream.release();
    return std::unique_ptr<ServerStream>(
        std::make_unique<BridgedStream>(executor_, std::move(bridge), std::move(proxy_header)));
}

Result<void> SocketSide::open_udp_flow(const UdpFlowRequest& request) {
    Result<platform::UniqueFd> opened =
        platform::open_udp_flow_socket(request.source, request.target, request.unicast_interface);
    if (!opened) return opened.release_error();
    // Asked of the opened socket, because the system may have picked the source address. The check
    // comes before the task starts, so a refused flow leaves nothing behind but a descriptor that
    // closes on return.
    if (request.refuse_public_source) {
        const Result<Ipv4Endpoint> local = platform::local_endpoint(opened->get());
        if (!local) return local.error();
        if (datapath::is_public_ipv4(local->address))
            return Error("they would see this computer's public address", ErrorKind::permission_denied);
    }
    auto socket = std::make_shared<udp::socket>(executor_);
    boost::system::error_code error;
    socket->assign(udp::v4(), opened->get(), error);
    if (error) return from_asio(error);
    opened->release();
    async::JoinHandle<void> task = async::spawn(executor_, udp_flow_task(shared_, socket, request.flow_id));
    // A flow already stored under this id is destroyed here, which closes its socket and stops its
    // task.
    udp_flows_.insert_or_assign(request.flow_id,
                                std::make_unique<UdpFlow>(socket, async::AbortOnDrop(task.abort_handle())));
    return {};
}

void SocketSide::send_udp(u64 flow_id, ByteView datagram) {
    // A datagram for an unknown flow, or one the system refuses, is dropped silently, as UDP
    // allows.
    const auto flow = udp_flows_.find(flow_id);
    if (flow != udp_flows_.end())
        (void)platform::send_datagram(flow->second->socket->native_handle(), datagram);
}

void SocketSide::close_udp_flow(u64 flow_id) { udp_flows_.erase(flow_id); }

void SocketSide::recycle(ByteBuffer buffer) {
    // Buffers made to measure for large datagrams have another capacity and are freed here, as are
    // pooled ones once 1024 are waiting.
    if (buffer.capacity() == k_pooled_datagram_size &&
        shared_->spare_datagrams.size() < k_max_pooled_datagrams)
        shared_->spare_datagrams.push_back(std::move(buffer));
}

std::unique_ptr<L4Backend> create_l4_backend(const async::Executor& executor, datapath::TunnelTable tunnels,
                                             L4Limits limits, u64 seed, async::Sender<L4TaskEvent> events,
                                             async::Notify wake_up) {
    // Every bridged connection and UDP flow holds a descriptor, so this limit bounds the number of
    // players. If it cannot be raised, the backend still starts with the present one.
    if (const Result<u64> files = platform::raise_open_file_limit(); !files)
        VK_WARN(k_log_target, "cannot raise the limit of open files", {"error", files.error().to_string()});
    auto side = std::make_unique<SocketSide>(executor, std::move(events), std::move(wake_up));
    return std::make_unique<L4Backend>(std::move(tunnels), std::move(limits), seed, std::move(side));
}

}  // namespace veskaloom::backend::l4

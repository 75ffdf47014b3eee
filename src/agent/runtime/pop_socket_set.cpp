#include "agent/runtime/pop_socket_set.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "agent/boost/bypass.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "agent/udpcheck/udp_check.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "platform/game_server_sockets.hpp"
#include "platform/socket_options.hpp"
#include "platform/udp_socket.hpp"

namespace veskaloom::runtime {

namespace {

namespace asio = ::boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// Hands every datagram of `socket` to the runtime as the command `make` builds from its bytes
// and sender, until the socket is closed or the runtime has stopped. `coalesced`: the socket
// has receive offload on.
template <typename Make>
async::Task<void> read_datagrams(std::shared_ptr<Descriptor> socket, async::Sender<RuntimeCommand> commands,
                                 bool coalesced, Make make) {
    platform::ReceiveBatch batch(k_reader_batch, k_reader_buffer_size, coalesced);
    for (;;) {
        const auto [waited] =
            co_await socket->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!socket->is_open()) co_return;
        if (waited) {
            co_await async::sleep_for(std::chrono::milliseconds(k_reader_error_pause_ms));
            continue;
        }
        for (;;) {
            const Result<void> received = platform::receive_datagrams(socket->native_handle(), batch);
            if (!received) {
                if (received.error().kind() != ErrorKind::would_block)
                    co_await async::sleep_for(std::chrono::milliseconds(k_reader_error_pause_ms));
                break;
            }
            if (batch.dropped() > 0)
                VK_DEBUG(k_log_target, "dropped datagrams larger than the receive buffer",
                         {"count", batch.dropped()});
            for (const platform::BatchDatagram& datagram : batch.datagrams()) {
                RuntimeCommand command = make(datagram.bytes, datagram.from);
                const async::SendResult<RuntimeCommand> sent = co_await commands.send(std::move(command));
                if (!sent) co_return;  // the runtime has stopped
            }
            // The socket was empty a moment ago: the wait, which asks the kernel afresh whether
            // it is readable, costs no more than the receive that would find nothing.
            if (!batch.filled()) break;
        }
    }
}

// A buffer given back by the runtime, or a new one with room for any datagram it takes.
ByteBuffer take_spare(std::vector<ByteBuffer>& spare) {
    if (spare.empty()) {
        ByteBuffer fresh;
        fresh.reserve(k_reader_buffer_size);
        return fresh;
    }
    ByteBuffer buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

Result<std::shared_ptr<Descriptor>> register_socket(const async::Executor& executor, platform::UniqueFd fd) {
    auto socket = std::make_shared<Descriptor>(executor);
    ::boost::system::error_code error;
    socket->assign(fd.get(), error);
    if (error) return Error(error.message());
    fd.release();  // the descriptor owns it now
    return socket;
}

// The warning text of a link socket's receive buffer, if any.
std::optional<std::string> buffer_warning(int socket) {
    Result<u32> granted = platform::raise_receive_buffer(socket, k_link_receive_buffer);
    if (!granted)
        return fmt::format("cannot set the receive buffer of a link: {}", granted.error().to_string());
    return platform::receive_buffer_warning(*granted, k_link_receive_buffer);
}

}  // namespace

struct PopSocketSet::LinkSocket {
    LinkSocket(std::shared_ptr<Descriptor> registered, async::AbortHandle reading)
        : socket(std::move(registered)), reader(std::move(reading)) {}
    LinkSocket(const LinkSocket&) = delete;
    LinkSocket& operator=(const LinkSocket&) = delete;
    ~LinkSocket() {
        ::boost::system::error_code ignored;
        socket->close(ignored);
    }

    std::shared_ptr<Descriptor> socket;
    async::AbortOnDrop reader;
    // Runs of equal datagrams go down as one buffer until the kernel refuses that.
    bool segmenting = true;
};

async::Task<void> measure_socket_reader(platform::UniqueFd socket, async::Sender<RuntimeCommand> commands) {
    const async::Executor executor = co_await asio::this_coro::executor;
    Result<std::shared_ptr<Descriptor>> registered = register_socket(executor, std::move(socket));
    if (!registered) co_return;
    co_await read_datagrams(
        std::move(*registered), std::move(commands), false, [](ByteView bytes, Ipv4Endpoint from) {
            return RuntimeCommand(MeasureDatagram{ByteBuffer(bytes.begin(), bytes.end()), from});
        });
}

PopSocketSet::PopSocketSet(async::Executor executor, async::Sender<RuntimeCommand> commands,
                           platform::UniqueFd measure)
    : executor_(std::move(executor)), commands_(std::move(commands)), measure_(std::move(measure)) {}

PopSocketSet::~PopSocketSet() = default;

Result<PopSockets::Opened> PopSocketSet::open_link_socket(u64 link_id, Ipv4Endpoint pop) {
    platform::UniqueFd fd = VK_TRY(platform::open_udp_socket());
    // Datagrams leave with "don't fragment" so the link can probe its path's MTU, and never
    // through boost routing's adapter, which may have a route to the PoP's address.
    platform::enable_mtu_probing(fd.get());
    boost::bind_around_boost_adapter(fd.get(), pop.address);
    VK_TRY(platform::connect_udp_socket(fd.get(), pop));
    // Without receive offload (an older kernel) the reader takes one datagram per buffer.
    const bool coalesced = platform::enable_receive_offload(fd.get()).has_value();
    Opened opened{buffer_warning(fd.get())};
    std::shared_ptr<Descriptor> socket = VK_TRY(register_socket(executor_, std::move(fd)));
    // The old socket's reader stops and the socket closes before the new one takes its place.
    links_.erase(link_id);
    auto reader = async::spawn(
        executor_,
        read_datagrams(socket, commands_, coalesced, [link_id, spare = spare_](ByteView bytes, Ipv4Endpoint) {
            ByteBuffer data = take_spare(*spare);
            data.assign(bytes.begin(), bytes.end());
            return RuntimeCommand(LinkDatagram{std::move(data), link_id});
        }));
    links_.emplace(link_id, std::make_unique<LinkSocket>(std::move(socket), reader.abort_handle()));
    return opened;
}

PopSockets::SendOutcome PopSocketSet::send_on_link(u64 link_id, ByteView datagram) {
    return send_many_on_link(link_id, std::span(&datagram, 1)).outcome;
}

PopSockets::ManySent PopSocketSet::send_many_on_link(u64 link_id, std::span<const ByteView> datagrams) {
    const auto link = links_.find(link_id);
    if (link == links_.end()) return {0, SendOutcome::failed};
    LinkSocket& socket = *link->second;
    const platform::BatchSent sent =
        platform::send_datagrams(socket.socket->native_handle(), datagrams, socket.segmenting);
    if (sent.segmenting_refused) socket.segmenting = false;
    if (!sent.failure) return {sent.count, SendOutcome::sent};
    return {sent.count,
            platform::is_lost_path_error(*sent.failure) ? SendOutcome::lost_path : SendOutcome::failed};
}

void PopSocketSet::give_back(ByteBuffer datagram) {
    if (spare_->size() < k_spare_buffers) spare_->push_back(std::move(datagram));
}

void PopSocketSet::close_link_socket(u64 link_id) { links_.erase(link_id); }

void PopSocketSet::send_measurement(Ipv4Endpoint to, ByteView datagram) {
    boost::bind_around_boost_adapter(measure_.get(), to.address);
    (void)platform::send_datagram_to(measure_.get(), datagram, to);
}

std::optional<Ipv4Address> PopSocketSet::local_ipv4() { return udpcheck::local_ipv4_probe(); }

}  // namespace veskaloom::runtime

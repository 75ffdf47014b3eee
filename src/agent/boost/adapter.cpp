/*
 * Runs the adapter's reader thread and the buffer cycle behind it. Each packet read is copied into
 * a pooled buffer, travels through the channel as an AdapterPacket and returns its buffer to the
 * pool when destroyed. The reader holds shared ownership of the adapter, pool and counters, while
 * the session owns the thread and must interrupt and join it before it goes.
 */
#include "agent/boost/adapter.hpp"

#include <exception>
#include <system_error>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/thread_name.hpp"
#include "platform/tun_adapter.hpp"

namespace veskaloom::boost {

namespace {

// Buffers kept for reuse: enough for the packets of a busy moment in flight between the reader
// and the engine, which takes them in batches of a few hundred.
constexpr std::size_t k_pooled_buffers = 1024;
// Room for any packet of the adapter's MTU, so that a reused buffer never grows.
constexpr std::size_t k_buffer_capacity = 2048;
// The largest IPv4 packet: nothing read from the device is ever cut.
constexpr std::size_t k_read_buffer_size = 65535;

// Loops until the read ends or the channel closes. Packets are counted as read before they are
// sent, so the read count includes the dropped ones.
void read_packets(std::shared_ptr<platform::TunAdapter> adapter, async::Sender<AdapterPacket> packets,
                  std::shared_ptr<PacketPool> pool, std::atomic<u64>& read, std::atomic<u64>& dropped) {
    // One full-size buffer serves every read; only the bytes actually read are copied into a
    // pooled one, so queued packets stay small.
    ByteBuffer buffer(k_read_buffer_size);
    for (;;) {
        const Outcome<std::size_t, platform::TunReadEnd> length = adapter->read(buffer);
        if (!length) {
            if (length.error() == platform::TunReadEnd::gone)
                VK_INFO(log::k_boost_target, "the boost adapter is gone");
            return;
        }
        read.fetch_add(1, std::memory_order_relaxed);
        async::SendResult<AdapterPacket> sent = packets.try_send(pool->take(ByteView(buffer).first(*length)));
        if (sent) continue;
        // A busy engine loses the packet, as a congested link would; its sender sends again.
        if (sent.error() == async::SendError::closed) return;
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

// The buffer held so far goes back to its own pool before it is overwritten, or it would be lost
// for reuse. The self check keeps a packet from giving away the bytes it is about to keep.
AdapterPacket& AdapterPacket::operator=(AdapterPacket&& other) noexcept {
    if (this != &other) {
        if (pool_) pool_->give_back(std::move(bytes_));
        pool_ = std::move(other.pool_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

AdapterPacket::~AdapterPacket() {
    // A moved-from packet has a null pool, so each buffer is returned once, by its last holder.
    if (pool_) pool_->give_back(std::move(bytes_));
}

AdapterPacket PacketPool::take(ByteView bytes) {
    ByteBuffer buffer;
    {
        // The lock covers only the free list; allocating and copying happen outside it, so threads
        // returning buffers wait little.
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    // True only when the free list was empty, since give_back refuses buffers without capacity.
    if (buffer.capacity() == 0) buffer.reserve(k_buffer_capacity);
    buffer.assign(bytes.begin(), bytes.end());
    // Needs the pool to be owned by a shared_ptr. Each packet then keeps the pool alive, so it may
    // outlive the session.
    return AdapterPacket(shared_from_this(), std::move(buffer));
}

void PacketPool::give_back(ByteBuffer buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    // At 1024 free buffers a further one is simply freed, which bounds the memory kept after a
    // burst.
    if (free_.size() < k_pooled_buffers) free_.push_back(std::move(buffer));
}

AdapterSession::AdapterSession(std::shared_ptr<platform::TunAdapter> adapter,
                               std::shared_ptr<PacketPool> pool)
    : adapter_(std::move(adapter)), pool_(std::move(pool)) {}

// Destroying a std::thread that is still joinable ends the process, so the reader is joined before
// the members go.
AdapterSession::~AdapterSession() { close_adapter_session(*this); }

u32 AdapterSession::interface_index() const { return adapter_->index(); }

const std::string& AdapterSession::name() const { return adapter_->name(); }

bool AdapterSession::send(ByteView packet) const { return adapter_->write(packet); }

Result<std::unique_ptr<AdapterSession>> create_boost_adapter(const AdapterSettings& settings,
                                                             async::Sender<AdapterPacket> packets) {
    Result<platform::TunAdapter> made =
        platform::TunAdapter::create({settings.name, settings.display_name, settings.address, settings.mtu});
    if (!made) return made.release_error();
    // The session exists before the thread starts, so if starting fails its destructor cleans up,
    // with no reader to join.
    auto session = std::make_unique<AdapterSession>(
        std::make_shared<platform::TunAdapter>(made.release_value()), std::make_shared<PacketPool>());
    try {
        // The reader shares the adapter, so it is never closed under a running read.
        session->reader_ = std::thread([adapter = session->adapter_, packets = std::move(packets),
                                        pool = session->pool_, counters = session->counters_]() mutable {
            platform::name_this_thread("boost-adapter");
            // An exception leaving a thread's function would terminate the process; here it is
            // logged and only the reader ends.
            try {
                read_packets(std::move(adapter), std::move(packets), std::move(pool), counters->read,
                             counters->dropped);
            } catch (const std::exception& error) {
                VK_ERROR(log::k_boost_target, "the adapter reader failed", {"error", error.what()});
            } catch (...) {
                VK_ERROR(log::k_boost_target, "the adapter reader failed");
            }
        });
    } catch (const std::system_error& error) {
        return Error(std::string("cannot start the adapter reader: ") + error.what());
    }
    return session;
}

async::OneShotReceiver<Result<std::unique_ptr<AdapterSession>>> boost_adapter_job(
    async::BlockingPool& pool, AdapterSettings settings, async::Sender<AdapterPacket> packets) {
    // The lambda is mutable so that the sender can be moved on into the reader.
    return pool.spawn([settings = std::move(settings), packets = std::move(packets)]() mutable {
        return create_boost_adapter(settings, std::move(packets));
    });
}

void close_adapter_session(AdapterSession& session) {
    // Interrupting comes first, since the join would otherwise wait on a reader blocked in a read.
    // The joinable test makes a second call harmless, such as the destructor's after an explicit
    // close.
    session.adapter_->interrupt();
    if (session.reader_.joinable()) session.reader_.join();
}

}  // namespace veskaloom::boost

#pragma once
// The boost adapter: the virtual network adapter into which the PoPs' game addresses are
// routed. A thread of its own ("boost-adapter") reads the packets the system routes into it
// and hands them to the engine's channel without ever waiting; the engine writes the answers
// back. Closing the session removes the adapter, and with it every route through it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/blocking_pool.hpp"
#include "base/async/channel.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {
class TunAdapter;
}

namespace veskaloom::boost {

// The device name (at most 15 bytes on Linux) and the name shown for it.
inline constexpr std::string_view k_adapter_name = "veskaloom-boost";
inline constexpr std::string_view k_adapter_display_name = "Veskaloom boost routing";
inline constexpr Ipv4Address k_adapter_address{10, 255, 79, 1};
inline constexpr u32 k_adapter_mtu = 1500;
// The engine's channel of captured packets.
inline constexpr std::size_t k_adapter_channel_capacity = 4096;

struct AdapterSettings {
    std::string name{k_adapter_name};
    std::string display_name{k_adapter_display_name};
    Ipv4Address address = k_adapter_address;
    u32 mtu = k_adapter_mtu;
};

class PacketPool;

// One captured packet. Its buffer goes back to the session's pool when it is dropped, so a
// steady stream of packets allocates nothing.
class AdapterPacket {
public:
    AdapterPacket(std::shared_ptr<PacketPool> pool, ByteBuffer bytes)
        : pool_(std::move(pool)), bytes_(std::move(bytes)) {}
    AdapterPacket(AdapterPacket&&) noexcept = default;
    AdapterPacket& operator=(AdapterPacket&& other) noexcept;
    AdapterPacket(const AdapterPacket&) = delete;
    AdapterPacket& operator=(const AdapterPacket&) = delete;
    ~AdapterPacket();

    ByteView bytes() const { return bytes_; }

private:
    std::shared_ptr<PacketPool> pool_;
    ByteBuffer bytes_;
};

// Buffers for captured packets, kept for reuse up to a bound. Any thread.
class PacketPool : public std::enable_shared_from_this<PacketPool> {
public:
    // A packet holding a copy of `bytes`, in a reused buffer when one is free.
    AdapterPacket take(ByteView bytes);
    void give_back(ByteBuffer buffer);

private:
    std::mutex mutex_;
    std::vector<ByteBuffer> free_;
};

class AdapterSession;

// Makes the adapter with its address and MTU (IPv6 off) and starts its reader, which sends
// every packet into `packets` without waiting: a full channel drops the packet, a closed one
// ends the reader. Errors name the failed step; nothing made is left behind. Blocking.
Result<std::unique_ptr<AdapterSession>> create_boost_adapter(const AdapterSettings& settings,
                                                             async::Sender<AdapterPacket> packets);

// create_boost_adapter on the pool; the result comes through the handle.
async::OneShotReceiver<Result<std::unique_ptr<AdapterSession>>> boost_adapter_job(
    async::BlockingPool& pool, AdapterSettings settings, async::Sender<AdapterPacket> packets);

class AdapterSession {
public:
    AdapterSession(std::shared_ptr<platform::TunAdapter> adapter, std::shared_ptr<PacketPool> pool);
    AdapterSession(const AdapterSession&) = delete;
    AdapterSession& operator=(const AdapterSession&) = delete;
    // Closes the session (close_adapter_session) and, once the reader has let go, the adapter.
    ~AdapterSession();

    u32 interface_index() const;
    const std::string& name() const;

    // Writes one IPv4 packet into the adapter, for the system to deliver; false when it was
    // refused (the packet is then lost, as on a congested link). The engine's thread.
    bool send(ByteView packet) const;

    // Packets read, and those dropped for a full channel.
    u64 packets_read() const { return counters_->read.load(std::memory_order_relaxed); }
    u64 packets_dropped() const { return counters_->dropped.load(std::memory_order_relaxed); }

private:
    friend Result<std::unique_ptr<AdapterSession>> create_boost_adapter(const AdapterSettings&,
                                                                        async::Sender<AdapterPacket>);
    friend void close_adapter_session(AdapterSession& session);

    struct Counters {
        std::atomic<u64> read{0};
        std::atomic<u64> dropped{0};
    };

    std::shared_ptr<platform::TunAdapter> adapter_;
    std::shared_ptr<PacketPool> pool_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::thread reader_;
};

// Stops the reader and waits for it to end; the adapter stays until the session goes.
void close_adapter_session(AdapterSession& session);

}  // namespace veskaloom::boost

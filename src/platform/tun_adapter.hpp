#pragma once
// A virtual network adapter: a TUN device that carries bare IPv4 packets between the kernel and
// this process. It is not persistent: when its descriptor closes (its owner goes, or the process
// dies) the kernel removes the device together with its address and every route through it.

#include <atomic>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/outcome.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

struct TunSettings {
    std::string name;          // the device name, 1 to 15 bytes
    std::string display_name;  // shown as the device's alias
    Ipv4Address address;       // its own address, prefix length 32
    u32 mtu = 1500;
};

// Why a read ended without a packet.
enum class TunReadEnd : u8 {
    interrupted,  // interrupt() was called
    gone,         // the device was removed, or reading failed
};

class TunAdapter {
public:
    // Makes the device (failing when one of that name exists), turns IPv6 off on it, sets its
    // MTU and alias, brings it up and gives it its address. Errors name the step that failed;
    // whatever was made is removed again. Blocking; needs CAP_NET_ADMIN.
    static Result<TunAdapter> create(const TunSettings& settings);

    const std::string& name() const { return name_; }
    u32 index() const { return index_; }

    // Waits for the next packet and copies it into `buffer` (a packet longer than the buffer is
    // cut). Blocks until a packet comes, interrupt() is called or the device goes. For one
    // reading thread at a time.
    Outcome<std::size_t, TunReadEnd> read(MutableByteView buffer) const;

    // Hands one IPv4 packet to the kernel without waiting; false when it was not taken whole.
    // Any thread, also while another one reads.
    bool write(ByteView packet) const;

    // Makes the current and every later read() end with `interrupted`. Any thread.
    void interrupt() const;

private:
    TunAdapter(UniqueFd device, UniqueFd wake, std::string name, u32 index)
        : device_(std::move(device)), wake_(std::move(wake)), name_(std::move(name)), index_(index) {}

    UniqueFd device_;
    // interrupt() raises the flag, which a busy reader sees without a system call, and signals
    // the eventfd, which wakes a waiting one.
    std::unique_ptr<std::atomic<bool>> stopped_ = std::make_unique<std::atomic<bool>>(false);
    UniqueFd wake_;
    std::string name_;
    u32 index_ = 0;
};

}  // namespace veskaloom::platform

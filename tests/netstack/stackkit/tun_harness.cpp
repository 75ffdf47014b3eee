/*
 * Connects the stack to the kernel's TCP through a TUN device and drives both from one thread.
 * Frames read in pump() go through send_later(), which may lose, hold or delay them, and then
 * reach the stack through from_kernel(), where a SYN to an accepted port first gets its own
 * socket. Sinks run next, and the stack's output returns by way of transmit(), out_ and the same
 * send_later(). Nothing moves unless pump() is called, so a test must keep pumping while it waits
 * for a kernel socket.
 */
#include "stackkit/tun_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/tun_device.hpp"

namespace veskaloom::netstack::test {
namespace {

Result<void> set_flags_up(int sock, const char* name) {
    ifreq request{};
    // The request starts zeroed and one byte less than the field is copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) return platform::os_error("SIOCGIFFLAGS", errno);
    // The flags are read first and written back with two added, since SIOCSIFFLAGS sets the whole
    // word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) return platform::os_error("SIOCSIFFLAGS", errno);
    return {};
}

// The datagram socket carries no traffic; it is only a handle for the ioctls. Each step runs only
// if the one before succeeded, and the socket is closed either way.
Result<void> configure(const char* name) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return platform::os_error("socket", errno);
    auto set_address = [&](unsigned long request_code, u32 address) -> Result<void> {
        ifreq request{};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(address);
        std::memcpy(&request.ifr_addr, &sin, sizeof sin);
        if (ioctl(sock, request_code, &request) != 0) return platform::os_error("set address", errno);
        return {};
    };
    // Loopback starts down in a new network namespace.
    Result<void> result = set_flags_up(sock, "lo");
    if (result) result = set_address(SIOCSIFADDR, kernel_address);
    if (result) result = set_address(SIOCSIFNETMASK, 0xFFFFFF00);
    if (result) {
        ifreq request{};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        request.ifr_mtu = tun_mtu;
        if (ioctl(sock, SIOCSIFMTU, &request) != 0) result = platform::os_error("SIOCSIFMTU", errno);
    }
    if (result) result = set_flags_up(sock, name);
    ::close(sock);
    return result;
}

}  // namespace

Result<std::unique_ptr<TunHarness>> TunHarness::create(u64 seed, bool offloads) {
    // A private namespace per test process: nothing here can reach any other network.
    if (unshare(CLONE_NEWNET) != 0) return platform::os_error("unshare", errno);
    const std::string name = "vkt" + std::to_string(getpid());
    platform::UniqueFd fd = VK_TRY(platform::open_tun_device(name, {.offloads = offloads}));
    if (auto configured = configure(name.c_str()); !configured) return configured.release_error();
    return std::unique_ptr<TunHarness>(new TunHarness(std::move(fd), name, seed, offloads));
}

TunHarness::TunHarness(platform::UniqueFd fd, std::string name, u64 seed, bool offloads)
    : fd_(std::move(fd)),
      name_(std::move(name)),
      frame_header_(offloads ? packet::vnet_header_size : 0),
      stack_(*this, {tun_mtu, seed}),
      random_(seed) {}

TunHarness::~TunHarness() = default;

u64 TunHarness::now() const { return SystemClock().monotonic_ms(); }

Connection* TunHarness::connection_on(u16 kernel_port) {
    // The map is ordered by remote address first, so a port alone can't be looked up and every
    // entry is checked. The result is null until a SYN from that port has been accepted.
    for (auto& [tuple, connection] : connections_)
        if (tuple.remote.port == kernel_port) return &connection;
    return nullptr;
}

// The stack writes its packet into the returned part of out_, behind room for the frame header.
// out_length_ remembers the full frame size for pump(), which must pass the frame on before the
// next call overwrites it.
MutableByteView TunHarness::transmit(std::size_t length) {
    // A plain packet: its checksum is complete and the kernel has nothing to segment.
    out_length_ = frame_header_ + length;
    std::fill_n(out_.begin(), out_length_, 0);
    return MutableByteView(out_).subspan(frame_header_, length);
}

void TunHarness::from_device(ByteView frame) {
    if (frame_header_ == 0) return send_later(true, frame);
    const auto header = packet::parse_vnet_header(frame);
    if (!header) return;
    // Counted before any impairment, so segments that are then lost are included.
    if (header->gso() == packet::VnetGso::tcp_v4) ++large_segments_from_kernel_;
    // The header is cut off here, so its verdict on the checksum travels beside the packet, also
    // through a delay.
    send_later(
        true, frame.subspan(frame_header_),
        packet::vnet_checksum_trusted(*header) ? TransportChecksum::trusted : TransportChecksum::verify);
}

void TunHarness::from_kernel(ByteView packet, TransportChecksum checksum) {
    const auto view = packet::parse_ipv4_packet(packet);
    // Only an opening SYN creates a connection; a SYN-ACK doesn't.
    if (view && view->is_tcp() && view->has_tcp_flag(packet::tcp_flag::syn) &&
        !view->has_tcp_flag(packet::tcp_flag::ack)) {
        const FourTuple tuple{view->source_endpoint(), view->destination_endpoint()};
        const auto accept = accept_.find(tuple.local.port);
        // A retransmitted SYN finds its tuple already present and opens no second socket.
        if (accept != accept_.end() && !connections_.contains(tuple)) {
            Connection connection;
            connection.tuple = tuple;
            // The socket works over these buffers, so they get their final size before open(), and
            // the later move into the map must leave their storage in place, as moving a vector
            // does.
            connection.receive_buffer.resize(accept->second.receive_size);
            connection.send_region.resize(accept->second.send_size);
            auto socket = stack_.open({connection.receive_buffer, connection.send_region,
                                       accept->second.hold_syn_ack, 60000, 180000});
            if (socket && stack_.listen(*socket, tuple)) {
                connection.socket = *socket;
                if (accept->second.make_sink) connection.sink = accept->second.make_sink();
                connections_.emplace(tuple, std::move(connection));
            }
        }
    }
    // The SYN is handed over only after listen(), so the new socket is there to answer it. All
    // other packets take this path too.
    stack_.receive(packet, checksum);
}

void TunHarness::to_kernel(ByteView packet) {
    // Counts attempts, including packets that the write then drops.
    ++packets_to_kernel_;
    // A full TUN queue drops the packet, like a congested link would.
    [[maybe_unused]] const auto written = ::write(fd_.get(), packet.data(), packet.size());
}

void TunHarness::deliver(bool to_stack, ByteView packet, TransportChecksum checksum) {
    if (to_stack)
        from_kernel(packet, checksum);
    else
        to_kernel(packet);
}

// A packet first meets a running loss burst, then the chance of a new one, then reordering, then
// delay. Bursts and counters are kept per direction, index 0 towards the kernel and 1 towards the
// stack, while the reorder slot is shared by both.
void TunHarness::send_later(bool to_stack, ByteView packet, TransportChecksum checksum) {
    const std::size_t direction = to_stack ? 1 : 0;
    Burst& burst = bursts_[direction];
    PathCounters& counters = path_counters_[direction];
    if (burst.left > 0 && now() <= burst.ends_at) {
        --burst.left;
        ++counters.lost;
        return;
    }
    burst.left = 0;
    // The draw falls in 0 to 999, so loss_permille 20 loses at about 2 in 100 packets. It is made
    // only when loss applies, so the settings also change which random numbers later decisions
    // see.
    if (impairment_.loss_permille > 0 && (to_stack || !impairment_.spare_to_kernel) &&
        random_.next() % 1000 < impairment_.loss_permille) {
        // The packet that starts the burst is the first one lost: a burst_length of 3 leaves 2 to
        // go. The length must be at least 1.
        burst = {impairment_.burst_length - 1, now() + impairment_.burst_ms};
        ++counters.lost;
        return;
    }
    ++counters.passed;
    if (impairment_.reorder_permille > 0 && !held_for_reorder_ &&
        random_.next() % 1000 < impairment_.reorder_permille) {
        // The packet waits here until another one gets through, in either direction. It is copied
        // because the view points into a buffer that is reused for the next frame.
        held_for_reorder_.emplace(Delayed{0, to_stack, ByteBuffer(packet.begin(), packet.end()), checksum});
        return;
    }
    if (impairment_.delay_ms > 0) {
        delayed_.push_back(
            {now() + impairment_.delay_ms, to_stack, ByteBuffer(packet.begin(), packet.end()), checksum});
    } else {
        deliver(to_stack, packet, checksum);
    }
    // The held packet goes out behind the one that overtook it.
    if (held_for_reorder_) {
        Delayed held = std::move(*held_for_reorder_);
        held_for_reorder_.reset();
        if (impairment_.delay_ms > 0) {
            // The delay counts from the overtaking packet: held at 100 ms and overtaken at 130
            // with a delay of 50, both are due at 180, and the held one is queued second.
            held.due = now() + impairment_.delay_ms;
            delayed_.push_back(std::move(held));
        } else {
            deliver(held.to_stack, held.packet, held.checksum);
        }
    }
}

void TunHarness::pump(int wait_ms) {
    pollfd pfd{fd_.get(), POLLIN, 0};
    ::poll(&pfd, 1, wait_ms);
    const u64 start = now();
    // The stack's clock is set before it receives anything, so the whole pass runs on one time.
    stack_.set_time(start);

    std::array<u8, 65536 + packet::vnet_header_size> in{};
    // The limit lets sinks and output have their turn even when the kernel keeps sending. The loop
    // relies on read() returning at once when no frame waits.
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::read(fd_.get(), in.data(), in.size());
        if (n <= 0) break;
        from_device(ByteView(in).first(static_cast<std::size_t>(n)));
    }
    if (!delayed_.empty()) {
        const u64 t = now();
        std::vector<Delayed> due;
        // A packet that isn't due stays queued for a later pass; the due ones are taken out first
        // and delivered afterwards.
        std::erase_if(delayed_, [&](Delayed& d) {
            if (d.due > t) return false;
            due.push_back(std::move(d));
            return true;
        });
        for (auto& d : due) deliver(d.to_stack, d.packet, d.checksum);
    }
    // Sinks run after input and before output, so they see the newest data and what they send can
    // leave in this same pass.
    for (auto& [tuple, connection] : connections_)
        if (connection.sink) connection.sink->pump(stack_, connection.socket);
    for (int i = 0; i < 4096 && stack_.transmit(); ++i) send_later(false, ByteView(out_).first(out_length_));
}

bool TunHarness::run_until(const std::function<bool()>& done, u64 timeout_ms) {
    const u64 deadline = now() + timeout_ms;
    // The condition is tested before the clock, so it is checked at least once even with a timeout
    // of 0.
    while (!done()) {
        if (now() >= deadline) return false;
        pump(1);
    }
    return true;
}

void TunHarness::run_for(u64 ms) {
    const u64 end = now() + ms;
    // The extra second keeps the timeout from ending the wait first: for 50 ms the condition holds
    // at 50, the timeout only at 1050.
    run_until([&] { return now() >= end; }, ms + 1000);
}

// ---- Kernel sockets -------------------------------------------------------------------------

Result<KernelSocket> KernelSocket::connect(u16 port, int receive_buffer) {
    platform::UniqueFd owned(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!owned) return platform::os_error("socket", errno);
    const int fd = owned.get();
    KernelSocket socket(std::move(owned));
    // The buffer size is set before connecting because the kernel picks its window scale for the
    // SYN.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(stack_address);
    // A non-blocking connect normally reports EINPROGRESS; the handshake completes only as the
    // harness is pumped.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return platform::os_error("connect", errno);
    return socket;
}

u16 KernelSocket::local_port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

bool KernelSocket::connected() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    // False again once either side has begun to close, as the state is then no longer ESTABLISHED.
    return getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

std::size_t KernelSocket::send_some(ByteView data) {
    // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE and end the test
    // process. An error gives 0 too, just like a full buffer.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

long KernelSocket::receive_some(MutableByteView out) {
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n > 0) return n;
    if (n == 0) return -1;
    // A reset connection, for example, gives -ECONNRESET.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
}

void KernelSocket::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

void KernelSocket::reset() {
    // Lingering for zero seconds makes the close discard unsent data and send an RST instead of a
    // FIN.
    linger option{1, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    fd_.reset();
}

// The exit status is dropped, and a pipe that can't be opened gives an empty string.
std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace veskaloom::netstack::test

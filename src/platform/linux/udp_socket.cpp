/*
 * Opens IPv4 UDP sockets and moves datagrams through them in batches, with kernel coalescing on
 * receive and kernel segmentation on send. Receiving fills the reusable buffers of a ReceiveBatch
 * with one successful recvmmsg, then lists views into those buffers, so the views hold only until
 * the batch is received into again. Sending packs runs of datagrams into a SendCall and repeats
 * sendmmsg until everything is accepted or an error stops it.
 */
#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/socket_address.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {

Result<UniqueFd> open_udp_socket() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return os_error(errno);
    const sockaddr_in any = to_sockaddr({});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return os_error(errno);
    return fd;
}

Result<void> connect_udp_socket(int socket, Ipv4Endpoint to) {
    const sockaddr_in address = to_sockaddr(to);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_error(errno);
    return {};
}

// Both descriptors refer to the same socket, so its options, connected peer and non-blocking mode
// are shared, and closing one leaves the other usable.
Result<UniqueFd> duplicate_socket(int socket) {
    UniqueFd copy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!copy) return os_error(errno);
    return copy;
}

// From here on one receive buffer may hold several datagrams of a sender, so the socket should be
// read with a ReceiveBatch built as coalesced.
Result<void> enable_receive_offload(int socket) {
    const int on = 1;
    if (::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return os_error(errno);
    return {};
}

namespace {

// The most segments the kernel puts in one coalesced buffer (UDP_MAX_SEGMENTS), so that the
// datagram table is sized once.
constexpr std::size_t k_segments_per_buffer = 128;

}  // namespace

// Parallel arrays with one entry per slot. The headers hold pointers into the other vectors, so
// none of these may be resized once reset() has run.
struct ReceiveBatch::Slots {
    Slots(std::size_t count, std::size_t size)
        : buffer_size(size),
          buffers(count * size),
          iovecs(count),
          senders(count),
          controls(count),
          headers(count) {}

    // Sets every header up again: the kernel writes its lengths back.
    void reset() {
        for (std::size_t i = 0; i < headers.size(); ++i) {
            // Slot i owns its own stretch of the one big buffer: with 2000-byte buffers, slot 3
            // starts at byte 6000.
            iovecs[i] = {buffers.data() + i * buffer_size, buffer_size};
            msghdr& header = headers[i].msg_hdr;
            header = {};
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof senders[i];
            header.msg_iov = &iovecs[i];
            header.msg_iovlen = 1;
            header.msg_control = controls[i].bytes;
            header.msg_controllen = sizeof controls[i].bytes;
            headers[i].msg_len = 0;
        }
    }

    // The segment size the kernel coalesced a buffer at; 0 when it holds one datagram.
    std::size_t segment_size(std::size_t slot) const {
        const msghdr& header = headers[slot].msg_hdr;
        for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control;
             control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
            if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
            int size = 0;
            // Copied out rather than read through a cast pointer, since control data carries no
            // alignment promise for an int.
            std::memcpy(&size, CMSG_DATA(control), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
        return 0;
    }

    Ipv4Endpoint sender(std::size_t slot) const {
        const sockaddr_storage& from = senders[slot];
        // An address that is too short or not IPv4 gives the default endpoint instead of reading
        // bytes the kernel did not fill.
        if (headers[slot].msg_hdr.msg_namelen < sizeof(sockaddr_in) || from.ss_family != AF_INET) return {};
        return from_sockaddr(reinterpret_cast<const sockaddr_in&>(from));
    }

    struct Control {
        // Room for one int, the UDP_GRO size; the alignment lets the CMSG macros treat the bytes
        // as a cmsghdr.
        alignas(cmsghdr) u8 bytes[CMSG_SPACE(sizeof(int))];
    };

    std::size_t buffer_size;
    std::vector<u8> buffers;
    std::vector<iovec> iovecs;
    std::vector<sockaddr_storage> senders;
    std::vector<Control> controls;
    std::vector<mmsghdr> headers;
};

ReceiveBatch::ReceiveBatch(std::size_t slots, std::size_t largest, bool coalesced)
    : largest_(largest), slots_(std::make_unique<Slots>(slots, coalesced ? k_coalesced_size : largest)) {
    // Reserved for the fullest case, so that receiving need not allocate: 8 coalesced slots
    // reserve 1024 entries.
    datagrams_.reserve(coalesced ? slots * k_segments_per_buffer : slots);
}

ReceiveBatch::~ReceiveBatch() = default;

// Takes what is waiting without blocking. An empty queue is the error EAGAIN, and on any error the
// batch keeps the list and counters of the call before.
Result<void> receive_datagrams(int socket, ReceiveBatch& batch) {
    ReceiveBatch::Slots& slots = *batch.slots_;
    slots.reset();
    int received;
    do {
        // MSG_TRUNC makes msg_len the real length even when the buffer was too small, which the
        // drop count below depends on.
        received = ::recvmmsg(socket, slots.headers.data(), static_cast<unsigned>(slots.headers.size()),
                              MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return os_error(errno);

    batch.datagrams_.clear();
    batch.dropped_ = 0;
    // Every slot was used, so more datagrams may still be queued.
    batch.filled_ = static_cast<std::size_t>(received) == slots.headers.size();
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(received); ++slot) {
        const mmsghdr& message = slots.headers[slot];
        const std::size_t length = message.msg_len;
        const std::size_t segment = slots.segment_size(slot);
        // The loss is counted in datagrams, rounded up: 3500 bytes in segments of 1200 count as 3.
        if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || length > slots.buffer_size) {
            // Cut by the buffer: whatever it held is incomplete.
            batch.dropped_ += segment ? (length + segment - 1) / segment : 1;
            continue;
        }
        const ByteView bytes(slots.buffers.data() + slot * slots.buffer_size, length);
        const Ipv4Endpoint from = slots.sender(slot);
        // The limit is checked per datagram because a coalesced buffer may be larger than
        // `largest_`.
        const auto keep = [&](ByteView datagram) {
            if (datagram.size() > batch.largest_)
                ++batch.dropped_;
            else
                batch.datagrams_.push_back({datagram, from});
        };
        // Handled apart from the loop below, which would not advance by a step of 0. An empty
        // datagram is also kept this way.
        if (segment == 0) {
            keep(bytes);
            continue;
        }
        // The last piece may be short: 2500 bytes at 1200 give pieces of 1200, 1200 and 100.
        for (std::size_t offset = 0; offset < length; offset += segment)
            keep(bytes.subspan(offset, std::min(segment, length - offset)));
    }
    return {};
}

// A full send buffer comes back as EAGAIN, even on a blocking socket.
Result<void> send_datagram_to(int socket, ByteView datagram, Ipv4Endpoint to) {
    const sockaddr_in address = to_sockaddr(to);
    ssize_t sent;
    do {
        sent = ::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return os_error(errno);
    return {};
}

namespace {

// The kernel cuts at most this many datagrams from one buffer (UDP_MAX_SEGMENTS of older
// kernels), and takes at most an IPv4 datagram's largest payload in it.
constexpr std::size_t k_max_segments = 64;
constexpr std::size_t k_max_segmented_bytes = 65507;
// Messages and datagrams in one sendmmsg call, their headers on the stack.
constexpr std::size_t k_messages_per_call = 64;
// Four full runs of 64 use this up, as 64 messages of one datagram use up the other limit.
constexpr std::size_t k_datagrams_per_call = 256;

// These overloads let one set of templates serve both kinds of datagram. Plain views carry no
// address, so two of them always match.
const ByteView& bytes_of(const ByteView& datagram) { return datagram; }
const ByteView& bytes_of(const AddressedDatagram& datagram) { return datagram.bytes; }
bool same_address(const ByteView&, const ByteView&) { return true; }
bool same_address(const AddressedDatagram& a, const AddressedDatagram& b) { return a.to == b.to; }

// How many datagrams from the first, at most `most`, form one run the kernel can cut apart: of
// the first's size and to its address, the last maybe shorter.
template <typename Datagram>
std::size_t run_length(std::span<const Datagram> datagrams, std::size_t most) {
    const std::size_t size = bytes_of(datagrams[0]).size();
    // An empty datagram goes alone; its size would also be a zero divisor in the next step.
    if (size == 0) return 1;
    // At 1200 bytes the byte limit allows 65507 / 1200 = 54 datagrams, fewer than the 64 segments.
    // A size above the limit gives 0, and the run is still 1.
    most = std::min({most, datagrams.size(), k_max_segments, k_max_segmented_bytes / size});
    std::size_t length = 1;
    while (length < most) {
        const ByteView next = bytes_of(datagrams[length]);
        // The kernel cuts at one fixed size, so only the last datagram may be shorter: sizes 1200,
        // 1200, 800, 1200 form a run of 3, and the fourth starts the next run.
        if (next.empty() || next.size() > size || !same_address(datagrams[0], datagrams[length])) break;
        ++length;
        if (next.size() < size) break;
    }
    return length;
}

// A route without checksum offload (EIO), or a run the kernel will not cut (EINVAL).
bool refuses_segmenting(int error) { return error == EIO || error == EINVAL; }

// Headers for one sendmmsg call: a message per run, an iovec per datagram.
struct SendCall {
    struct Control {
        alignas(cmsghdr) u8 bytes[CMSG_SPACE(sizeof(u16))];
    };
    // The arrays start uninitialised, and add() fills the entries it uses. Headers point into the
    // neighbouring arrays, so a filled SendCall must not be copied or moved.
    std::array<iovec, k_datagrams_per_call> iovecs;
    std::array<mmsghdr, k_messages_per_call> headers;
    std::array<Control, k_messages_per_call> controls;
    std::array<sockaddr_in, k_messages_per_call> addresses;
    std::array<std::size_t, k_messages_per_call> runs;  // datagrams in each message
    std::size_t messages = 0;
    std::size_t datagrams = 0;

    // Leaves the name null, so the message goes to the peer the socket is connected to.
    void address(const ByteView&) {}
    void address(const AddressedDatagram& datagram) {
        addresses[messages] = to_sockaddr(datagram.to);
        headers[messages].msg_hdr.msg_name = &addresses[messages];
        headers[messages].msg_hdr.msg_namelen = sizeof addresses[messages];
    }

    // Adds a message of the run at the front of `rest`; false when the call is full.
    template <typename Datagram>
    bool add(std::span<const Datagram> rest, bool segmenting) {
        if (messages == k_messages_per_call || datagrams == k_datagrams_per_call) return false;
        const std::size_t run = segmenting ? run_length(rest, k_datagrams_per_call - datagrams) : 1;
        for (std::size_t i = 0; i < run; ++i) {
            const ByteView bytes = bytes_of(rest[i]);
            // iovec has no const form; sending only reads the bytes.
            iovecs[datagrams + i] = {const_cast<u8*>(bytes.data()), bytes.size()};
        }
        // Cleared before address() writes the name into it, and so that nothing stays from an
        // earlier round.
        headers[messages] = {};
        msghdr& header = headers[messages].msg_hdr;
        header.msg_iov = &iovecs[datagrams];
        header.msg_iovlen = run;
        address(rest[0]);
        // A single datagram goes without UDP_SEGMENT, so a refusal to segment can only concern a
        // run longer than one.
        if (run > 1) {
            header.msg_control = controls[messages].bytes;
            header.msg_controllen = sizeof controls[messages].bytes;
            cmsghdr* control = CMSG_FIRSTHDR(&header);
            control->cmsg_level = SOL_UDP;
            control->cmsg_type = UDP_SEGMENT;
            control->cmsg_len = CMSG_LEN(sizeof(u16));
            // Fits in u16: a run of two or more keeps the size at 65507 / 2 or less.
            const u16 segment = static_cast<u16>(bytes_of(rest[0]).size());
            std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
        }
        runs[messages++] = run;
        datagrams += run;
        return true;
    }
};

// Sends in order. `count` grows only by datagrams the kernel accepted, so after a failure, EAGAIN
// included, it is the index of the first unsent one.
template <typename Datagram>
BatchSent send_many(int socket, std::span<const Datagram> datagrams, bool segmenting) {
    SendCall call;
    BatchSent sent;
    while (sent.count < datagrams.size()) {
        call.messages = 0;
        call.datagrams = 0;
        // Packing restarts at the first unsent datagram, so messages left over from a short count
        // are built anew.
        for (std::size_t next = sent.count;
             next < datagrams.size() && call.add(datagrams.subspan(next), segmenting);)
            next += call.runs[call.messages - 1];
        int accepted;
        do {
            accepted = ::sendmmsg(socket, call.headers.data(), static_cast<unsigned>(call.messages),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (accepted < 0 && errno == EINTR);
        if (accepted < 0) {
            // sendmmsg fails only when its first message does, so runs[0] is the run that was
            // refused. With segmenting off every run is 1, so this branch is taken at most once
            // per send_many.
            if (call.runs[0] > 1 && refuses_segmenting(errno)) {
                // The same datagrams again, one by one.
                segmenting = false;
                sent.segmenting_refused = true;
                continue;
            }
            sent.failure = os_error(errno);
            return sent;
        }
        // A short count means the next one failed; the call after says why.
        for (std::size_t i = 0; i < static_cast<std::size_t>(accepted); ++i) sent.count += call.runs[i];
    }
    return sent;
}

}  // namespace

// Needs a connected socket, as the datagrams name no destination.
BatchSent send_datagrams(int socket, std::span<const ByteView> datagrams, bool segmenting) {
    return send_many(socket, datagrams, segmenting);
}

BatchSent send_datagrams_to(int socket, std::span<const AddressedDatagram> datagrams, bool segmenting) {
    return send_many(socket, datagrams, segmenting);
}

// True for errors that point to a local address, interface or route that is gone. EAGAIN and the
// rest are false. A refused run's EINVAL does not arrive here from send_many, which retries it
// unsegmented.
bool is_lost_path_error(const Error& error) {
    switch (error.os_error()) {
        case EINVAL:
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH: return true;
        default: return false;
    }
}

}  // namespace veskaloom::platform

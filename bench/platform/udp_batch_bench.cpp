// The link socket's system calls on loopback, 1472-byte datagrams (the edge protocol's
// envelope): the CPU the receiving thread spends per datagram taking them one per recvfrom,
// sixteen per recvmmsg, and sixteen coalesced buffers per recvmmsg with GRO on (the sender hands
// the kernel runs of 32 with UDP GSO, which reach a GRO socket whole, as a GRO-capable network
// path delivers them); and the sending thread's CPU per datagram with one send each against
// sendmmsg runs of 64. Three interleaved runs of each, min/median/max. Prints; never fails.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "platform/udp_socket.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::platform;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_size = 1472;
constexpr std::size_t k_run = 32;
constexpr std::chrono::milliseconds k_duration{700};
const Ipv4Address k_loopback{127, 0, 0, 1};

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Ipv4Endpoint local_endpoint(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return {k_loopback, ntohs(address.sin_port)};
}

struct Pair {
    Pair() {
        sender = open_udp_socket().release_value();
        receiver = open_udp_socket().release_value();
        (void)connect_udp_socket(sender.get(), local_endpoint(receiver.get()));
        (void)connect_udp_socket(receiver.get(), local_endpoint(sender.get()));
        const int buffer = 8 << 20;
        ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    }
    UniqueFd sender;
    UniqueFd receiver;
};

struct Figure {
    double ns_per_datagram = 0;  // the measured thread's CPU
    double mdatagrams_per_s = 0;
};

// Runs `other` over and over in a thread of its own and `step` here until the time is up;
// `step` gives how many datagrams it handled. Measures this thread.
Figure measure(const std::function<void()>& other, const std::function<std::size_t()>& step) {
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop.load(std::memory_order_relaxed)) other();
    });
    std::size_t count = 0;
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    while (Clock::now() - start < k_duration) count += step();
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    peer.join();
    return {cpu * 1e9 / static_cast<double>(std::max<std::size_t>(count, 1)),
            static_cast<double>(count) / wall / 1e6};
}

// Waits up to 10 ms for the receiver, then takes all that waits with `take_all`.
std::size_t when_readable(const Pair& pair, const std::function<std::size_t()>& take_all) {
    pollfd wait{pair.receiver.get(), POLLIN, 0};
    return ::poll(&wait, 1, 10) == 1 ? take_all() : 0;
}

std::vector<u8> payload(k_size* k_run, 0x5A);

void send_plain(const Pair& pair) {
    const std::vector<ByteView> views(k_run, ByteView(payload).first(k_size));
    (void)send_datagrams(pair.sender.get(), views);
}

void send_coalesced(const Pair& pair) {
    const ByteView whole(payload);
    (void)send_datagrams(pair.sender.get(), std::span(&whole, 1));
}

Figure one_per_recvfrom() {
    Pair pair;
    std::vector<u8> buffer(2048);
    const auto take_all = [&] {
        std::size_t count = 0;
        while (::recv(pair.receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC) > 0)
            ++count;
        return count;
    };
    return measure([&] { send_plain(pair); }, [&] { return when_readable(pair, take_all); });
}

std::size_t take_batches(const Pair& pair, ReceiveBatch& batch) {
    std::size_t count = 0;
    while (receive_datagrams(pair.receiver.get(), batch)) count += batch.datagrams().size();
    return count;
}

Figure batched(bool coalesced) {
    Pair pair;
    if (coalesced) {
        (void)enable_receive_offload(pair.receiver.get());
        const int segment = k_size;
        ::setsockopt(pair.sender.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
    }
    ReceiveBatch batch(16, 2048, coalesced);
    return measure([&] { coalesced ? send_coalesced(pair) : send_plain(pair); },
                   [&] { return when_readable(pair, [&] { return take_batches(pair, batch); }); });
}

// The sending thread's CPU per datagram; a thread drains the receiver meanwhile.
Figure sending(bool many) {
    Pair pair;
    ReceiveBatch batch(16, 2048, false);
    constexpr std::size_t k_many = 64;
    const std::vector<ByteView> views(k_many, ByteView(payload).first(k_size));
    const auto send_some = [&] {
        if (many) return send_datagrams(pair.sender.get(), views).count;
        std::size_t count = 0;
        for (std::size_t i = 0; i < k_many; ++i)
            if (::send(pair.sender.get(), payload.data(), k_size, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++count;
        return count;
    };
    return measure([&] { (void)when_readable(pair, [&] { return take_batches(pair, batch); }); }, send_some);
}

struct Case {
    const char* name;
    std::function<Figure()> run;
    std::vector<Figure> figures;
};

void print(const Case& measured) {
    std::vector<double> ns, rate;
    for (const Figure& figure : measured.figures) {
        ns.push_back(figure.ns_per_datagram);
        rate.push_back(figure.mdatagrams_per_s);
    }
    std::sort(ns.begin(), ns.end());
    std::sort(rate.begin(), rate.end());
    std::printf("%-46s %6.0f / %6.0f / %6.0f ns CPU per datagram   %5.2f / %5.2f / %5.2f M/s\n",
                measured.name, ns.front(), ns[ns.size() / 2], ns.back(), rate.front(), rate[rate.size() / 2],
                rate.back());
}

}  // namespace

int main() {
    std::vector<Case> cases{
        {"receive: recvfrom, one a call", one_per_recvfrom, {}},
        {"receive: recvmmsg, 16 a call", [] { return batched(false); }, {}},
        {"receive: recvmmsg + GRO, 16 runs of 32 a call", [] { return batched(true); }, {}},
        {"send: send, one a call", [] { return sending(false); }, {}},
        {"send: sendmmsg, 64 a call", [] { return sending(true); }, {}},
    };
    for (int round = 0; round < 3; ++round)
        for (Case& measured : cases) measured.figures.push_back(measured.run());
    std::printf("1472-byte datagrams on loopback, %lld ms a run, min / median / max of 3 interleaved runs\n",
                static_cast<long long>(k_duration.count()));
    for (const Case& measured : cases) print(measured);
    return 0;
}

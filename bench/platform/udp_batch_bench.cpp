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

// Runs `send` in a thread of its own and `receive` here until the time is up; `receive` gives
// how many datagrams it took, 0 when none were waiting. Measures the receiving thread.
Figure measure_receive(Pair& pair, const std::function<void()>& send,
                       const std::function<std::size_t()>& receive) {
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load(std::memory_order_relaxed)) send();
    });
    std::size_t count = 0;
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    while (Clock::now() - start < k_duration) {
        pollfd wait{pair.receiver.get(), POLLIN, 0};
        if (::poll(&wait, 1, 10) == 1) count += receive();
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    sender.join();
    return {cpu * 1e9 / static_cast<double>(std::max<std::size_t>(count, 1)),
            static_cast<double>(count) / wall / 1e6};
}

std::vector<u8> payload(k_size* k_run, 0x5A);

void send_plain(const Pair& pair) {
    std::vector<ByteView> views(k_run, ByteView(payload).first(k_size));
    (void)send_datagrams(pair.sender.get(), views);
}

void send_coalesced(const Pair& pair) {
    const ByteView whole(payload);
    (void)send_datagrams(pair.sender.get(), std::span(&whole, 1));
}

Figure one_per_recvfrom() {
    Pair pair;
    std::vector<u8> buffer(2048);
    return measure_receive(
        pair, [&] { send_plain(pair); },
        [&] {
            std::size_t count = 0;
            while (::recv(pair.receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC) > 0)
                ++count;
            return count;
        });
}

Figure batched(bool coalesced) {
    Pair pair;
    if (coalesced) {
        (void)enable_receive_offload(pair.receiver.get());
        const int segment = k_size;
        ::setsockopt(pair.sender.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
    }
    ReceiveBatch batch(16, 2048, coalesced);
    return measure_receive(
        pair, [&] { coalesced ? send_coalesced(pair) : send_plain(pair); },
        [&] {
            std::size_t count = 0;
            while (receive_datagrams(pair.receiver.get(), batch)) count += batch.datagrams().size();
            return count;
        });
}

// The sending thread's CPU per datagram; a thread drains the receiver meanwhile.
Figure sending(bool many) {
    Pair pair;
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        ReceiveBatch batch(16, 2048, false);
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd wait{pair.receiver.get(), POLLIN, 0};
            if (::poll(&wait, 1, 10) == 1)
                while (receive_datagrams(pair.receiver.get(), batch)) {
                }
        }
    });
    constexpr std::size_t k_many = 64;
    std::vector<ByteView> views(k_many, ByteView(payload).first(k_size));
    std::size_t count = 0;
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    while (Clock::now() - start < k_duration) {
        if (many) {
            count += send_datagrams(pair.sender.get(), views).count;
        } else {
            for (std::size_t i = 0; i < k_many; ++i)
                if (::send(pair.sender.get(), payload.data(), k_size, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
                    ++count;
        }
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    drain.join();
    return {cpu * 1e9 / static_cast<double>(std::max<std::size_t>(count, 1)),
            static_cast<double>(count) / wall / 1e6};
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

#pragma once
// Game servers on 127.0.0.1 that take a PROXY protocol version 2 header: the TCP one reads it
// at the start of each connection (a thread per connection, since the agent's target probe holds
// two at once), the UDP one at the start of each datagram; both keep the player addresses the
// headers named and echo everything after the header.

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/edge_stage.hpp"
#include "testkit/local_servers.hpp"

namespace veskaloom::test {

class ProxyEchoServers {
public:
    ProxyEchoServers(u16 tcp_port, u16 udp_port)
        : tcp_({Ipv4Address(127, 0, 0, 1), tcp_port},
               [this](platform::UniqueFd connection, Ipv4Endpoint) {
                   auto shared = std::make_shared<platform::UniqueFd>(std::move(connection));
                   const std::lock_guard lock(mutex_);
                   open_.push_back(shared);
                   connections_.emplace_back([this, shared] { serve(shared->get()); });
               }),
          udp_({Ipv4Address(127, 0, 0, 1), udp_port}, [this](ByteView datagram, Ipv4Endpoint) {
              const std::optional<ProxyV2Source> header = read_proxy_v2(datagram);
              if (!header) return ByteBuffer();
              remember(header->source);
              return ByteBuffer(datagram.begin() + static_cast<std::ptrdiff_t>(header->length),
                                datagram.end());
          }) {}
    ~ProxyEchoServers() {
        tcp_.close();
        std::list<std::thread> connections;
        {
            const std::lock_guard lock(mutex_);
            for (const auto& connection : open_) ::shutdown(connection->get(), SHUT_RDWR);
            connections.swap(connections_);
        }
        for (std::thread& connection : connections) connection.join();
    }

    // The player addresses the headers named so far, in order.
    std::vector<Ipv4Endpoint> players() const {
        const std::lock_guard lock(mutex_);
        return players_;
    }
    bool saw(Ipv4Endpoint player) const {
        const std::vector<Ipv4Endpoint> seen = players();
        return std::find(seen.begin(), seen.end(), player) != seen.end();
    }

private:
    void remember(Ipv4Endpoint player) {
        const std::lock_guard lock(mutex_);
        players_.push_back(player);
    }

    void serve(int connection) {
        set_timeouts(connection);
        // The 16 bytes that give the header's length, then the rest of it.
        ByteBuffer head = receive_exactly(connection, 16);
        if (head.size() < 16) return;
        const std::size_t length = 16 + ((std::size_t{head[14]} << 8) | head[15]);
        const ByteBuffer rest = receive_exactly(connection, length - 16);
        head.insert(head.end(), rest.begin(), rest.end());
        if (const std::optional<ProxyV2Source> header = read_proxy_v2(head)) remember(header->source);
        u8 buffer[65536];
        for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
            if (!send_all(connection, ByteView(buffer, static_cast<std::size_t>(got)))) return;
    }

    static void set_timeouts(int connection) {
        const timeval limit{30, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    mutable std::mutex mutex_;
    std::vector<Ipv4Endpoint> players_;
    std::vector<std::shared_ptr<platform::UniqueFd>> open_;
    std::list<std::thread> connections_;
    TcpTestServer tcp_;
    UdpTestServer udp_;
};

}  // namespace veskaloom::test

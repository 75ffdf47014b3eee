#pragma once
// The fixture of the tests that drive the whole road (player_road.hpp): a road per test, the
// guard told to trust a TCP target, and the player's sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "agent/backend/l4/backend.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"
#include "testkit/root.hpp"

namespace veskaloom::test {

using backend::l4::L4Backend;

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override { VK_REQUIRE_ROOT("for the road's namespaces and TUN device"); }

    void open(RoadSettings settings) {
        auto opened = PlayerRoad::open(std::move(settings));
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        road = std::move(*opened);
    }

    // The guard lets players through to a TCP target without asking a probe first.
    void trust_target(const guard::GuardTarget& target) {
        road->agent().with_backend([target](L4Backend& backend) {
            backend.target_guard().check_target_guard(0, target);
            (void)backend.target_guard().take_probe_requests();
            (void)backend.target_guard().record_probe_outcome(0, target, guard::ProbeOutcome::answering);
        });
    }

    platform::UniqueFd connected_player(u16 port, int timeout_ms = 8000) {
        platform::UniqueFd socket = road->player_socket(SOCK_STREAM);
        EXPECT_EQ(connect_player(socket.get(), road->public_endpoint(port), timeout_ms), 0);
        set_socket_timeouts(socket.get(), 20000);
        return socket;
    }

    template <typename Read>
    auto read_backend(Read read) {
        decltype(read(std::declval<L4Backend&>())) value{};
        road->agent().with_backend([&](L4Backend& backend) { value = read(backend); });
        return value;
    }

    u64 drops(datapath::PlayerDropReason reason) {
        return read_backend([&](L4Backend& backend) { return backend.drops().get(reason).value_or(0); });
    }

    std::unique_ptr<PlayerRoad> road;
};

// A player's UDP socket connected to one public port.
struct UdpPlayer {
    UdpPlayer(const PlayerRoad& road, u16 port) : socket(road.player_socket(SOCK_DGRAM)) {
        set_socket_timeouts(socket.get(), 3000);
        const sockaddr_in address = socket_address(road.public_endpoint(port));
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    void send(ByteView payload) const { ::send(socket.get(), payload.data(), payload.size(), 0); }
    std::optional<ByteBuffer> receive() const {
        ByteBuffer buffer(65536);
        const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    platform::UniqueFd socket;
};

}  // namespace veskaloom::test

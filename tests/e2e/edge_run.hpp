#pragma once
// The fixture of the end-to-end tests: a stage per test (edge_stage.hpp) in a network
// namespace of the test's own, and the player's sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "e2e/edge_stage.hpp"
#include "testkit/eventually.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"
#include "testkit/root.hpp"

namespace veskaloom::test {

class EdgeRun : public testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for the stage's namespaces and TUN device");
        const Result<void> entered = enter_private_network();
        ASSERT_TRUE(entered) << entered.error().to_string();
    }
    // What the programs said, for a test that failed.
    void TearDown() override {
        if (!HasFailure() || !stage) return;
        std::printf("--- simulator\n%s\n--- agent\n%s\n", stage->simulator_log().c_str(),
                    stage->agent().log().c_str());
    }

    // Opens the stage and starts the agent.
    void open(StageSettings settings) {
        Result<std::unique_ptr<EdgeStage>> opened = EdgeStage::open(std::move(settings));
        ASSERT_TRUE(opened) << opened.error().to_string();
        stage = opened.release_value();
        const Result<void> started = stage->start_agent();
        ASSERT_TRUE(started) << started.error().to_string();
    }

    // Serving, with the PoP of the active link taking player packets: it has heard a keepalive.
    void wait_until_serving() {
        ASSERT_TRUE(stage->wait_for_state("serving", std::chrono::seconds(30))) << stage->agent().log();
        const bool heard = eventually(
            [&] {
                const json::Value counters = stage->counters();
                if (!counters.is_object()) return false;
                return std::any_of(counters["pops"].begin(), counters["pops"].end(),
                                   [](const json::Value& pop) {
                                       return pop.contains("core") && pop["core"].value("keepalives", 0) > 0;
                                   });
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(heard) << stage->counters().dump();
    }

    // A player's TCP connection to the public port, made within 15 s.
    platform::UniqueFd tcp_player(u16 port) {
        platform::UniqueFd socket = stage->player_socket(SOCK_STREAM);
        EXPECT_EQ(connect_player(socket.get(), stage->public_endpoint(port), 15000), 0);
        set_socket_timeouts(socket.get(), 20000);
        return socket;
    }

    // A player's UDP socket connected to the public port.
    platform::UniqueFd udp_player(u16 port) {
        platform::UniqueFd socket = stage->player_socket(SOCK_DGRAM);
        set_socket_timeouts(socket.get(), 1000);
        const sockaddr_in address = socket_address(stage->public_endpoint(port));
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return socket;
    }

    // Sends `payload` on a player's UDP socket once a second until an answer comes, at most
    // `attempts` times: the first answer.
    static std::optional<ByteBuffer> udp_answer(int socket, ByteView payload, int attempts = 10) {
        ByteBuffer buffer(2048);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            ::send(socket, payload.data(), payload.size(), 0);
            const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
            if (got >= 0) {
                buffer.resize(static_cast<std::size_t>(got));
                return buffer;
            }
        }
        return std::nullopt;
    }

    // Sends `text` until it comes back, at most `attempts` times.
    static bool udp_echoes(int socket, std::string_view text, int attempts = 10) {
        const ByteView payload = as_bytes(text);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const std::optional<ByteBuffer> answer = udp_answer(socket, payload, 1);
            if (answer && std::equal(payload.begin(), payload.end(), answer->begin(), answer->end()))
                return true;
        }
        return false;
    }

    // Both links up: the active one and the standby.
    void wait_for_both_links() {
        const bool up = eventually(
            [&] {
                const json::Value links = stage->status()["links"];
                return links.size() == 2 &&
                       std::all_of(links.begin(), links.end(),
                                   [](const json::Value& link) { return link["state"] == "up"; });
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(up) << stage->status().dump();
    }

    // The id of the PoP whose link the status names active.
    std::optional<u16> active_pop() const {
        const json::Value status = stage->status();
        if (!status.is_object()) return std::nullopt;
        for (const json::Value& link : status["links"])
            if (link["role"] == "active" && link["state"] == "up" && link["pop"].is_number())
                return link["pop"].get<u16>();
        return std::nullopt;
    }

    std::unique_ptr<EdgeStage> stage;
};

}  // namespace veskaloom::test

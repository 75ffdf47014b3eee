#pragma once
// A simulator on its own thread for integration tests, with loopback addresses of its own (from
// the process id, so that parallel tests never share one) and blocking clients for its UDP
// sockets, its control socket and its list server.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/ipv4.hpp"
#include "edgesim/sim/control_server.hpp"
#include "edgesim/sim/simulator.hpp"
#include "testkit/eventually.hpp"

namespace veskaloom::edgesim::test {

namespace asio = boost::asio;
using veskaloom::test::eventually;

// 127.a.b.2 and up, a and b taken from the process id.
inline Ipv4Address first_test_address() {
    const u32 pid = static_cast<u32>(::getpid());
    return Ipv4Address(127, static_cast<u8>(1 + pid % 250), static_cast<u8>((pid / 250) % 250), 2);
}

class RunningSimulator {
public:
    RunningSimulator(SimConfig config, CoreFactory make_core)
        : simulator(io, std::move(config), std::move(make_core)),
          control(io, [this](std::string_view line) { return simulator.execute(line); }),
          control_path(std::filesystem::temp_directory_path() / ("edgesim-" + std::to_string(::getpid()) +
                                                                 "-" + std::to_string(next_id()) + ".sock")) {
    }

    ~RunningSimulator() { stop(); }

    Result<void> start() {
        VK_TRY(simulator.start());
        VK_TRY(control.listen(control_path));
        thread = std::thread([this] { io.run(); });
        return {};
    }

    void stop() {
        if (!thread.joinable()) return;
        asio::post(io, [this] {
            simulator.stop();
            control.close();
            io.stop();
        });
        thread.join();
    }

    // Sends one command over the control socket and gives the reply line.
    std::string command(const std::string& line) const {
        asio::io_context client_io;
        asio::local::stream_protocol::socket socket(client_io);
        socket.connect(control_path.string());
        asio::write(socket, asio::buffer(line + "\n"));
        asio::streambuf reply;
        const std::size_t size = asio::read_until(socket, reply, '\n');
        std::string text(asio::buffers_begin(reply.data()),
                         asio::buffers_begin(reply.data()) + static_cast<long>(size) - 1);
        return text;
    }

    nlohmann::json counters() const {
        const std::string reply = command("counters");
        return reply.starts_with("ok ") ? nlohmann::json::parse(reply.substr(3)) : nlohmann::json();
    }

    asio::io_context io;
    Simulator simulator;
    ControlServer control;
    std::filesystem::path control_path;
    std::thread thread;

private:
    static int next_id() {
        static int id = 0;
        return ++id;
    }
};

// A blocking UDP socket on 127.0.0.1 whose receives give up after two seconds.
class UdpClient {
public:
    UdpClient() : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        const timeval limit{2, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    void send(std::string_view text, const asio::ip::udp::endpoint& to) {
        socket.send_to(asio::buffer(text.data(), text.size()), to);
    }

    std::optional<std::string> receive() {
        char buffer[2048];
        asio::ip::udp::endpoint from;
        boost::system::error_code error;
        const std::size_t size = socket.receive_from(asio::buffer(buffer), from, 0, error);
        if (error) return std::nullopt;
        return std::string(buffer, size);
    }

    asio::io_context io;
    asio::ip::udp::socket socket;
};

}  // namespace veskaloom::edgesim::test

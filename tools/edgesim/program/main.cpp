// veskaloom-edgesim: plays PoPs on loopback addresses for tests and demos. Every PoP listens on
// its own address and the list's port, a signed PoP list for them is served over HTTP, commands
// come over a Unix socket or standard input, and a TUN device can bring the kernel's own TCP
// and UDP in as players.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>

#include "agent/logging/logging.hpp"
#include "edgesim/bridge/player_bridge.hpp"
#include "edgesim/program/peer_core.hpp"
#include "edgesim/sim/control_server.hpp"
#include "edgesim/sim/list_server.hpp"
#include "edgesim/sim/list_text.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"

namespace veskaloom::edgesim {
namespace {

// An empty string switches a feature off: without `control` there is no Unix socket, and without
// `tun` no bridge, in which case `netns` and `player_address` are not looked at.
struct Options {
    std::string config;
    std::size_t pops = 3;
    std::string first_address = "127.0.0.2";
    // Optional, because 0 is a value of its own (pick a free port) and must be told apart from an
    // option not given, which leaves the config's port in place.
    std::optional<u16> port;
    std::optional<u64> seed;
    u16 http_port = 0;
    std::string control;
    bool stdin_commands = false;
    std::string tun;
    std::string netns;
    std::string player_address = "10.99.0.2";
    std::string log_level = "info";
};

// A config file takes the place of `pops` and `first_address`, which are then ignored. `port` and
// `seed` are applied last and so win over the file.
Result<SimConfig> load_config(const Options& options) {
    SimConfig config;
    if (!options.config.empty()) {
        auto bytes = VK_TRY(
            platform::read_file_prefix(options.config, 1 << 20).context("cannot read " + options.config));
        config = VK_TRY(parse_sim_config(as_text(bytes)).context("in " + options.config));
    } else {
        const Ipv4Address first = VK_TRY(parse_ipv4(options.first_address));
        config.pops = numbered_pops(options.pops, first);
    }
    if (options.port) config.port = *options.port;
    if (options.seed) config.seed = *options.seed;
    return config;
}

void print_start(const Simulator& simulator, const ListServer& list, u64 seed) {
    fmt::print("port {}\n", simulator.port());
    fmt::print("list http://127.0.0.1:{}{}\n", list.port(), k_pop_list_path);
    fmt::print("list key {}\n", list_public_key_text(seed));
    for (const auto& pop : simulator.list().pops) {
        fmt::print("pop {} {} {} {}\n", pop.spec.id, Ipv4Endpoint{pop.spec.address, simulator.port()},
                   to_base64(pop.key), mode_name(pop.spec.mode));
    }
    // Standard output to a pipe is fully buffered; a program waiting for these lines would see
    // nothing until the buffer filled or the process ended.
    std::fflush(stdout);
}

// Sets everything up before io.run() and returns early if a step fails. The callbacks refer to the
// locals declared here, so the order of declaration matters: the bridge is destroyed before the
// simulator it sends to.
Result<int> run(const Options& options) {
    const SimConfig config = VK_TRY(load_config(options));
    boost::asio::io_context io;
    Simulator simulator(io, config, make_peer_core);
    VK_TRY(simulator.start());

    // print_start() derives the public key from the same seed that signs the list here; the two
    // must stay in step for a client to verify the list.
    ListServer list(io, [&] { return signed_pop_list_text(simulator.list(), config.seed); });
    VK_TRY(list.listen(options.http_port));

    ControlServer control(io, [&](std::string_view line) { return simulator.execute(line); });
    if (!options.control.empty()) VK_TRY(control.listen(options.control));

    std::optional<PlayerBridge> bridge;
    if (!options.tun.empty()) {
        TunSettings tun{.name = options.tun};
        tun.address = VK_TRY(parse_ipv4(options.player_address));
        if (!options.netns.empty()) tun.netns = netns_path(options.netns);
        std::set<Ipv4Address> public_addresses;
        for (const auto& tunnel : config.tunnels) {
            // Tunnels may share a public address. insert() reports it as new only the first time,
            // so each address gets one route.
            if (public_addresses.insert(tunnel.public_address).second)
                tun.routes.push_back(tunnel.public_address);
        }
        auto device = VK_TRY(open_tun_device(tun));
        bridge.emplace(io, std::move(device), std::move(public_addresses),
                       [&](ByteView packet) { return simulator.send_player_packet(packet); });
        // The way back, from the simulator to the device. The callback dereferences `bridge`, so
        // it is installed only once emplace() has filled it.
        simulator.on_player_packet([&](ByteView packet) { bridge->deliver(packet); });
        bridge->start();
    }

    // Reached by a signal or by the end of the session on standard input. io.stop() makes io.run()
    // return, and run() then ends with 0.
    const auto shut_down = [&] {
        simulator.stop();
        list.close();
        control.close();
        if (bridge) bridge->close();
        io.stop();
    };
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) shut_down();
    });
    if (options.stdin_commands) control.read_stdin(shut_down);

    // Printed only after the simulator has started and the list is listening, since ports picked
    // for a configured 0 are not known earlier.
    print_start(simulator, list, config.seed);
    io.run();
    return 0;
}

}  // namespace
}  // namespace veskaloom::edgesim

int main(int argc, char** argv) {
    using namespace veskaloom::edgesim;
    // Done before anything is written to a pipe or socket: by default SIGPIPE ends the process
    // when the other end has gone.
    veskaloom::platform::ignore_broken_pipe_signal();
    Options options;
    CLI::App app("Plays PoPs of the edge on loopback addresses, for tests and demos.", "veskaloom-edgesim");
    app.add_option("--config", options.config, "TOML file with seed, port, [[pop]] and [[tunnel]] tables");
    app.add_option("--pops", options.pops, "without --config: this many PoPs, ids 1.. (default 3)");
    app.add_option("--first-address", options.first_address, "without --config: the first PoP's address");
    app.add_option("--port", options.port, "UDP port of every PoP (default 7844; 0 picks a free one)");
    app.add_option("--seed", options.seed, "seed of keys and impairments (default 1)");
    app.add_option("--http-port", options.http_port, "port of the PoP list on 127.0.0.1 (0 picks one)");
    app.add_option("--control", options.control, "Unix socket for control commands");
    app.add_flag("--stdin", options.stdin_commands, "read control commands from standard input");
    app.add_option("--tun", options.tun, "TUN device of the player bridge");
    app.add_option("--netns", options.netns, "network namespace (name or file) for the TUN device");
    app.add_option("--player-address", options.player_address, "the players' address on the TUN device");
    app.add_option("--log-level", options.log_level, "error, warn, info, debug or trace");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        // CLI11 reports --help as an exception too, with exit code 0. Real parse errors become 2,
        // which keeps them apart from the 1 used for later failures.
        return code == 0 ? 0 : 2;
    }
    try {
        veskaloom::logging::init_logging(options.log_level, false);
        auto result = run(options);
        if (result.is_error()) {
            std::fprintf(stderr, "veskaloom-edgesim: %s\n", result.error().to_string().c_str());
            return 1;
        }
        return *result;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "veskaloom-edgesim: %s\n", error.what());
        return 1;
    }
}

/*
 * Starts an edge simulator and, on a second thread, the agent runtime pointed at the simulator's
 * PoPs, so a test can watch the two talk over loopback. The constructor starts the simulator and
 * prepares folders and a key; start_record() turns these into what the agent starts from, and
 * run() launches it. From then on the test looks at the agent through the status socket in the
 * runtime folder, and at the simulator by posting work to its thread. stop() sends the stop
 * signal, joins the thread and gives the agent's result; the destructor calls it as well.
 */
#pragma once
// The whole agent runtime on a thread of its own against the edge simulator's PoPs on loopback
// (real UDP, real handshakes), as run_agent starts it, with a host's stop signal. Tests ask it
// over its real status socket.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/documents/status_doc.hpp"
#include "agent/identity/identity.hpp"
#include "agent/linkmgr/link_manager.hpp"
#include "agent/runtime/agent_start.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "edgesim/program/peer_core.hpp"
#include "platform/files.hpp"
#include "platform/status_socket.hpp"
#include "testkit/temp_dir.hpp"
#include "tools/edgesim/sim/sim_test_support.hpp"

namespace veskaloom::runtime::test {

// Port 0 leaves the choice of port to the system. The simulator reports the real one through
// port(), and pop_targets() gives it to all the PoPs, which differ by address.
inline edgesim::SimConfig simulated_pops(std::size_t count, std::vector<edgesim::TunnelSpec> tunnels = {}) {
    return edgesim::SimConfig{.seed = 7,
                              .port = 0,
                              .serial = 1,
                              .pops = edgesim::numbered_pops(count, edgesim::test::first_test_address()),
                              .tunnels = std::move(tunnels)};
}

// A function-local static, so one clock serves all users and outlives the agents that tests create
// on their stacks.
inline const SystemClock& test_clock() {
    static const SystemClock clock;
    return clock;
}

// The simulator's PoPs as the link manager's table, in id order.
inline std::vector<linkmgr::PopTarget> pop_targets(const edgesim::Simulator& simulator) {
    std::vector<linkmgr::PopTarget> targets;
    for (const edgesim::ListedPop& pop : simulator.list().pops) {
        linkmgr::PopTarget target;
        target.name = pop.spec.name;
        target.site = pop.spec.site;
        target.key = pop.key;
        target.pop_id = pop.spec.id;
        target.endpoint = {pop.spec.address, simulator.port()};
        targets.push_back(target);
    }
    return targets;
}

// One agent at a time: run() may be called again only after stop(). Neither copied nor moved,
// because the agent's thread keeps `this`.
class RunningAgent {
public:
    explicit RunningAgent(edgesim::SimConfig pops) : sim(std::move(pops), edgesim::make_peer_core) {
        // A constructor cannot return an error and gtest's ASSERT macros do not work in one, so a
        // failed start is thrown and fails the test with its reason.
        if (Result<void> started = sim.start(); !started)
            throw std::runtime_error("the simulator did not start: " + started.error().to_string());
        paths = {dir / "agent.toml", dir / "state", dir / "run"};
        std::filesystem::create_directories(paths.state_dir);
        std::filesystem::create_directories(paths.runtime_dir);
        // Sets the mode to the owner's rights alone, whatever the umask left on the new folder.
        std::filesystem::permissions(paths.runtime_dir, std::filesystem::perms::owner_all);
        // A fixed seed gives the same key pair on every run, so two instances of this class have
        // the same identity.
        SeededRandom random(11);
        keypair = identity::generate_keypair(random).release_value();
    }
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;
    // A std::thread destroyed while joinable ends the process, and the agent's thread writes to
    // `ended`, so it has to be joined before the members go.
    ~RunningAgent() { (void)stop(); }

    // Runs `work` on the simulator's thread and gives its result.
    template <typename Work>
    auto on_simulator(Work work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        // The caller blocks until the simulator's thread has run the task. Calling this from that
        // very thread would wait forever. An exception thrown by `work` comes out of get() here.
        boost::asio::post(sim.io, [&task] { task(); });
        return result.get();
    }

    // What the agent starts from: the given PoPs, else every PoP of the simulator, measured and
    // ranked.
    AgentStart start_record(std::optional<std::vector<linkmgr::PopTarget>> pops = std::nullopt) {
        // Config, paths and key pair are copied at this moment. A test that wants another config
        // changes the member before it calls this or run().
        AgentStart start{
            .link_manager = linkmgr::LinkManager(true, pops ? std::move(*pops) : pop_targets(sim.simulator),
                                                 0, test_clock()),
            .config = config,
            .paths = paths,
            .identity = keypair,
            .last_links = {},
            .trusted_keys = {},
            .warnings = {},
            .pop_list = std::nullopt,
            .account_label = std::string("tester"),
            .pipe_user = std::nullopt,
            .claimed = true,
            .stop = std::nullopt,
        };
        return start;
    }

    void run() { run(start_record()); }
    void run(AgentStart start) {
        auto [stop_sender, stop_receiver] = async::make_oneshot<StopRequest>();
        stop_signal.emplace(std::move(stop_sender));
        // Set here, over whatever the record held, so that stop() always has the matching sender.
        start.stop = std::move(stop_receiver);
        thread = std::thread(
            [this, start = std::move(start)]() mutable { ended = run_agent_runtime(std::move(start)); });
    }

    // Sends the host's stop and waits for the agent to end; gives how it ended.
    Result<void> stop() {
        // No running thread means either that the agent was stopped earlier, and its stored result
        // is given again, or that it never ran, which counts as success.
        if (!thread.joinable()) return ended.value_or(Result<void>());
        // The result is ignored, since an agent that has already ended by itself no longer
        // listens. Joining works in both cases, and only after it may `ended` be read.
        if (stop_signal) (void)stop_signal->send(StopRequest{});
        thread.join();
        return ended.value_or(Error("the agent did not end"));
    }

    // The status socket's answer to `word`, or none when the agent does not answer.
    std::optional<std::string> ask(std::string_view word) const {
        Result<platform::StatusConnection> connection = platform::connect_status_socket(paths.runtime_dir);
        if (!connection) return std::nullopt;
        const std::string request = std::string(word) + "\n";
        // Without MSG_NOSIGNAL, an agent that closes the connection early would kill the test
        // process with SIGPIPE.
        if (::send(connection->socket.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
            return std::nullopt;
        std::string answer;
        char buffer[4096];
        // One recv may bring only a part, so reading goes on until the agent closes the connection
        // or an error comes.
        for (;;) {
            const ssize_t got = ::recv(connection->socket.get(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        // The closing newline marks a complete answer: "ok\n" gives "ok", while a bare "ok" was
        // cut off and counts as no answer.
        if (answer.empty() || answer.back() != '\n') return std::nullopt;
        answer.pop_back();
        return answer;
    }

    std::optional<documents::Status> status() const {
        const std::optional<std::string> text = ask("status");
        if (!text) return std::nullopt;
        Result<documents::Status> status = documents::read_status_doc(*text);
        if (!status) return std::nullopt;
        return status.release_value();
    }

    // Waits up to `limit` for `condition` on the agent's status.
    template <typename Condition>
    bool status_reaches(Condition condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return edgesim::test::eventually(
            [&] {
                // The status is asked for afresh on each try. An agent that does not answer yet
                // counts as not there yet, not as a failure.
                const std::optional<documents::Status> now = status();
                return now && condition(*now);
            },
            limit);
    }

    bool reaches_state(std::string_view state,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return status_reaches([&](const documents::Status& status) { return status.state == state; }, limit);
    }

    edgesim::test::RunningSimulator sim;
    veskaloom::test::TempDir dir;
    platform::AgentPaths paths;
    config::Config config;
    identity::AgentKeypair keypair;
    std::optional<async::OneShotSender<StopRequest>> stop_signal;
    std::optional<Result<void>> ended;
    std::thread thread;
};

}  // namespace veskaloom::runtime::test

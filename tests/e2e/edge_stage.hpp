#pragma once
// The whole system as a person runs it, one stage per test: the edge simulator program
// (`veskaloom-edgesim`: PoPs on loopback addresses, the signed PoP list over HTTP, a control
// socket, and its TUN player bridge), `veskaloom run` as a process of its own with its own
// config, state and runtime folders, and the player: the kernel's TCP and UDP in a network
// namespace of its own behind the bridge. The test process moves into a fresh network namespace
// first (enter_private_network), so the PoPs, the agent and the game servers it starts on
// 127.0.0.1 meet nobody else's; both namespaces, and the TUN device in the player's, go away with the test
// process whatever happens to it, and every program it started is ended when the stage is destroyed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "json/input.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

// A tunnel as the edge describes it, on the stage's public address.
struct StageTunnel {
    u64 id = 0;
    u8 protocol = 6;
    u16 port = 0;
    std::string profile{};
    // The server's name and host name as the edge gives them (empty: none).
    std::string label{};
    std::string domain{};
    u16 alias_port = 0;  // non-zero: players reach it by host name on this port only
    // Routed by host name even without an alias port, as an edge that has not given it one yet.
    bool hostname_routed = false;
};

struct StageSettings {
    // The simulator's [[pop]] tables; two active PoPs when empty.
    std::string pops{};
    std::vector<StageTunnel> tunnels{};
    // The agent's own settings ([[tunnel]] tables and more); the stage adds [poplist].
    std::string agent_toml{};
    // More of the simulator's settings, such as its [reports] table.
    std::string edge_toml{};
    // The agent's folders (the machine-wide ones, say); folders of the stage's own when none.
    std::optional<platform::AgentPaths> folders{};
};

// Moves this process (a single thread) into a new network namespace with its loopback up.
Result<void> enter_private_network();

class EdgeStage {
public:
    static const Ipv4Address k_public_address;
    static const Ipv4Address k_player_address;

    // Starts the simulator and fetches its PoP list; the agent is started by start_agent.
    static Result<std::unique_ptr<EdgeStage>> open(StageSettings settings);
    ~EdgeStage();

    // Starts `veskaloom run` with the stage's folders and the further arguments `more`, and
    // waits for "agent started" in its log.
    Result<void> start_agent(std::vector<std::string> more = {"--log-level", "debug"});
    SpawnedProgram& agent() { return *agent_; }
    // Ends the agent with `signal`: its exit code (-1 when it did not end within 10 s).
    int stop_agent(int signal);

    // `args` followed by --config, --state-dir and --runtime-dir of the stage.
    std::vector<std::string> with_folders(std::vector<std::string> args) const;
    // Runs the `veskaloom` program with the stage's folders.
    platform::ProgramOutput veskaloom(std::vector<std::string> args) const;
    // `veskaloom status --json` and `veskaloom players --json` read back; null when they failed.
    json::Value status() const { return json_of("status"); }
    json::Value players() const { return json_of("players"); }
    // The agent's state as the status command tells it ("" when it cannot).
    std::string state() const;
    bool wait_for_state(const std::string& state, std::chrono::milliseconds limit) const;

    // One control command to the simulator, and its one-line answer.
    std::string command(const std::string& line) const;
    // The simulator's counters (the "counters" command's document).
    json::Value counters() const;

    // A blocking socket made in the player's namespace.
    platform::UniqueFd player_socket(int type) const;
    Ipv4Endpoint public_endpoint(u16 port) const { return {k_public_address, port}; }

    const TempDir& dir() const { return dir_; }
    const std::filesystem::path& config_file() const { return folders_.config_file; }
    const std::filesystem::path& state_dir() const { return folders_.state_dir; }
    std::string simulator_log() const { return simulator_->log(); }
    pid_t simulator_pid() const { return simulator_->pid(); }

private:
    EdgeStage() = default;
    json::Value json_of(const std::string& command) const;

    TempDir dir_;
    platform::AgentPaths folders_;
    platform::UniqueFd player_ns_;
    std::optional<SpawnedProgram> simulator_;
    std::optional<SpawnedProgram> agent_;
};

// Reads a PROXY protocol version 2 header of an IPv4 PROXY command at the start of `bytes`:
// the source address it names and the header's length; nothing when it is not one.
struct ProxyV2Source {
    Ipv4Endpoint source;
    std::size_t length = 0;
};
std::optional<ProxyV2Source> read_proxy_v2(ByteView bytes);

}  // namespace veskaloom::test

/*
 * Builds and drives a stage for one test. Opening it writes the simulator's config, starts the
 * simulator, picks the list's address and key out of its log, fetches the list and writes the
 * agent's config from all that; the agent is started on that config by a separate call. From then
 * on a test asks the agent through its status socket or the command-line program, and the
 * simulator through a control socket. The test process has to enter its private network first,
 * because the programs it starts take over the namespace it is in.
 */
#include "e2e/edge_stage.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "agent/cli/status_client.hpp"
#include "testkit/eventually.hpp"
#include "testkit/network_namespace.hpp"

namespace veskaloom::test {

using namespace std::chrono_literals;

const Ipv4Address EdgeStage::k_public_address{198, 51, 100, 10};
const Ipv4Address EdgeStage::k_player_address{10, 99, 0, 2};

namespace {

constexpr std::string_view k_two_pops =
    "[[pop]]\nid = 1\naddress = \"127.0.0.2\"\nname = \"Frankfurt 1\"\nsite = \"fra\"\nregion = \"eu\"\n\n"
    "[[pop]]\nid = 2\naddress = \"127.0.0.3\"\nname = \"Amsterdam 1\"\nsite = \"ams\"\nregion = \"eu\"\n";

// The order of the parts matters in TOML: the bare keys come before the first table, and
// `edge_toml` comes last, so it has to open with a table header of its own or its keys would fall
// into the last table above it.
std::string simulator_config(const StageSettings& settings) {
    std::string text = "seed = 7\nport = 7844\n\n";
    text += settings.pops.empty() ? std::string(k_two_pops) : settings.pops;
    for (const StageTunnel& tunnel : settings.tunnels) {
        // Protocol 6 is written as tcp and every other number as udp.
        text += "\n[[tunnel]]\nid = " + std::to_string(tunnel.id) + "\npublic = \"" +
                EdgeStage::k_public_address.to_string() + "\"\nprotocol = \"" +
                (tunnel.protocol == 6 ? "tcp" : "udp") + "\"\nport = " + std::to_string(tunnel.port) + "\n";
        if (!tunnel.profile.empty()) text += "profile = \"" + tunnel.profile + "\"\n";
        if (!tunnel.label.empty()) text += "label = \"" + tunnel.label + "\"\n";
        if (!tunnel.domain.empty()) text += "domain = \"" + tunnel.domain + "\"\n";
        // An alias port implies routing by host name, so a test that sets only `alias_port` gets
        // both lines.
        if (tunnel.hostname_routed || tunnel.alias_port != 0) text += "hostname_routed = true\n";
        if (tunnel.alias_port != 0) text += "alias_port = " + std::to_string(tunnel.alias_port) + "\n";
    }
    return text + "\n" + settings.edge_toml;
}

// The first match of `pattern`'s one group in `text`.
std::optional<std::string> find_in(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
    return match[1].str();
}

}  // namespace

Result<void> enter_private_network() {
    if (::geteuid() != 0) return Error("the stage needs root for its namespaces and TUN device");
    // This moves only the calling thread; threads and programs started afterwards inherit the new
    // namespace.
    if (::unshare(CLONE_NEWNET) != 0) return platform::os_error("cannot make a network namespace", errno);
    return bring_up_loopback();
}

Result<std::unique_ptr<EdgeStage>> EdgeStage::open(StageSettings settings) {
    // The constructor is private, which rules out make_unique. Each early return below destroys
    // the stage, and with it a simulator already started.
    std::unique_ptr<EdgeStage> stage(new EdgeStage());
    // The open descriptor keeps the namespace alive without a process in it. The path goes through
    // thread-self because a network namespace belongs to a thread.
    in_namespace(-1,
                 [&] { stage->player_ns_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)); });
    if (!stage->player_ns_) return Error("cannot make the player's network namespace");

    const TempDir& dir = stage->dir_;
    stage->folders_ = settings.folders.value_or(platform::paths_in_dir(dir.path()));
    write_text(dir / "edgesim.toml", simulator_config(settings));
    // The simulator opens the namespace through this process's descriptor table, for example
    // /proc/4242/fd/7, so the descriptor need not be inherited and may stay close-on-exec.
    const std::string netns =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(stage->player_ns_.get());
    // Port 0 leaves the choice of a free port to the kernel, which is why the address is read from
    // the log below. The process id keeps the TUN name unique and within the 15 characters Linux
    // allows.
    stage->simulator_.emplace(
        std::vector<std::string>{EDGESIM_PROGRAM, "--config", (dir / "edgesim.toml").string(), "--http-port",
                                 "0", "--control", (dir / "edgesim.sock").string(), "--tun",
                                 "vke" + std::to_string(::getpid()), "--netns", netns, "--player-address",
                                 k_player_address.to_string()},
        dir / "edgesim.log");
    if (!stage->simulator_->wait_for_log("\npop ", 20s))
        return Error("the simulator did not start: " + stage->simulator_log());

    // The log is read once, after the wait for the PoP line, so this relies on the list's address
    // and key being printed before that line.
    const std::string started = stage->simulator_log();
    const std::optional<std::string> url = find_in(started, "list (http://\\S+)");
    const std::optional<std::string> key = find_in(started, "list key (\\S+)");
    if (!url || !key) return Error("the simulator printed no list: " + started);
    // With -f, curl exits non-zero on an HTTP error instead of saving the error page as the list.
    const platform::ProgramOutput fetched =
        VK_TRY(platform::run_program({CURL_PROGRAM, "-sSf", "-o", (dir / "pops.list").string(), *url}, 20s));
    if (fetched.exit_code != 0) return Error("cannot fetch the PoP list: " + fetched.err);

    // `agent_toml` goes first so that it may begin with bare keys; it must not hold a [poplist]
    // table, since TOML forbids defining one twice.
    write_text(stage->config_file(), settings.agent_toml + "\n[poplist]\nfile = \"" +
                                         (dir / "pops.list").string() + "\"\ntrusted_keys = [\"" + *key +
                                         "\"]\nmirrors = [\"" + *url + "\"]\n");
    return stage;
}

EdgeStage::~EdgeStage() {
    // The agent ends first, while the simulator it is linked to still runs.
    agent_.reset();
    simulator_.reset();
}

Result<void> EdgeStage::start_agent(std::vector<std::string> more) {
    // Started by a service manager that waits for word, the hidden service commands would run.
    ::unsetenv("NOTIFY_SOCKET");
    std::vector<std::string> run = with_folders({VESKALOOM_PROGRAM, "run"});
    run.insert(run.end(), more.begin(), more.end());
    // An agent from an earlier call ends here, before the next one takes over the same folders and
    // log.
    agent_.reset();
    agent_.emplace(std::move(run), dir_ / "agent.log");
    if (!agent_->wait_for_log("agent started", 20s))
        return Error("the agent did not start: " + agent_->log());
    return {};
}

// Also -1 when no agent was started. The ended agent is kept, so agent() stays valid after this.
int EdgeStage::stop_agent(int signal) { return agent_ ? agent_->stop(signal) : -1; }

std::vector<std::string> EdgeStage::with_folders(std::vector<std::string> args) const {
    for (const std::string& more :
         {std::string("--config"), folders_.config_file.string(), std::string("--state-dir"),
          folders_.state_dir.string(), std::string("--runtime-dir"), folders_.runtime_dir.string()})
        args.push_back(more);
    return args;
}

platform::ProgramOutput EdgeStage::veskaloom(std::vector<std::string> args) const {
    args.insert(args.begin(), VESKALOOM_PROGRAM);
    Result<platform::ProgramOutput> output = platform::run_program(with_folders(std::move(args)), 30s);
    // A program that could not be run looks like one that failed: exit code -1, with the reason as
    // its error text.
    if (!output) return {-1, "", output.error().to_string()};
    return output.release_value();
}

// Both a failed command and unreadable output give null, so callers test is_object() before they
// look inside.
json::Value EdgeStage::json_of(const std::string& command) const {
    const platform::ProgramOutput output = veskaloom({command, "--json"});
    if (output.exit_code != 0) return nullptr;
    Result<json::Value> document = json::parse_value(output.out);
    return document ? document.release_value() : json::Value();
}

std::string EdgeStage::state() const {
    // On the status socket, as `veskaloom status` asks, but without starting a program each time:
    // a state that lasts a moment is still seen on a busy machine.
    const Result<std::string> answer = cli::ask_running_agent(folders_.runtime_dir, "status");
    if (!answer) return "";
    const Result<json::Value> document = json::parse_value(*answer);
    return document && document->is_object() && (*document)["state"].is_string()
               ? (*document)["state"].get<std::string>()
               : "";
}

bool EdgeStage::wait_for_state(const std::string& state, std::chrono::milliseconds limit) const {
    // The parameter hides the method of the same name, hence `this->`.
    return eventually([&] { return this->state() == state; }, limit);
}

std::string EdgeStage::command(const std::string& line) const {
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "edgesim.sock").string();
    // The structure starts zeroed and at most 107 of its 108 path bytes are filled, so the path
    // stays null-terminated; a longer one is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "error: cannot reach the simulator";
    const std::string request = line + "\n";
    // MSG_NOSIGNAL turns a connection closed by the simulator into an error here; otherwise
    // SIGPIPE would end the test process.
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return "error: cannot send";
    // Reading stops at the newline, at the end of the connection or on an error, so an interrupted
    // answer is returned as far as it came.
    std::string answer;
    char byte = 0;
    while (::recv(socket.get(), &byte, 1, 0) == 1 && byte != '\n') answer += byte;
    return answer;
}

json::Value EdgeStage::counters() const {
    const std::string answer = command("counters");
    if (!answer.starts_with("ok ")) return nullptr;
    // Drops the three characters of "ok ", leaving the JSON document.
    Result<json::Value> document = json::parse_value(std::string_view(answer).substr(3));
    return document ? document.release_value() : json::Value();
}

platform::UniqueFd EdgeStage::player_socket(int type) const {
    platform::UniqueFd socket;
    // A socket stays in the namespace it was created in, so the test can connect and use it later
    // from its own namespace.
    in_namespace(player_ns_.get(), [&] { socket.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0)); });
    return socket;
}

std::optional<ProxyV2Source> read_proxy_v2(ByteView bytes) {
    static constexpr u8 k_signature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                           0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
    // 28 bytes are the 16 of the fixed head plus 12 for two IPv4 addresses and two ports.
    if (bytes.size() < 28 || std::memcmp(bytes.data(), k_signature, sizeof k_signature) != 0)
        return std::nullopt;
    // Version 2, PROXY command; IPv4 over TCP (0x11) or UDP (0x12).
    if (bytes[12] != 0x21 || (bytes[13] != 0x11 && bytes[13] != 0x12)) return std::nullopt;
    // The big-endian length field counts what follows the first 16 bytes: 0x00 0x0c gives 16 + 12
    // = 28. A larger value covers extra fields after the addresses, which the caller skips with
    // them.
    const std::size_t length = 16 + ((std::size_t{bytes[14]} << 8) | bytes[15]);
    // Refuses a header that is cut short, and one whose own length leaves no room for the
    // addresses: a field of 4 gives 20.
    if (bytes.size() < length || length < 28) return std::nullopt;
    // The source address is in bytes 16 to 19 and its port in 24 and 25, with the destination
    // address between them. Port bytes 0x75 0x30 give 30000.
    const u32 address = (u32{bytes[16]} << 24) | (u32{bytes[17]} << 16) | (u32{bytes[18]} << 8) | bytes[19];
    const auto port = static_cast<u16>((bytes[24] << 8) | bytes[25]);
    return ProxyV2Source{{Ipv4Address(address), port}, length};
}

}  // namespace veskaloom::test

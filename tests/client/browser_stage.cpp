// The browser app's stage: the real agent as a person runs it, for the cases in
// apps/client/browser. It moves into a network namespace of its own (the browser is started in it
// too, see harness.mjs) and a mount namespace of its own (for the machine-wide install, see
// machine_folders.hpp), stands up an HTTPS stand-in for the control plane that the agent trusts,
// and then takes one command per line on its standard input, answering each with one line:
// "ok", "ok " and a value, or "error: " and why.
//
//   open <json>           a fresh edge stage (simulator, folders, agent.toml) and `veskaloom run`
//                         on it: {"pops": toml, "tunnels": [{id, protocol, port, profile, label,
//                         domain, alias_port, hostname_routed}], "edge": more simulator toml,
//                         "agent_toml": toml, "claimed": bool, "api": url | null,
//                         "website": the website the claim names, or none, "machine_wide":
//                         bool, for the machine-wide folders that come with boost routing}
//   start | stop          the agent again with the same folders, or ended with SIGTERM
//   link <path>           a one-time link to the app at <path>, from `veskaloom open --no-browser`
//   forget-token          local-ui.json removed (the agent stopped): the next start has a new token
//   claim-file written|blocked|none   claim.toml as the agent finds it: written (set up), a
//                         folder in its way (the agent cannot save it), or none
//   sim <command>         one command to the edge simulator; its answer
//   active-pop            -> ok and the id of the PoP whose link the agent uses
//   stub <method> <target> <status> <delay ms> [body]   the control plane's answer from now on
//   stub-cut <method> <target>                          an answer cut short: a broken connection
//   requests <method> <target>                          -> ok {"count": n, "last": body text}
//   settings              -> ok and the agent's agent.toml as a JSON string
//   tcp-server <port> on|off, udp-server <port> on|off   a game server on 127.0.0.1
//   player <public port> [seconds]   a player's TCP connection through the simulator's TUN
//                         bridge, kept open; -> ok and its address. With seconds, the player
//                         sends a byte every half second for that long
//   boost-service on|off  the boost service, as the service manager runs it (machine-wide only)
//   page <port>           -> ok app, or ok fallback when the program carries no browser app
//   logs                  the simulator's, the agent's and the boost service's logs, on standard
//                         error
//
// It prints "ready" once it takes commands and ends when its standard input does; everything it
// started ends with it.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/edge_stage.hpp"
#include "json/input.hpp"
#include "machine_folders.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/unix_datagram.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

// A game server that takes TCP connections and keeps them open.
class HoldingServer {
public:
    explicit HoldingServer(u16 port)
        : server_({Ipv4Address(127, 0, 0, 1), port}, [this](platform::UniqueFd connection, Ipv4Endpoint) {
              const std::lock_guard lock(mutex_);
              held_.push_back(std::move(connection));
          }) {}

private:
    std::mutex mutex_;
    std::vector<platform::UniqueFd> held_;
    TcpTestServer server_;
};

// The service manager's end of a service's reports (READY=1, STATUS=...), read and let go.
class ServiceReports {
public:
    explicit ServiceReports(const std::filesystem::path& path)
        : path_(path), socket_(bind_unix_datagram(path)) {
        if (!socket_) std::cerr << "browser stage: cannot bind " << path << "\n";
        reader_ = std::jthread([fd = socket_.get()](const std::stop_token& stop) {
            char report[512];
            while (!stop.stop_requested()) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 200) > 0) (void)::recv(fd, report, sizeof report, 0);
            }
        });
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    platform::UniqueFd socket_;
    std::jthread reader_;  // ended before the socket closes
};

// `api`: "stub" for the control plane's stand-in at `stub_url`, another text for that address.
StageSettings stage_settings(const json::Value& given, const std::string& stub_url) {
    StageSettings settings;
    settings.pops = given.value("pops", "");
    for (const json::Value& tunnel : given.value("tunnels", json::Value::array()))
        settings.tunnels.push_back(
            {tunnel["id"].get<u64>(), static_cast<u8>(tunnel.value("protocol", "tcp") == "udp" ? 17 : 6),
             tunnel["port"].get<u16>(), tunnel.value("profile", ""), tunnel.value("label", ""),
             tunnel.value("domain", ""), tunnel.value("alias_port", u16{0}),
             tunnel.value("hostname_routed", false)});
    settings.edge_toml = given.value("edge", "");
    const json::Value api = given.value("api", json::Value());
    if (api.is_string())
        settings.agent_toml =
            "[api]\nurl = " + json::Value(api == "stub" ? stub_url : api.get<std::string>()).dump() + "\n\n";
    settings.agent_toml += given.value("agent_toml", "");
    return settings;
}

// The first two words of a command's arguments.
std::pair<std::string, std::string> method_and_target(const std::string& text) {
    std::istringstream words(text);
    std::pair<std::string, std::string> pair;
    words >> pair.first >> pair.second;
    return pair;
}

std::string claim_record(const std::string& api, const std::string& website) {
    std::string record =
        "agent_id = \"ag-1\"\naccount_label = \"Mira’s games\"\nclaimed_at = 1700000000\napi_url = " +
        json::Value(api).dump() + "\n";
    if (!website.empty()) record += "website = " + json::Value(website).dump() + "\n";
    return record;
}

class BrowserStage {
public:
    BrowserStage() : control_(ca_.issue("control-plane")) {}

    std::string answer(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (command == "open") return open(rest);
        if (command == "stub") return stub(rest);
        if (command == "stub-cut") return stub_cut(rest);
        if (command == "requests") return requests(rest);
        if (command == "tcp-server" || command == "udp-server") return game_server(command, rest);
        if (command == "page") return page(rest);
        if (!stage_) return "error: no stage is open";
        if (command == "start") return started(stage_->start_agent());
        if (command == "stop") return "ok " + std::to_string(stage_->stop_agent(SIGTERM));
        if (command == "link") return link(rest.empty() ? "/" : rest);
        if (command == "forget-token") return removed(stage_->state_dir() / "local-ui.json");
        if (command == "claim-file") return claim_file(rest);
        if (command == "sim") return stage_->command(rest);
        if (command == "active-pop") return active_pop();
        if (command == "settings") return "ok " + json::Value(read_text(stage_->config_file())).dump();
        if (command == "player") return player(rest);
        if (command == "boost-service") return boost_service(rest);
        if (command == "logs") {
            std::cerr << "--- simulator\n"
                      << stage_->simulator_log() << "\n--- agent\n"
                      << stage_->agent().log() << "\n";
            if (boost_service_)
                std::cerr << "--- boost service\n"
                          << boost_service_->log() << read_text(stage_->state_dir() / "boost" / "boost.log")
                          << "\n";
            return "ok";
        }
        return "error: unknown command " + command;
    }

private:
    std::string open(const std::string& text) {
        Result<json::Value> given = json::parse_value(text);
        if (!given) return "error: " + given.error().to_string();
        talkers_.clear();
        players_.clear();
        boost_service_.reset();
        stage_.reset();
        StageSettings settings = stage_settings(*given, control_.url());
        if (given->value("machine_wide", false)) {
            Result<platform::AgentPaths> folders = machine_folders();
            if (!folders) return "error: " + folders.error().to_string();
            settings.folders = folders.release_value();
        }
        Result<std::unique_ptr<EdgeStage>> opened = EdgeStage::open(std::move(settings));
        if (!opened) return "error: " + opened.error().to_string();
        stage_ = opened.release_value();
        website_ = given->value("website", "");
        if (given->value("claimed", true)) {
            std::filesystem::create_directories(stage_->state_dir());
            (void)claim_file("written");
        }
        return started(stage_->start_agent());
    }

    // The agent started on the stage; on the machine-wide folders, it stands for the agent
    // service.
    std::string started(const Result<void>& result) const {
        if (!result) return "error: " + result.error().to_string();
        if (stage_->config_file() == platform::system_paths().config_file)
            set_service_process(platform::k_agent_service, stage_->agent().pid());
        return "ok";
    }

    Result<platform::AgentPaths> machine_folders() {
        if (!machine_folders_) {
            machine_folders_.emplace();
            VK_TRY(mount_machine_folders(machine_folders_->path()));
        }
        return empty_machine_folders();
    }

    // `veskaloom service run-boost` on the machine-wide folders, told where to report.
    std::string boost_service(const std::string& on) {
        boost_service_.reset();
        if (on != "on") return "ok";
        if (stage_->config_file() != platform::system_paths().config_file) return "error: not machine-wide";
        ::setenv("NOTIFY_SOCKET", service_reports_.path().c_str(), 1);
        boost_service_.emplace(std::vector<std::string>{VESKALOOM_PROGRAM, "service", "run-boost"},
                               stage_->dir() / "boost-service.log");
        ::unsetenv("NOTIFY_SOCKET");
        set_service_process(platform::k_boost_service, boost_service_->pid());
        return "ok";
    }

    std::string link(const std::string& path) {
        const platform::ProgramOutput output = stage_->veskaloom({"open", "--no-browser"});
        std::smatch found;
        static const std::regex k_link("(http://[0-9.:]+)/#(ticket=[0-9a-f]{64})");
        if (output.exit_code != 0 || !std::regex_search(output.out, found, k_link))
            return "error: no link: " + output.out + output.err;
        return "ok " + found[1].str() + path + "#" + found[2].str();
    }

    std::string active_pop() const {
        const json::Value status = stage_->status();
        if (status.is_object())
            for (const json::Value& link : status["links"])
                if (link["role"] == "active" && link["state"] == "up" && link["pop"].is_number())
                    return "ok " + std::to_string(link["pop"].get<u16>());
        return "error: no active link";
    }

    static std::string removed(const std::filesystem::path& file) {
        std::error_code error;
        std::filesystem::remove(file, error);
        return error ? "error: " + error.message() : "ok";
    }

    std::string claim_file(const std::string& how) {
        const std::filesystem::path file = stage_->state_dir() / "claim.toml";
        std::error_code error;
        std::filesystem::remove_all(file, error);
        if (how == "written") write_text(file, claim_record(control_.url(), website_));
        // A folder cannot be replaced by the file.
        if (how == "blocked") std::filesystem::create_directories(file / "kept", error);
        return error ? "error: " + error.message() : "ok";
    }

    std::string stub(const std::string& text) {
        std::istringstream words(text);
        std::string method;
        std::string target;
        unsigned status = 0;
        long delay_ms = 0;
        words >> method >> target >> status >> delay_ms;
        std::string body;
        std::getline(words >> std::ws, body);
        StubResponse response = StubResponse(status, body).after(std::chrono::milliseconds(delay_ms));
        if (!body.empty()) response = std::move(response).with_header("content-type", "application/json");
        control_.on(method, target, {std::move(response)});
        return "ok";
    }

    std::string stub_cut(const std::string& text) {
        const auto [method, target] = method_and_target(text);
        control_.on(method, target, {StubResponse(200, std::string(64, ' ')).cut_after(1)});
        return "ok";
    }

    std::string requests(const std::string& text) {
        const auto [method, target] = method_and_target(text);
        json::Value seen = {{"count", 0}, {"last", nullptr}};
        for (const StubRequest& request : control_.requests()) {
            if (request.method != method || request.target != target) continue;
            seen["count"] = seen["count"].get<int>() + 1;
            seen["last"] = request.body;
        }
        return "ok " + seen.dump();
    }

    std::string game_server(const std::string& kind, const std::string& text) {
        std::istringstream words(text);
        u16 port = 0;
        std::string on;
        words >> port >> on;
        tcp_servers_.erase(port);
        udp_servers_.erase(port);
        if (on != "on") return "ok";
        if (kind == "tcp-server") {
            tcp_servers_.emplace(port, std::make_unique<HoldingServer>(port));
        } else {
            udp_servers_.emplace(
                port, std::make_unique<UdpTestServer>(Ipv4Endpoint{Ipv4Address(127, 0, 0, 1), port},
                                                      [](ByteView datagram, Ipv4Endpoint) {
                                                          return ByteBuffer(datagram.begin(), datagram.end());
                                                      }));
        }
        return "ok";
    }

    std::string player(const std::string& text) {
        std::istringstream words(text);
        u16 port = 0;
        int seconds = 0;
        words >> port >> seconds;
        platform::UniqueFd socket = stage_->player_socket(SOCK_STREAM);
        if (connect_player(socket.get(), stage_->public_endpoint(port), 15000) != 0)
            return "error: the player could not connect";
        const std::string address = local_endpoint_of(socket.get()).to_string();
        if (seconds > 0) {
            talkers_.emplace_back([fd = socket.get(), seconds](const std::stop_token& stop) {
                for (int half = 0; half < 2 * seconds && !stop.stop_requested(); ++half) {
                    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(500ms);
                }
            });
        }
        players_.push_back(std::move(socket));
        return "ok " + address;
    }

    static std::string page(const std::string& port) {
        Result<platform::ProgramOutput> fetched =
            platform::run_program({CURL_PROGRAM, "-sS", "http://127.0.0.1:" + port + "/"}, 20s);
        if (!fetched || fetched->exit_code != 0) return "error: cannot fetch the page";
        return fetched->out.find("The app is not included in this build") == std::string::npos
                   ? "ok app"
                   : "ok fallback";
    }

    TempDir ca_dir_;
    TestCa ca_{ca_dir_.path()};
    TrustedCa trusted_{ca_};
    HttpStub control_;
    std::unique_ptr<EdgeStage> stage_;
    std::string website_;
    std::optional<TempDir> machine_folders_;  // the overlays' changes, once mounted
    ServiceReports service_reports_{ca_dir_.path() / "notify.sock"};
    std::optional<SpawnedProgram> boost_service_;
    std::map<u16, std::unique_ptr<HoldingServer>> tcp_servers_;
    std::map<u16, std::unique_ptr<UdpTestServer>> udp_servers_;
    std::vector<platform::UniqueFd> players_;
    std::vector<std::jthread> talkers_;  // ended before the players' sockets close
};

int run() {
    ::signal(SIGPIPE, SIG_IGN);
    Result<void> entered = enter_private_network();
    if (entered) entered = enter_private_mounts();
    if (!entered) {
        std::cerr << "browser stage: " << entered.error().to_string() << "\n";
        return 1;
    }
    BrowserStage stage;
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) std::cout << stage.answer(line) << std::endl;
    return 0;
}

}  // namespace
}  // namespace veskaloom::test

int main() {
    try {
        return veskaloom::test::run();
    } catch (const std::exception& error) {
        std::cerr << "browser stage: " << error.what() << "\n";
        return 1;
    }
}

// The browser app's own files from the real local app server, with the API under /local/v1/
// answered from a table that a test script fills: an agent whose every answer the script
// chooses. It listens on 127.0.0.1 (the port given, or one of the system's choice) with the
// token given, and talks over its standard streams, one line each way:
//
//   ticket                                    -> "ticket <64 hex digits>"
//   answer <method> <path> <status> <delay ms> <body>   the answer from now on (body: JSON)
//   received <method> <path>                  -> "received <count> <last body>"
//
// It prints "port <n>" once it serves, and ends when its standard input does.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "agent/local/api_router.hpp"
#include "base/async/time.hpp"
#include "local_fixture.hpp"

namespace veskaloom::local::test {
namespace {

struct Scripted {
    unsigned status = 404;
    std::chrono::milliseconds delay{0};
    std::string body = R"({"error":{"code":"not_found","message":"No such thing."}})";
};

struct Received {
    std::size_t count = 0;
    std::string last_body;
};

using RouteKey = std::pair<std::string, std::string>;  // method, path

class Script {
public:
    void set(RouteKey route, Scripted answer) {
        const std::lock_guard lock(mutex_);
        answers_[std::move(route)] = std::move(answer);
    }

    Scripted take(const RouteKey& route, std::string body) {
        const std::lock_guard lock(mutex_);
        Received& seen = received_[route];
        ++seen.count;
        seen.last_body = std::move(body);
        const auto found = answers_.find(route);
        return found == answers_.end() ? Scripted{} : found->second;
    }

    Received received(const RouteKey& route) {
        const std::lock_guard lock(mutex_);
        return received_[route];
    }

private:
    std::mutex mutex_;
    std::map<RouteKey, Scripted> answers_;
    std::map<RouteKey, Received> received_;
};

Script g_script;

async::Task<Answer> scripted_routes(std::shared_ptr<LocalServer>, ApiRequest request) {
    std::string method(request.head.method_string());
    if (method == "HEAD") method = "GET";
    std::string body;
    if (method == "POST") body = (co_await request.body.read(k_json_body_limit)).value_or("");
    const Scripted answer = g_script.take({method, std::string(request.path)}, std::move(body));
    if (answer.delay.count() > 0) co_await async::sleep_for(answer.delay);
    co_return make_answer(static_cast<http::status>(answer.status), "application/json", answer.body);
}

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

void say(const std::string& line) { std::cout << line << std::endl; }

void serve_commands(LocalServer& server) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string method;
        std::string path;
        words >> command >> method >> path;
        if (command == "ticket") {
            say("ticket " + issue_ticket(server));
        } else if (command == "answer") {
            Scripted answer;
            long delay_ms = 0;
            words >> answer.status >> delay_ms;
            answer.delay = std::chrono::milliseconds(delay_ms);
            std::getline(words >> std::ws, answer.body);
            g_script.set({method, path}, std::move(answer));
            say("ok");
        } else if (command == "received") {
            const Received seen = g_script.received({method, path});
            say("received " + std::to_string(seen.count) + " " + seen.last_body);
        } else {
            say("unknown command: " + command);
        }
    }
}

int run(int argc, char** argv) {
    const auto port = static_cast<u16>(std::stoul(option(argc, argv, "--port").value_or("0")));
    const std::string token = option(argc, argv, "--token").value_or(std::string(k_token));
    Result<platform::UniqueFd> listener = platform::listen_tcp({k_loopback, port});
    if (!listener) {
        std::cerr << "app stand-in: " << listener.error().to_string() << "\n";
        return 1;
    }
    const u16 bound = LocalApp::local_port(listener->get());
    LocalServerContext context;
    context.port = bound;
    std::shared_ptr<LocalServer> server =
        new_local_server(bound, token, nullptr, std::move(context), runtime::new_event_log());
    server->api_router = scripted_routes;
    RunningServer running(listener.release_value(), server);
    say("port " + std::to_string(bound));
    serve_commands(*server);
    return 0;
}

}  // namespace
}  // namespace veskaloom::local::test

int main(int argc, char** argv) {
    try {
        return veskaloom::local::test::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "app stand-in: " << error.what() << "\n";
        return 1;
    }
}

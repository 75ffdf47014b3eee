// Load on the local app server, measured by wrk (Debian's package): 64 keep-alive connections
// on 4 threads for 5 s each, on a static file and on an API route with the app token (the front
// checks, the token and the router). Prints requests per second and the 99th-percentile
// latency, then whether the process's open descriptors came back to where they were before the
// load.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/local/local_server.hpp"
#include "platform/process.hpp"
#include "platform/tcp_listener.hpp"
#include "running_server.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::local;

constexpr std::string_view k_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The line of wrk's report that starts with `label`, without the label; "?" when missing.
std::string report_value(const std::string& report, std::string_view label) {
    const std::size_t at = report.find(label);
    if (at == std::string::npos) return "?";
    std::size_t start = at + label.size();
    while (start < report.size() && report[start] == ' ') ++start;
    return report.substr(start, report.find('\n', start) - start);
}

void load(const std::string& name, const std::string& url, const std::vector<std::string>& headers) {
    std::vector<std::string> argv = {"wrk", "--threads",  "4",  "--connections",
                                     "64",  "--duration", "5s", "--latency"};
    for (const std::string& header : headers) argv.insert(argv.end(), {"--header", header});
    argv.push_back(url);
    Result<platform::ProgramOutput> wrk = platform::run_program(argv, std::chrono::seconds(30));
    if (!wrk || wrk->exit_code != 0) {
        std::printf("%-28s wrk did not run: %s\n", name.c_str(),
                    wrk ? wrk->err.c_str() : wrk.error().to_string().c_str());
        return;
    }
    std::printf("%-28s %12s requests/s   p99 %s\n", name.c_str(),
                report_value(wrk->out, "Requests/sec:").c_str(), report_value(wrk->out, " 99%").c_str());
}

}  // namespace

int main() {
    const std::size_t before = open_descriptors();
    Result<platform::UniqueFd> listener = platform::listen_tcp({Ipv4Address(127, 0, 0, 1), 0});
    if (!listener) {
        std::printf("cannot listen: %s\n", listener.error().to_string().c_str());
        return 1;
    }
    const u16 port = platform::local_endpoint(listener->get())->port;
    LocalServerContext context;
    context.port = port;
    std::size_t serving = 0;
    {
        test::RunningServer server(std::move(*listener),
                                   new_local_server(port, std::string(k_token), nullptr, std::move(context),
                                                    runtime::new_event_log()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        serving = open_descriptors();

        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        load("static file /index.html", origin + "/index.html", {});
        load("API route with the token", origin + "/local/v1/nothing-here",
             {"Authorization: Bearer " + std::string(k_token)});

        std::size_t after = open_descriptors();
        for (int wait = 0; wait < 40 && after > serving; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            after = open_descriptors();
        }
        std::printf("open descriptors while serving: %zu idle before the load, %zu after it\n", serving,
                    after);
    }
    std::printf("open descriptors of the process: %zu before the server, %zu after it\n", before,
                open_descriptors());
    return 0;
}

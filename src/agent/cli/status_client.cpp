/*
 * Asks a running agent for something over its status socket and turns the reply, or the failure,
 * into words for a person. ask_running_agent chooses which server process may answer and passes
 * that check to ask_status_socket, which connects, checks, exchanges one word for one answer and
 * tests the text. The app-page functions run on the same path with the word "open". Each request
 * makes its own connection, and the first step that fails ends the call.
 */
#include "agent/cli/status_client.hpp"

#include <chrono>
#include <thread>

#include "base/utf8.hpp"
#include "platform/browser.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace veskaloom::cli {

namespace fs = std::filesystem;

namespace {

// Only would_block is tried again; success or another error ends the loop at once. With 20 retries
// 50 ms apart, a socket that stays busy is tried 21 times over at least one second, and its last
// error is returned.
Result<platform::StatusConnection> connect_waiting_while_busy(const fs::path& runtime_dir) {
    Result<platform::StatusConnection> connection = platform::connect_status_socket(runtime_dir);
    for (int retry = 0;
         retry < k_status_busy_retries && !connection && connection.error().kind() == ErrorKind::would_block;
         ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(k_status_busy_pause_ms));
        connection = platform::connect_status_socket(runtime_dir);
    }
    return connection;
}

// The two rewritten errors keep the kind of their cause, so a caller can still tell them apart by
// kind.
Error connect_error(const fs::path& runtime_dir, Error cause) {
    switch (cause.kind()) {
        case ErrorKind::not_found:
            return Error("no running agent found for " + runtime_dir.string() +
                             " (start it with `veskaloom run`, or pass the same --runtime-dir it uses)",
                         ErrorKind::not_found);
        case ErrorKind::permission_denied:
            return Error(
                "not allowed to ask the running agent; run this as the user who installed or started it, or "
                "as "
                "root",
                ErrorKind::permission_denied);
        default: return std::move(cause).context("cannot reach the agent");
    }
}

}  // namespace

Result<std::string> ask_status_socket(const fs::path& runtime_dir, std::string_view word,
                                      const StatusServerCheck& check) {
    Result<platform::StatusConnection> connection = connect_waiting_while_busy(runtime_dir);
    if (!connection) return connect_error(runtime_dir, connection.release_error());
    // The check comes before the exchange, so a refused server does not receive the word. An empty
    // std::function skips this step.
    if (check) VK_TRY(check(connection->server));
    std::string answer =
        VK_TRY(platform::exchange_status(*connection, std::string(word) + "\n", k_status_answer_cap));
    if (!is_valid_utf8(answer))
        return Error("the agent's answer is not valid UTF-8", ErrorKind::invalid_data);
    return answer;
}

Result<void> check_service_answers(std::optional<i64> service_pid, const platform::PeerCredentials& server) {
    // A missing pid fails just as a different one does: with service pid 812, a server with pid
    // 812 passes, while pid 900 or a service without a process gives the error.
    if (service_pid && *service_pid == server.pid) return {};
    return Error("the Veskaloom service is not running, but another program answers in its place (process " +
                     std::to_string(server.pid) + ")",
                 ErrorKind::permission_denied);
}

Result<std::string> ask_running_agent(const fs::path& runtime_dir, std::string_view word) {
    StatusServerCheck check;
    // For another folder `check` stays empty. The service's pid is looked up inside the lambda, so
    // it is read after the connection is made, not when the check is built.
    if (platform::same_components(runtime_dir, platform::system_paths().runtime_dir))
        check = [](const platform::PeerCredentials& server) {
            return check_service_answers(platform::service_main_pid(platform::k_agent_service), server);
        };
    return ask_status_socket(runtime_dir, word, check);
}

Result<std::string> ask_app_link(const platform::AgentPaths& paths) {
    static constexpr std::string_view k_link_start = "http://127.0.0.1:";
    const std::string answer = VK_TRY(ask_running_agent(paths.runtime_dir, "open"));
    const std::string_view link = trim_white_space(answer);
    // Tested after trimming and before the prefix, so an answer of just a line feed gets this
    // message and not the one about an unexpected answer.
    if (link.empty())
        return Error("the app page is turned off in " + paths.config_file.string() + ", or could not start",
                     ErrorKind::unsupported);
    if (!link.starts_with(k_link_start))
        return Error("the running Veskaloom sent an unexpected answer. Restart it and try again",
                     ErrorKind::invalid_data);
    return std::string(link);
}

Result<void> open_app_page(const platform::AgentPaths& paths, bool no_browser, std::ostream& out) {
    // Both links are fetched before anything is opened or printed, so a failure of either request
    // leaves `out` untouched. One link could not serve both uses, because opening it in the
    // browser would use up the printed one.
    const std::string for_browser = VK_TRY(ask_app_link(paths));
    const std::string for_paste = VK_TRY(ask_app_link(paths));
    if (!no_browser && platform::open_in_browser(for_browser))
        out << "Opening the Veskaloom app in your browser.\n";
    out << "If it does not open, paste this link into your browser (it works once, for 10 minutes):\n  "
        << for_paste << '\n';
    return {};
}

}  // namespace veskaloom::cli

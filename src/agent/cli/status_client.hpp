#pragma once
// The client side of a running agent's status socket: one request word out, the whole answer
// back. Blocking; used by the commands status, players, open and doctor.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/paths.hpp"
#include "platform/status_socket.hpp"

namespace veskaloom::cli {

// The longest answer read; the rest of a longer one is cut off without an error.
inline constexpr std::size_t k_status_answer_cap = 0x400000;
// An agent busy with other clients is asked again this often, this far apart.
inline constexpr int k_status_busy_retries = 20;
inline constexpr int k_status_busy_pause_ms = 50;

// Decides whether the process that serves the socket may answer.
using StatusServerCheck = std::function<Result<void>(const platform::PeerCredentials& server)>;

// Sends `word` and a line feed to the agent that uses `runtime_dir` and returns its answer,
// which must be UTF-8. For the machine-wide runtime folder only the agent service's own process
// may answer. Errors: "no running agent found for <dir> (start it with `veskaloom run`, or pass
// the same --runtime-dir it uses)"; "not allowed to ask the running agent; ..."; "cannot reach
// the agent: <cause>" (a socket that stays busy too); the check's error; the system error of
// the exchange; "the agent's answer is not valid UTF-8".
Result<std::string> ask_running_agent(const std::filesystem::path& runtime_dir, std::string_view word);

// The same with a given check (none: anybody who serves the socket may answer).
Result<std::string> ask_status_socket(const std::filesystem::path& runtime_dir, std::string_view word,
                                      const StatusServerCheck& check);

// The check for the machine-wide folder: the server must be the service's main process.
// "the Veskaloom service is not running, but another program answers in its place (process
// <server pid>)" when the service has no process or another one.
Result<void> check_service_answers(std::optional<i64> service_pid, const platform::PeerCredentials& server);

// A one-time link to the running agent's app page ("http://127.0.0.1:<port>/#ticket=..."),
// asked for with the word "open". Errors: those of ask_running_agent; "the app page is turned
// off in <agent.toml>, or could not start" (an empty answer); "the running Veskaloom sent an
// unexpected answer. Restart it and try again".
Result<std::string> ask_app_link(const platform::AgentPaths& paths);

// Asks for two links, each good once: the first goes to the browser (unless `no_browser`), the
// second is printed for the person to paste. A browser that cannot be started is no error.
Result<void> open_app_page(const platform::AgentPaths& paths, bool no_browser, std::ostream& out);

}  // namespace veskaloom::cli

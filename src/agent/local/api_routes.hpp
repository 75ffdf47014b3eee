#pragma once
// What the routes of the local API share: asking the agent's main task, blocking work in the
// server's pool, and the answers every route may give. Used by api_router.cpp and
// api_changes.cpp only.

#include <optional>
#include <string>
#include <utility>

#include "agent/local/answer.hpp"
#include "agent/local/api_router.hpp"
#include "agent/local/local_server.hpp"
#include "agent/local/views/status_view.hpp"
#include "agent/runtime/runtime_command.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/outcome.hpp"

namespace veskaloom::local {

inline constexpr ApiError k_stopping{http::status::service_unavailable, "stopping", "Veskaloom is stopping."};
inline constexpr ApiError k_no_api_url{http::status::conflict, "no_api_url",
                                       "The host app does not know our servers' address."};

// What the status view shows of this install.
views::StatusViewSettings status_settings(const LocalServerContext& context);

// A snapshot of the agent's main task; k_stopping when it is gone or does not answer in time.
async::Task<Outcome<runtime::RuntimeSnapshot, ApiError>> await_runtime_answer(const LocalServer& server);

// Where the control plane is: claim.toml's address when a claim is saved with one, else the
// one the claim flow was given; not yet normalised.
std::optional<std::string> control_plane_address(const LocalServer& server);

// An answer whose body a view's writer appends to `out`, as application/json.
template <typename Write>
Answer json_text_response(http::status status, Write write) {
    std::string body;
    body.reserve(128);
    write(body);
    return make_answer(status, "application/json", std::move(body));
}

// The doctor's checks in the server's blocking pool; the receiver gives none when the job
// itself failed. Every blocking job of the routes is spawned into a named receiver before it is
// awaited, so that no job object is a temporary of a co_await expression.
async::OneShotReceiver<std::vector<doctor::DoctorCheck>> spawn_doctor(LocalServer& server);

// The five changes, entered after the router matched the path and POST.
async::Task<Answer> change_port(std::shared_ptr<LocalServer> server, ApiRequest request);
async::Task<Answer> change_proxy_protocol(std::shared_ptr<LocalServer> server, ApiRequest request);
async::Task<Answer> change_boost(std::shared_ptr<LocalServer> server, ApiRequest request);
async::Task<Answer> change_locations(std::shared_ptr<LocalServer> server, ApiRequest request);
async::Task<Answer> send_bug_report(std::shared_ptr<LocalServer> server, ApiRequest request);

}  // namespace veskaloom::local

// The routes through which the app changes something: a server's port and PROXY protocol, boost
// routing, the choice of locations, and the sending of a bug report. Every input check runs
// before a lock is taken or anything is changed; one lock keeps the four setting changes apart.

#include <fmt/format.h>

#include <chrono>

#include "agent/bugreport/bug_report.hpp"
#include "agent/claim/claim_flow.hpp"
#include "agent/local/api_routes.hpp"
#include "agent/local/change_requests.hpp"
#include "agent/local/views/boost_view.hpp"
#include "agent/local/views/location_views.hpp"
#include "agent/runtime/agent_control.hpp"
#include "agent/settings/change.hpp"
#include "agent/state/boost.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::local {

namespace {

constexpr std::string_view k_log_target = log::k_local_server_target;

constexpr ApiError k_unknown_server{http::status::not_found, "unknown_server",
                                    "This server is not on this computer."};
constexpr ApiError k_bad_port{http::status::unprocessable_entity, "bad_port",
                              "Choose a port between 1 and 65535."};
constexpr ApiError k_own_port{http::status::unprocessable_entity, "own_port",
                              "Veskaloom itself uses this port."};
constexpr ApiError k_bad_proxy_protocol{http::status::unprocessable_entity, "bad_proxy_protocol",
                                        "This server cannot use that PROXY protocol version."};
// Answers the case where the pool job delivers no result at all. A write that the settings code
// refuses gets k_settings_not_written instead, with the same code and sentence but status 409
// rather than 500.
constexpr ApiError k_file_not_changed{http::status::internal_server_error, "save_failed",
                                      "The settings file could not be changed."};
constexpr ApiError k_settings_broken{http::status::conflict, "settings_broken",
                                     "The settings file has a mistake."};
constexpr ApiError k_settings_not_written{http::status::conflict, "save_failed",
                                          "The settings file could not be changed."};
constexpr ApiError k_no_boost{http::status::not_found, "no_boost",
                              "This computer does not have boost routing."};
constexpr ApiError k_say_whether_on{http::status::unprocessable_entity, "bad_request",
                                    "Say whether it is on."};
constexpr ApiError k_say_which_locations{http::status::unprocessable_entity, "bad_request",
                                         "Say which locations to use."};
constexpr ApiError k_unknown_location{http::status::not_found, "unknown_location",
                                      "This location cannot be used."};
constexpr ApiError k_same_place{http::status::unprocessable_entity, "same_place",
                                "The backup must be in another place than the main location."};
constexpr ApiError k_choice_not_saved{http::status::conflict, "save_failed",
                                      "The choice could not be saved."};
constexpr ApiError k_bad_message{http::status::unprocessable_entity, "bad_message",
                                 "Say what went wrong, in at most 2000 characters."};
constexpr ApiError k_report_failed{http::status::internal_server_error, "report_failed",
                                   "The report could not be made."};
constexpr ApiError k_no_internet{http::status::bad_gateway, "no_internet", "Our servers cannot be reached."};
constexpr ApiError k_busy{http::status::bad_gateway, "busy", "Too many reports."};
// Also the fallback at the end of send_bug_report, after its switch over the error kinds.
constexpr ApiError k_refused{http::status::bad_gateway, "refused", "Our servers did not take the report."};

// The bug report's own wait for a snapshot, on top of the snapshot's limit.
constexpr std::chrono::milliseconds k_report_snapshot_limit{5000};
constexpr std::size_t k_report_events = 200;

// The answer and log line of a save that settings::* refused.
Answer settings_error_response(const LocalServer& server, u64 tunnel_id,
                               const settings::SettingsChangeError& error) {
    // Every other kind is handled as a failed write, whose log line adds the path of the config
    // file. The user gets just the fixed sentence in both cases; the detailed reason stays in the
    // log.
    if (error.kind == settings::SettingsChangeError::Kind::settings_broken) {
        VK_WARN(k_log_target,
                fmt::format("the settings of tunnel {} were not changed: {}", tunnel_id, error.text));
        return error_response(k_settings_broken);
    }
    VK_WARN(k_log_target, fmt::format("the settings of tunnel {} were not changed: cannot write {}: {}",
                                      tunnel_id, server.context.config_file_text, error.text));
    return error_response(k_settings_not_written);
}

// ports.toml when the server knows where it is (agent.toml may then be left as it is).
std::optional<std::filesystem::path> ports_file(const LocalServer& server) {
    // An empty path in the context means that the place is not known. It becomes an absent value
    // here, so the settings functions are not handed an empty path as if it named a file.
    if (server.context.ports_file.empty()) return std::nullopt;
    return server.context.ports_file;
}

// The snapshot's rows of the server the body names; k_unknown_server without one.
struct NamedServer {
    u64 id = 0;
    // Copies, because the pointers from server_tunnels lead into a snapshot that ends together
    // with named_server. On success there is at least one row.
    std::vector<veskaloom::views::TunnelView> rows;
};

// Both parameters are references held across a suspension, so the caller must keep the server and
// the body alive until the task is done; the callers here do so by awaiting it at once from their
// own frames.
async::Task<Outcome<NamedServer, ApiError>> named_server(const LocalServer& server, const json::Value& body) {
    const std::optional<u64> id = server_id_member(body);
    Outcome<runtime::RuntimeSnapshot, ApiError> snapshot = co_await await_runtime_answer(server);
    if (!snapshot) co_return snapshot.error();
    // Checked after the snapshot, so a failure to reach the agent is reported ahead of a missing
    // or malformed id. An id without rows gets the same answer as no id.
    if (!id) co_return k_unknown_server;
    NamedServer named{*id, {}};
    for (const veskaloom::views::TunnelView* row : server_tunnels(snapshot->status.tunnels, *id))
        named.rows.push_back(*row);
    if (named.rows.empty()) co_return k_unknown_server;
    co_return named;
}

std::vector<const veskaloom::views::TunnelView*> row_pointers(
    const std::vector<veskaloom::views::TunnelView>& rows) {
    // The pointers refer to the elements of `rows`, so that vector must neither change nor go away
    // while they are in use.
    std::vector<const veskaloom::views::TunnelView*> pointers;
    for (const veskaloom::views::TunnelView& row : rows) pointers.push_back(&row);
    return pointers;
}

}  // namespace

// Saves the port to file first and tells the running agent second, so a failed save leaves the
// agent on its old target. The event is pushed after both steps have succeeded, and the answer
// carries the target that the save returned.
async::Task<Answer> change_port(std::shared_ptr<LocalServer> server, ApiRequest request) {
    Outcome<json::Value, ApiError> body = co_await read_json_body(request.body);
    if (!body) co_return error_response(body.error());
    // A missing or unusable member turns into 0, which the range check below refuses just like a
    // literal 0.
    const u16 port = small_number_member(*body, "port").value_or(0);
    Outcome<NamedServer, ApiError> named = co_await named_server(*server, *body);
    if (!named) co_return error_response(named.error());
    const std::vector<const veskaloom::views::TunnelView*> rows = row_pointers(named->rows);
    // The span comes from the server's rows, which is why the port is checked after the server has
    // been found. With a span of 3, port 25565 ends at 25567, while 65534 would end at 65536 and
    // is refused. The u32 keeps that sum from wrapping back into the valid range.
    const u32 last = port + port_span(rows) - 1;
    if (port == 0 || last > 0xFFFF) co_return error_response(k_bad_port);
    // Compares the whole range and not just its first port: if the app server listens on 25566, a
    // range of 25565 to 25567 is refused.
    if (server->port >= port && server->port <= last) co_return error_response(k_own_port);

    // Held until the coroutine returns, across both the save and the hand-over to the agent.
    // Released any earlier, two changes could reach the file in one order and the agent in the
    // other.
    const async::Permit held = co_await server->settings_lock.lock();
    const u64 id = named->id;
    async::OneShotReceiver job =
        server->pool.spawn([file = server->context.config_file, ports = ports_file(*server), id, port] {
            return settings::set_tunnel_port(file, ports, id, port);
        });
    std::optional<settings::ChangeResult<config::LocalTarget>> saved = co_await job.recv();
    // The result has two layers: an empty optional means that the job gave nothing back, and an
    // inner error means that the settings code refused the change. Both must be ruled out before
    // the double dereference below.
    if (!saved) co_return error_response(k_file_not_changed);
    if (!*saved) co_return settings_error_response(*server, id, saved->error());
    const config::LocalTarget target = **saved;
    const bool taken = co_await server->agent->set_local_target(id, target);
    // By now the file already holds the new port, although the running agent did not take it.
    if (!taken) co_return error_response(k_stopping);
    const std::string name = server_name(rows, id);
    // The id travels as text, since a reader that parses JSON numbers as doubles would round a u64
    // above 2^53.
    runtime::push_ui_event(server->events, "port_changed", runtime::EventLevel::info,
                           fmt::format("Server {} now uses port {}", name, port),
                           json::Value{{"id", std::to_string(id)}, {"name", name}, {"port", port}});
    co_return json_response(http::status::ok,
                            json::Value{{"id", std::to_string(id)}, {"local_target", target.to_string()}});
}

// Follows the steps of change_port: check, lock, save on the pool, tell the agent, push the event.
// The save returns no value here, so the setting from the request itself goes to the agent and
// into the answer.
async::Task<Answer> change_proxy_protocol(std::shared_ptr<LocalServer> server, ApiRequest request) {
    Outcome<json::Value, ApiError> body = co_await read_json_body(request.body);
    if (!body) co_return error_response(body.error());
    Outcome<NamedServer, ApiError> named = co_await named_server(*server, *body);
    if (!named) co_return error_response(named.error());
    const std::optional<ProxyRequest> asked = proxy_request(*body);
    if (!asked) co_return error_response(k_bad_proxy_protocol);
    const std::string_view transport = asked->transport == config::ProxyTransport::tcp ? "tcp" : "udp";
    // A server may have rows for one transport alone; a request for udp on a server with nothing
    // but tcp rows is refused.
    const bool has_transport =
        std::any_of(named->rows.begin(), named->rows.end(),
                    [&](const veskaloom::views::TunnelView& row) { return row.proto == transport; });
    // A request can be well formed and still carry no usable setting. This test must stay ahead of
    // the dereference of `asked->setting` below.
    if (!has_transport || !asked->setting) co_return error_response(k_bad_proxy_protocol);

    const async::Permit held = co_await server->settings_lock.lock();
    const u64 id = named->id;
    const config::ProxySetting setting = *asked->setting;
    async::OneShotReceiver job =
        server->pool.spawn([file = server->context.config_file, ports = ports_file(*server), id, setting] {
            return settings::set_tunnel_proxy_protocol(file, ports, id, setting);
        });
    std::optional<settings::ChangeResult<void>> saved = co_await job.recv();
    if (!saved) co_return error_response(k_file_not_changed);
    if (!*saved) co_return settings_error_response(*server, id, saved->error());
    const bool taken = co_await server->agent->set_proxy_protocol(id, setting);
    if (!taken) co_return error_response(k_stopping);
    const std::string name = server_name(row_pointers(named->rows), id);
    const std::string version(setting.version());
    runtime::push_ui_event(server->events, "proxy_changed", runtime::EventLevel::info,
                           fmt::format("PROXY protocol for server {} is now {}", name, version),
                           json::Value{{"id", std::to_string(id)}, {"name", name}, {"version", version}});
    co_return json_response(http::status::ok, json::Value{{"id", std::to_string(id)},
                                                          {"proxy_protocol", config::to_json(setting)}});
}

// Does not involve the agent and pushes no event: the choice is saved under the boost paths, and
// the answer shows the status read back afterwards rather than the value asked for.
async::Task<Answer> change_boost(std::shared_ptr<LocalServer> server, ApiRequest request) {
    Outcome<json::Value, ApiError> body = co_await read_json_body(request.body);
    if (!body) co_return error_response(body.error());
    const std::optional<platform::AgentPaths>& paths = server->context.boost_paths;
    if (!paths) co_return error_response(k_no_boost);
    const std::optional<bool> on = boost_request(*body);
    if (!on) co_return error_response(k_say_whether_on);

    const async::Permit held = co_await server->settings_lock.lock();
    // Saving and reading back form one job under the lock, so the status in the answer cannot be
    // mixed with another switch made through this route. The paths are copied into the job.
    async::OneShotReceiver job = server->pool.spawn([paths = *paths, on = *on]() -> Result<state::BoostView> {
        VK_TRY(state::save_boost_choice(paths, on));
        return state::read_boost_status(paths);
    });
    std::optional<Result<state::BoostView>> switched = co_await job.recv();
    // Joins two failures, a job without a result and an error from saving or reading. The user
    // gets one answer for both; the log line tells them apart.
    if (!switched || !*switched) {
        const std::string why = switched ? switched->error().to_string() : "the blocking job failed";
        VK_WARN(k_log_target, fmt::format("boost routing was not switched: {}", why));
        co_return error_response(k_choice_not_saved);
    }
    const state::BoostView view = **switched;
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { views::serialize_boost_view(view, out); });
}

// Writes no file itself: the agent takes the choice, and its result says whether the locations
// were known, distinct and saved.
async::Task<Answer> change_locations(std::shared_ptr<LocalServer> server, ApiRequest request) {
    using Kind = runtime::PickedLocations::Kind;
    Outcome<json::Value, ApiError> body = co_await read_json_body(request.body);
    if (!body) co_return error_response(body.error());
    const std::optional<runtime::PickedLocations> picked = locations_request(*body);
    if (!picked) co_return error_response(k_say_which_locations);

    const async::Permit held = co_await server->settings_lock.lock();
    // Starting from `gone` gives a server without an agent the same answer as an agent that has
    // gone away.
    runtime::ChooseResult result = runtime::ChooseResult::gone;
    if (server->agent) result = co_await server->agent->choose_locations(*picked);
    // Each result but `done` returns from here, so the code below runs for an accepted choice
    // alone. A new ChooseResult needs its own case, or it would fall through and be answered as a
    // success.
    switch (result) {
        case runtime::ChooseResult::done: break;
        case runtime::ChooseResult::unknown_location: co_return error_response(k_unknown_location);
        case runtime::ChooseResult::same_place: co_return error_response(k_same_place);
        case runtime::ChooseResult::save_failed: co_return error_response(k_choice_not_saved);
        case runtime::ChooseResult::gone: co_return error_response(k_stopping);
    }
    views::LocationChoice choice;
    // An automatic choice is answered without locations, a primary choice with the primary alone,
    // and the backup is copied just for the kind that has one.
    choice.automatic = picked->kind == Kind::automatic;
    if (!choice.automatic) choice.primary = picked->primary;
    if (picked->kind == Kind::primary_and_backup) choice.backup = picked->backup;
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { views::serialize_location_choice(choice, out); });
}

// Collects what it can and then uploads it. A missing agent, a late snapshot, failed checks or an
// absent claim flow leave their part of the input at its default and do not stop the report.
async::Task<Answer> send_bug_report(std::shared_ptr<LocalServer> server, ApiRequest request) {
    Outcome<json::Value, ApiError> body = co_await read_json_body(request.body);
    if (!body) co_return error_response(body.error());
    BugReportRequest asked = bug_report_request(*body);
    // Counted in UTF-16 units, as JavaScript measures strings, so a character above U+FFFF, such
    // as most emoji, counts as 2.
    const std::size_t length = utf16_length(asked.message);
    if (length == 0 || length > k_bug_message_limit) co_return error_response(k_bad_message);

    // A lock of its own, so that a slow upload holds up other reports but not the setting changes.
    const async::Permit held = co_await server->bug_report_lock.lock();
    bugreport::BugReportInput input;
    input.message = std::move(asked.message);
    input.page = std::move(asked.page);
    if (server->agent) {
        // Computed after the lock is taken, so time spent waiting behind another report does not
        // use up these five seconds.
        const async::TimePoint limit = std::chrono::steady_clock::now() + k_report_snapshot_limit;
        // The outer optional is empty when the deadline passes first, the inner one when the agent
        // yields no snapshot. In both cases the report goes out without one.
        std::optional<std::optional<runtime::RuntimeSnapshot>> snapshot =
            co_await async::with_deadline(limit, server->agent->snapshot());
        if (snapshot) input.snapshot = std::move(*snapshot);
    }
    async::OneShotReceiver job = spawn_doctor(*server);
    std::optional<std::vector<doctor::DoctorCheck>> checks = co_await job.recv();
    if (checks) input.checks = std::move(*checks);
    const LocalServerContext& context = server->context;
    input.status_settings = status_settings(context);
    input.config_file = context.config_file;
    input.ports_file = context.ports_file;
    input.boost_paths = context.boost_paths;
    input.events = runtime::events_after(server->events, 0, k_report_events).events;
    if (server->claim_flow) {
        // A local view made for this report, so its strings can be moved out.
        views::ClaimView claim = claim::claim_flow_view(*server->claim_flow);
        input.claim_state = std::move(claim.state);
        input.claim_error = std::move(claim.error);
        input.public_key = claim::claim_flow_public_key(*server->claim_flow);
    }
    input.api_url = control_plane_address(*server);

    // The input is moved into the job, so every field has to be filled in before this point and
    // none may be read after it.
    async::OneShotReceiver upload =
        server->pool.spawn([input = std::move(input)] { return bugreport::upload_bug_report(input); });
    std::optional<bugreport::BugReportOutcome> sent = co_await upload.recv();
    if (!sent) co_return error_response(k_report_failed);
    // True when the upload succeeded, in which case the inner value is the report's id. Otherwise
    // the error is logged in full and its kind picks the answer below.
    if (*sent) {
        VK_INFO(k_log_target, fmt::format("bug report {} sent from the app", **sent));
        co_return json_response(http::status::created, json::Value{{"id", **sent}});
    }
    const bugreport::BugReportError& error = sent->error();
    VK_WARN(k_log_target, fmt::format("the bug report was not sent: {}", error.to_string()));
    switch (error.kind) {
        case bugreport::BugReportError::Kind::no_api_url: co_return error_response(k_no_api_url);
        case bugreport::BugReportError::Kind::unreachable: co_return error_response(k_no_internet);
        case bugreport::BugReportError::Kind::busy: co_return error_response(k_busy);
        // Leaves the switch for the final return, which also ends the coroutine for a kind that
        // has no case here.
        case bugreport::BugReportError::Kind::refused: break;
    }
    co_return error_response(k_refused);
}

}  // namespace veskaloom::local

/*
 * Answers requests to the local JSON API. route_local_api finds the row of k_routes for the
 * request's path and method and awaits its handler, which turns every failure it meets into an
 * error answer. Handlers get their data from a snapshot of the agent's main task, from a blocking
 * job in the server's pool, or from the claim flow, and then write it out as JSON. The LocalServer
 * is what requests share: each handler owns a shared_ptr to it, so it outlives every suspension,
 * and its two locks keep the doctor and website checks from overlapping between requests here.
 */
#include "agent/local/api_router.hpp"

#include <array>
#include <chrono>

#include "agent/api/api_url.hpp"
#include "agent/api/health_check.hpp"
#include "agent/claim/claim_flow.hpp"
#include "agent/doctor/games.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/local/api_routes.hpp"
#include "agent/local/front.hpp"
#include "agent/local/views/event_views.hpp"
#include "agent/local/views/location_views.hpp"
#include "agent/local/views/server_views.hpp"
#include "agent/local/views/status_view.hpp"
#include "agent/runtime/agent_control.hpp"
#include "agent/state/boost.hpp"
#include "agent/state/claim.hpp"

namespace veskaloom::local {

namespace {

using Handler = async::Task<Answer> (*)(std::shared_ptr<LocalServer> server, ApiRequest request);

// For a pool job that gave no result at all. A check that ran and found a problem is still a 200
// answer with that check in its list.
constexpr ApiError k_doctor_failed{http::status::internal_server_error, "doctor_failed",
                                   "The checks could not run."};
constexpr ApiError k_games_failed{http::status::internal_server_error, "games_failed",
                                  "The list of games could not be read."};
constexpr ApiError k_already_set_up{http::status::conflict, "already_set_up", "This PC is already set up."};

// The default when the query gives no limit; k_events_limit below is both the default and the
// ceiling.
constexpr u64 k_players_limit = 50;
constexpr u64 k_events_limit = 200;
// Only told to the client as expires_in_s. issue_ticket is not given this number, so changing it
// here alters the answer and not the ticket.
constexpr u64 k_ticket_life_s = 600;

template <typename T>
using Asked = Outcome<T, ApiError>;

// The claim's record when the server has a claim flow to know where claim.toml is.
std::optional<state::ClaimRecord> saved_claim(const LocalServer& server) {
    // Without a flow there are no paths to look under, so a server without one counts as having no
    // saved claim.
    if (!server.claim_flow) return std::nullopt;
    return state::load_claim(claim::claim_flow_paths(*server.claim_flow));
}

// The answer to a route that needs the claim flow when the server has none.
Answer without_claim_flow() { return error_response(k_not_found); }

// The snapshot is required, the boost view is optional: without a snapshot the answer is an error,
// while a missing boost view still gives a 200.
async::Task<Answer> get_status(std::shared_ptr<LocalServer> server, ApiRequest) {
    Asked<runtime::RuntimeSnapshot> snapshot = co_await await_runtime_answer(*server);
    if (!snapshot) co_return error_response(snapshot.error());
    std::optional<state::BoostView> boost;
    // boost_paths is set at start only when the boost service is present; otherwise no job is
    // spawned and the view is built without boost. The job captures its own copy of the paths, so
    // it does not depend on the server staying alive.
    if (const std::optional<platform::AgentPaths>& paths = server->context.boost_paths) {
        // A failed read leaves the view out rather than failing the status.
        async::OneShotReceiver job =
            server->pool.spawn([paths = *paths] { return state::read_boost_status(paths); });
        boost = co_await job.recv();
    }
    const views::StatusView view =
        views::build_status_view(*snapshot, status_settings(server->context), boost);
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { views::serialize_status_view(view, out); });
}

// 200 with the view that `build` makes of a fresh snapshot, written by `write`.
template <typename Build, typename Write>
async::Task<Answer> snapshot_view(std::shared_ptr<LocalServer> server, Build build, Write write) {
    Asked<runtime::RuntimeSnapshot> snapshot = co_await await_runtime_answer(*server);
    if (!snapshot) co_return error_response(snapshot.error());
    const auto view = build(*snapshot);
    co_return json_text_response(http::status::ok, [&](std::string& out) { write(view, out); });
}

async::Task<Answer> get_servers(std::shared_ptr<LocalServer> server, ApiRequest) {
    return snapshot_view(
        std::move(server),
        [](const runtime::RuntimeSnapshot& snapshot) { return views::build_server_views(snapshot); },
        views::serialize_servers_view);
}

async::Task<Answer> get_connections(std::shared_ptr<LocalServer> server, ApiRequest) {
    return snapshot_view(std::move(server), views::build_locations_view, views::serialize_locations_view);
}

async::Task<Answer> get_topology(std::shared_ptr<LocalServer> server, ApiRequest) {
    return snapshot_view(std::move(server), views::build_path_view, views::serialize_path_view);
}

// The view here is the snapshot's own players document, copied out by the lambda, since its return
// type is a value and not a reference.
async::Task<Answer> get_players(std::shared_ptr<LocalServer> server, ApiRequest) {
    return snapshot_view(
        std::move(server), [](const runtime::RuntimeSnapshot& snapshot) { return snapshot.players; },
        documents::serialize_players_doc);
}

async::Task<Answer> get_server_players(std::shared_ptr<LocalServer> server, ApiRequest request) {
    const std::string_view target = request.head.target();
    // A query without an id asks for id 0 instead of being refused.
    const u64 id = query_number(target, "id").value_or(0);
    const u64 limit = query_number(target, "limit").value_or(k_players_limit);
    // A null agent and an agent that gives no visits lead to the same "stopping" answer, as in
    // await_runtime_answer.
    if (!server->agent) co_return error_response(k_stopping);
    const std::optional<runtime::PlayerVisits> visits = co_await server->agent->server_players(id, limit);
    if (!visits) co_return error_response(k_stopping);
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { runtime::serialize_player_visits(*visits, out); });
}

async::Task<Answer> get_events(std::shared_ptr<LocalServer> server, ApiRequest request) {
    const std::string_view target = request.head.target();
    const u64 after = query_number(target, "after").value_or(0);
    // Caps the client's wish: limit=500 gives 200, limit=20 gives 20, and no limit gives 200. A
    // missing `after` becomes 0.
    const u64 limit = std::min(query_number(target, "limit").value_or(k_events_limit), k_events_limit);
    const runtime::EventsAfter events = runtime::events_after(server->events, after, limit);
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { views::serialize_events_answer(events, out); });
}

async::Task<Answer> get_doctor(std::shared_ptr<LocalServer> server, ApiRequest) {
    // Held until the coroutine ends, so runs asked for through this route follow one another. A
    // request that waited then runs its own checks; it does not reuse the earlier result.
    const async::Permit held = co_await server->doctor_lock.lock();
    async::OneShotReceiver job = spawn_doctor(*server);
    std::optional<std::vector<doctor::DoctorCheck>> checks = co_await job.recv();
    if (!checks) co_return error_response(k_doctor_failed);
    // Taken after the checks are done, so it is the time they finished, not the time of the
    // request.
    const u64 ran_at = runtime::unix_ms_at(std::chrono::system_clock::now());
    co_return json_text_response(http::status::ok, [&](std::string& out) {
        json::TextWriter writer(out);
        writer.begin_object();
        writer.key("ran_at_unix_ms");
        writer.unsigned_integer(ran_at);
        writer.key("checks");
        writer.begin_array();
        for (const doctor::DoctorCheck& check : *checks) doctor::write_doctor_check(writer, check);
        writer.end_array();
        writer.end_object();
    });
}

async::Task<Answer> get_games(std::shared_ptr<LocalServer> server, ApiRequest) {
    std::optional<std::string> website;
    // Without a saved claim `website` stays empty and the list is built all the same; a missing
    // claim is not an error here.
    if (std::optional<state::ClaimRecord> claim = saved_claim(*server)) website = std::move(claim->website);
    async::OneShotReceiver job =
        server->pool.spawn([website = std::move(website)] { return doctor::build_games_list(website); });
    std::optional<doctor::GamesList> games = co_await job.recv();
    if (!games) co_return error_response(k_games_failed);
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { doctor::serialize_games_answer(*games, out); });
}

// Reports whether the control plane's health check answers with status 200. Only a missing or
// malformed address is an error (409); a check that fails is a normal 200 answer with "reachable"
// false.
async::Task<Answer> get_website(std::shared_ptr<LocalServer> server, ApiRequest) {
    const std::optional<std::string> address = control_plane_address(*server);
    if (!address) co_return error_response(k_no_api_url);
    Result<std::string> url = api::normalize_api_url(*address);
    if (!url) co_return error_response(k_no_api_url);
    // Taken after the address checks, so a request with no usable address is refused without
    // waiting behind a running check.
    const async::Permit held = co_await server->website_lock.lock();
    async::OneShotReceiver job = server->pool.spawn([url = std::move(*url)] {
        const api::ApiResult answer = api::check_api_health(url);
        return answer && answer->status == 200;
    });
    const std::optional<bool> answered = co_await job.recv();
    // A transport failure, a status such as 503 and a job that gave nothing all end up as false.
    co_return json_response(http::status::ok, json::Value{{"reachable", answered.value_or(false)}});
}

async::Task<Answer> get_claim(std::shared_ptr<LocalServer> server, ApiRequest) {
    if (!server->claim_flow) co_return without_claim_flow();
    const views::ClaimView view = claim::claim_flow_view(*server->claim_flow);
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { views::serialize_claim_view(view, out); });
}

async::Task<Answer> post_claim(std::shared_ptr<LocalServer> server, ApiRequest request) {
    // The body is read before the claim flow is looked at, so a bad body gets its own error even
    // when the server has no flow.
    Outcome<json::Value, ApiError> body = co_await read_json_body(request.body);
    if (!body) co_return error_response(body.error());
    if (!server->claim_flow) co_return without_claim_flow();
    std::optional<std::string> device_name;
    // The name is optional: a body that is not an object, or a device_name that is not a string,
    // counts as no name and the claim still starts.
    if (body->is_object())
        if (const auto name = body->find("device_name"); name != body->end() && name->is_string())
            device_name = name->get<std::string>();
    const std::optional<views::ClaimView> view =
        claim::start_claim_from_app(server->claim_flow, std::move(device_name));
    // No view means that no claim was started, which is answered with 409. Otherwise the answer is
    // 202, as the claim has only begun.
    if (!view) co_return error_response(k_already_set_up);
    co_return json_text_response(http::status::accepted,
                                 [&](std::string& out) { views::serialize_claim_view(*view, out); });
}

async::Task<Answer> post_claim_cancel(std::shared_ptr<LocalServer> server, ApiRequest) {
    if (!server->claim_flow) co_return without_claim_flow();
    const views::ClaimView view = claim::cancel_claim_from_app(*server->claim_flow);
    co_return json_text_response(http::status::ok,
                                 [&](std::string& out) { views::serialize_claim_view(view, out); });
}

async::Task<Answer> post_tickets(std::shared_ptr<LocalServer> server, ApiRequest) {
    const std::string ticket = issue_ticket(*server);
    co_return json_response(http::status::created,
                            json::Value{{"expires_in_s", k_ticket_life_s}, {"ticket", ticket}});
}

// One row for each pair of path and method. A path may have several rows, as /local/v1/claim does
// for GET and POST.
struct Route {
    std::string_view path;
    http::verb method;  // GET also serves HEAD
    Handler handler;
};

// The size must equal the number of rows: a longer list does not compile, and a shorter one leaves
// a row with an empty path and a null handler. Paths are compared whole, so neither order nor
// shared prefixes matter.
constexpr std::array<Route, 19> k_routes{{
    {"/local/v1/status", http::verb::get, get_status},
    {"/local/v1/servers", http::verb::get, get_servers},
    {"/local/v1/connections", http::verb::get, get_connections},
    {"/local/v1/topology", http::verb::get, get_topology},
    {"/local/v1/players", http::verb::get, get_players},
    {"/local/v1/servers/players", http::verb::get, get_server_players},
    {"/local/v1/events", http::verb::get, get_events},
    {"/local/v1/doctor", http::verb::get, get_doctor},
    {"/local/v1/games", http::verb::get, get_games},
    {"/local/v1/website", http::verb::get, get_website},
    {"/local/v1/claim", http::verb::get, get_claim},
    {"/local/v1/claim", http::verb::post, post_claim},
    {"/local/v1/claim/cancel", http::verb::post, post_claim_cancel},
    {"/local/v1/tickets", http::verb::post, post_tickets},
    {"/local/v1/servers/port", http::verb::post, change_port},
    {"/local/v1/servers/proxy-protocol", http::verb::post, change_proxy_protocol},
    {"/local/v1/boost", http::verb::post, change_boost},
    {"/local/v1/locations", http::verb::post, change_locations},
    {"/local/v1/bug-report", http::verb::post, send_bug_report},
}};

}  // namespace

// Filled by position, so the order must follow the members of StatusViewSettings.
views::StatusViewSettings status_settings(const LocalServerContext& context) {
    return {context.device_name, context.fingerprint, context.config_file_text, context.dashboard_url,
            context.port};
}

async::OneShotReceiver<std::vector<doctor::DoctorCheck>> spawn_doctor(LocalServer& server) {
    // The runner is copied into the job, which may still be running in the pool when the server is
    // gone.
    return server.pool.spawn([doctor = server.doctor] { return doctor(); });
}

std::optional<std::string> control_plane_address(const LocalServer& server) {
    // A claim saved with an empty api_url does not count; the address then comes from the claim
    // flow.
    if (std::optional<state::ClaimRecord> claim = saved_claim(server); claim && !claim->api_url.empty())
        return std::move(claim->api_url);
    if (server.claim_flow) return claim::claim_flow_api_url(*server.claim_flow);
    return std::nullopt;
}

// Holds the server by reference across a suspension, so the caller must keep it alive until the
// task ends. The handlers do so with the shared_ptr in their own frames.
async::Task<Outcome<runtime::RuntimeSnapshot, ApiError>> await_runtime_answer(const LocalServer& server) {
    if (!server.agent) co_return k_stopping;
    std::optional<runtime::RuntimeSnapshot> snapshot = co_await server.agent->snapshot();
    if (!snapshot) co_return k_stopping;
    co_return std::move(*snapshot);
}

async::Task<Answer> route_local_api(std::shared_ptr<LocalServer> server, ApiRequest request) {
    // HEAD is looked up as GET, so it runs the same handler and no row names it.
    const http::verb method =
        request.head.method() == http::verb::head ? http::verb::get : request.head.method();
    bool known_path = false;
    for (const Route& route : k_routes) {
        // An exact, case-sensitive match: "/local/v1/status/" with a trailing slash is not found.
        if (route.path.size() != request.path.size() || route.path != request.path) continue;
        // The search goes on after a path matches with another method. POST /local/v1/claim passes
        // the GET row and stops at the next; DELETE on it passes both and gets "method not
        // allowed" instead of "not found".
        known_path = true;
        // `server` is moved inside the loop, which is sound only because this line also leaves it.
        // Awaiting the handler here, instead of handing its task on, keeps this frame until the
        // answer is ready.
        if (route.method == method) co_return co_await route.handler(std::move(server), request);
    }
    co_return error_response(known_path ? refusal::method_not_allowed : k_not_found);
}

}  // namespace veskaloom::local

/*
 * Gathers what the agent knows into one JSON report and posts it to the control plane. The
 * diagnostics are assembled first, shortened if too long and then redacted as a whole, while the
 * log excerpts are redacted one by one as they are read. Building has no failure path, since
 * missing sources turn into null or are left out. Posting maps each result to a report id or to
 * one kind of BugReportError.
 */
#include "agent/bugreport/bug_report.hpp"

#include <fmt/format.h>

#include "agent/api/api_url.hpp"
#include "agent/bugreport/redact.hpp"
#include "agent/config/config.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/local/views/bug_report_parts.hpp"
#include "agent/local/views/event_views.hpp"
#include "agent/local/views/location_views.hpp"
#include "agent/local/views/server_views.hpp"
#include "agent/logging/log_tail.hpp"
#include "agent/logging/logging.hpp"
#include "agent/state/boost.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/os_text.hpp"

namespace veskaloom::bugreport {

namespace {

namespace views = local::views;

// ports.toml is never larger; a larger one is not ours to send.
constexpr std::size_t k_saved_ports_cap = 262'144;

// Absent text becomes an explicit null, so the key stays in the report.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value checks_value(const std::vector<doctor::DoctorCheck>& checks) {
    json::Value array = json::Value::array();
    for (const doctor::DoctorCheck& check : checks) array.push_back(doctor::doctor_check_value(check));
    return array;
}

json::Value events_value(const std::vector<runtime::UiEvent>& events) {
    json::Value array = json::Value::array();
    for (const runtime::UiEvent& event : events) array.push_back(views::ui_event_value(event));
    return array;
}

// A read error and an absent value both end as none here, so the report shows null for either and
// does not carry the error.
std::optional<std::string> settings_text(const std::filesystem::path& path) {
    Result<std::optional<std::string>> text = config::read_config_file(path);
    return text ? std::move(*text) : std::nullopt;
}

// The diagnostics before redaction; the servers' players go when they make it too long.
json::Value diagnostics(const BugReportInput& input) {
    // Every key is set up front; without a snapshot, agent, app, connections and servers simply
    // stay null.
    json::Value data = {
        {"agent", nullptr},
        {"app", nullptr},
        {"checks", checks_value(input.checks)},
        {"claim",
         {{"error", input.claim_error ? views::claim_error_value(*input.claim_error) : json::Value()},
          {"state", input.claim_state}}},
        {"connections", nullptr},
        {"events", events_value(input.events)},
        {"saved_ports", optional_text(platform::read_text_file_capped(input.ports_file, k_saved_ports_cap))},
        {"servers", nullptr},
        {"settings_file", optional_text(settings_text(input.config_file))}};
    if (input.snapshot) {
        const runtime::RuntimeSnapshot& snapshot = *input.snapshot;
        std::optional<state::BoostView> boost;
        // Boost status is read only when there is a snapshot to show it with and the install has
        // boost paths; otherwise the status view is built without it.
        if (input.boost_paths) boost = state::read_boost_status(*input.boost_paths);
        data["agent"] = documents::status_doc_value(snapshot.status);
        data["app"] =
            views::status_view_value(views::build_status_view(snapshot, input.status_settings, boost));
        data["connections"] = views::locations_view_value(views::build_locations_view(snapshot));
        data["servers"] = views::servers_view_value(views::build_server_views(snapshot));
    }
    // The size is that of the compact text before redaction. At exactly 524288 bytes the players
    // stay, at 524289 they go. The object check matters because servers is null without a
    // snapshot, and indexing further would then create keys in it.
    if (json::to_text(data).size() > k_diagnostics_limit && data["servers"].is_object()) {
        json::Value& servers = data["servers"]["servers"];
        if (servers.is_array())
            for (json::Value& server : servers) server["players"] = k_players_left_out;
    }
    return data;
}

// These excerpts sit outside the `data` object, so the redaction of the diagnostics does not reach
// them and each text is redacted here.
json::Value logs_value(const BugReportInput& input) {
    json::Value logs = json::Value::array();
    logs.push_back(
        views::log_excerpt_value({"veskaloom.log", redact_user_paths(logging::read_recent_log())}));
    if (input.boost_paths) {
        const std::filesystem::path boost_log = input.boost_paths->state_dir / "boost" / "boost.log";
        logs.push_back(views::log_excerpt_value(
            {"boost.log", redact_user_paths(logging::read_log_tail(boost_log, k_boost_log_tail))}));
    }
    return logs;
}

}  // namespace

std::string BugReportError::to_string() const {
    switch (kind) {
        case Kind::no_api_url: return "no usable API URL";
        case Kind::unreachable: return "cannot reach the API: " + text;
        case Kind::busy: return "the API asks to slow down";
        // Leaves the switch for the final return, the only text that carries the HTTP status.
        case Kind::refused: break;
    }
    return fmt::format("the API refused the report (HTTP {})", status);
}

json::Value build_bug_report(const BugReportInput& input) {
    // Redaction covers `data` and the logs but not `message`, which goes out as the owner wrote
    // it. The system text and the page are cut by characters rather than bytes, so a multi-byte
    // character is not split.
    return {{"agent_version", k_agent_version},
            {"data", redact_json_strings(diagnostics(input))},
            {"logs", logs_value(input)},
            {"message", input.message},
            {"os", std::string(first_characters(platform::os_text(), k_os_limit))},
            {"page", std::string(first_characters(input.page, k_page_limit))},
            {"public_key", encode_key_base64(input.public_key)}};
}

BugReportOutcome post_bug_report(const api::ApiTransport& transport,
                                 const std::optional<std::string>& api_url, const json::Value& report) {
    // A missing address and one that cannot be normalised give the same error, and both return
    // before any request is made. Status 0 means that no HTTP answer was involved.
    if (!api_url) return BugReportError{BugReportError::Kind::no_api_url, {}, 0};
    Result<std::string> url = api::normalize_api_url(*api_url);
    if (!url) return BugReportError{BugReportError::Kind::no_api_url, {}, 0};
    const std::string body = json::to_text(report);
    api::ApiResult answer = transport.post_json(*url + "/agent/v1/bug-reports", as_bytes(body), std::nullopt);
    // Only a failed exchange counts as unreachable; an answer with an error status goes on to the
    // checks below.
    if (!answer) return BugReportError{BugReportError::Kind::unreachable, answer.error().text, 0};
    if (answer->status == 429) return BugReportError{BugReportError::Kind::busy, {}, 429};
    // A 201 whose body yields no id falls through to refused with status 201, so success always
    // comes with an id. A 500 ends there too, with status 500.
    if (answer->status == 201)
        if (Result<u64> id = views::read_created(as_text(answer->body))) return *id;
    return BugReportError{BugReportError::Kind::refused, {}, answer->status};
}

// The report is complete before the client is created, so time spent reading logs and files does
// not use up the limit given to the exchange.
BugReportOutcome upload_bug_report(const BugReportInput& input) {
    const json::Value report = build_bug_report(input);
    const api::ApiClient client = api::api_http_agent(k_bug_report_limit);
    return post_bug_report(client, input.api_url, report);
}

}  // namespace veskaloom::bugreport

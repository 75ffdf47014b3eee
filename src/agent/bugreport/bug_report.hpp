#pragma once
// Bug reports from the app: the owner's message and page, and what the agent knows at that
// moment (a runtime snapshot and the app's views of it, the doctor's checks, the claim, the
// recent events, the settings files and the logs), as one JSON document with user names taken
// out of paths, posted to the control plane.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/api_client.hpp"
#include "agent/doctor/doctor_checks.hpp"
#include "agent/identity/identity.hpp"
#include "agent/local/views/claim_view.hpp"
#include "agent/local/views/status_view.hpp"
#include "agent/runtime/event_log.hpp"
#include "agent/runtime/runtime_command.hpp"
#include "base/outcome.hpp"
#include "json/output.hpp"
#include "platform/paths.hpp"

namespace veskaloom::bugreport {

inline constexpr std::string_view k_agent_version = "0.1.0";
// A report's whole exchange ends within this.
inline constexpr std::chrono::milliseconds k_bug_report_limit = std::chrono::seconds(30);
// Diagnostics longer than this, written compactly, leave out the servers' players.
inline constexpr std::size_t k_diagnostics_limit = 524'288;
inline constexpr std::string_view k_players_left_out = "left out: too many";
inline constexpr std::size_t k_page_limit = 100;         // characters
inline constexpr std::size_t k_os_limit = 128;           // characters
inline constexpr std::size_t k_boost_log_tail = 65'536;  // bytes

// What the app's route gathers for a report.
struct BugReportInput {
    std::string message;
    std::string page;
    // None when the runtime did not answer: the views are then null.
    std::optional<runtime::RuntimeSnapshot> snapshot;
    // Of the local server: what the status view shows of this install, and its files.
    local::views::StatusViewSettings status_settings;
    std::filesystem::path config_file;
    std::filesystem::path ports_file;
    std::optional<platform::AgentPaths> boost_paths;  // only when boost routing belongs to this install
    std::vector<doctor::DoctorCheck> checks;
    std::vector<runtime::UiEvent> events;
    std::string claim_state;
    std::optional<local::views::ClaimError> claim_error;
    identity::Key32 public_key{};
    // The control plane's base address, not yet normalised.
    std::optional<std::string> api_url;
};

// Why the control plane did not take a report.
struct BugReportError {
    enum class Kind : u8 {
        no_api_url,   // no usable base address
        unreachable,  // no answer: `text` is the client's failure text
        busy,         // asked to slow down (429)
        refused,      // any other answer: `status`
    };

    Kind kind = Kind::refused;
    std::string text;
    u16 status = 0;

    // For the log line of a report that was not sent.
    std::string to_string() const;
};

using BugReportOutcome = Outcome<u64, BugReportError>;

// The document: agent_version, data (the diagnostics, user names taken out of their paths),
// logs (the agent's, then boost routing's when the install has it, both redacted), message (as
// written), os, page (its first 100 characters) and public_key; every object's keys sorted.
// Never fails: what cannot be read is null or empty.
json::Value build_bug_report(const BugReportInput& input);

// POST of the compact document to "<url>/agent/v1/bug-reports" without a bearer; the id of a
// 201 answer whose body holds one.
BugReportOutcome post_bug_report(const api::ApiTransport& transport,
                                 const std::optional<std::string>& api_url, const json::Value& report);

// Builds the report and posts it through a client of its own with a 30 s limit. Blocks (the
// logs and files are read, the request runs): run it in the blocking pool.
BugReportOutcome upload_bug_report(const BugReportInput& input);

}  // namespace veskaloom::bugreport

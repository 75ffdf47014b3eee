#pragma once
// The doctor: looks at this computer's agent install and says in plain sentences what is wrong
// (the configuration, the key, the claim, each server's local game server and, from the command
// line, the running agent). The same checks serve the `doctor` command, the app's checks page
// and bug reports. They only read: no file or setting is changed.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "json/output.hpp"
#include "platform/paths.hpp"

namespace veskaloom::doctor {

struct DoctorCheck {
    std::string name;                 // "config", "identity", "claim", "local target" or "agent"
    std::string result;               // "ok", "warn" or "fail"
    std::string detail;               // what was found and, when something is wrong, what to do
    std::optional<std::string> code;  // only "not_answering": a local game server that does not answer
    std::optional<u64> tunnel_id;     // the tunnel a "local target" check is about

    bool operator==(const DoctorCheck&) const = default;
};

// How long a local game server has to accept a TCP connection.
inline constexpr u64 k_local_connect_limit_ms = 2000;

// The checks in their order: "config", "identity", "claim", one "local target" per tunnel with a
// numeric id and a local target that parses, then, with `ask_agent`, "agent" (the running
// agent's state over its status socket; the agent itself never asks). Each failure becomes a
// "warn" or "fail" entry and the others still run. Blocks: file reads, name lookups, TCP
// connects of up to 2 s each, UDP probes, the status socket; never on the agent's loop.
std::vector<DoctorCheck> run_doctor_checks(const platform::AgentPaths& paths, bool ask_agent);

// Writes one check: name, result, detail, then code and tunnel_id only when present.
void write_doctor_check(json::Output& out, const DoctorCheck& check);
// The same as a value tree (keys in byte order), for the bug report.
json::Value doctor_check_value(const DoctorCheck& check);

// The command's text: per check "[  ok] name            detail", the result right-aligned in
// 4 columns and the name left-aligned in 16.
std::string doctor_report_text(const std::vector<DoctorCheck>& checks);
// The command's JSON: the checks as an array indented by two spaces, and a line feed.
std::string doctor_report_json(const std::vector<DoctorCheck>& checks);

// The `doctor` command: runs the checks asking the running agent and prints them. Failed checks
// are only shown; they never fail the command.
void print_doctor_report(const platform::AgentPaths& paths, bool json, std::ostream& out);

}  // namespace veskaloom::doctor

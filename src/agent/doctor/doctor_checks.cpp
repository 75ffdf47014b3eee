/*
 * Looks over an agent install step by step and turns what it finds into a list of results, which
 * can then be rendered as console text, as JSON or one by one. Each step returns its result by
 * value and turns a failure into a "warn" or "fail" entry, so one bad part does not hide the
 * others. The configuration is read first, because its tunnels decide which local game servers are
 * probed. Rendering works on a finished list.
 */
#include "agent/doctor/doctor_checks.hpp"

#include <fmt/format.h>

#include "agent/cli/status_client.hpp"
#include "agent/config/config.hpp"
#include "agent/config/local_target.hpp"
#include "agent/identity/identity.hpp"
#include "agent/state/claim.hpp"
#include "agent/state/saved_ports.hpp"
#include "agent/udpcheck/udp_check.hpp"
#include "json/input.hpp"
#include "json/record.hpp"
#include "platform/name_lookup.hpp"
#include "platform/tcp_stream.hpp"

namespace veskaloom::doctor {

namespace {

const json::Record<DoctorCheck>& doctor_check_record() {
    // Built on the first call and shared by later ones. The code and the tunnel id are skippable,
    // so a check without them has no such keys instead of null ones.
    static const auto record =
        json::Record<DoctorCheck>("DoctorCheck")
            .required("name", &DoctorCheck::name, json::string())
            .required("result", &DoctorCheck::result, json::string())
            .required("detail", &DoctorCheck::detail, json::string())
            .skippable("code", &DoctorCheck::code, json::string())
            .skippable("tunnel_id", &DoctorCheck::tunnel_id, json::unsigned_integer<u64>());
    return record;
}

DoctorCheck check(std::string name, std::string result, std::string detail) {
    return DoctorCheck{std::move(name), std::move(result), std::move(detail), std::nullopt, std::nullopt};
}

DoctorCheck local_target_check(u64 tunnel_id, std::string result, std::string detail,
                               std::optional<std::string> code = std::nullopt) {
    return DoctorCheck{"local target", std::move(result), std::move(detail), std::move(code), tunnel_id};
}

// The configuration with the app's saved ports applied, or the defaults (no tunnels) when it
// cannot be read.
config::Config check_config(const platform::AgentPaths& paths, std::vector<DoctorCheck>& checks) {
    Result<config::Config> loaded = config::load_config(paths.config_file);
    // The defaults have no tunnels, so an unreadable configuration gives this one "fail" entry and
    // no local target entries.
    if (!loaded) {
        checks.push_back(check("config", "fail", loaded.error().to_string()));
        return config::default_config();
    }
    // Changes the loaded configuration in place, before it is returned, so that the local target
    // checks probe the saved ports and not the ones they replace.
    state::apply_saved_ports(paths.state_dir / "ports.toml", *loaded);
    checks.push_back(
        check("config", "ok",
              fmt::format("{} ({} tunnels configured)", paths.config_file.string(), loaded->tunnel.size())));
    return loaded.release_value();
}

DoctorCheck check_identity(const platform::AgentPaths& paths) {
    Result<identity::AgentKeypair> key = identity::read_identity_key(paths.state_dir / "identity.key");
    if (key)
        return check(
            "identity", "ok",
            "fingerprint " + identity::format_fingerprint(identity::key_fingerprint(key->public_key)));
    // A new install has no key yet, so a missing file is only a warning. Any other read error
    // means that a key may exist but cannot be used, and that is a failure.
    if (key.error().kind() == ErrorKind::not_found)
        return check("identity", "warn", "no identity yet; `veskaloom key` or `veskaloom run` creates one");
    return check("identity", "fail", key.error().to_string());
}

DoctorCheck check_claim(const platform::AgentPaths& paths) {
    if (const std::optional<state::ClaimRecord> claim = state::load_claim(paths))
        return check("claim", "ok", "claimed by " + claim->account_label);
    // An empty result carries no reason, so every cause of it ends in this same advice.
    return check("claim", "warn", "not claimed; run `veskaloom claim`");
}

// A connect that fails is judged by the UDP side of the same port.
DoctorCheck check_local_target(u64 tunnel_id, const config::LocalTarget& target) {
    const std::optional<Ipv4Address> address = platform::resolve_host_v4(target.host);
    if (!address)
        return local_target_check(tunnel_id, "fail",
                                  fmt::format("tunnel {}: {} does not resolve", tunnel_id, target.host));
    const Ipv4Endpoint endpoint{*address, target.port};
    // Only the outcome of the connect matters: nothing is sent, and the result is a temporary that
    // is gone once the condition has been judged. A silent address can hold this line for the full
    // 2000 ms.
    if (platform::TcpStream::connect(endpoint, k_local_connect_limit_ms))
        return local_target_check(
            tunnel_id, "ok",
            fmt::format("tunnel {}: {} accepts TCP connections", tunnel_id, endpoint.to_string()));
    // Many games listen on UDP alone, so a refused TCP connect does not yet mean that the server
    // is down. Only the case where UDP is in use turns the result into "ok".
    switch (udpcheck::udp_listener_check(*address, target.port)) {
        case udpcheck::UdpPortStatus::in_use:
            return local_target_check(
                tunnel_id, "ok",
                fmt::format("tunnel {}: a program uses {} for UDP, and nothing accepts TCP there", tunnel_id,
                            endpoint.to_string()));
        case udpcheck::UdpPortStatus::refused:
            return local_target_check(
                tunnel_id, "warn",
                fmt::format("tunnel {}: nothing uses {}, for TCP or UDP: start the game server", tunnel_id,
                            endpoint.to_string()),
                "not_answering");
        // Leaves the switch for the more careful wording below, which admits that UDP could not be
        // judged. It carries the same code as the refused case.
        case udpcheck::UdpPortStatus::unknown: break;
    }
    return local_target_check(
        tunnel_id, "warn",
        fmt::format("tunnel {}: nothing accepts TCP on {}, and UDP can't be checked there; "
                    "start the game server if it isn't running",
                    tunnel_id, endpoint.to_string()),
        "not_answering");
}

DoctorCheck check_agent(const platform::AgentPaths& paths) {
    Result<std::string> answer = cli::ask_running_agent(paths.runtime_dir, "status");
    if (!answer) return check("agent", "warn", answer.error().to_string());
    // Any answer shows that the agent runs. If it is not a JSON object with a text under "state",
    // this stays empty and the check is still "ok", with nothing after "running: ".
    std::string state;
    if (Result<json::Value> status = json::parse_value(*answer); status && status->is_object()) {
        const auto found = status->find("state");
        if (found != status->end() && found->is_string()) state = found->get<std::string>();
    }
    return check("agent", "ok", "running: " + state);
}

// Lets the JSON writer add the quotes and escapes, so that the report below can lay out its lines
// by hand and still hold any path or error text.
std::string string_text(std::string_view text) {
    std::string quoted;
    json::write_text(json::string(), std::string(text), quoted);
    return quoted;
}

}  // namespace

std::vector<DoctorCheck> run_doctor_checks(const platform::AgentPaths& paths, bool ask_agent) {
    std::vector<DoctorCheck> checks;
    const config::Config config = check_config(paths, checks);
    checks.push_back(check_identity(paths));
    checks.push_back(check_claim(paths));
    for (const config::TunnelConfig& tunnel : config.tunnel) {
        const Result<u64> tunnel_id = config::tunnel_number(tunnel.id);
        // Tunnels whose id is not a number or that have no local target are passed over without an
        // entry, since there is nothing to name or to probe.
        if (!tunnel_id || !tunnel.local) continue;
        // A target that does not parse has failed the configuration already.
        if (const Result<config::LocalTarget> target = config::parse_host_port(*tunnel.local))
            checks.push_back(check_local_target(*tunnel_id, *target));
    }
    // Stays last and optional: a caller inside the agent passes false and gets the same list
    // without this entry.
    if (ask_agent) checks.push_back(check_agent(paths));
    return checks;
}

void write_doctor_check(json::Output& out, const DoctorCheck& check) {
    doctor_check_record().write(out, check);
}

json::Value doctor_check_value(const DoctorCheck& check) {
    return json::to_value(doctor_check_record(), check);
}

// The widths are minimums. "ok" becomes "[  ok]" and "local target", 12 characters long, gets 4
// spaces of padding and one more before the detail; a longer name would push its detail to the
// right instead of being cut.
std::string doctor_report_text(const std::vector<DoctorCheck>& checks) {
    std::string text;
    for (const DoctorCheck& check : checks)
        text += fmt::format("[{:>4}] {:<16} {}\n", check.result, check.name, check.detail);
    return text;
}

std::string doctor_report_json(const std::vector<DoctorCheck>& checks) {
    // Without this case an empty list would come out as two lines, an opening and a closing
    // bracket.
    if (checks.empty()) return "[]\n";
    std::string text = "[\n";
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const DoctorCheck& check = checks[i];
        text += "  {\n    \"name\": " + string_text(check.name) +
                ",\n    \"result\": " + string_text(check.result) +
                ",\n    \"detail\": " + string_text(check.detail);
        // Each optional member brings its own leading comma and line break, so the object stays
        // valid with both, one or neither of them.
        if (check.code) text += ",\n    \"code\": " + string_text(*check.code);
        if (check.tunnel_id) text += ",\n    \"tunnel_id\": " + std::to_string(*check.tunnel_id);
        // A comma follows each object but the last. With 2 checks, i = 0 gives 1 < 2 and a comma,
        // and i = 1 gives 2 < 2, which is false, and none.
        text += i + 1 < checks.size() ? "\n  },\n" : "\n  }\n";
    }
    return text + "]\n";
}

void print_doctor_report(const platform::AgentPaths& paths, bool json, std::ostream& out) {
    // All checks finish before the first byte is printed, so the command can stay silent for
    // several seconds when targets do not answer.
    const std::vector<DoctorCheck> checks = run_doctor_checks(paths, true);
    out << (json ? doctor_report_json(checks) : doctor_report_text(checks));
}

}  // namespace veskaloom::doctor

/*
 * Runs a parsed command and turns its result into the program's exit code. run_cli parses the
 * arguments and either prints the finished end it got back or hands the command to run_command,
 * which picks a handler by the type held in the variant. The handlers that take folder options
 * resolve them first, then work on the files there or ask the running agent through its runtime
 * folder. They write results to `out` and side notes to `err`, and hand failures back as errors,
 * which run_cli prints in one place.
 */
#include "agent/cli/commands.hpp"

#include <cstdlib>
#include <filesystem>

#include "agent/api/api_client.hpp"
#include "agent/claim/device_claim.hpp"
#include "agent/cli/status_client.hpp"
#include "agent/cli/status_text.hpp"
#include "agent/config/config.hpp"
#include "agent/doctor/doctor_checks.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/identity/identity.hpp"
#include "agent/logging/logging.hpp"
#include "agent/quality/players_text.hpp"
#include "agent/service/control.hpp"
#include "agent/service/install.hpp"
#include "agent/service/service_main.hpp"
#include "agent/service/uninstall.hpp"
#include "agent/start/run_agent.hpp"
#include "agent/state/claim.hpp"
#include "base/key_text.hpp"
#include "base/overloaded.hpp"
#include "platform/device_name.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace veskaloom::cli {

namespace {

platform::AgentPaths paths_of(const Common& common) {
    // Passed in the order config, state, runtime. Options not given go on as empty optionals,
    // which leaves the defaults to resolve_paths.
    return platform::resolve_paths({common.config, common.state_dir, common.runtime_dir});
}

// The service check comes first, so a refused start reads no config and sets up no logging. Only
// --state-dir lifts the check; --config or --runtime-dir alone does not.
Result<void> run(const RunArgs& args) {
    // The service's agent owns the machine-wide folders; a second agent there would only fight
    // it for the lock. With --state-dir the person has chosen other folders.
    if (!args.common.state_dir &&
        platform::query_service_state(platform::k_agent_service) != platform::ServiceState::NotInstalled)
        return Error(
            "Veskaloom is installed as a service, which runs by itself. See `veskaloom status` "
            "and `veskaloom service`",
            ErrorKind::already_exists);
    platform::AgentPaths paths = paths_of(args.common);
    config::Config config = VK_TRY(config::load_config(paths.config_file));
    // Comes after loading the config because the level may be in it; --log-level wins over the
    // config. Any format other than "json" gives text.
    logging::init_logging(args.log_level.value_or(config.log_level), args.log_format == "json");
    return start::run_agent(args, std::move(paths), std::move(config), runtime::HostOptions{});
}

// The agent ends each answer with a newline that frames it; --json prints the document itself.
std::string_view without_frame(std::string_view answer) {
    // Takes off one newline at most. The callers add one back, so the output ends the same way
    // whether or not the answer was framed. The view points into the caller's answer, which must
    // outlive it.
    if (answer.ends_with('\n')) answer.remove_suffix(1);
    return answer;
}

Result<void> status(const Command::Status& command, std::ostream& out) {
    const platform::AgentPaths paths = paths_of(command.common);
    const std::string answer = VK_TRY(ask_running_agent(paths.runtime_dir, "status"));
    // The JSON form passes the answer on without reading it, so only the text form can fail on an
    // unreadable document.
    if (command.json) {
        out << without_frame(answer) << '\n';
        return {};
    }
    const documents::Status document =
        VK_TRY(documents::read_status_doc(answer).context("the agent sent an unreadable status"));
    out << print_status_text(document);
    return {};
}

Result<void> players(const Command::Players& command, std::ostream& out) {
    const platform::AgentPaths paths = paths_of(command.common);
    const std::string answer = VK_TRY(ask_running_agent(paths.runtime_dir, "players"));
    // An agent from before the players document answers every word with its status.
    Result<documents::PlayersDoc> document = documents::read_players_doc(answer);
    // Checked before --json is looked at, unlike in status: otherwise the status document of an
    // older agent would be printed as if it were the list of players.
    if (!document)
        return Error("the running agent is too old to list players; restart it after updating",
                     ErrorKind::unsupported);
    if (command.json)
        out << without_frame(answer) << '\n';
    else
        out << quality::print_players_text(*document);
    return {};
}

Result<void> key(const Command::Key& command, std::ostream& out, std::ostream& err) {
    const platform::AgentPaths paths = paths_of(command.common);
    const identity::LoadedIdentity identity = VK_TRY(identity::load_or_create_identity(paths));
    const identity::Key32& public_key = identity.keypair.public_key;
    out << encode_key_base64(public_key) << '\n'
        << "fingerprint " << identity::format_fingerprint(identity::key_fingerprint(public_key)) << '\n';
    // Goes to `err` so that `out` holds only the key and its fingerprint, also on the run that
    // creates the identity.
    if (identity.created)
        err << "Created a new agent identity in " << (paths.state_dir / "identity.key").string() << '\n';
    return {};
}

// Another agent of this computer, the one that runs as root or as the service, has its own key
// in the machine-wide state folder; claiming this one does not claim that one.
bool machine_agent_elsewhere(const Command::Claim& command, const platform::AgentPaths& paths) {
    // With --state-dir or STATE_DIRECTORY, which systemd sets for a unit's state folder, the
    // folder was chosen on purpose and no note is needed.
    if (command.common.state_dir || std::getenv("STATE_DIRECTORY") != nullptr) return false;
    const std::filesystem::path machine_state = platform::system_paths().state_dir;
    std::error_code ignored;
    // The error_code overload does not throw; a folder that cannot be examined counts as absent.
    // When this command itself uses the machine-wide folder, as it may under root, the comparison
    // makes the result false.
    return std::filesystem::exists(machine_state, ignored) &&
           !platform::same_components(paths.state_dir, machine_state);
}

Result<void> claim(const Command::Claim& command, std::ostream& out, std::ostream& err) {
    logging::init_logging("warn", false);
    const platform::AgentPaths paths = paths_of(command.common);
    const config::Config config = VK_TRY(config::load_config(paths.config_file));
    // Done before an identity is created or a request is sent, so a refused second claim changes
    // nothing. With --force the claim goes ahead, and this handler saves a record only once the
    // new claim has succeeded.
    if (const std::optional<state::ClaimRecord> existing = state::load_claim(paths);
        existing && !command.force)
        return Error("this agent is already claimed by " + existing->account_label + " (agent " +
                         existing->agent_id + "). Use --force to claim it again",
                     ErrorKind::already_exists);
    // --api wins over the config. The URL is still as typed here; create_claim normalises it.
    std::string api_url = command.api ? *command.api : config::api_base_url(config.api.url);
    // Written before run_claim starts to wait for approval, while stopping with Ctrl-C is still of
    // use.
    if (machine_agent_elsewhere(command, paths))
        err << "Note: Veskaloom already runs with sudo or as a service on this computer, with its own key. "
               "To "
               "claim that one, stop here (Ctrl-C) and run `sudo veskaloom claim`.\n";
    const identity::LoadedIdentity identity = VK_TRY(identity::load_or_create_identity(paths));
    const claim::ClaimRequest request{std::move(api_url), identity.keypair.public_key,
                                      command.name.value_or(platform::host_name())};
    // The limit applies to each request, not to the whole wait for approval.
    const api::ApiClient client = api::api_http_agent(claim::k_claim_request_limit);
    claim::ConsoleClock clock;
    claim::ClaimOutcome record = claim::run_claim(client, clock, request, out);
    // A rejected or cancelled claim also carries an error with its own sentence, so it ends like a
    // failure, with exit code 1.
    if (!record) return record.error().error();
    VK_TRY(state::save_claim(*record, paths));
    out << "Saved. Start the agent with `veskaloom run` (or restart the service).\n";
    return {};
}

Result<void> install(const Install& options, std::ostream& out) {
    Result<void> installed = service::install_service(options, out);
    // The error goes to the install log as well and is still returned, so run_cli prints it too.
    if (!installed) service::write_install_log(installed.error());
    return installed;
}

Result<void> service(const ServiceCommand& command, std::ostream& out) {
    // There is no catch-all handler, so a new alternative in the variant does not compile until it
    // gets one here.
    return std::visit(
        Overloaded{
            [&](const Install& options) { return install(options, out); },
            [&](const ServiceCommand::Uninstall& uninstall) {
                return service::uninstall_service(uninstall.purge, out);
            },
            [&](const ServiceCommand::Start&) { return service::start_agent_service(out); },
            [&](const ServiceCommand::Stop&) { return service::stop_agent_service(out); },
            [&](const ServiceCommand::Status&) { return service::print_agent_service_status(out); },
            [](const ServiceCommand::Run& run_service) {
                return service::run_agent_service(run_service.user);
            },
            [](const ServiceCommand::RunBoost&) {
                return service::run_boost_service(service::run_boost_engine);
            },
        },
        command.value);
}

}  // namespace

Result<void> run_command(const Command& command, std::ostream& out, std::ostream& err) {
    return std::visit(
        Overloaded{
            [](const Command::Run& run_command) { return run(run_command.args); },
            [&](const Command::Status& status_command) { return status(status_command, out); },
            [&](const Command::Players& players_command) { return players(players_command, out); },
            [&](const Command::Key& key_command) { return key(key_command, out, err); },
            [&](const Command::Claim& claim_command) { return claim(claim_command, out, err); },
            [&](const Command::Open& open_command) {
                return open_app_page(paths_of(open_command.common), open_command.no_browser, out);
            },
            [&](const Command::Doctor& doctor_command) {
                doctor::print_doctor_report(paths_of(doctor_command.common), doctor_command.json, out);
                // std::visit needs the same return type from each handler, hence the explicit
                // empty result. Problems found by the doctor appear in its report and do not
                // change the exit code.
                return Result<void>();
            },
            [&](const Command::Service& service_command) { return service(service_command.command, out); },
        },
        command.value);
}

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    std::variant<Cli, CliExit> parsed = parse_cli(args);
    if (const CliExit* exit = std::get_if<CliExit>(&parsed)) {
        // Both texts are written without a check; the one that does not apply is empty.
        out << exit->out;
        err << exit->err;
        return exit->code;
    }
    if (Result<void> done = run_command(std::get<Cli>(parsed).command, out, err); !done) {
        // Failures of a command start with "veskaloom: " and give code 1. Usage errors have left
        // above with their own text and code 2.
        err << k_program_name << ": " << done.error().to_string() << '\n';
        return k_exit_failed;
    }
    return k_exit_ok;
}

}  // namespace veskaloom::cli

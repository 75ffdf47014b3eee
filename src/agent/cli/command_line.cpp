/*
 * Turns the argument list into a command record or into a finished program end with its texts and
 * exit code. parse_cli has a fresh tree of CLI11 commands built, lets the parser fill it, follows
 * the chain of matched subcommands and copies the option texts out by name into the records. The
 * tree holds the whole state of a parse, and the option names tie its two halves together: a name
 * read from a command must have been added to that command, or CLI11 throws. Repeats are refused
 * after parsing and before a command's values are read.
 */
#include "agent/cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <sstream>
#include <utility>

#include "base/result.hpp"

namespace veskaloom::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_about = "Expose a game server through the Veskaloom edge";

// Where option help texts start, so that the longest option with its value fits before them.
constexpr std::size_t k_help_column = 36;

// The options that may be given more than once; every other option or flag only once. The
// parser collects every occurrence of all of them, and reading the matches refuses repeats, so
// that a repeat is reported in our own words.
bool repeatable(const std::string& name) {
    return name == "--edge" || name == "--pop-key" || name == "--pop-list-key";
}

// One value per occurrence.
CLI::Option* add_value(CLI::App& command, const std::string& name, const std::string& value_name,
                       const std::string& help) {
    // No variable is bound, so the texts stay in the option until text_of or texts_of reads them.
    // With take_all, `--name a --name b` parses with a count of 2 and reaches refuse_repeats;
    // CLI11's default policy would throw its own error first.
    return command.add_option(name, help)->type_name(value_name)->take_all();
}

// flag_of looks only at the count, so `--json=false` would read as true if the parser let it
// through; disabling the override makes CLI11 refuse it. TakeAll keeps the count of a repeated
// flag for refuse_repeats.
CLI::Option* add_switch(CLI::App& command, const std::string& name, const std::string& help) {
    // A flag takes no value, not even after "=".
    return command.add_flag(name, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->disable_flag_override();
}

// parse_common_args reads these three names, so a command read through it must have been passed
// here first. The defaults are help text only: an option that is not given reads back as nullopt.
void add_common(CLI::App& command) {
    add_value(command, "--config", "FILE",
              "Config file [default: /etc/veskaloom/agent.toml as root, else ~/.config/veskaloom/agent.toml; "
              "%LOCALAPPDATA%\\veskaloom\\agent.toml on Windows, %ProgramData% with the service]");
    add_value(command, "--state-dir", "DIR",
              "State directory: identity key, caches [default: /var/lib/veskaloom as root, else "
              "~/.local/state/veskaloom]");
    add_value(command, "--runtime-dir", "DIR",
              "Runtime directory: status socket, lock [default: /run/veskaloom as root, else "
              "$XDG_RUNTIME_DIR/veskaloom]");
}

// The `help` command of a command that has subcommands.
void add_help_command(CLI::App& parent) {
    CLI::App* help = parent.add_subcommand("help", "Show this help, or the help of the given command");
    // A name without dashes makes this a positional argument. It takes zero or more words, so both
    // `help` and `help service install` parse, and help_command then walks the words down the
    // tree.
    help->add_option("COMMAND", "The command whose help to show")->expected(0, -1)->allow_extra_args();
}

void add_run(CLI::App& top) {
    CLI::App* run = top.add_subcommand("run", "Run the agent in the foreground");
    add_common(*run);
    // Repeats of --edge and --pop-key land in two separate lists, each in command-line order, so a
    // pair is known only by its position. Nothing in this parser compares the lengths of the two
    // lists.
    add_value(*run, "--edge", "ADDR:PORT",
              "Developer: connect to this PoP (ADDR:PORT) instead of using the PoP list. Repeat in pairs "
              "with --pop-key; the first is preferred");
    add_value(*run, "--pop-key", "FILE",
              "File with the base64 Noise public key of the PoP given by the matching --edge");
    add_value(*run, "--pop-list", "FILE",
              "PoP list file (signed; or unsigned JSON with --insecure-pop-list)");
    add_switch(*run, "--insecure-pop-list", "Testing only: accept an unsigned PoP list");
    add_value(*run, "--pop-list-key", "FILE",
              "File with a base64 Ed25519 key that may sign the PoP list (repeatable)");
    add_value(*run, "--log-level", "LOG_LEVEL",
              "error, warn, info, debug or trace [default: from the config, else info]");
    // default_str changes only the help. Without the option its count stays 0 and
    // RunArgs::log_format keeps its own "text", so the two defaults have to be changed together.
    add_value(*run, "--log-format", "LOG_FORMAT", "Log format: text or json")->default_str("text");
}

void add_service(CLI::App& top) {
    CLI::App* service = top.add_subcommand("service", "Run Veskaloom in the background, starting with Linux");
    // parse_service_command relies on this: it dereferences the chosen subcommand without a null
    // check.
    service->require_subcommand(1);

    CLI::App* install = service->add_subcommand(
        "install", "Admin: install the service and start it, now and whenever Linux starts");
    add_value(*install, "--user", "SID",
              "SID of the user who may open the app, and start and stop the service [default: you]");
    add_value(*install, "--from", "DIR",
              "Folder of the agent whose pairing to take over, if the service has none [default: yours]");
    // IsMember rejects other words during parsing, as a usage error. Leaving the option out gives
    // no text at all, which boost_option also reads as keep, in line with the default shown in the
    // help.
    add_value(
        *install, "--boost", "BOOST",
        "Boost routing, the fastest way to games hosted with Veskaloom: on, off, or as it was (on, if it "
        "never was set)")
        ->check(CLI::IsMember({"on", "off", "keep"}))
        ->default_str("keep");

    CLI::App* uninstall = service->add_subcommand("uninstall", "Admin: stop and remove the service");
    add_switch(*uninstall, "--purge", "Also delete the settings, the log and this computer's key");

    service->add_subcommand("start", "Start the service");
    service->add_subcommand("stop", "Stop the service: players cannot join until it runs again");
    service->add_subcommand("status", "Show whether the service is installed and running");

    // What the service manager runs; not for people, so not in the help.
    CLI::App* run = service->add_subcommand("run", "What Linux runs");
    // CLI11 leaves a subcommand with an empty group name out of the help listing but still parses
    // it. `service help run` finds it too, because help_command matches by name alone.
    run->group("");
    add_value(*run, "--user", "SID", "");
    service->add_subcommand("run-boost", "What Linux runs for boost routing")->group("");

    add_help_command(*service);
}

// Built anew for each parse, because CLI11 stores the matches in the App objects themselves. The
// root owns its subcommands and options, so each pointer taken from the tree is valid only while
// the returned object lives.
std::unique_ptr<CLI::App> build_cli_command() {
    auto top = std::make_unique<CLI::App>(std::string(k_about), std::string(k_program_name));
    top->set_version_flag("-V,--version", std::string(k_program_name) + " " + std::string(k_program_version),
                          "Print the version");
    // Has to come before the subcommands are added: CLI11 copies the help flag into a subcommand
    // when it is created, and one made earlier would keep the library's own wording.
    top->set_help_flag("-h,--help", "Print help");
    // Exactly one. With none, the parser throws RequiredError, which parse_cli answers with the
    // help. The upper limit also keeps the words after `help` from being matched as further
    // commands of the top.
    top->require_subcommand(1);
    top->get_formatter()->column_width(k_help_column);

    add_run(*top);

    CLI::App* status = top->add_subcommand("status", "Show the running agent's status");
    add_common(*status);
    add_switch(*status, "--json", "Print JSON");

    CLI::App* players =
        top->add_subcommand("players", "Show who is playing, with each player's ping leg by leg");
    add_common(*players);
    add_switch(*players, "--json", "Print JSON (schema/players.v1.json)");

    add_common(*top->add_subcommand("key", "Show this agent's public key (created on first use)"));

    CLI::App* claim = top->add_subcommand("claim", "Connect this agent to your account");
    add_common(*claim);
    add_value(*claim, "--api", "API",
              "Control-plane API URL [default: [api] url in the config, else $VESKALOOM_API_URL, else "
              "Veskaloom's]");
    add_value(*claim, "--name", "NAME", "Name shown in the dashboard [default: this machine's host name]");
    add_switch(*claim, "--force", "Claim again even if this agent was claimed before");

    CLI::App* open = top->add_subcommand(
        "open", "Open the Veskaloom app (a page in your browser, served only to this computer)");
    add_common(*open);
    add_switch(*open, "--no-browser", "Only print the link; do not start a browser");

    CLI::App* doctor = top->add_subcommand("doctor", "Check this machine for problems and explain them");
    add_common(*doctor);
    add_switch(*doctor, "--json", "Print JSON");

    add_service(*top);
    add_help_command(*top);
    return top;
}

// Reading the matches of a parsed command.

std::optional<std::string> text_of(const CLI::App& command, const std::string& name) {
    // A count of 0 means the option was not given. Taking the first result loses nothing, since
    // refuse_repeats has already turned away a second one.
    const CLI::Option* option = command.get_option(name);
    if (option->count() == 0) return std::nullopt;
    return option->results().front();
}

// The text becomes a path as typed; whether it exists is not looked at here.
std::optional<fs::path> path_of(const CLI::App& command, const std::string& name) {
    auto text = text_of(command, name);
    if (!text) return std::nullopt;
    return fs::path(*text);
}

// Gives an empty list when the option was not given. It also reads the COMMAND words of `help`.
std::vector<std::string> texts_of(const CLI::App& command, const std::string& name) {
    return command.get_option(name)->results();
}

std::vector<fs::path> paths_of(const CLI::App& command, const std::string& name) {
    std::vector<fs::path> paths;
    for (const std::string& text : texts_of(command, name)) paths.emplace_back(text);
    return paths;
}

bool flag_of(const CLI::App& command, const std::string& name) {
    return command.get_option(name)->count() > 0;
}

Common parse_common_args(const CLI::App& command) {
    // Filled by position in the order of Common's members. All three have the same type, so
    // swapped entries would still compile.
    return {path_of(command, "--config"), path_of(command, "--state-dir"), path_of(command, "--runtime-dir")};
}

RunArgs parse_run_args(const CLI::App& command) {
    RunArgs args;
    args.common = parse_common_args(command);
    args.edge = texts_of(command, "--edge");
    args.pop_key = paths_of(command, "--pop-key");
    args.pop_list = path_of(command, "--pop-list");
    args.insecure_pop_list = flag_of(command, "--insecure-pop-list");
    args.pop_list_key = paths_of(command, "--pop-list-key");
    args.log_level = text_of(command, "--log-level");
    // Assigned only when given, so that the record's own default survives.
    if (auto format = text_of(command, "--log-format")) args.log_format = std::move(*format);
    return args;
}

BoostOption boost_option(const std::optional<std::string>& text) {
    // An empty optional equals neither word, so a missing --boost falls through to keep.
    if (text == "on") return BoostOption::on;
    if (text == "off") return BoostOption::off;
    return BoostOption::keep;  // the parser let nothing else through
}

// Called without a filter, get_subcommands gives the subcommands that were matched, not those that
// were declared. The result is null for a command with nothing chosen below it, which is how the
// walks down the tree end.
const CLI::App* selected(const CLI::App& command) {
    const std::vector<CLI::App*> chosen = command.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
}

ServiceCommand parse_service_command(const CLI::App& service) {
    const CLI::App& command = *selected(service);
    const std::string& name = command.get_name();
    if (name == "install")
        return {Install{text_of(command, "--user"), path_of(command, "--from"),
                        boost_option(text_of(command, "--boost"))}};
    if (name == "uninstall") return {ServiceCommand::Uninstall{flag_of(command, "--purge")}};
    if (name == "start") return {ServiceCommand::Start{}};
    if (name == "stop") return {ServiceCommand::Stop{}};
    if (name == "status") return {ServiceCommand::Status{}};
    if (name == "run") return {ServiceCommand::Run{text_of(command, "--user")}};
    // What is left is run-boost. A subcommand added in add_service needs its own branch above, or
    // it would be read as run-boost.
    return {ServiceCommand::RunBoost{}};
}

// Looks only at the options of this one command, not at those of a subcommand below it. For
// `status --json --json` the count of --json is 2, which gives "the argument '--json' cannot be
// used more than once".
Result<void> refuse_repeats(const CLI::App& command) {
    for (const CLI::Option* option : command.get_options()) {
        const std::string name = option->get_name();
        if (option->count() > 1 && !repeatable(name))
            return Error("the argument '" + name + "' cannot be used more than once",
                         ErrorKind::invalid_input);
    }
    return {};
}

Result<Command> parse_command(const CLI::App& command) {
    VK_TRY(refuse_repeats(command));
    // Only `service` has a second level here, and its options, such as --user, belong to the
    // subcommand, so that one needs a check of its own.
    if (const CLI::App* service_command = selected(command)) VK_TRY(refuse_repeats(*service_command));
    const std::string& name = command.get_name();
    if (name == "run") return Command{Command::Run{parse_run_args(command)}};
    if (name == "status")
        return Command{Command::Status{parse_common_args(command), flag_of(command, "--json")}};
    if (name == "players")
        return Command{Command::Players{parse_common_args(command), flag_of(command, "--json")}};
    if (name == "key") return Command{Command::Key{parse_common_args(command)}};
    if (name == "claim")
        return Command{Command::Claim{parse_common_args(command), text_of(command, "--api"),
                                      text_of(command, "--name"), flag_of(command, "--force")}};
    if (name == "open")
        return Command{Command::Open{parse_common_args(command), flag_of(command, "--no-browser")}};
    if (name == "doctor")
        return Command{Command::Doctor{parse_common_args(command), flag_of(command, "--json")}};
    // Reached for `service` alone. Another top-level command needs a branch above, because
    // parse_service_command expects a chosen subcommand and would dereference null.
    return Command{Command::Service{parse_service_command(command)}};
}

// The deepest command the parser reached, and its name as typed ("veskaloom service install").
struct Reached {
    // Points into the tree and does not own the command.
    const CLI::App* command;
    std::string name;
};

// The commands the parser reached, from the top down.
std::vector<Reached> reached_chain(const CLI::App& top) {
    // `veskaloom service install` gives three entries, named "veskaloom", "veskaloom service" and
    // "veskaloom service install". The top is put in first, so the chain is not empty even when no
    // command matched, and deepest can take its last entry unchecked.
    std::vector<Reached> chain{{&top, top.get_name()}};
    while (const CLI::App* next = selected(*chain.back().command))
        chain.push_back({next, chain.back().name + " " + next->get_name()});
    return chain;
}

Reached deepest(const CLI::App& top) { return reached_chain(top).back(); }

// The help of `command`, whose name as typed is `name`. (App::help would show the help of a
// subcommand chosen below it instead.)
std::string help_of(const CLI::App& command, const std::string& name) {
    return command.get_formatter()->make_help(&command, name, CLI::AppFormatMode::Normal);
}

// Cut out of the rendered help, so that an error and the help show the same usage. Gives an empty
// string when no line starts with "Usage:".
std::string usage_line(const std::string& help) {
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Usage:")) return line;
    return {};
}

// A usage error as the parser reports it: the problem, the usage line of the command it was
// found in, and where to read more.
CliExit format_cli_error(std::string_view problem, const Reached& where) {
    // `veskaloom status extra` begins with "error: unexpected argument 'extra'", then shows the
    // usage of `veskaloom status`, and ends by pointing to `veskaloom status --help`. The text
    // goes to the error stream with exit code 2.
    std::string text = "error: " + std::string(problem) + "\n\n" +
                       usage_line(help_of(*where.command, where.name)) + "\n\nFor more information, try `" +
                       where.name + " --help`.\n";
    return {k_exit_usage, {}, std::move(text)};
}

// The first argument, in command-line order, that no command along the parsed chain took.
std::optional<CliExit> first_unexpected(const CLI::App& top) {
    for (const Reached& where : reached_chain(top)) {
        const std::vector<std::string> extra = where.command->remaining();
        if (extra.empty()) continue;
        const std::string& first = extra.front();
        const bool word = !first.starts_with('-');
        // The empty filter asks for the declared subcommands, unlike the call in selected. Where
        // there are some, a bare word was most likely meant as one: `veskaloom foo` gives
        // "unrecognized subcommand 'foo'", while `veskaloom status foo` gives "unexpected argument
        // 'foo'".
        const bool has_commands = !where.command->get_subcommands({}).empty();
        return format_cli_error(
            (word && has_commands ? "unrecognized subcommand '" : "unexpected argument '") + first + "'",
            where);
    }
    return std::nullopt;
}

// `help [COMMAND]...` of the command `parent`, whose name as typed is `parent_name`.
CliExit help_command(const CLI::App& parent, const std::string& parent_name, const CLI::App& help) {
    // Walks down from the parent one word at a time: for `veskaloom help service install` the
    // command goes from the top to service to install, and the name grows along with it. Without
    // words the help of the parent itself is shown.
    const CLI::App* command = &parent;
    std::string name = parent_name;
    for (const std::string& wanted : texts_of(help, "COMMAND")) {
        // Searches the declared subcommands, since none of them was matched on this command line.
        // `help` is left out, so `help help` is reported as unrecognized.
        const std::vector<const CLI::App*> found = command->get_subcommands(
            [&](const CLI::App* sub) { return sub->get_name() == wanted && sub->get_name() != "help"; });
        if (found.empty())
            return format_cli_error("unrecognized command '" + wanted + "'",
                                    Reached{&help, parent_name + " help"});
        command = found.front();
        name += " " + wanted;
    }
    return {k_exit_ok, help_of(*command, name), {}};
}

}  // namespace

// The tree is destroyed on return, so what is returned holds copies of its texts and no pointers
// into it.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
    std::unique_ptr<CLI::App> top = build_cli_command();
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them last first
    try {
        // CLI11 reports help and version as exceptions derived from ParseError. Their handlers
        // must stand before the general one, or asking for help would end as a usage error.
        top->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const Reached where = deepest(*top);
        return CliExit{k_exit_ok, help_of(*where.command, where.name), {}};
    } catch (const CLI::CallForVersion& version) {
        return CliExit{k_exit_ok, std::string(version.what()) + "\n", {}};
    } catch (const CLI::ParseError& error) {
        // `veskaloom foo` fails as a missing subcommand, but the useful message is about `foo`, so
        // leftover arguments are reported ahead of the exception's own text.
        if (auto unexpected = first_unexpected(*top)) return *unexpected;
        // Missing subcommands are checked first; the only thing that can be required is a
        // subcommand, and a command called without one shows what there is to choose from.
        const Reached where = deepest(*top);
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
            return CliExit{k_exit_usage, {}, help_of(*where.command, where.name)};
        return format_cli_error(error.what(), where);
    }

    const Reached where = deepest(*top);
    // Handled before parse_command, which has no branch for `help` and whose repeat check would
    // refuse several COMMAND words. Both `help` commands hang below another command, so the parent
    // is not null.
    if (where.command->get_name() == "help") {
        const CLI::App& parent = *where.command->get_parent();
        // 5 is the length of " help": "veskaloom service help" becomes "veskaloom service".
        return help_command(parent, where.name.substr(0, where.name.size() - 5), *where.command);
    }
    // The parse succeeded with exactly one subcommand required, so selected is not null here. An
    // error at this point is a repeated option and ends as a usage error.
    Result<Command> command = parse_command(*selected(*top));
    if (!command) return format_cli_error(command.error().to_string(), where);
    return Cli{command.release_value()};
}

}  // namespace veskaloom::cli

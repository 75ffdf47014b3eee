// The help of every command, byte for byte, as the program prints it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program.hpp"

namespace veskaloom::test {
namespace {

// The options shared by the commands that take the three folders; the service commands are built
// without them. Adjacent literals are joined by the compiler, so a line of the help ends just
// where \n stands, and the breaks in the middle of a sentence do not appear in the output.
// Descriptions start after 36 characters: `  --config FILE` is 15 characters and is followed by 21
// spaces.
const std::string k_common =
    "  -h,--help                         Print help\n"
    "  --config FILE                     Config file [default: /etc/veskaloom/agent.toml as root, else "
    "~/.config/veskaloom/agent.toml; %LOCALAPPDATA%\\veskaloom\\agent.toml on Windows, %ProgramData% with "
    "the "
    "service]\n"
    "  --state-dir DIR                   State directory: identity key, caches [default: /var/lib/veskaloom "
    "as "
    "root, else ~/.local/state/veskaloom]\n"
    "  --runtime-dir DIR                 Runtime directory: status socket, lock [default: /run/veskaloom as "
    "root, "
    "else $XDG_RUNTIME_DIR/veskaloom]\n";

// Expected in three places: for --help, for the help command and, on standard error, for a call
// without arguments. The line of a command here repeats the opening line of that command's own
// help, so a changed description has to be changed in both. The last literal adds the blank line
// that ends each of these help texts.
const std::string k_top =
    "Expose a game server through the Veskaloom edge\n"
    "Usage: veskaloom [OPTIONS] SUBCOMMAND\n"
    "\n"
    "Options:\n"
    "  -V,--version                      Print the version\n"
    "  -h,--help                         Print help\n"
    "\n"
    "Subcommands:\n"
    "  run                               Run the agent in the foreground\n"
    "  status                            Show the running agent's status\n"
    "  players                           Show who is playing, with each player's ping leg by leg\n"
    "  key                               Show this agent's public key (created on first use)\n"
    "  claim                             Connect this agent to your account\n"
    "  open                              Open the Veskaloom app (a page in your browser, served only to this "
    "computer)\n"
    "  doctor                            Check this machine for problems and explain them\n"
    "  service                           Run Veskaloom in the background, starting with Linux\n"
    "  help                              Show this help, or the help of the given command\n"
    "\n";

// Shown for `service --help` and `help service`, and on standard error for `service` without a
// command. Unlike the top level it has no version option, and it does not list the folder options
// either. The texts name Linux as the system that starts the service, so a program that prints
// another system's name here does not match.
const std::string k_service =
    "Run Veskaloom in the background, starting with Linux\n"
    "Usage: veskaloom service [OPTIONS] SUBCOMMAND\n"
    "\n"
    "Options:\n"
    "  -h,--help                         Print help\n"
    "\n"
    "Subcommands:\n"
    "  install                           Admin: install the service and start it, now and whenever Linux "
    "starts\n"
    "  uninstall                         Admin: stop and remove the service\n"
    "  start                             Start the service\n"
    "  stop                              Stop the service: players cannot join until it runs again\n"
    "  status                            Show whether the service is installed and running\n"
    "  help                              Show this help, or the help of the given command\n"
    "\n";

// Puts the fixed frame of a command's help around its options. `name` is the full path of the
// command: with "service start" the second line reads `Usage: veskaloom service start [OPTIONS]`.
// `options` must end with its own newline, because the one added here makes the closing blank
// line.
std::string command_help(const std::string& about, const std::string& name, const std::string& options) {
    return about + "\nUsage: veskaloom " + name + " [OPTIONS]\n\nOptions:\n" + options + "\n";
}

// One call of the program and the complete text it must print.
struct HelpCase {
    const char* name;
    // The arguments after the program's name. They may ask for help through an option or through
    // the help command.
    std::vector<std::string> args;
    std::string text;
};

// Holds no state: each case starts the program anew, so the cases can run in any order.
class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, IsPrintedOnStandardOutputWithCodeZero) {
    const platform::ProgramOutput output = veskaloom(GetParam().args);
    // On a failure the program's standard error is shown, since it is the likeliest place to find
    // the reason.
    EXPECT_EQ(output.exit_code, 0) << output.err;
    // The whole text is compared, so a changed space, a moved line break or a new option fails the
    // case until the expected text is updated with it.
    EXPECT_EQ(output.out, GetParam().text);
    EXPECT_EQ(output.err, "");
}

// The cases mix the ways to ask for help on purpose: --help, the short -h for status, the help
// command before a name for players, and the help command inside service for uninstall. The top
// level and service are asked twice, and both forms must give the same string. Commands with
// folder options put k_common first and add their own lines, while the service ones write their
// help line themselves. The widest option, `  --boost BOOST:{on,off,keep}=keep`, takes 34
// characters, which leaves two spaces before the column at 36.
INSTANTIATE_TEST_SUITE_P(
    Commands, Help,
    ::testing::Values(
        HelpCase{"top", {"--help"}, k_top}, HelpCase{"top_by_the_help_command", {"help"}, k_top},
        HelpCase{
            "run",
            {"run", "--help"},
            command_help(
                "Run the agent in the foreground", "run",
                k_common + "  --edge ADDR:PORT                  Developer: connect to this PoP (ADDR:PORT) "
                           "instead of "
                           "using the PoP list. Repeat in pairs with --pop-key; the first is preferred\n"
                           "  --pop-key FILE                    File with the base64 Noise public key of the "
                           "PoP given "
                           "by the matching --edge\n"
                           "  --pop-list FILE                   PoP list file (signed; or unsigned JSON with "
                           "--insecure-pop-list)\n"
                           "  --insecure-pop-list               Testing only: accept an unsigned PoP list\n"
                           "  --pop-list-key FILE               File with a base64 Ed25519 key that may sign "
                           "the PoP "
                           "list (repeatable)\n"
                           "  --log-level LOG_LEVEL             error, warn, info, debug or trace [default: "
                           "from the "
                           "config, else info]\n"
                           "  --log-format LOG_FORMAT=text      Log format: text or json\n")},
        HelpCase{"status",
                 {"status", "-h"},
                 command_help("Show the running agent's status", "status",
                              k_common + "  --json                            Print JSON\n")},
        HelpCase{"players",
                 {"help", "players"},
                 command_help(
                     "Show who is playing, with each player's ping leg by leg", "players",
                     k_common + "  --json                            Print JSON (schema/players.v1.json)\n")},
        HelpCase{"key",
                 {"key", "--help"},
                 command_help("Show this agent's public key (created on first use)", "key", k_common)},
        HelpCase{
            "claim",
            {"claim", "--help"},
            command_help(
                "Connect this agent to your account", "claim",
                k_common + "  --api API                         Control-plane API URL [default: [api] url in "
                           "the config, else $VESKALOOM_API_URL, else Veskaloom's]\n"
                           "  --name NAME                       Name shown in the dashboard [default: this "
                           "machine's host name]\n"
                           "  --force                           Claim again even if this agent was claimed "
                           "before\n")},
        HelpCase{
            "open",
            {"open", "--help"},
            command_help("Open the Veskaloom app (a page in your browser, served only to this computer)",
                         "open",
                         k_common + "  --no-browser                      Only print the link; do not start a "
                                    "browser\n")},
        HelpCase{"doctor",
                 {"doctor", "--help"},
                 command_help("Check this machine for problems and explain them", "doctor",
                              k_common + "  --json                            Print JSON\n")},
        HelpCase{"service", {"service", "--help"}, k_service},
        HelpCase{"service_by_the_help_command", {"help", "service"}, k_service},
        HelpCase{
            "service_install",
            {"service", "install", "--help"},
            command_help(
                "Admin: install the service and start it, now and whenever Linux starts", "service install",
                "  -h,--help                         Print help\n"
                "  --user SID                        SID of the user who may open the app, and start "
                "and stop the service [default: you]\n"
                "  --from DIR                        Folder of the agent whose pairing to take over, "
                "if the service has none [default: yours]\n"
                "  --boost BOOST:{on,off,keep}=keep  Boost routing, the fastest way to games hosted "
                "with Veskaloom: on, off, or as it was (on, if it never was set)\n")},
        HelpCase{
            "service_uninstall",
            {"service", "help", "uninstall"},
            command_help("Admin: stop and remove the service", "service uninstall",
                         "  -h,--help                         Print help\n"
                         "  --purge                           Also delete the settings, the log and this "
                         "computer's key\n")},
        HelpCase{"service_start",
                 {"service", "start", "--help"},
                 command_help("Start the service", "service start",
                              "  -h,--help                         Print help\n")},
        HelpCase{"service_stop",
                 {"service", "stop", "--help"},
                 command_help("Stop the service: players cannot join until it runs again", "service stop",
                              "  -h,--help                         Print help\n")},
        HelpCase{"service_status",
                 {"service", "status", "--help"},
                 command_help("Show whether the service is installed and running", "service status",
                              "  -h,--help                         Print help\n")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Program, WithoutArgumentsPrintsTheHelpOnStandardErrorWithCodeTwo) {
    const platform::ProgramOutput output = veskaloom({});
    // Code 2 marks a call that names no command. It differs from the 1 that the claim tests expect
    // from a command that ran and failed.
    EXPECT_EQ(output.exit_code, 2);
    // Help that was not asked for must stay off standard output, where a script would take it for
    // a result.
    EXPECT_EQ(output.out, "");
    // The same string as for --help, so the two outputs differ in stream and exit code, not in
    // text.
    EXPECT_EQ(output.err, k_top);
}

// The same rule one level down: `service` needs a command of its own, and the help shown is the
// one for service, not the top-level one.
TEST(Program, ServiceWithoutACommandPrintsItsHelpOnStandardErrorWithCodeTwo) {
    const platform::ProgramOutput output = veskaloom({"service"});
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(output.err, k_service);
}

TEST(Program, VersionIsTheNameAndTheVersion) {
    // Both spellings run as separate processes and must print the same single line.
    for (const char* flag : {"--version", "-V"}) {
        const platform::ProgramOutput output = veskaloom({flag});
        EXPECT_EQ(output.exit_code, 0);
        // The version is written out here, so this line has to change together with the program's
        // version.
        EXPECT_EQ(output.out, "veskaloom 0.1.0\n");
    }
}

}  // namespace
}  // namespace veskaloom::test

/*
 * Feeds argument lists to the parser and checks both possible results: a Cli that holds a command,
 * or a CliExit that holds an exit code and the text for each output stream. The table-driven suite
 * covers lists that must parse: command_of unwraps the command, and the result is compared with
 * the one written in the case. The plain tests cover lists that must end in an exit: a missing
 * command, help and version. They compare codes and texts directly.
 */
#include "agent/cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskaloom::cli {
namespace {

using Args = std::vector<std::string>;

std::variant<Cli, CliExit> parse(const Args& args) { return parse_cli(args); }

// Returns a default Command after a refusal. ADD_FAILURE is used because the fatal gtest macros
// need a function that returns void; the test is already marked as failed, so the default only
// lets the caller go on.
Command command_of(const Args& args) {
    std::variant<Cli, CliExit> parsed = parse(args);
    // The pointer refers into `parsed`, so that variant has to stay a named local for as long as
    // `exit` is used.
    if (const CliExit* exit = std::get_if<CliExit>(&parsed)) {
        ADD_FAILURE() << "refused: " << exit->err;
        return {};
    }
    return std::get<Cli>(parsed).command;
}

struct RecordCase {
    const char* name;
    Args args;
    Command command;
};

class ParsedRecord : public ::testing::TestWithParam<RecordCase> {};

// The whole command is compared at once, so a case states every option that differs from its
// default, and an option wrongly set by the parser shows up as well.
TEST_P(ParsedRecord, IsTheCommandWithItsOptions) {
    EXPECT_EQ(command_of(GetParam().args), GetParam().command);
}

// Starts from a default RunArgs and lets `fill` change it in place, so a case names only the
// fields its arguments set and the rest stand for the defaults.
RunArgs run_args(auto&& fill) {
    RunArgs args;
    fill(args);
    return args;
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// in this list and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsedRecord,
    ::testing::Values(
        RecordCase{"run_without_options", {"run"}, {Command::Run{}}},
        RecordCase{"repeats_keep_their_order",
                   {"run", "--edge", "A", "--edge", "B", "--pop-key", "a", "--pop-key", "b"},
                   {Command::Run{run_args([](RunArgs& a) {
                       a.edge = {"A", "B"};
                       a.pop_key = {"a", "b"};
                   })}}},
        RecordCase{"values_after_equals_signs",
                   {"run", "--config=c.toml", "--state-dir=s", "--runtime-dir=r", "--pop-list=l",
                    "--log-level=debug", "--log-format=json", "--pop-list-key=k1", "--pop-list-key", "k2",
                    "--insecure-pop-list"},
                   {Command::Run{run_args([](RunArgs& a) {
                       // The three values stand in the order config file, state directory, runtime
                       // directory. The same order explains the empty braces in the cases below:
                       // {{}, {}, "r"} sets the runtime directory alone.
                       a.common = {"c.toml", "s", "r"};
                       a.pop_list = "l";
                       a.log_level = "debug";
                       a.log_format = "json";
                       // One key was given as `--pop-list-key=k1` and the other as a separate
                       // argument. Both spellings add to the same list, in the order given.
                       a.pop_list_key = {"k1", "k2"};
                       a.insecure_pop_list = true;
                   })}}},
        RecordCase{"log_format_is_free_text",
                   {"run", "--log-format", "JSON"},
                   {Command::Run{run_args([](RunArgs& a) { a.log_format = "JSON"; })}}},
        RecordCase{"status_with_common_options_after_it",
                   {"status", "--config", "x.toml", "--json"},
                   {Command::Status{{"x.toml", {}, {}}, true}}},
        RecordCase{"players", {"players", "--runtime-dir", "r"}, {Command::Players{{{}, {}, "r"}, false}}},
        RecordCase{"key", {"key", "--state-dir", "s"}, {Command::Key{{{}, "s", {}}}}},
        RecordCase{"claim",
                   {"claim", "--api", "https://api", "--name", "Den", "--force"},
                   {Command::Claim{{}, "https://api", "Den", true}}},
        RecordCase{"open", {"open", "--no-browser"}, {Command::Open{{}, true}}},
        RecordCase{"doctor", {"doctor", "--json"}, {Command::Doctor{{}, true}}},
        RecordCase{"install_keeps_boost_by_default",
                   {"service", "install"},
                   {Command::Service{{Install{{}, {}, BoostOption::keep}}}}},
        RecordCase{"install_with_options",
                   {"service", "install", "--user", "1000", "--from", "/home/a", "--boost=off"},
                   {Command::Service{{Install{"1000", "/home/a", BoostOption::off}}}}},
        RecordCase{"uninstall",
                   {"service", "uninstall", "--purge"},
                   {Command::Service{{ServiceCommand::Uninstall{true}}}}},
        RecordCase{"service_start", {"service", "start"}, {Command::Service{{ServiceCommand::Start{}}}}},
        RecordCase{"service_stop", {"service", "stop"}, {Command::Service{{ServiceCommand::Stop{}}}}},
        RecordCase{"service_status", {"service", "status"}, {Command::Service{{ServiceCommand::Status{}}}}},
        RecordCase{"hidden_service_run",
                   {"service", "run", "--user", "1000"},
                   {Command::Service{{ServiceCommand::Run{"1000"}}}}},
        RecordCase{"hidden_service_run_boost",
                   {"service", "run-boost"},
                   {Command::Service{{ServiceCommand::RunBoost{}}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CommandLine, WithoutACommandShowsTheHelpOnStandardErrorWithCodeTwo) {
    // The empty list lacks a command and "service" lacks its subcommand; both must end the same
    // way.
    for (const Args& args : {Args{}, Args{"service"}}) {
        std::variant<Cli, CliExit> parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const CliExit& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.code, k_exit_usage);
        // Standard output stays empty, so a script that captures it doesn't mistake the help for a
        // result.
        EXPECT_EQ(exit.out, "");
        EXPECT_NE(exit.err.find("Subcommands:\n"), std::string::npos) << exit.err;
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithCodeZero) {
    // std::get throws if the parser returned a Cli instead, which fails the test at that point.
    const CliExit version = std::get<CliExit>(parse({"--version"}));
    EXPECT_EQ(version, (CliExit{k_exit_ok, "veskaloom 0.1.0\n", ""}));
    EXPECT_EQ(std::get<CliExit>(parse({"-V"})), version);

    // Every way of asking for one command's help gives the same text.
    const CliExit install = std::get<CliExit>(parse({"service", "install", "--help"}));
    // Code and opening words are checked on this one result only. The comparisons after it cover
    // the whole CliExit, so they carry both checks over to the other spellings.
    EXPECT_EQ(install.code, k_exit_ok);
    EXPECT_TRUE(install.out.starts_with("Admin: install the service")) << install.out;
    EXPECT_EQ(std::get<CliExit>(parse({"service", "install", "-h"})), install);
    EXPECT_EQ(std::get<CliExit>(parse({"help", "service", "install"})), install);
    EXPECT_EQ(std::get<CliExit>(parse({"service", "help", "install"})), install);
    EXPECT_EQ(std::get<CliExit>(parse({"help"})), std::get<CliExit>(parse({"--help"})));
    EXPECT_EQ(std::get<CliExit>(parse({"service", "help"})), std::get<CliExit>(parse({"service", "--help"})));
}

TEST(CommandLine, HiddenCommandsAreLeftOutOfTheHelp) {
    const std::string help = std::get<CliExit>(parse({"service", "--help"})).out;
    // A visible command is searched for first, to prove that the list shows names as two spaces,
    // the name, a space. Without it, the search for "  run " could come up empty merely because
    // the layout had changed.
    EXPECT_NE(help.find("  uninstall "), std::string::npos);
    EXPECT_EQ(help.find("  run "), std::string::npos) << help;
    EXPECT_EQ(help.find("run-boost"), std::string::npos) << help;
}

}  // namespace
}  // namespace veskaloom::cli

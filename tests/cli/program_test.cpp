// The console program as processes: what each command line is taken as, how the program ends,
// and the commands that stand on their own (key, status without an agent, run refused).

#include "program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/cli/status_text.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/quality/players_text.hpp"
#include "platform/access.hpp"
#include "platform/file_lock.hpp"
#include "platform/status_socket.hpp"
#include "testkit/answering_status_server.hpp"
#include "testkit/child_process.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A key file of the PoP key of 32 zero bytes, and an unsigned PoP list with one PoP.
constexpr std::string_view k_zero_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Working folder of one test, holding the input files that the command lines name. Expected texts
// are written with "{d}" as well and go through the same fill() as the arguments, so messages that
// quote a path can be compared whole although the folder differs from run to run.
class Folder {
public:
    // Just these two files exist at the start. agent.toml, state, run, second.key, list.key and
    // list are absent, and several expected errors depend on that: adding one of them here would
    // change how those command lines end.
    Folder() {
        write_text(dir_ / "pop.key", std::string(k_zero_key) + "\n");
        write_text(dir_ / "unsigned.json",
                   R"({"serial": 3, "pops": [{"id": 1, "addr": "127.0.0.1", "key": ")" +
                       std::string(k_zero_key) + R"("}]})");
    }

    const fs::path& path() const { return dir_.path(); }
    // Gives a std::string, not a path, so that it joins with string literals. Since / binds
    // tighter than +, `"in " + folder / "state" + "\n"` needs no brackets.
    std::string operator/(std::string_view name) const { return (dir_ / name).string(); }

    // Every "{d}" in the arguments and the text stands for this folder.
    std::string fill(std::string text) const {
        // With the folder /tmp/x, "{d}/run" is found at 0, its three characters are replaced, and
        // the text becomes "/tmp/x/run". The search starts again from the front after a
        // replacement, so the loop ends on the condition that the folder's own path holds no
        // "{d}".
        for (std::size_t at; (at = text.find("{d}")) != std::string::npos;)
            text.replace(at, 3, path().string());
        return text;
    }
    // Works on its own copy, so shared constants such as k_run keep their placeholders for the
    // next test.
    Args fill(Args args) const {
        for (std::string& arg : args) arg = fill(arg);
        return args;
    }

    // Another program serves the status socket of the runtime folder `name`. A start there that
    // gets past everything before the runtime then ends in the runtime, whose start fails at
    // its status socket, instead of running on.
    void occupy_status_socket(const std::string& name) {
        // The runtime folder is made first because the socket is prepared inside it. A failed
        // ASSERT leaves this method only, which is also why it returns void; the calling test then
        // goes on.
        ASSERT_TRUE(platform::ensure_private_dir(dir_ / name));
        Result<platform::StatusSocketSettings> settings =
            platform::prepare_status_socket(dir_ / name, std::nullopt);
        ASSERT_TRUE(settings) << settings.error().to_string();
        // The two "{}" are the status and players answers. Their content does not matter here,
        // since what stops the starting agent is that the socket is served at all.
        occupant_.emplace(std::move(*settings), "{}", "{}");
    }

private:
    TempDir dir_;
    // Declared after dir_ and so destroyed before it: the server is gone by the time the folder
    // that holds its socket is cleaned up.
    std::optional<AnsweringStatusServer> occupant_;
};

// How a start that reaches the runtime ends when the status socket of its runtime folder
// (written with "{d}") is occupied: the runtime cannot make its own and stops at once.
std::string runtime_end(const std::string& runtime_dir) {
    // Carries no newline at the end, to match what last_line() returns; a test that compares the
    // whole of standard error adds it.
    return "veskaloom: cannot create the status socket: another agent serves " + runtime_dir + "/status.sock";
}
const std::string k_runtime_end = runtime_end("{d}/run");

// Options that take no value. with_equals_signs() relies on this list: were "--json" left out,
// {"players", "--json", "--runtime-dir", "{d}/run"} would turn into "--json=--runtime-dir"
// followed by a stray "{d}/run". A new flag used in a Taken case has to be added here.
bool is_flag(const std::string& arg) {
    for (const char* flag : {"--json", "--force", "--no-browser", "--purge", "--insecure-pop-list"})
        if (arg == flag) return true;
    return false;
}

// The same command line with every "--option value" written "--option=value".
Args with_equals_signs(const Args& args) {
    // {"status", "--runtime-dir", "/t/run"} becomes {"status", "--runtime-dir=/t/run"}. Command
    // words, flags and an option standing last without a value are passed on unchanged.
    Args joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].starts_with("--") && !is_flag(args[i]) && i + 1 < args.size()) {
            joined.push_back(args[i] + "=" + args[i + 1]);
            // Steps over the value just joined, which would otherwise appear a second time as an
            // argument of its own.
            ++i;
        } else {
            joined.push_back(args[i]);
        }
    }
    return joined;
}

// Errors are compared by their last line because log lines may come before them on standard error.
// Text without any newline comes back whole, and empty text comes back empty.
std::string last_line(const std::string& text) {
    const std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    // The search begins one before `end` so that the closing newline is not found as the start of
    // the line. For "a\nb\n", end is 3, the search from 2 finds the newline at 1, and the result
    // is the one character from 2, "b".
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// No agent.toml is written by Folder, so the cases built on this start without a config file; they
// expect errors from later steps, which means an absent file is not itself an error.
const Args k_run{"run", "--config", "{d}/agent.toml", "--state-dir", "{d}/state", "--runtime-dir", "{d}/run"};

// The placeholders are still in the result, so it has to pass through Folder::fill() before it is
// run.
Args run_with(const Args& more) {
    Args args = k_run;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Command lines that are taken: each option's value reaches the command, whose error shows it.
struct TakenCase {
    // Becomes part of the test's name through the generator at the end of the list, so it must be
    // unique there and consist of letters, digits and underscores, as GoogleTest demands.
    const char* name;
    Args args;
    std::string error;             // the last line on standard error; the exit code is 1
    bool reaches_runtime = false;  // see Folder::occupy_status_socket
};

class Taken : public ::testing::TestWithParam<TakenCase> {};

TEST_P(Taken, InBothFormsTheValueReachesTheCommand) {
    Folder folder;
    if (GetParam().reaches_runtime) folder.occupy_status_socket("run");
    const Args args = folder.fill(GetParam().args);
    // Both forms run one after the other in the same folder, so whatever the first run leaves in
    // the state or runtime folder is there for the second, which must still end with the same
    // error.
    for (const Args& form : {args, with_equals_signs(args)}) {
        const platform::ProgramOutput output = veskaloom(form);
        EXPECT_EQ(output.exit_code, 1) << output.err;
        EXPECT_EQ(last_line(output.err), folder.fill(GetParam().error)) << output.err;
    }
}

// Quotes the runtime folder, so a match also proves that the value of --runtime-dir arrived,
// whichever of status, players or open was asked.
const std::string k_no_agent =
    "veskaloom: no running agent found for {d}/run (start it with `veskaloom run`, "
    "or pass the same --runtime-dir it uses)";

// The errors are chosen to name the value under test. For options given several times, the earlier
// values are good and the last one is bad: in run_pop_keys_in_order the first key file exists and
// the error names second.key, which shows that both were kept, in order. The service cases depend
// on veskaloom() clearing NOTIFY_SOCKET, without which they could go further than this error.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Taken,
    ::testing::Values(
        TakenCase{"status", {"status", "--runtime-dir", "{d}/run"}, k_no_agent},
        TakenCase{"status_with_every_option",
                  {"status", "--config", "{d}/agent.toml", "--state-dir", "{d}/state", "--runtime-dir",
                   "{d}/run", "--json"},
                  k_no_agent},
        TakenCase{"players", {"players", "--json", "--runtime-dir", "{d}/run"}, k_no_agent},
        TakenCase{"run_config_and_folders", k_run,
                  "veskaloom: no PoP list: this agent does not know any PoP yet. Pass --pop-list FILE (or "
                  "[poplist] "
                  "file), or --edge ADDR:PORT --pop-key FILE for a single PoP"},
        TakenCase{"run_one_edge", run_with({"--edge", "203.0.113.5"}),
                  "veskaloom: --edge and --pop-key must be given in pairs (1 --edge, 0 --pop-key)"},
        TakenCase{"run_edges_in_order",
                  run_with({"--edge", "127.0.0.1:7000", "--edge", "pop.example", "--pop-key", "{d}/pop.key",
                            "--pop-key", "{d}/pop.key"}),
                  "veskaloom: --edge pop.example is not an IPv4 ADDR:PORT"},
        TakenCase{"run_pop_keys_in_order",
                  run_with({"--edge", "127.0.0.1", "--edge", "127.0.0.2", "--pop-key", "{d}/pop.key",
                            "--pop-key", "{d}/second.key"}),
                  "veskaloom: cannot read {d}/second.key: No such file or directory (os error 2)"},
        TakenCase{"run_pop_list", run_with({"--pop-list", "{d}/list"}),
                  "veskaloom: cannot read PoP list {d}/list: No such file or directory (os error 2)"},
        TakenCase{"run_pop_list_keys_in_order",
                  run_with({"--pop-list-key", "{d}/pop.key", "--pop-list-key", "{d}/list.key"}),
                  "veskaloom: cannot read {d}/list.key: No such file or directory (os error 2)"},
        TakenCase{
            "run_unsigned_list_refused", run_with({"--pop-list", "{d}/unsigned.json"}),
            "veskaloom: {d}/unsigned.json is an unsigned PoP list. It is accepted only for testing, with "
            "--insecure-pop-list"},
        TakenCase{"run_insecure_pop_list",
                  run_with({"--pop-list", "{d}/unsigned.json", "--insecure-pop-list"}), k_runtime_end, true},
        TakenCase{"run_log_options",
                  run_with({"--log-level", "error", "--log-format", "json", "--pop-list", "{d}/unsigned.json",
                            "--insecure-pop-list"}),
                  k_runtime_end, true},
        TakenCase{"claim",
                  {"claim", "--api", "http://10.0.0.1/", "--name", "Den", "--force", "--config",
                   "{d}/agent.toml", "--state-dir", "{d}/s"},
                  "veskaloom: http://10.0.0.1 must start with https:// (plain http is allowed only to this "
                  "machine)"},
        TakenCase{"open", {"open", "--no-browser", "--runtime-dir", "{d}/run"}, k_no_agent},
        // The other service commands act on this machine's systemd: they are shown in a container
        // of their own (tests/agent/service), and refused to other users below.
        TakenCase{
            "hidden_service_run",
            {"service", "run", "--user", "1000"},
            "veskaloom: only Linux can start this. Use `veskaloom service start`, or `veskaloom run` to "
            "run in this window: not started by systemd (NOTIFY_SOCKET is not set)"},
        TakenCase{"hidden_service_run_user",
                  {"service", "run", "--user", "abc"},
                  "veskaloom: --user is not a user id"},
        TakenCase{"hidden_service_run_boost",
                  {"service", "run-boost"},
                  "veskaloom: only Linux can start this: not started by systemd (NOTIFY_SOCKET is not set)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Command lines the parser refuses, with the problem and the usage line, code 2.
struct RefusedCase {
    const char* name;
    Args args;
    std::string problem;
    // The whole command path, such as "veskaloom service install". It is used twice in the
    // expected text, in the usage line and in the hint about --help.
    std::string command;  // whose usage line follows
    // What follows the command path in the usage line: "[OPTIONS] SUBCOMMAND" where a further
    // command is expected, as for "veskaloom" and "veskaloom service".
    std::string usage;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// A refused command line differs from a failed command in two ways: code 2 instead of 1, and a
// message that starts with "error: " instead of "veskaloom: ".
TEST_P(Refused, WithTheUsageLineOnStandardErrorAndCodeTwo) {
    const platform::ProgramOutput output = veskaloom(GetParam().args);
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(output.out, "");
    // Compared whole, so extra output fails too. For flag_twice this is "error: the argument
    // '--json' cannot be used more than once", an empty line, "Usage: veskaloom status [OPTIONS]",
    // an empty line, and the hint to try `veskaloom status --help`.
    EXPECT_EQ(output.err, "error: " + GetParam().problem + "\n\nUsage: " + GetParam().command + " " +
                              GetParam().usage + "\n\nFor more information, try `" + GetParam().command +
                              " --help`.\n");
}

// Repeating an option is refused even when the values agree (boost_twice) and when the two
// spellings are mixed (config_twice_in_both_forms). The paths and values here are never looked at,
// since parsing fails first, so these arguments need no folder and no fill().
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Refused,
    ::testing::Values(
        RefusedCase{"common_options_before_the_command",
                    {"--config", "x.toml", "status"},
                    "unexpected argument '--config'",
                    "veskaloom",
                    "[OPTIONS] SUBCOMMAND"},
        RefusedCase{"common_options_on_a_service_command",
                    {"service", "install", "--config", "x.toml"},
                    "unexpected argument '--config'",
                    "veskaloom service install",
                    "[OPTIONS]"},
        RefusedCase{"pop_list_twice",
                    {"run", "--pop-list", "a", "--pop-list", "b"},
                    "the argument '--pop-list' cannot be used more than once",
                    "veskaloom run",
                    "[OPTIONS]"},
        RefusedCase{"config_twice_in_both_forms",
                    {"key", "--config=a", "--config", "b"},
                    "the argument '--config' cannot be used more than once",
                    "veskaloom key",
                    "[OPTIONS]"},
        RefusedCase{"log_level_twice",
                    {"run", "--log-level", "info", "--log-level=debug"},
                    "the argument '--log-level' cannot be used more than once",
                    "veskaloom run",
                    "[OPTIONS]"},
        RefusedCase{"flag_twice",
                    {"status", "--json", "--json"},
                    "the argument '--json' cannot be used more than once",
                    "veskaloom status",
                    "[OPTIONS]"},
        RefusedCase{"insecure_flag_twice",
                    {"run", "--insecure-pop-list", "--insecure-pop-list"},
                    "the argument '--insecure-pop-list' cannot be used more than once",
                    "veskaloom run",
                    "[OPTIONS]"},
        RefusedCase{"boost_twice",
                    {"service", "install", "--boost", "on", "--boost", "on"},
                    "the argument '--boost' cannot be used more than once",
                    "veskaloom service install",
                    "[OPTIONS]"},
        RefusedCase{"hidden_option_twice",
                    {"service", "run", "--user", "1", "--user", "2"},
                    "the argument '--user' cannot be used more than once",
                    "veskaloom service run",
                    "[OPTIONS]"},
        RefusedCase{"boost_in_capitals",
                    {"service", "install", "--boost", "ON"},
                    "--boost: ON not in {on,off,keep}",
                    "veskaloom service install",
                    "[OPTIONS]"},
        RefusedCase{"boost_unknown",
                    {"service", "install", "--boost=maybe"},
                    "--boost: maybe not in {on,off,keep}",
                    "veskaloom service install",
                    "[OPTIONS]"},
        RefusedCase{"flag_with_a_value",
                    {"open", "--no-browser=false"},
                    "no-browser was given a disallowed flag override",
                    "veskaloom open",
                    "[OPTIONS]"},
        RefusedCase{"missing_value",
                    {"run", "--edge"},
                    "--edge: 1 required ADDR:PORT missing",
                    "veskaloom run",
                    "[OPTIONS]"},
        RefusedCase{"unknown_option",
                    {"players", "--jsn"},
                    "unexpected argument '--jsn'",
                    "veskaloom players",
                    "[OPTIONS]"},
        RefusedCase{
            "stray_word", {"status", "now"}, "unexpected argument 'now'", "veskaloom status", "[OPTIONS]"},
        RefusedCase{"unknown_command",
                    {"stat"},
                    "unrecognized subcommand 'stat'",
                    "veskaloom",
                    "[OPTIONS] SUBCOMMAND"},
        RefusedCase{"command_in_capitals",
                    {"KEY"},
                    "unrecognized subcommand 'KEY'",
                    "veskaloom",
                    "[OPTIONS] SUBCOMMAND"},
        RefusedCase{"unknown_service_command",
                    {"service", "restart"},
                    "unrecognized subcommand 'restart'",
                    "veskaloom service",
                    "[OPTIONS] SUBCOMMAND"},
        RefusedCase{"version_below_the_top",
                    {"status", "--version"},
                    "unexpected argument '--version'",
                    "veskaloom status",
                    "[OPTIONS]"},
        RefusedCase{"help_of_an_unknown_command",
                    {"help", "stat"},
                    "unrecognized command 'stat'",
                    "veskaloom help",
                    "[OPTIONS] [COMMAND...]"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Program, LogLinesFollowTheLevelAndOnlyTheExactFormatJson) {
    Folder folder;
    folder.occupy_status_socket("run");
    // The unsigned list is used on purpose: accepting it logs a warning, which gives the three
    // runs below a line to compare. All of standard error is returned, log lines and the final
    // message together.
    auto log_of = [&](const Args& options) {
        Args args = run_with({"--pop-list", "{d}/unsigned.json", "--insecure-pop-list"});
        args.insert(args.end(), options.begin(), options.end());
        return veskaloom(folder.fill(args)).err;
    };
    const std::string json = log_of({"--log-format", "json"});
    EXPECT_TRUE(json.starts_with("{")) << json;
    EXPECT_NE(json.find("using an UNSIGNED PoP list"), std::string::npos) << json;
    // The format in capitals is not refused, unlike the capitals in "--boost ON"; it falls back to
    // the text format.
    const std::string text = log_of({"--log-format", "JSON"});
    EXPECT_FALSE(text.starts_with("{")) << text;
    EXPECT_NE(text.find(" WARN "), std::string::npos) << text;
    // At this level the warning disappears and just the closing message is left. That message is
    // plain text and not a log line, so the level does not silence it.
    const std::string errors_only = log_of({"--log-level", "error"});
    EXPECT_EQ(errors_only, folder.fill(k_runtime_end) + "\n");
}

// What installs or removes a service needs root, and a user without it changes nothing.
TEST(Program, ServiceInstallAndUninstallNeedRoot) {
    TempDir folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    // Run through a name inside the opened folder, because the user taken on below may be unable
    // to enter the build folder.
    const std::string program = program_in(folder.path());
    for (const Args& args : {Args{"service", "install", "--user", "1000", "--boost", "off"},
                             Args{"service", "uninstall", "--purge"}}) {
        // The change of user happens in a child process, as it could not be undone here: the test
        // process keeps its rights for the second command line and for cleaning up.
        const std::string output = output_of_child([&] {
            // Without root there is nothing to give up and the command runs as the current user.
            // If the change fails, "no user" comes back and fails the comparison below, so the
            // command is not run with root's rights.
            if (::geteuid() == 0 && !become_user(spare_user_id(0), spare_user_id(0)))
                return std::string("no user");
            // The two outputs are joined, so the exact match below also rules out anything printed
            // on standard output.
            const platform::ProgramOutput run = veskaloom(args, program);
            return "exit " + std::to_string(run.exit_code) + ": " + run.out + run.err;
        });
        EXPECT_EQ(output, "exit 1: veskaloom: this needs admin rights. Run it again as root (sudo)\n")
            << args[1];
    }
}

TEST(Program, KeyCreatesTheIdentityOnceAndSaysSo) {
    const Folder folder;
    const Args args{"key", "--state-dir", folder / "state"};
    const platform::ProgramOutput first = veskaloom(args);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "Created a new agent identity in " + folder / "state/identity.key" + "\n");
    const std::size_t end = first.out.find('\n');
    ASSERT_NE(end, std::string::npos);
    // Base64 writes 4 characters for every 3 bytes begun: 32 bytes make 11 groups, so 44
    // characters with the padding.
    EXPECT_EQ(end, 44u) << "a base64 key of 32 bytes";
    EXPECT_TRUE(first.out.substr(end + 1).starts_with("fingerprint ")) << first.out;
    // Nothing may follow the fingerprint. Its line is 12 characters of label, 19 of groups and
    // hyphens and a newline, 32 in all, which makes 44 + 1 + 32 = 77 for the whole output.
    EXPECT_EQ(first.out.size(), end + 1 + std::string("fingerprint xxxx-xxxx-xxxx-xxxx\n").size());

    // The same key printed again, with no word of creating one, shows that the identity was read
    // back from the state folder and not made anew.
    const platform::ProgramOutput second = veskaloom(args);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, "");
}

TEST(Program, ASecondRunOnTheSameRuntimeFolderIsRefusedAndChangesNothing) {
    Folder folder;
    ASSERT_TRUE(platform::ensure_private_dir(folder / "run"));
    // The child writes one byte here once it holds the lock. Without this wait the second agent
    // could start first and find the lock free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    platform::UniqueFd ready_in(ready[0]), ready_out(ready[1]);
    // The running agent: another process that holds the runtime folder's lock.
    ChildProcess agent([&] {
        Result<platform::LockFile> lock = platform::LockFile::open(folder / "run/agent.lock");
        // Leaving early closes the child's end of the pipe without a byte, which the parent sees
        // as a failed start.
        if (!lock || !lock->try_lock()) return 1;
        (void)::write(ready_out.get(), "x", 1);
        ::pause();
        return 0;
    });
    // The parent must close its own writing end: otherwise, if the child failed, the read below
    // would wait forever instead of returning 0 at the end of the pipe.
    ready_out.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready_in.get(), &byte, 1), 1) << "the first agent did not start";

    const platform::ProgramOutput second =
        veskaloom(folder.fill(run_with({"--edge", "127.0.0.1", "--pop-key", "{d}/pop.key"})));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "veskaloom: another Veskaloom agent is already running with runtime directory " +
                              folder / "run" + ". Stop it first (or use `veskaloom status`)\n");
    EXPECT_EQ(read_text(folder / "run/agent.lock"), "");
    // The refusal has to come before the identity is made, so that a run turned away leaves no key
    // behind in the state folder.
    EXPECT_FALSE(fs::exists(folder / "state/identity.key"));

    // With another runtime folder it starts.
    folder.occupy_status_socket("run2");
    // The first agent still holds its lock, and the state folder is the same as before; only the
    // runtime folder differs, which shows that the lock belongs to that folder.
    const platform::ProgramOutput elsewhere = veskaloom(
        folder.fill({"run", "--config", "{d}/agent.toml", "--state-dir", "{d}/state", "--runtime-dir",
                     "{d}/run2", "--edge", "127.0.0.1", "--pop-key", "{d}/pop.key"}));
    EXPECT_EQ(last_line(elsewhere.err), folder.fill(runtime_end("{d}/run2"))) << elsewhere.err;
}

TEST(Program, ADamagedConfigurationIsShownWhereItIsWrongAndLeftAsItIs) {
    const Folder folder;
    const std::string damaged = "log_level = \"info\"\n[l4]\nudp_idle_secs = = 5\n";
    write_text(folder / "agent.toml", damaged);
    const platform::ProgramOutput output = veskaloom(folder.fill(k_run));
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "veskaloom: The config file " + folder / "agent.toml" +
                              " has a mistake:\n"
                              "TOML parse error at line 3, column 17\n"
                              "  |\n"
                              "3 | udp_idle_secs = = 5\n"
                              "  |                 ^\n"
                              "Error while parsing value: could not determine value type\n"
                              "Fix the line shown above, or move the file away to start from defaults.\n");
    EXPECT_EQ(read_text(folder / "agent.toml"), damaged);
    EXPECT_FALSE(fs::exists(folder / "state")) << "nothing is made before the configuration is read";
}

// A running agent's status socket: the agent's status server, answering with documents the
// test chooses.
class RunningAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users must reach the runtime folder's parent whatever the umask.
        ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
        // The runtime folder itself stays private to its owner. Only its parent was opened, so
        // another user can reach and run the program there but is refused by the agent's folder.
        ASSERT_TRUE(platform::ensure_private_dir(folder_ / "run"));
        status_.agent_version = "0.1.0";
        status_.state = "serving";
        status_.warnings = {"this agent is not claimed yet; run `veskaloom claim`"};
        // The struct and its serialized text are both kept: the text is what the server sends, the
        // struct is what the expected output is built from.
        documents::serialize_status_doc(status_, status_text_);
        documents::serialize_players_doc(documents::PlayersDoc{}, players_text_);
    }

    // Called by the tests and not by SetUp(), as they differ in what the agent answers. The
    // players text is separate from the status text so that one can be given in place of the
    // other.
    void serve(std::string status, std::string players) {
        Result<platform::StatusSocketSettings> settings =
            platform::prepare_status_socket(folder_ / "run", std::nullopt);
        ASSERT_TRUE(settings) << settings.error().to_string();
        server_.emplace(std::move(*settings), std::move(status), std::move(players));
    }

    platform::ProgramOutput ask(const std::string& command, bool json) {
        Args args{command, "--runtime-dir", folder_ / "run"};
        if (json) args.push_back("--json");
        return veskaloom(args);
    }

    Folder folder_;
    documents::Status status_;
    std::string status_text_;
    std::string players_text_;
    // Last of the members, so it is destroyed first, before the folder that contains its socket.
    std::optional<AnsweringStatusServer> server_;
};

TEST_F(RunningAgent, StatusPrintsTheDocumentAsTextOrAsItCame) {
    serve(status_text_, players_text_);
    const platform::ProgramOutput text = ask("status", false);
    EXPECT_EQ(text.exit_code, 0) << text.err;
    // The expected text comes from the struct that was serialized, so a field lost on the way
    // through the socket and the program's own parsing would show here.
    EXPECT_EQ(text.out, cli::print_status_text(status_));
    const platform::ProgramOutput json = ask("status", true);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // With --json the agent's bytes are passed on unchanged, with one newline added.
    EXPECT_EQ(json.out, status_text_ + "\n");
}

TEST_F(RunningAgent, AStatusThatCannotBeReadIsAnError) {
    // This document is 19 characters long, so the column in the error is its closing brace, the
    // point where the object ends without the required field.
    serve(R"({"state":"serving"})", players_text_);
    const platform::ProgramOutput text = ask("status", false);
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.err,
              "veskaloom: the agent sent an unreadable status: missing field `format` at line 1 column 19\n");
}

TEST_F(RunningAgent, PlayersPrintsTheDocumentAsTextOrAsItCame) {
    serve(status_text_, players_text_);
    const platform::ProgramOutput text = ask("players", false);
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, quality::print_players_text(documents::PlayersDoc{}));
    const platform::ProgramOutput json = ask("players", true);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, players_text_ + "\n");
}

TEST_F(RunningAgent, PlayersFromAnAgentThatAnswersItsStatusIsTooOld) {
    // The status document is served for both questions, which is how the program recognises an
    // agent that does not know the players request. The --json form must check this too, although
    // it otherwise prints an answer as it came.
    serve(status_text_, status_text_);
    for (const bool json : {false, true}) {
        const platform::ProgramOutput output = ask("players", json);
        EXPECT_EQ(output.exit_code, 1);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err,
                  "veskaloom: the running agent is too old to list players; restart it after updating\n");
    }
}

TEST_F(RunningAgent, AnotherUserIsNotAllowedToAsk) {
    VK_REQUIRE_ROOT("to act as another user");
    serve(status_text_, players_text_);
    const std::string runtime = folder_ / "run";
    // The program's second name is put in the opened parent folder, next to "run", where the spare
    // user can start it.
    const std::string err = error_output_as_user(
        spare_user_id(0), {program_in(folder_.path()), "status", "--runtime-dir", runtime});
    EXPECT_EQ(
        err,
        "exit 1: veskaloom: not allowed to ask the running agent; run this as the user who installed or "
        "started it, or as root\n");
}

}  // namespace
}  // namespace veskaloom::test

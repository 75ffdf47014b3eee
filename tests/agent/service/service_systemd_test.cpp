// The two services as a person installs, uses and removes them, against a real systemd booted in
// a throw-away container: the program is copied to /opt/veskaloom inside it, and every command
// runs there as root or as one of two test users.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"
#include "testkit/systemd_container.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* k_program = "/opt/veskaloom/veskaloom";
constexpr platform::UserId k_user = 4242;   // may open the app and start and stop the service
constexpr platform::UserId k_other = 4243;  // may not
// Where the agent that vkuser runs without the service keeps its key; the pairing test uses it as
// the source of the copy.
constexpr const char* k_user_state = "/home/vkuser/.local/state/veskaloom";
const std::string k_log = "/var/lib/veskaloom/logs/veskaloom.log";

// A file that cannot be opened reads as an empty string, so a missing file shows up as missing
// text in a report, not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that is flushed and closed at the end of this statement, so a
    // command run next sees the whole text. A failed write is not reported here.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string shown(const Result<platform::ProgramOutput>& run) {
    if (!run) return "cannot run: " + run.error().to_string() + "\n";
    // Standard output comes before standard error, whatever order the program wrote them in. A
    // command that prints and then fails reads `exit 1`, its output, then its complaint.
    return "exit " + std::to_string(run->exit_code) + "\n" + run->out + run->err;
}

// A program run inside the container as `uid` (root unless said), with `env` settings in front.
Result<platform::ProgramOutput> run_as(platform::UserId uid, Args command, const Args& env = {}) {
    Args argv;
    // The test itself runs as root, so other users are reached by setpriv. The group id is set to
    // the same number, and the supplementary groups are cleared so that none of root's remain to
    // widen what the user may do.
    if (uid != 0) {
        const std::string id = std::to_string(uid);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    // env adds the settings to the inherited environment and then runs the command:
    // `SUDO_UID=4242` in `env` gives `/usr/bin/env SUDO_UID=4242 /opt/veskaloom/veskaloom ...`.
    // Variables that are not named, HOME among them, stay as they were.
    argv.emplace_back("/usr/bin/env");
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return platform::run_program(argv, 90s);
}

std::string veskaloom(platform::UserId uid, const Args& args, const Args& env = {}) {
    Args command{k_program};
    command.insert(command.end(), args.begin(), args.end());
    return shown(run_as(uid, command, env));
}

std::string veskaloom(const Args& args) { return veskaloom(0, args); }

// A command the test needs to succeed; its complaint when it does not.
std::string must(const Args& command) {
    // An empty string means success, so callers can test the result with `empty()` and pass
    // anything else on as the reason.
    Result<platform::ProgramOutput> run = run_as(0, command);
    if (run && run->exit_code == 0) return {};
    return "failed: " + command.front() + ": " + shown(run);
}

std::string systemctl_show(const std::string& unit, const std::string& property) {
    Result<platform::ProgramOutput> run = platform::run_program(
        {"/bin/systemctl", "show", "--value", "--property=" + property, "--", unit}, 30s);
    // A question mark is no process id, exit status or path, so a call that could not run will not
    // match a value that a test compares with.
    if (!run) return "?";
    std::string value = run->out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    // The line end that systemctl prints is gone by now, so callers can compare with plain values
    // such as `0`.
    return value;
}

bool is_there(const fs::path& path) {
    std::error_code ignored;
    // The link itself is examined, not its target, so a dangling link still counts as there. With
    // the error code given, a path that cannot be examined counts as not there instead of
    // throwing.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::string owner_and_mode(const fs::path& path) {
    struct stat info {};
    // Describes a link itself, not the file it leads to.
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char mode[8];
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, at
    // most four octal digits, so the text fits the buffer. A private file of root gives `0 0600`.
    std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    return std::to_string(info.st_uid) + " " + mode;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ServiceOnSystemd : public SystemdTest {
protected:
    void SetUp() override {
        SystemdTest::SetUp();
        // A skip in the base's SetUp merely returns from that function, so this one goes on and
        // must check before it uses the container.
        if (!IsSkipped()) container_->copy_in(VESKALOOM_PROGRAM, k_program);
    }

    // Runs `body` inside the booted container with the two test users made.
    std::string inside(const std::function<std::string()>& body, std::chrono::seconds limit = 150s) {
        // The qualified name matters: without it this function would call itself. What `body`
        // returns comes back as one string, so the tests collect a transcript inside and compare
        // it outside in a single expectation.
        return SystemdTest::inside(
            [&] {
                // A `u` line makes the user and a group of the same number, which is why `run_as`
                // and the chown below can use one id for both.
                const std::string users =
                    must({"/bin/systemd-sysusers", "--inline", "u vkuser 4242 \"Test user\" /home/vkuser",
                          "u vkother 4243 \"Other user\" /home/vkother"});
                // systemd-sysusers records a home folder but does not create it. Only vkuser gets
                // one here, as no test keeps files for vkother there.
                fs::create_directories("/home/vkuser");
                // The text becomes the report, so a failed setup fails the test's comparison.
                // Nothing after the colon means that the chown failed, not the user creation.
                if (!users.empty() || ::chown("/home/vkuser", k_user, k_user) != 0)
                    return "no users: " + users;
                return body();
            },
            limit);
    }
};

TEST_F(ServiceOnSystemd, InstallRefusesBeforeChangingAnything) {
    const std::string report = inside([] {
        std::string seen;
        seen += veskaloom(k_user, {"service", "install"});
        // A program in a folder that others can change.
        fs::create_directories("/srv/downloads");
        ::chmod("/srv/downloads", 0777);
        // A hard link puts the same program under a second path without copying it. A symbolic
        // link would lead back to the file in /opt/veskaloom, and the open folder would not be
        // tested.
        fs::create_hard_link(k_program, "/srv/downloads/veskaloom");
        seen += shown(run_as(0, {"/srv/downloads/veskaloom", "service", "install"}));
        // Refused for its form, before any account is looked up; the next command has a
        // well-formed id and fails later, at the account.
        seen += veskaloom({"service", "install", "--user", "abc"});
        // A user without an account cannot be named in the rule that lets it start the service:
        // the service made for it goes again.
        seen += veskaloom({"service", "install", "--user", "4299"});
        // These lines look for leftovers of the attempt just made: status must say that nothing is
        // installed, and the unit file must be gone.
        seen += veskaloom({"service", "status"});
        seen += is_there(platform::service_unit_path("veskaloom")) ? "unit left\n" : "no unit\n";
        // Four installs have failed by now, but the file is expected to hold one reason, that of
        // the last. It is readable by root alone.
        seen += read_file("/var/log/veskaloom-install.log");
        seen += owner_and_mode("/var/log/veskaloom-install.log") + "\n";
        seen += veskaloom(k_user, {"service", "uninstall"});
        // Removing what is not installed is a success, so the command can be repeated.
        seen += veskaloom({"service", "uninstall"});
        return seen;
    });
    EXPECT_EQ(report,
              "exit 1\nveskaloom: this needs admin rights. Run it again as root (sudo)\n"
              "exit 1\nveskaloom: put /srv/downloads/veskaloom into /opt/veskaloom, first, and run `service "
              "install` from there\n"
              "exit 1\nveskaloom: abc is not a user id (1000, ...)\n"
              "exit 1\nveskaloom: cannot set who may use the service: no user with id 4299\n"
              "exit 0\nnot installed\n"
              "no unit\n"
              "cannot set who may use the service: no user with id 4299\n"
              "0 0600\n"
              "exit 1\nveskaloom: this needs admin rights. Run it again as root (sudo)\n"
              "exit 0\nThe Veskaloom service is not installed.\n");
}

TEST_F(ServiceOnSystemd, ADamagedConfigurationStopsTheServiceWithItsReasonInTheLog) {
    const std::string report = inside([] {
        // Written before the install, so that the service's very first start meets the damaged
        // file.
        write_file("/etc/veskaloom/agent.toml", "[l4]\nudp_idle_secs = = 5\n");
        std::string seen = veskaloom({"service", "install"});
        const std::string log = read_file(k_log);
        // On a mismatch the whole log goes into the report, since the container's files are gone
        // from view once the test compares.
        seen += contains(log, " ERROR cannot start: The config file /etc/veskaloom/agent.toml has a mistake:")
                    ? "logged\n"
                    : "not logged: " + log + "\n";
        seen += contains(read_file("/var/log/veskaloom-install.log"), "did not get to Running")
                    ? "kept\n"
                    : "not kept\n";
        // A restarted run clears the exit status until it too ends: read it between runs.
        std::string status = systemctl_show("veskaloom.service", "ExecMainStatus");
        // Up to 100 pauses of 100 ms, so at least 10 s when the status does not turn up. That
        // spans the 5 s between two runs, in which the status of the ended run can be read.
        for (int tries = 0; tries < 100 && status != "1"; ++tries) {
            std::this_thread::sleep_for(100ms);
            status = systemctl_show("veskaloom.service", "ExecMainStatus");
        }
        seen += status + "\n";
        return seen;
    });
    // It ends before it reports that it runs.
    EXPECT_EQ(report,
              "exit 1\nveskaloom: the veskaloom service did not get to Running in 15 s; it is Changing\n"
              "logged\n"
              "kept\n"
              "1\n");
}

TEST_F(ServiceOnSystemd, TheUnitsPassSystemdsChecks) {
    const std::string report = inside([] {
        // A folder whose name a unit must quote and escape.
        const std::string program = "/opt/vk games 100%/veskaloom";
        fs::create_directories(fs::path(program).parent_path());
        // Gives the program a path with spaces and a percent sign, both of which have a meaning in
        // a unit file.
        fs::create_hard_link(k_program, program);
        (void)shown(run_as(0, {program, "service", "install", "--user", "4242"}));
        // The install's own result is not in the report: if it wrote no units, this check fails.
        // Because the report must be exactly `exit 0` and the lines below, a mere warning from
        // systemd-analyze fails the test too.
        std::string seen = shown(platform::run_program(
            {"/bin/systemd-analyze", "verify", platform::service_unit_path("veskaloom").string(),
             platform::service_unit_path("veskaloom-boost").string()},
            60s));
        for (const char* unit : {"veskaloom.service", "veskaloom-boost.service"}) {
            const std::string exec = systemctl_show(unit, "ExecStart");
            // systemd shows the path after undoing quotes and `%%`, so it must equal the real one.
            // The ` ;` that follows it in systemd's output makes sure that the path ends there and
            // was not cut or extended.
            seen += contains(exec, "path=" + program + " ;") ? "runs the program\n" : exec + "\n";
        }
        return seen;
    });
    EXPECT_EQ(report, "exit 0\nruns the program\nruns the program\n");
}

TEST_F(ServiceOnSystemd, UninstallKeepsTheFoldersOrDeletesThemWithoutFollowingLinks) {
    const std::string report = inside([] {
        std::string seen;
        write_file("/srv/victim/keep", "kept");
        (void)veskaloom({"service", "install"});
        // Without `--purge` the units and the polkit rule go, while the settings and state folders
        // stay, as the loop below records.
        seen += veskaloom({"service", "uninstall"});
        for (const char* path :
             {"/etc/systemd/system/veskaloom.service", "/etc/systemd/system/veskaloom-boost.service",
              "/etc/polkit-1/rules.d/50-veskaloom.rules", "/etc/veskaloom", "/var/lib/veskaloom"})
            seen += std::string(path) + (is_there(path) ? " is there\n" : " is gone\n");

        (void)veskaloom({"service", "install", "--user", "4242"});
        // What the service's user could plant where root deletes.
        fs::create_directory_symlink("/srv/victim", "/var/lib/veskaloom/escape");
        // Together with the folder link above this covers both kinds: deleting must remove the
        // links and leave what they point to.
        fs::create_symlink("/srv/victim/keep", "/var/lib/veskaloom/logs/keep");
        seen += veskaloom({"service", "uninstall", "--purge"});
        // Had the purge gone through either link, the file would be missing and an empty line
        // would stand here in place of `kept`.
        seen += read_file("/srv/victim/keep") + "\n";
        for (const char* path : {"/etc/veskaloom", "/var/lib/veskaloom"})
            seen += std::string(path) + (is_there(path) ? " is there\n" : " is gone\n");

        // A folder that a user made is not deleted as root.
        fs::create_directories("/var/lib/veskaloom");
        ::chown("/var/lib/veskaloom", k_other, k_other);
        // Nothing is installed at this point, so the run says that first and then fails on the
        // folder, which belongs to vkother and not to root.
        seen += veskaloom({"service", "uninstall", "--purge"});

        // A link planted where a failed install leaves its reason is not followed.
        fs::remove("/var/log/veskaloom-install.log");
        fs::create_symlink("/srv/victim/keep", "/var/log/veskaloom-install.log");
        // Any failing install will do here; the bad id makes it fail at once. Writing its reason
        // through the link would replace the victim's text, read next.
        seen += veskaloom({"service", "install", "--user", "abc"});
        seen += read_file("/srv/victim/keep") + "\n";
        return seen;
    });
    EXPECT_EQ(
        report,
        "exit 0\nThe Veskaloom service is removed.\n"
        "The settings and this computer's key stay in /etc/veskaloom/ and /var/lib/veskaloom/. To delete "
        "them, add --purge.\n"
        "/etc/systemd/system/veskaloom.service is gone\n"
        "/etc/systemd/system/veskaloom-boost.service is gone\n"
        "/etc/polkit-1/rules.d/50-veskaloom.rules is gone\n"
        "/etc/veskaloom is there\n"
        "/var/lib/veskaloom is there\n"
        "exit 0\nThe Veskaloom service is removed.\n"
        "/etc/veskaloom/ is deleted.\n"
        "/var/lib/veskaloom/ is deleted.\n"
        "kept\n"
        "/etc/veskaloom is gone\n"
        "/var/lib/veskaloom is gone\n"
        "exit 1\nThe Veskaloom service is not installed.\n"
        "veskaloom: /var/lib/veskaloom was not made by root. Delete it, then try again\n"
        "exit 1\nveskaloom: abc is not a user id (1000, ...)\n"
        "kept\n");
}

TEST_F(ServiceOnSystemd, ThePairingOfThePersonsAgentIsTakenOverOnce) {
    const std::string report = inside([] {
        std::string seen;
        // sudo sets this variable to the id of the person who called it. The test runs as root
        // without sudo, so it supplies the variable to point the install at vkuser's agent.
        const Args as_sudo{"SUDO_UID=4242"};
        // The person's own agent: its key made by the person, a claim and its configuration.
        seen += veskaloom(k_user, {"key", "--state-dir", k_user_state}, {"HOME=/home/vkuser"}).substr(0, 7);
        write_file(std::string(k_user_state) + "/claim.toml", "planted");
        fs::rename(std::string(k_user_state) + "/claim.toml", "/home/vkuser/claim.toml");
        // Root could read the target although vkuser cannot, so following the link would copy a
        // protected file into the service's folder. The install has to fail with the error for a
        // link that must not be followed.
        fs::create_symlink("/etc/shadow", std::string(k_user_state) + "/claim.toml");
        seen += veskaloom(0, {"service", "install"}, as_sudo);

        fs::remove(std::string(k_user_state) + "/claim.toml");
        write_file("/home/vkuser/.config/veskaloom/agent.toml", "log_level = \"debug\"\n");
        ::chown("/home/vkuser/.config/veskaloom/agent.toml", k_other, k_other);
        // The configuration is in vkuser's home but belongs to vkother, and the install must
        // refuse it by its owner.
        seen += veskaloom(0, {"service", "install"}, as_sudo);

        ::chown("/home/vkuser/.config/veskaloom/agent.toml", k_user, k_user);
        // While the person's agent runs, its pairing is not taken.
        fs::create_directories("/run/user/4242/veskaloom");
        write_file("/run/user/4242/veskaloom/agent.lock", "");
        {
            // The lock is held by the test's process while the install runs in another one, just
            // as a running agent would hold it. The braces end the lock's life, so that the next
            // install finds no agent running.
            Result<platform::LockFile> lock = platform::LockFile::open("/run/user/4242/veskaloom/agent.lock");
            if (!lock || !lock->try_lock()) return std::string("cannot hold the lock");
            seen += veskaloom(0, {"service", "install"}, as_sudo);
        }

        // Only the pairing sentence is checked here; the complete output enters the report when
        // that sentence is missing.
        const std::string installed = veskaloom(0, {"service", "install"}, as_sudo);
        seen += contains(installed, "This computer stays paired: its key and settings were copied from " +
                                        std::string(k_user_state) + ".\n")
                    ? "paired\n"
                    : "not paired: " + installed;
        // Two files that cannot be read would compare as equal too; the owner check that follows
        // catches that, as it would say `missing`.
        seen += read_file("/var/lib/veskaloom/identity.key") ==
                        read_file(std::string(k_user_state) + "/identity.key")
                    ? "same key\n"
                    : "another key\n";
        // Looked up by name, because the test does not fix the number of the service's account.
        const platform::UserId service = platform::account_user_id("veskaloom").value_or(0);
        seen += owner_and_mode("/var/lib/veskaloom/identity.key") == std::to_string(service) + " 0600"
                    ? "the service's own key\n"
                    : "key of " + owner_and_mode("/var/lib/veskaloom/identity.key") + "\n";
        seen += owner_and_mode("/etc/veskaloom/agent.toml") + "\n";
        // The file is root's with mode 0640, so the service's account can read it through its
        // group and cannot change it. `run_as` clears the other groups, so this read succeeds only
        // if the file's group has the service's number.
        seen += shown(run_as(service, {"/bin/cat", "/etc/veskaloom/agent.toml"}));
        // The planted link was removed before the successful install, so a claim here could only
        // be left over from the refused one.
        seen += is_there("/var/lib/veskaloom/claim.toml") ? "claim copied\n" : "no claim\n";

        // The same command with the same source: now that the service has its pairing, the install
        // must not announce another copy.
        const std::string again = veskaloom(0, {"service", "install"}, as_sudo);
        seen += contains(again, "stays paired") ? "copied again\n" : "not copied again\n";
        return seen;
    });
    EXPECT_EQ(report,
              "exit 0\n"
              "exit 1\nveskaloom: cannot read " +
                  std::string(k_user_state) +
                  "/claim.toml: Too many levels of symbolic links (os error 40)\n"
                  "exit 1\nveskaloom: cannot read /home/vkuser/.config/veskaloom/agent.toml: it belongs "
                  "to user 4243\n"
                  "exit 1\nveskaloom: Veskaloom is running. Quit it from its icon in the tray, then try "
                  "again\n"
                  "paired\n"
                  "same key\n"
                  "the service's own key\n"
                  "0 0640\n"
                  "exit 0\nlog_level = \"debug\"\n"
                  "no claim\n"
                  "not copied again\n");
}

// The agent service's main process, as systemd knows it.
std::string main_pid() { return systemctl_show("veskaloom.service", "MainPID"); }

// How long systemd took to run the service again after its main process was killed.
std::string restart_after_kill() {
    const std::string killed = main_pid();
    // SIGKILL leaves the program no chance to exit in order, and systemd counts such an end as a
    // failure, which `Restart=on-failure` answers. `--kill-who=main` aims at the main process
    // alone.
    const std::string signal =
        must({"/bin/systemctl", "kill", "--signal=SIGKILL", "--kill-who=main", "--", "veskaloom.service"});
    if (!signal.empty()) return signal;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 30s) {
        const std::string now = main_pid();
        // The id is 0 between two runs, and right after the kill it may still be the old one. A
        // new id is not enough either: with `Type=notify` the process exists before it has
        // reported that it is ready, so the state is asked as well.
        if (now != "0" && now != killed &&
            platform::query_service_state("veskaloom") == platform::ServiceState::Running) {
            const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
            // The value is in milliseconds despite its name. The unit's RestartSec is 5, and the
            // range leaves half a second below and 4 s above for start-up and polling: 5300
            // passes, while 200, a restart without the pause, is reported as a number.
            return secs >= 4500 && secs < 9000 ? "restarted after about 5 s\n"
                                               : "restarted after " + std::to_string(secs) + " ms\n";
        }
        std::this_thread::sleep_for(100ms);
    }
    return "not restarted\n";
}

// The first line of a run's output after its exit line.
std::string head_of(const std::string& run) {
    // The exit line is kept in the result: `exit 0`, `a`, `b` on three lines gives the first two.
    // With fewer than two line ends the text comes back whole; if there is none at all, `first +
    // 1` wraps round to 0 and the second search finds nothing either.
    const std::size_t first = run.find('\n');
    const std::size_t second = run.find('\n', first + 1);
    return run.substr(0, second == std::string::npos ? run.size() : second + 1);
}

TEST_F(ServiceOnSystemd, InstallLeavesItRunningForRootAndTheUser) {
    const std::string report = inside([] {
        std::string seen;
        // An agent in a folder of its own, whose pairing the service takes over.
        const std::string old_key = veskaloom({"key", "--state-dir", "/srv/old/state"});
        seen +=
            veskaloom(0, {"service", "install", "--from", "/srv/old", "--boost", "off"}, {"SUDO_UID=4242"});
        seen += read_file("/var/lib/veskaloom/boost.toml");
        // The key line: the old agent's first run also said that it made the key.
        seen += head_of(veskaloom({"key"})) == head_of(old_key) ? "the same key\n" : "another key\n";
        seen += veskaloom({"service", "status"});
        // 24 characters are `exit 0` with its line end (7) and `veskaloom 0.1.0: ` (17); what
        // follows depends on the agent's state at that moment.
        seen += head_of(veskaloom({"status"})).substr(0, 24) + "\n";
        seen += head_of(veskaloom(k_user, {"status"})).substr(0, 24) + "\n";
        seen += veskaloom(k_other, {"status"});

        // The order matters: vkother is refused while the service runs, and later while it is
        // stopped, so each refusal concerns a command that would have had something to do.
        seen += veskaloom(k_other, {"service", "stop"});
        seen += veskaloom(k_user, {"service", "stop"});
        seen += veskaloom(k_user, {"service", "status"});
        seen += veskaloom(k_other, {"service", "start"});
        seen += veskaloom(k_user, {"service", "start"});

        const std::string before = main_pid();
        // Installing over a running service must start it anew, seen by the changed process id. No
        // `--boost` is given this time, and the earlier `on = false` has to survive.
        seen += veskaloom(0, {"service", "install", "--from", "/srv/old"}, {"SUDO_UID=4242"});
        seen += main_pid() != before ? "started again\n" : "not started again\n";
        seen += read_file("/var/lib/veskaloom/boost.toml");
        // Runs after the second install, so it also shows that the rewritten unit still restarts a
        // killed agent.
        seen += restart_after_kill();
        seen += veskaloom({"service", "uninstall", "--purge"});
        return seen;
    });
    EXPECT_EQ(
        report,
        "exit 0\n"
        "This computer stays paired: its key and settings were copied from /srv/old.\n"
        "Veskaloom is running, and starts with Linux from now on. Its log is " +
            k_log +
            ".\n"
            "on = false\n"
            "the same key\n"
            "exit 0\nrunning\n"
            "exit 0\nveskaloom 0.1.0: \n"
            "exit 0\nveskaloom 0.1.0: \n"
            "exit 1\nveskaloom: not allowed to ask the running agent; run this as the user who installed "
            "or started it, or as root\n"
            "exit 1\nveskaloom: not allowed to stop the Veskaloom service. Only root and the user who "
            "installed Veskaloom can do that\n"
            "exit 0\nVeskaloom is stopped. It starts again with Linux, or with `veskaloom service "
            "start`.\n"
            "exit 0\nstopped\n"
            "exit 1\nveskaloom: not allowed to start the Veskaloom service. Only root and the user who "
            "installed Veskaloom can do that\n"
            "exit 0\nVeskaloom is running.\n"
            "exit 0\nVeskaloom is running, and starts with Linux from now on. Its log is " +
            k_log +
            ".\n"
            "started again\n"
            "on = false\n"
            "restarted after about 5 s\n"
            "exit 0\nThe Veskaloom service is removed.\n/etc/veskaloom/ is deleted.\n/var/lib/veskaloom/ is "
            "deleted.\n");
}

}  // namespace
}  // namespace veskaloom::test

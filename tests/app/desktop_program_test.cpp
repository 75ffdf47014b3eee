// veskaloom-app as a person meets it on a desktop: a real X server, session bus and tray host,
// the real program, and a real agent's status socket and app server where it shows one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/local/local_server.hpp"
#include "agent/runtime/status_server.hpp"
#include "desktop_session.hpp"
#include "local_fixture.hpp"
#include "platform/access.hpp"
#include "platform/file_lock.hpp"
#include "testkit/answering_status_server.hpp"
#include "testkit/eventually.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

// How long the program, its tray icon or its window may take to come up while the machine is
// busy with other tests; every wait ends as soon as what it waits for is there.
constexpr auto k_start_limit = 60s;

// What the hosted agent reports when the build's agent runtime is a stand-in.
constexpr std::string_view k_no_runtime = "the agent runtime is not built yet";

std::vector<std::string> labels_of(const std::vector<TrayRow>& rows) {
    std::vector<std::string> labels;
    for (const TrayRow& row : rows) labels.push_back(row.separator ? "---" : row.label);
    return labels;
}

class DesktopProgram : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()) << read_text(session.dir() / "xvfb.log"); }

    DesktopSession session;
};

TEST_F(DesktopProgram, TrayOnlyStartShowsTheMenuAndOpensTheWindowFromIt) {
    SpawnedProgram app = session.start_app({"--tray"});
    const std::vector<TrayRow> rows = session.tray_menu(k_start_limit);
    EXPECT_EQ(labels_of(rows), (std::vector<std::string>{"Open Veskaloom", "---", "Quit Veskaloom"}))
        << session.log();
    for (const TrayRow& row : rows) EXPECT_TRUE(row.enabled) << row.label;
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(session.window_shown());

    ASSERT_TRUE(session.choose("Open Veskaloom"));
    EXPECT_TRUE(eventually([&] { return session.window_shown(); }, k_start_limit));
    EXPECT_TRUE(session.wait_for_log("showing a notice title=\"Starting…\"")) << session.log();
}

TEST_F(DesktopProgram, ClosingTheWindowKeepsTheProgramInTheTray) {
    SpawnedProgram app = session.start_app();
    ASSERT_FALSE(session.tray_menu(k_start_limit).empty()) << session.log();
    ASSERT_TRUE(eventually([&] { return session.window_shown(); }, k_start_limit));
    ASSERT_TRUE(session.close_window());
    EXPECT_TRUE(eventually([&] { return !session.window_shown(); }, 10s));
    EXPECT_FALSE(app.wait_exit(1s).has_value());
}

TEST(DesktopWithoutTray, TheWindowOpensEvenForTheTrayAndClosingItEndsTheProgram) {
    DesktopSession session(false);
    ASSERT_TRUE(session.ready()) << read_text(session.dir() / "xvfb.log");
    SpawnedProgram app = session.start_app({"--tray"});
    ASSERT_TRUE(session.wait_for_log("no tray icon: no tray on this desktop")) << session.log() << app.log();
    ASSERT_TRUE(eventually([&] { return session.window_shown(); }, k_start_limit));
    ASSERT_TRUE(session.close_window());
    EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST_F(DesktopProgram, ASecondStartShowsTheFirstWindowUnlessForTheTray) {
    SpawnedProgram first = session.start_app({"--tray"});
    ASSERT_FALSE(session.tray_menu(k_start_limit).empty()) << session.log();

    SpawnedProgram tray_again = session.start_app({"--tray"});
    EXPECT_EQ(tray_again.wait_exit(10s), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(session.window_shown()) << session.log();

    SpawnedProgram again = session.start_app();
    EXPECT_EQ(again.wait_exit(10s), 0);
    EXPECT_TRUE(eventually([&] { return session.window_shown(); }, k_start_limit));
    EXPECT_FALSE(first.wait_exit(0ms).has_value());
}

TEST_F(DesktopProgram, AnotherAgentHoldingTheLockShowsCannotRun) {
    ASSERT_TRUE(platform::ensure_private_dir(session.runtime_dir()));
    Result<platform::LockFile> lock = platform::LockFile::open(session.runtime_dir() / "agent.lock");
    ASSERT_TRUE(lock && lock->try_lock());

    SpawnedProgram app = session.start_app();
    ASSERT_TRUE(session.wait_for_log("showing a notice title=\"Veskaloom can’t run\"")) << session.log();
    EXPECT_TRUE(session.window_shown());
    const std::string log = session.log();
    EXPECT_NE(log.find("Details: another Veskaloom agent is already running with runtime directory " +
                       session.runtime_dir().string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Log: " + session.log_file().string()), std::string::npos) << log;
    std::this_thread::sleep_for(1s);
    session.screenshot("cannot-run");
}

TEST_F(DesktopProgram, TheHostedAgentIsShownAndQuitStopsItInTime) {
    SpawnedProgram app = session.start_app({"--tray"});
    ASSERT_FALSE(session.tray_menu(k_start_limit).empty()) << session.log();
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = session.log();
            return log.find("agent started") != std::string::npos ||
                   log.find(k_no_runtime) != std::string::npos;
        },
        k_start_limit))
        << session.log();
    const bool without_runtime = session.log().find(k_no_runtime) != std::string::npos;
    if (!without_runtime) {
        // The window asks the agent this program runs for a link to its app page.
        ASSERT_TRUE(session.choose("Open Veskaloom"));
        EXPECT_TRUE(session.wait_for_log("page loaded address=\"http://127.0.0.1:")) << session.log();
        std::this_thread::sleep_for(1s);
        session.screenshot("hosted-app-page");
    }

    const auto chosen = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.choose("Quit Veskaloom"));
    EXPECT_EQ(app.wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - chosen, 4s);

    if (without_runtime) GTEST_SKIP() << "needs the agent runtime";
    // The agent stopped in order and let go of its lock.
    Result<bool> held = platform::LockFile::held_elsewhere(session.runtime_dir() / "agent.lock");
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held);
    EXPECT_NE(session.log().find("stopping"), std::string::npos) << session.log();
}

// The app's page as a stand-in agent serves it: it trades the ticket of its link for a session,
// as the browser app does, and then moves on to a page of the app that tries to leave it.
constexpr std::string_view k_index =
    R"(<!doctype html><title>Veskaloom</title><script src="/index.js"></script>)";
constexpr std::string_view k_index_js =
    R"(const ticket = new URLSearchParams(location.hash.slice(1)).get("ticket");
fetch("/local/v1/session", {method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({ticket})})
  .then((answer) => { if (answer.ok) location.replace("/inside.html"); });
)";
// The page tries a local file at once and a link outside soon after; a person's click asks for
// a new window.
constexpr std::string_view k_inside =
    R"(<!doctype html><title>Veskaloom</title><a id=out href="https://example.invalid/outside">help</a>)"
    R"(<script src="/inside.js"></script>)";
constexpr std::string_view k_inside_js = R"(window.addEventListener("load", () => {
  location.href = "file:///etc/hostname";
  setTimeout(() => document.getElementById("out").click(), 300);
  document.addEventListener("click", (event) => { if (event.isTrusted) window.open("https://example.invalid/new"); });
});
)";

ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const u8*>(text.data()), text.size()}; }

TEST_F(DesktopProgram, AnAgentAlreadyRunningIsShownThroughAOneTimeLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for xdg-open";
    static const local::EmbeddedEntry files[] = {{"/index.html", bytes_of(k_index)},
                                                 {"/index.js", bytes_of(k_index_js)},
                                                 {"/inside.html", bytes_of(k_inside)},
                                                 {"/inside.js", bytes_of(k_inside_js)}};
    local::test::LocalApp app_server([](local::LocalServer& server) { server.web_files = files; });
    ASSERT_TRUE(platform::ensure_private_dir(session.runtime_dir()));
    Result<platform::StatusSocketSettings> socket =
        platform::prepare_status_socket(session.runtime_dir(), {});
    ASSERT_TRUE(socket) << socket.error().to_string();
    local::LocalServer& server = app_server.server();
    AnsweringStatusServer agent(
        socket.release_value(), "{}", "{}",
        runtime::AppPage{app_server.port(), [&server] { return local::issue_ticket(server); }});

    // The browser is a stand-in that notes what it was asked to open.
    const std::filesystem::path opened = session.dir() / "opened";
    const std::filesystem::path stand_in = session.dir() / "xdg-open";
    write_text(stand_in, "#!/bin/sh\necho \"$@\" >> " + opened.string() + "\n");
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    SpawnedProgram app = session.start_app_with({{stand_in, "/usr/bin/xdg-open"}});

    ASSERT_TRUE(session.wait_for_log("showing the agent that is already running")) << session.log();
    // The ticket was accepted: only then does the page move on inside the app.
    ASSERT_TRUE(session.wait_for_log("page loaded address=\"" + app_server.origin() + "/inside.html\""))
        << session.log();
    std::this_thread::sleep_for(1s);
    session.screenshot("app-page");
    EXPECT_TRUE(session.click_window_centre());
    ASSERT_TRUE(eventually(
        [&] {
            const std::string asked = std::filesystem::exists(opened) ? read_text(opened) : "";
            return asked.find("https://example.invalid/outside") != std::string::npos &&
                   asked.find("https://example.invalid/new") != std::string::npos;
        },
        k_start_limit))
        << (std::filesystem::exists(opened) ? read_text(opened) : "nothing opened") << session.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_text(opened).find("file:"), std::string::npos);
    // The web view never left the app.
    const std::string log = session.log();
    EXPECT_EQ(log.find("page loaded address=\"file:"), std::string::npos) << log;
    EXPECT_EQ(log.find("page loaded address=\"https:"), std::string::npos) << log;
}

// systemd stands in as systemctl: it reports the agent service in the state the test writes and
// notes what it is asked to do.
class ServiceDesktop : public DesktopProgram {
protected:
    void SetUp() override {
        DesktopProgram::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for systemctl";
        set_active("inactive");
        write_text(systemctl,
                   "#!/bin/sh\ncase \"$1\" in\nshow) echo LoadState=loaded; echo ActiveState=$(cat " +
                       active.string() +
                       "); echo FreezerState=running; echo MainPID=0 ;;\n*) echo \"$@\" >> " +
                       calls.string() + " ;;\nesac\n");
        std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    }

    void set_active(std::string_view state) { write_text(active, std::string(state) + "\n"); }
    std::string asked() const { return std::filesystem::exists(calls) ? read_text(calls) : ""; }
    SpawnedProgram start() {
        return session.start_app_with({{systemctl, "/usr/bin/systemctl"}, {systemctl, "/bin/systemctl"}});
    }
    // The switch row as the tray host reads it once it shows `label`.
    std::optional<TrayRow> switch_row(const std::string& label) {
        std::optional<TrayRow> found;
        eventually(
            [&] {
                const std::vector<TrayRow> rows = session.tray_menu();
                found = rows.size() == 4 ? std::optional<TrayRow>(rows[2]) : std::nullopt;
                return found && found->label == label;
            },
            10s);
        return found;
    }

    std::filesystem::path systemctl = session.dir() / "systemctl";
    std::filesystem::path active = session.dir() / "service-active";
    std::filesystem::path calls = session.dir() / "systemctl-calls";
};

TEST_F(ServiceDesktop, AStoppedServiceShowsOfflineAndTheTrayFollowsItsState) {
    SpawnedProgram app = start();
    ASSERT_TRUE(session.wait_for_log("showing the service (Stopped)")) << session.log();
    EXPECT_EQ(labels_of(session.tray_menu(k_start_limit)),
              (std::vector<std::string>{"Open Veskaloom", "---", "Bring games online",
                                        "Hide this icon (games stay online)"}));
    ASSERT_TRUE(session.wait_for_log("showing a notice title=\"Your games are offline\"")) << session.log();
    std::this_thread::sleep_for(1s);
    session.screenshot("games-offline");

    ASSERT_TRUE(session.choose("Bring games online"));
    EXPECT_TRUE(eventually([&] { return asked().find("start") != std::string::npos; }, 10s)) << asked();

    set_active("activating");
    std::optional<TrayRow> changing = switch_row("One moment…");
    ASSERT_TRUE(changing);
    EXPECT_EQ(changing->label, "One moment…");
    EXPECT_FALSE(changing->enabled);

    set_active("active");
    std::optional<TrayRow> running = switch_row("Take games offline");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->label, "Take games offline");
    EXPECT_TRUE(running->enabled);

    // Now online, the window asks the service's agent for its page; none answers in 15 s.
    ASSERT_TRUE(session.wait_for_log("showing a notice title=\"Veskaloom doesn’t answer\"", 25s))
        << session.log();
    EXPECT_NE(session.log().find("Log: /var/lib/veskaloom/logs/veskaloom.log"), std::string::npos)
        << session.log();
    std::this_thread::sleep_for(1s);
    session.screenshot("service-not-answering");

    ASSERT_TRUE(session.choose("Take games offline"));
    EXPECT_TRUE(eventually([&] { return asked().find("stop") != std::string::npos; }, 10s)) << asked();
}

}  // namespace
}  // namespace veskaloom::test

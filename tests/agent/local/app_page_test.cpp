// local-ui.json on real files, and the app page started on a loop of its own: its ports, its
// token kept across restarts, and the file rewritten when it stops.

#include "agent/local/app_page.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/ui_file.hpp"
#include "json/output.hpp"
#include "local_fixture.hpp"
#include "platform/process.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::local {
namespace {

namespace fs = std::filesystem;
using veskaloom::test::LogCapture;
using veskaloom::test::read_text;
using veskaloom::test::TempDir;
using veskaloom::test::write_text;

// Exercises the token file first through its own functions, then through a running page. The file
// tests format, parse and write it in a temporary folder with the fixed token below. The page
// tests start a server on a second thread, which reports its port or its error through a promise,
// and then check the file, an HTTP reply and the log. Captured log lines sit in one shared
// instance, so a test that compares them empties it before starting its page. Ports are real
// loopback ports, found free or kept occupied by holding listeners on them.
constexpr std::string_view k_stored = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The mask drops the file type bits and keeps the permission, set-id and sticky bits: a regular
// file's 0100600 comes back as 0600.
u32 mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(UiFile, TheTextOfTheFile) {
    EXPECT_EQ(format_ui_file({1, std::string(k_stored), 47844, 1234}),
              "{\n  \"format\": 1,\n  \"token\": \"" + std::string(k_stored) +
                  "\",\n  \"port\": 47844,\n  \"pid\": 1234\n}");
    // An absent port or pid is written as null, with its key still present. This is the form a
    // stopped page leaves behind.
    EXPECT_EQ(format_ui_file({1, std::string(k_stored), std::nullopt, std::nullopt}),
              "{\n  \"format\": 1,\n  \"token\": \"" + std::string(k_stored) +
                  "\",\n  \"port\": null,\n  \"pid\": null\n}");
}

TEST(UiFile, WhenTheStoredTokenIsKept) {
    const std::string token(k_stored);
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    };
    // Each rejected row spoils one thing, so a failure points at one rule. A bad port costs the
    // file its token even when the token itself is good: 65536 is one more than a u16 can hold.
    // The 63-digit row drops the first of the token's 64 digits. A missing port and pid are
    // accepted, a missing format is not.
    const std::vector<Case> cases = {
        {"serving", format_ui_file({1, token, 47844, 99}), true},
        {"stopped", format_ui_file({1, token, std::nullopt, std::nullopt}), true},
        {"without_port_and_pid", R"({"format":1,"token":")" + token + R"("})", true},
        {"upper_case_token",
         format_ui_file({1, "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 1, 1}),
         false},
        {"63_digits", format_ui_file({1, token.substr(1), 1, 1}), false},
        {"format_2", format_ui_file({2, token, 1, 1}), false},
        {"format_missing", R"({"token":")" + token + R"("})", false},
        {"token_a_number", R"({"format":1,"token":5})", false},
        {"port_a_text", R"({"format":1,"token":")" + token + R"(","port":"x"})", false},
        {"port_too_large", R"({"format":1,"token":")" + token + R"(","port":65536})", false},
        {"not_json", "format=1", false},
        {"a_key_twice", R"({"format":1,"token":")" + token + R"(","token":")" + token + R"("})", false},
        {"empty", "", false},
    };
    for (const Case& row : cases) {
        const std::optional<std::string> stored = stored_ui_token(row.text);
        EXPECT_EQ(stored.has_value(), row.kept) << row.name;
        // A wrongly rejected row has already been recorded above; this guard keeps the empty
        // optional from being dereferenced.
        if (stored) {
            EXPECT_EQ(*stored, token) << row.name;
        }
    }
}

TEST(UiFile, AFreshTokenUnlessTheFileHoldsOne) {
    TempDir dir;
    const platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    SeededRandom random(1);
    const std::optional<std::string> made = load_or_create_ui_token(paths, random);
    ASSERT_TRUE(made);
    EXPECT_TRUE(is_secret_text(*made)) << "no file";

    fs::create_directories(paths.state_dir);
    write_text(ui_file_path(paths), format_ui_file({1, std::string(k_stored), 1, 1}));
    EXPECT_EQ(load_or_create_ui_token(paths, random), std::string(k_stored));

    // Something that is not a regular file is never read (a FIFO would block the agent).
    fs::remove(ui_file_path(paths));
    // Opening a FIFO for reading waits for a writer, and there is none here, so a loader that
    // opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(ui_file_path(paths).c_str(), 0600), 0);
    const std::optional<std::string> beside_fifo = load_or_create_ui_token(paths, random);
    ASSERT_TRUE(beside_fifo);
    EXPECT_NE(*beside_fifo, std::string(k_stored));
}

TEST(UiFile, WrittenPrivatelyIntoAPrivateFolder) {
    TempDir dir;
    const platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    const UiFile file{1, std::string(k_stored), 47844, 7};
    ASSERT_TRUE(write_local_ui_file(paths, file));
    EXPECT_EQ(read_text(ui_file_path(paths)), format_ui_file(file));
    EXPECT_EQ(mode_of(ui_file_path(paths)), 0600u);
    EXPECT_EQ(mode_of(paths.state_dir), 0700u);
}

TEST(UiFile, NeverWrittenWhereOthersCouldSwapIt) {
    TempDir dir;
    const platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    fs::create_directories(paths.state_dir);
    // Whoever can write to a folder can rename or replace the files in it, whatever mode the files
    // have, so the folder's mode is what has to cause the refusal.
    fs::permissions(paths.state_dir, fs::perms::all);
    const Result<void> written = write_local_ui_file(paths, {1, std::string(k_stored), 1, 1});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "other users can write to it");
    EXPECT_FALSE(fs::exists(ui_file_path(paths)));
}

TEST(UiFile, AWriteErrorNamesTheFile) {
    TempDir dir;
    const platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    // This also creates the state folder, with a mode that depends on the umask. Setting it to
    // 0700 afterwards gets the write past the check for other writers, so that the error comes
    // from the file itself.
    fs::create_directories(ui_file_path(paths));  // a folder where the file should be
    ::chmod(paths.state_dir.c_str(), 0700);
    const Result<void> written = write_local_ui_file(paths, {1, std::string(k_stored), 1, 1});
    ASSERT_FALSE(written);
    // The text after the prefix is left out of the comparison and shown if the prefix differs.
    EXPECT_TRUE(
        written.error().to_string().starts_with("cannot write " + ui_file_path(paths).string() + ": "))
        << written.error().to_string();
}

// The app page on a loop thread of its own; the guard lives and is dropped there.
class AppPageRun {
public:
    // The thread starts in the body, once every member is constructed, because the coroutine uses
    // members declared after the thread. The constructor then blocks until the coroutine has
    // reported, so a test sees either a serving page or its error.
    explicit AppPageRun(AppPageSettings settings) {
        std::promise<Result<u16>> started;
        std::future<Result<u16>> start = started.get_future();
        thread_ = std::thread([this, settings = std::move(settings), started = std::move(started)]() mutable {
            async::Loop loop;
            (void)loop.block_on(run(std::move(settings), std::move(started)));
        });
        started_ = start.get();
    }
    // Waking the coroutine lets it finish and drop the guard; joining waits for that. Once the
    // destructor returns, the stopped state of the file and the port can be checked. After a
    // failed start the coroutine has already ended and the join just collects the thread.
    ~AppPageRun() {
        stop_.notify();
        thread_.join();
    }

    const Result<u16>& started() const { return started_; }
    const std::shared_ptr<LocalServer>& server() const { return server_; }

private:
    async::Task<void> run(AppPageSettings settings, std::promise<Result<u16>> started) {
        const async::Executor executor = co_await boost::asio::this_coro::executor;
        Result<LocalServerGuard> guard = start_app_page(executor, std::move(settings));
        if (!guard) {
            started.set_value(guard.release_error());
            co_return;
        }
        // Stored before the promise is set: the constructor's wait on the future is what makes
        // this write visible to the test thread. The shared pointer also keeps the server object
        // alive after the guard is gone.
        server_ = guard->server();
        started.set_value(guard->server()->port);
        co_await stop_.wait();
    }

    async::Notify stop_;
    std::thread thread_;
    Result<u16> started_ = Error("not started");
    std::shared_ptr<LocalServer> server_;
};

// The initialiser is positional, so its order has to follow the fields of AppPageSettings. The
// folder decides where the token file goes, and reusing it is how a test imitates a restart.
AppPageSettings settings_in(const fs::path& dir, u16 port) {
    config::LocalUiConfig local_ui;
    local_ui.port = port;
    return {nullptr, local_ui, platform::paths_in_dir(dir), runtime::new_event_log(), {}, std::nullopt, {}};
}

json::Value ui_file_of(const fs::path& dir) {
    return json::Value::parse(read_text(ui_file_path(platform::paths_in_dir(dir))));
}

// Listeners on `count` consecutive ports from a base that is free for all of them.
std::vector<platform::UniqueFd> take_ports(u16& base, u16 count) {
    // Seeding with the process id gives test processes running side by side different sequences of
    // bases to try.
    std::mt19937 pick(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Bases run from 20000 to 29999, so a run of ten ends at 30008 at most and the sum stays
        // well inside a u16.
        base = static_cast<u16>(20000 + pick() % 10000);
        std::vector<platform::UniqueFd> taken;
        for (u16 i = 0; i < count; ++i) {
            Result<platform::UniqueFd> listener =
                platform::listen_tcp({test::k_loopback, static_cast<u16>(base + i)});
            // One busy port spoils the run. If base + 4 is taken, four listeners are held, the
            // size check fails, and they close as the next attempt begins.
            if (!listener) break;
            taken.push_back(listener.release_value());
        }
        if (taken.size() == count) return taken;
    }
    ADD_FAILURE() << "no free run of ports";
    return {};
}

// No reply, a status other than 200 and an exception from the client all count as not serving, so
// the same helper can check that a port has closed.
bool serves(u16 port) {
    try {
        test::Client client(port);
        std::optional<test::Reply> reply =
            client.ask(test::request_text("GET", "/", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"));
        return reply && reply->result_int() == 200;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(AppPage, OnTheConfiguredPortUntilItStops) {
    TempDir dir;
    u16 port = 0;
    std::vector<platform::UniqueFd> probe = take_ports(port, 1);
    // Closes the probing listener but keeps its port number; while it was open the page could not
    // have bound that port.
    probe.clear();
    LogCapture::instance().take();
    std::string token;
    {
        AppPageRun page(settings_in(dir.path(), port));
        ASSERT_TRUE(page.started()) << page.started().error().to_string();
        EXPECT_EQ(*page.started(), port);
        const json::Value file = ui_file_of(dir.path());
        EXPECT_EQ(file["port"], port);
        EXPECT_EQ(file["pid"], platform::current_process_id());
        token = file["token"].get<std::string>();
        EXPECT_TRUE(is_secret_text(token));
        EXPECT_TRUE(serves(port));
        // Compares the whole list, so an extra log line during the start fails the test too.
        EXPECT_EQ(LogCapture::instance().take(),
                  std::vector<std::string>{"INFO veskaloom_agent::runtime: app page on http://127.0.0.1:" +
                                           std::to_string(port) + "/ (open it with `veskaloom open`)"});
    }
    // Read after the inner scope has joined the page's thread, so the rewrite on stopping is
    // finished. The token stays while port and pid become null.
    EXPECT_EQ(read_text(ui_file_path(platform::paths_in_dir(dir.path()))),
              format_ui_file({1, token, std::nullopt, std::nullopt}));
    EXPECT_FALSE(serves(port)) << "the listener closed with the accept loop";

    AppPageRun again(settings_in(dir.path(), port));
    ASSERT_TRUE(again.started());
    EXPECT_EQ(ui_file_of(dir.path())["token"], token) << "a restart keeps the token";
}

TEST(AppPage, AnyFreePortWhenTheTenAreTaken) {
    TempDir dir;
    u16 base = 0;
    // Held until the test ends, so that each port from base to base + 9 is refused to the page.
    const std::vector<platform::UniqueFd> taken = take_ports(base, 10);
    LogCapture::instance().take();
    AppPageRun page(settings_in(dir.path(), base));
    ASSERT_TRUE(page.started()) << page.started().error().to_string();
    const u16 port = *page.started();
    EXPECT_TRUE(port < base || port > base + 9);
    EXPECT_EQ(ui_file_of(dir.path())["port"], port);
    const std::vector<std::string> lines = LogCapture::instance().take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO veskaloom_agent::local: local app: ports " + std::to_string(base) + "-" +
                                 std::to_string(base + 9) +
                                 " are taken (Address already in use (os error 98)); using any free port");
    EXPECT_TRUE(serves(port));
}

TEST(AppPage, TheServerHoldsTheClaimFlowAndTheDoctorOfItsInstall) {
    TempDir dir;
    AppPageSettings settings = settings_in(dir.path(), 0);
    settings.public_key.fill(3);
    // Worked out before the settings are moved into the page below.
    const std::string fingerprint =
        identity::format_fingerprint(identity::key_fingerprint(settings.public_key));
    AppPageRun page(std::move(settings));
    ASSERT_TRUE(page.started()) << page.started().error().to_string();

    ASSERT_TRUE(page.server()->claim_flow);
    const views::ClaimView claim = claim::claim_flow_view(*page.server()->claim_flow);
    EXPECT_EQ(claim.state, "idle");
    EXPECT_EQ(claim.fingerprint, fingerprint);
    // Without a control-plane address a start fails at once.
    const std::optional<views::ClaimView> started =
        claim::start_claim_from_app(page.server()->claim_flow, std::nullopt);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->error->code, "no_api_url");

    ASSERT_TRUE(page.server()->doctor);
    std::vector<std::string> names;
    for (const doctor::DoctorCheck& check : page.server()->doctor()) names.push_back(check.name);
    EXPECT_EQ(names, (std::vector<std::string>{"config", "identity", "claim"}))
        << "the agent does not ask itself";
}

TEST(AppPage, NoPortPast65535IsTried) {
    TempDir dir;
    std::vector<platform::UniqueFd> taken;
    // The counter is a u32 because a u16 would wrap from 65535 to 0 and the loop would not end. A
    // port that cannot be bound is skipped, being in use already.
    for (u32 port = 65530; port <= 65535; ++port)
        if (Result<platform::UniqueFd> listener =
                platform::listen_tcp({test::k_loopback, static_cast<u16>(port)}))
            taken.push_back(listener.release_value());
    LogCapture::instance().take();
    AppPageRun page(settings_in(dir.path(), 65530));
    ASSERT_TRUE(page.started());
    // Ten ports from 65530 would reach 65539, so the range is cut to six. With those occupied,
    // whatever port the system picks lies below them.
    EXPECT_LT(*page.started(), 65530);
    const std::vector<std::string> lines = LogCapture::instance().take();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        lines.front().starts_with("INFO veskaloom_agent::local: local app: ports 65530-65535 are taken ("))
        << lines.front();
}

TEST(AppPage, NotStartedWhenLocalUiJsonCannotBeWritten) {
    TempDir dir;
    const platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    fs::create_directories(paths.state_dir);
    fs::permissions(paths.state_dir, fs::perms::all);
    u16 port = 0;
    std::vector<platform::UniqueFd> probe = take_ports(port, 1);
    probe.clear();
    AppPageRun page(settings_in(dir.path(), port));
    // The port is free here, so the start fails on the file alone, with the error of the refused
    // write passed on unchanged.
    ASSERT_FALSE(page.started());
    EXPECT_EQ(page.started().error().to_string(), "other users can write to it");
    EXPECT_FALSE(serves(port)) << "the listener was closed";
}

}  // namespace
}  // namespace veskaloom::local

/*
 * Runs the status client against a Unix socket in a temporary runtime directory and compares the
 * answer or the exact error text. Some tests use the ready-made answering server; others bind
 * status.sock by hand to control when a client is accepted and which bytes it gets. The client
 * runs on the test's own thread, so a hand-made agent needs a second thread, which must be joined
 * before the fixture's sockets go away. The listener starts with its queue full, and that queued
 * client has to be accepted before a real one can be served.
 */
#include "agent/cli/status_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/access.hpp"
#include "testkit/answering_status_server.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StatusClient : public ::testing::Test {
protected:
    // Binding the socket needs this directory to exist. A fatal failure here makes gtest skip the
    // test body.
    void SetUp() override { ASSERT_TRUE(platform::ensure_private_dir(runtime_)); }

    // Folds success and failure into one string. The "answered: " prefix keeps an answer from
    // passing for an expected error text.
    std::string error_of(std::string_view word) {
        Result<std::string> answer = ask_running_agent(runtime_, word);
        return answer ? "answered: " + *answer : answer.error().to_string();
    }

    // A listener on status.sock that takes at most one waiting client and accepts none until
    // asked to, so that further clients find it busy.
    platform::UniqueFd busy_listener() {
        platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroing the address also supplies the terminating null byte, since the copy below takes
        // only the characters of the path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = platform::status_socket_path(runtime_).string();
        std::memcpy(address.sun_path, path.c_str(), path.size());
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // With a backlog of 0, Linux still queues one connection. The connect below fills that
        // place, and a further non-blocking connect then fails with EAGAIN until somebody accepts.
        EXPECT_EQ(::listen(listener.get(), 0), 0);
        Result<platform::StatusConnection> waiting = platform::connect_status_socket(runtime_);
        EXPECT_TRUE(waiting);
        if (waiting) waiting_ = std::move(waiting->socket);
        return listener;
    }

    // Accepts one client on `listener`, reads its request and answers `answer`.
    static void serve_one(const platform::UniqueFd& listener, std::string_view answer) {
        platform::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char request[64];
        (void)::read(client.get(), request, sizeof request);
        // One send may take only part of a large answer, so the loop drops the n bytes sent and
        // goes on with the rest.
        for (std::string_view rest = answer; !rest.empty();) {
            const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            // A client may hang up early, as it can once it has read up to its cap, so a failed
            // send ends the answer quietly. MSG_NOSIGNAL makes that an error return instead of a
            // SIGPIPE that would kill the test program.
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // A listener on status.sock whose thread answers one client with each answer in turn.
    std::thread serve_in_turn(std::vector<std::string> answers) {
        // The old listener and its socket file go first, because bind fails on a path that already
        // exists. This lets one test call the method repeatedly.
        listener_.reset();
        fs::remove(platform::status_socket_path(runtime_));
        listener_ = busy_listener();
        waiting_.reset();
        // The thread uses listener_ through `this`, so the caller must join it before calling
        // again or leaving the test. It accepts one client per answer: with more answers than
        // questions it would block in accept and the join would hang.
        return std::thread([this, answers = std::move(answers)] {
            // Closing waiting_ doesn't take its connection out of the queue. It is accepted and
            // dropped here, or it would use up the first answer.
            platform::UniqueFd first(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (const std::string& answer : answers) serve_one(listener_, answer);
        });
    }

    // Members are initialized in the order written: runtime_ is built from dir_, and paths_ from
    // both, so dir_ must stay first.
    test::TempDir dir_;
    fs::path runtime_ = dir_ / "run";
    platform::AgentPaths paths_{dir_ / "agent.toml", dir_ / "state", runtime_};
    platform::UniqueFd waiting_;
    platform::UniqueFd listener_;
};

const std::string k_status = R"({"state":"serving"})";
const std::string k_players = R"({"players":[]})";

TEST_F(StatusClient, GetsTheWholeAnswerToItsWord) {
    Result<platform::StatusSocketSettings> settings = platform::prepare_status_socket(runtime_, std::nullopt);
    ASSERT_TRUE(settings) << settings.error().to_string();
    test::AnsweringStatusServer agent(std::move(*settings), k_status, k_players);
    EXPECT_EQ(error_of("status"), "answered: " + k_status + "\n");
    EXPECT_EQ(error_of("players"), "answered: " + k_players + "\n");
}

TEST_F(StatusClient, WithoutARunningAgentSaysHowToStartOne) {
    const std::string no_agent = "no running agent found for " + runtime_.string() +
                                 " (start it with `veskaloom run`, or pass the same --runtime-dir it uses)";
    EXPECT_EQ(error_of("status"), no_agent);
    // The socket of an agent that died is left behind; nobody answers on it.
    ASSERT_TRUE(platform::prepare_status_socket(runtime_, std::nullopt));
    // Proves that the socket file is still there. Otherwise the second question would only repeat
    // the case of a missing file.
    ASSERT_TRUE(fs::is_socket(platform::status_socket_path(runtime_)));
    EXPECT_EQ(error_of("status"), no_agent);
}

TEST_F(StatusClient, ABusyAgentIsAskedAgainUntilItTakesTheClient) {
    const platform::UniqueFd listener = busy_listener();
    std::thread agent([&] {
        // The 300 ms pause is well below the client's 20 retries of 50 ms, about 1 s in total, so
        // the client first finds the agent busy and still has retries left when the place becomes
        // free.
        std::this_thread::sleep_for(300ms);
        waiting_.reset();
        platform::UniqueFd first(
            ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));  // the one waiting
        serve_one(listener, "ok\n");
    });
    EXPECT_EQ(error_of("status"), "answered: ok\n");
    agent.join();
}

TEST_F(StatusClient, AnAgentThatStaysBusyIsGivenUpOnAfterTwentyRetries) {
    const platform::UniqueFd listener = busy_listener();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of("status"), "cannot reach the agent: Resource temporarily unavailable (os error 11)");
    // Only a lower bound is checked: 20 pauses of 50 ms make 1000 ms, while an upper bound would
    // depend on how loaded the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20 * 50ms);
}

TEST_F(StatusClient, AnAnswerIsCutAtFourMebibytes) {
    const platform::UniqueFd listener = busy_listener();
    waiting_.reset();
    platform::UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The answer is 1000 bytes over the cap and too large to rely on socket buffers, so it has to
    // be sent while the client reads. Going over the cap shortens the answer; it isn't an error.
    std::thread agent([&] { serve_one(listener, std::string(k_status_answer_cap + 1000, 'a')); });
    Result<std::string> answer = ask_running_agent(runtime_, "status");
    // Joined before the assertion, because ASSERT_TRUE returns at once on failure and destroying a
    // thread that is still joinable ends the whole program.
    agent.join();
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->size(), k_status_answer_cap);
}

TEST_F(StatusClient, AnAnswerMustBeText) {
    const platform::UniqueFd listener = busy_listener();
    waiting_.reset();
    platform::UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The byte 0xff can't occur anywhere in valid UTF-8.
    std::thread agent([&] { serve_one(listener, "\xff\n"); });
    EXPECT_EQ(error_of("status"), "the agent's answer is not valid UTF-8");
    agent.join();
}

TEST_F(StatusClient, TheServerCheckComesBeforeTheRequest) {
    Result<platform::StatusSocketSettings> settings = platform::prepare_status_socket(runtime_, std::nullopt);
    ASSERT_TRUE(settings);
    test::AnsweringStatusServer agent(std::move(*settings), k_status, k_players);
    // The answering server lives in this same process, so the peer's process id is the test's own.
    // Both calls below reach the same server; only the id expected by the check differs.
    const i64 own_pid = ::getpid();
    Result<std::string> refused = ask_status_socket(
        runtime_, "status",
        [](const platform::PeerCredentials& server) { return check_service_answers(std::nullopt, server); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the Veskaloom service is not running, but another program answers in its place (process " +
                  std::to_string(own_pid) + ")");
    Result<std::string> served = ask_status_socket(
        runtime_, "status",
        [&](const platform::PeerCredentials& server) { return check_service_answers(own_pid, server); });
    EXPECT_TRUE(served);
}

struct AppLinkCase {
    const char* name;
    std::string answer;
    std::string outcome;  // the link, or the error
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class AppLink : public StatusClient, public ::testing::WithParamInterface<AppLinkCase> {};

TEST_P(AppLink, IsALoopbackLinkWithoutWhiteSpace) {
    std::thread agent = serve_in_turn({GetParam().answer});
    Result<std::string> link = ask_app_link(paths_);
    agent.join();
    EXPECT_EQ(link ? *link : link.error().to_string(), GetParam().outcome);
}

// "Link" shows white space being trimmed at both ends. "PrefixAlone" shows that nothing is
// required after the colon, not even a port. The last two differ from it in the scheme and in the
// final digit of the address, and each is refused.
INSTANTIATE_TEST_SUITE_P(
    Answers, AppLink,
    ::testing::Values(
        AppLinkCase{"Link", "  http://127.0.0.1:47844/#ticket=ab\n", "http://127.0.0.1:47844/#ticket=ab"},
        AppLinkCase{"PrefixAlone", "http://127.0.0.1:", "http://127.0.0.1:"},
        AppLinkCase{"Https", "https://127.0.0.1:47844/#ticket=ab\n",
                    "the running Veskaloom sent an unexpected answer. Restart it and try again"},
        AppLinkCase{"OtherHost", "http://127.0.0.2:47844/\n",
                    "the running Veskaloom sent an unexpected answer. Restart it and try again"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StatusClient, AnEmptyAnswerIsAnAppPageTurnedOff) {
    // An answer of nothing but white space counts as empty, which gets its own error instead of
    // the one for an unexpected answer.
    std::thread agent = serve_in_turn({" \n"});
    Result<std::string> link = ask_app_link(paths_);
    agent.join();
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().to_string(),
              "the app page is turned off in " + paths_.config_file.string() + ", or could not start");
}

TEST_F(StatusClient, OpenPrintsTheSecondLinkOnly) {
    for (const bool no_browser : {true, false}) {
        // Without a graphical session no browser starts; the links are printed all the same.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // Two answers are queued because opening the page asks for a link twice. The expected text
        // holds only the second, and it is the same for both values of no_browser.
        std::thread agent =
            serve_in_turn({"http://127.0.0.1:1/#ticket=first\n", "http://127.0.0.1:1/#ticket=second\n"});
        std::ostringstream out;
        Result<void> opened = open_app_page(paths_, no_browser, out);
        agent.join();
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(out.str(),
                  "If it does not open, paste this link into your browser (it works once, for 10 minutes):\n"
                  "  http://127.0.0.1:1/#ticket=second\n");
    }
}

TEST(ServiceCheck, OnlyTheServicesOwnProcessMayAnswer) {
    const platform::PeerCredentials server{4242, 0, 0};
    EXPECT_TRUE(check_service_answers(4242, server));
    // An unknown service process and a different one, 99, are refused alike. The message names the
    // process that answered, 4242, not the expected one.
    for (const std::optional<i64> service : {std::optional<i64>(), std::optional<i64>(99)}) {
        Result<void> refused = check_service_answers(service, server);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().to_string(),
            "the Veskaloom service is not running, but another program answers in its place (process 4242)");
    }
}

}  // namespace
}  // namespace veskaloom::cli

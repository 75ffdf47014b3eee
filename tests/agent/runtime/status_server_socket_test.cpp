// The status server on a real status.sock, with real clients: the test's own thread, and forked
// processes for other users. A small owner loop answers the queries, as the runtime will.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/status_server.hpp"
#include "base/async/loop.hpp"
#include "base/async/select.hpp"
#include "platform/access.hpp"
#include "testkit/child_process.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/root.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::Notify;
using async::Task;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_status = R"({"state":"serving"})";
constexpr std::string_view k_players = R"({"players":[]})";

// The owner's side: answers every query until told to stop.
Task<void> answer_queries(async::Receiver<StatusQuery> inbox, Notify stop, bool app_page,
                          std::atomic<int>& queries) {
    // One notifier watches both the inbox and the stop signal, so the single wait below wakes for
    // either.
    Notify wake;
    inbox.watch(wake);
    stop.watch(wake);
    async::FairSelect select(2, 1);
    // Shared by the ticket functions of all answers, which move to the server's side. The
    // numbering therefore runs on from one client to the next.
    auto tickets = std::make_shared<int>(0);
    for (;;) {
        std::optional<StatusQuery> query;
        // Testing the inbox branch also takes the message out into `query`, so past the stop check
        // `query` holds a value.
        const std::size_t branch = co_await select.wait(wake, [&](std::size_t b) {
            return b == 0 ? stop.try_take() : (query = inbox.try_recv()).has_value();
        });
        if (branch == 0) co_return;
        // Counted before the reply goes out, so a client that has its answer finds its query in
        // the count. It is atomic because the test thread reads it while the loop thread writes.
        ++queries;
        StatusAnswer answer{std::string(k_status), std::string(k_players), std::nullopt};
        if (app_page)
            answer.app_page = AppPage{47844, [tickets] { return "t" + std::to_string(++*tickets); }};
        (void)query->reply.send(std::move(answer));
    }
}

Task<void> serve(platform::StatusSocketSettings settings, std::size_t max_clients, bool app_page, Notify stop,
                 std::atomic<int>& queries) {
    auto [owner, inbox] = async::make_channel<StatusQuery>(8);
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    // The server task runs beside the owner loop and is aborted when this handle goes out of
    // scope, which happens once answer_queries returns on the stop signal.
    async::AbortOnDrop server(
        async::spawn(executor, run_status_server(std::move(settings), ask_through(owner), max_clients))
            .abort_handle());
    co_await answer_queries(std::move(inbox), stop, app_page, queries);
}

// A client's side, with blocking system calls.
class Client {
public:
    explicit Client(const fs::path& runtime) {
        Result<platform::StatusConnection> connection = platform::connect_status_socket(runtime);
        EXPECT_TRUE(connection) << connection.error().to_string();
        if (connection) socket_ = std::move(connection->socket);
    }
    // Whether all of `bytes` went out; a server that closed already makes it fail.
    bool write(std::string_view bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test process.
        return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Closes the writing direction only, so the answer can still be read.
    void end_writing() { ::shutdown(socket_.get(), SHUT_WR); }
    // Everything until the server closes.
    std::string read_to_end() {
        std::string text;
        char buffer[256];
        pollfd ready{socket_.get(), POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole answer. They keep a server that
        // never closes from hanging the test.
        while (::poll(&ready, 1, 10000) == 1) {
            const ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
            // End of stream and a read error such as a reset both count as closed, and what came
            // before is returned.
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ADD_FAILURE() << "the server did not close";
        return text;
    }

private:
    platform::UniqueFd socket_;
};

// The socket is prepared in SetUp on the test's thread, while the server runs on `loop_thread_`
// from start() on. Tests connect right after start() without waiting for that thread, so they rely
// on the prepared socket already taking connections.
class StatusServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::ensure_private_dir(runtime_));
        Result<platform::StatusSocketSettings> prepared =
            platform::prepare_status_socket(runtime_, std::nullopt);
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        settings_ = std::move(*prepared);
    }
    void TearDown() override {
        // The stop signal has to come before the join, because answer_queries returns on nothing
        // else. The joinable check covers a test that has joined the thread itself.
        stop_.notify();
        if (loop_thread_.joinable()) loop_thread_.join();
    }

    void start(std::size_t max_clients = k_status_clients, bool app_page = true) {
        loop_thread_ = std::thread([this, max_clients, app_page] {
            // Moves the settings out on the loop thread: call start() once per test, and read
            // `settings_` only before it.
            test::run(loop_, serve(std::move(*settings_), max_clients, app_page, stop_, queries_));
        });
    }

    std::string exchange(std::string_view request) {
        Client client(runtime_);
        EXPECT_TRUE(client.write(request));
        return client.read_to_end();
    }

    test::TempDir dir_;
    fs::path runtime_ = dir_ / "run";
    std::optional<platform::StatusSocketSettings> settings_;
    std::atomic<int> queries_ = 0;
    Notify stop_;
    async::Loop loop_;
    std::thread loop_thread_;
};

struct ExchangeCase {
    const char* name;
    std::string request;
    std::string answer;
};

// The request is judged by how it begins. "players, please" still asks for the players, while
// "pla" and "OPEN" match no word and fall back to the status. With 64 x's in front, "players"
// starts at byte 65 and has no effect; in the 100-byte request it stands at the very start and
// counts.
const ExchangeCase exchange_cases[] = {
    {"status", "status\n", std::string(k_status) + "\n"},
    {"players", "players\n", std::string(k_players) + "\n"},
    {"players_with_more", "players, please", std::string(k_players) + "\n"},
    {"players_cut_short", "pla\n", std::string(k_status) + "\n"},
    {"open_in_capitals", "OPEN\n", std::string(k_status) + "\n"},
    {"only_the_first_64_bytes_count", std::string(64, 'x') + "players\n", std::string(k_status) + "\n"},
    {"a_long_request_of_players", "players" + std::string(93, ' '), std::string(k_players) + "\n"},
};

class StatusExchange : public StatusServer, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(StatusExchange, AnswersTheWordAndCloses) {
    start();
    EXPECT_EQ(exchange(GetParam().request), GetParam().answer);
    // One connection costs the owner exactly one query, whatever was asked.
    EXPECT_EQ(queries_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, StatusExchange, testing::ValuesIn(exchange_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StatusServer, OpenGivesANewLinkEachTime) {
    start();
    // Two separate connections, so the second ticket shows that the link is made per request and
    // not kept from the first.
    const std::string first = exchange("open\n");
    const std::string second = exchange("open\n");
    EXPECT_EQ(first, "http://127.0.0.1:47844/#ticket=t1\n");
    EXPECT_EQ(second, "http://127.0.0.1:47844/#ticket=t2\n");
}

TEST_F(StatusServer, OpenWithoutTheAppPageIsAnEmptyLine) {
    start(k_status_clients, false);
    // The line end is sent even when there is no link, so the client gets a complete, empty line.
    EXPECT_EQ(exchange("open\n"), "\n");
}

TEST_F(StatusServer, AClientThatSaysNothingAndEndsGetsTheStatus) {
    start();
    Client client(runtime_);
    // End of input completes an empty request at once, which falls back to the status; a client
    // that kept its writing side open would run into the time limit instead.
    client.end_writing();
    EXPECT_EQ(client.read_to_end(), std::string(k_status) + "\n");
}

TEST_F(StatusServer, AClientThatGoesAtOnceLeavesTheServerServing) {
    start();
    { Client gone(runtime_); }
    EXPECT_EQ(exchange("players\n"), std::string(k_players) + "\n");
}

TEST_F(StatusServer, ARequestSplitOverTwoWritesIsReadOnce) {
    start();
    // Connecting alone makes the server ask its owner, before a byte of the request is written, so
    // `queries_` leaves zero here.
    Client client(runtime_);
    while (queries_ == 0) std::this_thread::sleep_for(1ms);  // the server holds its answer now
    ASSERT_TRUE(client.write("pl"));
    // Time for the server to read "pl" by itself. It takes that as the whole request, and as "pl"
    // is not "players" the status comes back; the rest arrives too late to change it.
    std::this_thread::sleep_for(100ms);
    (void)client.write("ayers\n");
    EXPECT_EQ(client.read_to_end(), std::string(k_status) + "\n");
}

TEST_F(StatusServer, ASilentClientIsCutOffAfterTwoSecondsAndHoldsItsSlotTillThen) {
    start(1);
    const Clock::time_point start_time = Clock::now();
    // Connects first to get the only slot. `waiting` writes its request at once, so it is ready
    // when its turn comes.
    Client silent(runtime_);
    Client waiting(runtime_);
    ASSERT_TRUE(waiting.write("status\n"));

    EXPECT_EQ(silent.read_to_end(), "") << "cut off without an answer";
    const Clock::duration silent_for = Clock::now() - start_time;
    EXPECT_EQ(waiting.read_to_end(), std::string(k_status) + "\n");
    const Clock::duration waited_for = Clock::now() - start_time;

    // The limit is two seconds; 100 ms of slack below allows for timer inaccuracy, and the wide
    // margin above for a slow machine.
    EXPECT_GE(silent_for, 1900ms);
    EXPECT_LT(silent_for, 4000ms);
    EXPECT_GE(waited_for, silent_for) << "the only slot was taken";
}

// A client of another user, with system calls only: this process runs the loop on another
// thread, so the forked child allocates nothing. Exit code 0: closed without an answer.
int foreign_client(const sockaddr_un& address, uid_t user) {
    // The user must change before connecting, since the kernel records a Unix socket peer's
    // credentials at connect. Exit code 3 means the change failed, 2 no connection, 4 an
    // unexpected send error and 1 that an answer came.
    if (!test::become_user(user, user)) return 3;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 2;
    // The server may close before the request is written: that too is closed unanswered (and must
    // not kill the child with SIGPIPE).
    if (::send(socket, "status\n", 7, MSG_NOSIGNAL) != 7)
        return errno == EPIPE || errno == ECONNRESET ? 0 : 4;
    // Closed with the request unread, the connection may read as reset rather than ended.
    char byte = 0;
    return ::read(socket, &byte, 1) > 0 ? 1 : 0;
}

TEST_F(StatusServer, RefusesAForeignUserEvenWhenTheSocketLetsItIn) {
    VK_REQUIRE_ROOT("to connect as another user");
    // Opened up, as a mistaken chmod would: only the peer check stands in the way.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(settings_->path.c_str(), 0666), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated. Filling the
    // address here spares the forked child that work.
    std::strncpy(address.sun_path, settings_->path.c_str(), sizeof address.sun_path - 1);
    // Empties the log, so that the exact comparison below sees only what this server writes.
    test::LogCapture::instance().take();
    start();

    test::ChildProcess foreign([&] { return foreign_client(address, test::spare_user_id(0)); });
    EXPECT_EQ(foreign.wait(), 0) << "the foreign client must be closed unanswered";
    EXPECT_EQ(queries_.load(), 0) << "the owner was never asked";
    EXPECT_EQ(test::LogCapture::instance().take(),
              std::vector<std::string>{"DEBUG veskaloom_agent::runtime: status client refused"});
    // Refusing the stranger must not stop the server from answering its own user.
    EXPECT_EQ(exchange("status\n"), std::string(k_status) + "\n");
}

Task<void> serve_without_owner(platform::StatusSocketSettings settings) {
    auto [owner, inbox] = async::make_channel<StatusQuery>(8);
    { auto gone = std::move(inbox); }
    // The receiver is already destroyed here while the sender lives on, so a query has nobody to
    // answer it. This coroutine finishes only when the server ends by itself.
    co_await run_status_server(std::move(settings), ask_through(owner));
}

TEST_F(StatusServer, EndsWhenItsOwnerIsGoneAndClosesTheClientUnanswered) {
    // Starts the thread directly, as start() would supply an owner that answers.
    loop_thread_ = std::thread([this] { test::run(loop_, serve_without_owner(std::move(*settings_))); });
    Client client(runtime_);
    (void)client.write("status\n");  // the server may have closed the connection already
    EXPECT_EQ(client.read_to_end(), "");
    // Nothing signals a stop in this test, so the join returns only if the server ended on its own
    // account.
    loop_thread_.join();  // the server ended
}

}  // namespace
}  // namespace veskaloom::runtime

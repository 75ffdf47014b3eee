/*
 * Checks the private Unix socket through which local clients reach a server: who gets in, what
 * each side learns of the other, and how a new server takes over from a dead one.
 * prepare_status_socket makes the listener in a runtime folder, connect_status_socket finds it by
 * that folder alone, and check_status_peer judges a connection once it is accepted. Where a second
 * user or process is needed, a child plays that part and reports through its exit code, while the
 * parent keeps the listener and accepts. The cases with other users need root.
 */
#include "platform/status_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testkit/child_process.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;

// Limits the wait for a client, so a child that fails before it connects makes the test fail
// instead of hang.
constexpr int accept_wait_ms = 20000;

// What a client child reports through its exit code.
enum ClientOutcome : int { served = 0, refused_at_connect = 1, closed_unserved = 2, broken = 3 };

// Connects as `uid` (the test's own user when nullopt) and reads the one-line answer.
ClientOutcome client_as(std::optional<uid_t> uid, const fs::path& runtime, pid_t server_pid) {
    if (uid && !test::become_user(*uid, *uid)) return broken;
    Result<StatusConnection> connection = connect_status_socket(runtime);
    // Only a denied permission counts as a refusal. Other errors are reported as broken, so a test
    // that expects a refusal cannot pass for the wrong reason.
    if (!connection)
        return connection.error().kind() == ErrorKind::permission_denied ? refused_at_connect : broken;
    if (connection->server.pid != server_pid) return broken;
    char answer[8] = {};
    const ssize_t n = ::read(connection->socket.get(), answer, sizeof answer);
    // Zero bytes is the end of the stream: the server closed the connection without writing an
    // answer.
    if (n == 0) return closed_unserved;
    return n == 3 && std::string_view(answer, 3) == "ok\n" ? served : broken;
}

// Accepts one connection and serves it only when the peer check lets it in.
void serve_one(const StatusSocketSettings& settings) {
    // The poll comes first because accept4 on a blocking listener would wait without limit if no
    // client came.
    pollfd ready{settings.listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, accept_wait_ms), 1) << "no client came";
    // The connection closes when the function returns, and this close is what a client that was
    // not served sees as the end of the stream.
    UniqueFd connection(::accept4(settings.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);
    if (check_status_peer(connection.get(), settings.extra_user)) {
        ASSERT_EQ(::write(connection.get(), "ok\n", 3), 3);
    }
}

// The child may connect before the parent accepts, since the kernel queues the connection on the
// listener. Pass expect_accept as false when the client should fail at connect: serve_one would
// otherwise wait its full time and report that no client came.
int run_client(const StatusSocketSettings& settings, std::optional<uid_t> uid, const fs::path& runtime,
               bool expect_accept) {
    // Taken before the child starts, because getpid inside the child would give the child's own
    // id.
    const pid_t server = ::getpid();
    ChildProcess child([&] { return static_cast<int>(client_as(uid, runtime, server)); });
    if (expect_accept) serve_one(settings);
    return child.wait();
}

struct RuntimeFolder {
    // Has to stay above run, which is built from it: members are initialised in the order of their
    // declaration.
    TempDir dir;
    fs::path run = dir / "run";
    RuntimeFolder() {
        // Other users must reach the runtime folder's parent whatever the umask.
        EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        EXPECT_TRUE(ensure_private_dir(run));
    }
};

TEST(StatusSocketPath, IsTheSocketInTheRuntimeFolderAsGiven) {
    EXPECT_EQ(status_socket_path("/run/veskaloom"), "/run/veskaloom/status.sock");
    EXPECT_EQ(status_socket_path("Run/VESKALOOM"), "Run/VESKALOOM/status.sock");
}

TEST(StatusSocket, IsPrivateAndTellsTheClientWhoServes) {
    RuntimeFolder folder;
    Result<StatusSocketSettings> settings = prepare_status_socket(folder.run, std::nullopt);
    ASSERT_TRUE(settings) << settings.error().to_string();
    EXPECT_EQ(settings->path, folder.run / "status.sock");

    struct stat info {};
    ASSERT_EQ(::lstat(settings->path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask also covers the set-user, set-group and sticky bits, so none of these may be set
    // either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Connecting and accepting in one thread works because connect on a Unix stream socket
    // completes as soon as the listener has queued it.
    Result<StatusConnection> client = connect_status_socket(folder.run);
    ASSERT_TRUE(client) << client.error().to_string();
    // Both ends belong to this process, so the client sees this process as the server, and the
    // server sees it as the client.
    EXPECT_EQ(client->server.pid, ::getpid());
    EXPECT_EQ(client->server.uid, ::geteuid());
    UniqueFd accepted(::accept4(settings->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Result<PeerCredentials> peer = check_status_peer(accepted.get(), std::nullopt);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
}

// A Unix socket address holds 108 bytes; the runtime folder may lie deeper than that.
TEST(StatusSocket, WorksUnderARuntimeFolderDeeperThanASocketAddress) {
    TempDir dir;
    // Each round adds 26 bytes, 25 for the name and one for the slash. A temporary path of 20
    // bytes reaches 202 after seven rounds, and "/run/status.sock" adds 16 more.
    fs::path run = dir.path();
    while (run.native().size() < 200) run /= "a-rather-long-folder-name";
    run /= "run";
    ASSERT_TRUE(ensure_private_dir(run));
    {
        Result<StatusSocketSettings> settings = prepare_status_socket(run, std::nullopt);
        ASSERT_TRUE(settings) << settings.error().to_string();
        EXPECT_EQ(settings->path, run / "status.sock");
        struct stat info {};
        ASSERT_EQ(::lstat(settings->path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(run_client(*settings, std::nullopt, run, true), served);
    }
    // The socket of a server that is gone is replaced there too.
    Result<StatusSocketSettings> again = prepare_status_socket(run, std::nullopt);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(run_client(*again, std::nullopt, run, true), served);
}

TEST(StatusSocket, ServesTheExtraUserAndRefusesAForeignOne) {
    VK_REQUIRE_ROOT("to connect as other users");
    RuntimeFolder folder;
    const uid_t extra = test::spare_user_id(0);
    const uid_t foreign = test::spare_user_id(1);
    Result<StatusSocketSettings> settings = prepare_status_socket(folder.run, extra);
    ASSERT_TRUE(settings) << settings.error().to_string();

    EXPECT_EQ(run_client(*settings, std::nullopt, folder.run, true), served);
    EXPECT_EQ(run_client(*settings, extra, folder.run, true), served);
    // The folder and the socket keep a foreign user out before any connection is made...
    EXPECT_EQ(run_client(*settings, foreign, folder.run, false), refused_at_connect);

    // ...and with both opened up, the credentials check on accept still refuses it.
    ASSERT_EQ(::chmod(folder.run.c_str(), 0711), 0);
    // Linux asks for write permission on the socket file to connect, and for search permission on
    // the folder to reach it. With both granted to everyone, only the check of the peer's
    // credentials is left to tell the two users apart.
    ASSERT_EQ(::chmod(settings->path.c_str(), 0666), 0);
    EXPECT_EQ(run_client(*settings, foreign, folder.run, true), closed_unserved);
    EXPECT_EQ(run_client(*settings, extra, folder.run, true), served);
}

TEST(StatusSocket, AcceptsClientsCloseOnExec) {
    RuntimeFolder folder;
    Result<StatusSocketSettings> settings = prepare_status_socket(folder.run, std::nullopt);
    ASSERT_TRUE(settings) << settings.error().to_string();
    const int listener = settings->listener.get();
    // Without O_NONBLOCK the first accept below would block, as no client has connected yet. The
    // flags are read first so that the others stay set.
    ASSERT_EQ(::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK), 0);

    Result<UniqueFd> nobody = accept_status_client(listener);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind(), ErrorKind::would_block);

    Result<StatusConnection> client = connect_status_socket(folder.run);
    ASSERT_TRUE(client);
    Result<UniqueFd> accepted = accept_status_client(listener);
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    // Without this flag a program started by the server would inherit the client's connection and
    // could hold it open after the server closed its own copy.
    EXPECT_TRUE(::fcntl(accepted->get(), F_GETFD) & FD_CLOEXEC);
}

// Root and the server's own user are let in without being named. The extra user adds exactly one
// id, as the refusal of other + 1 shows.
TEST(StatusSocket, PeerRule) {
    const UserId self = current_user_id();
    const UserId other = test::spare_user_id(2);
    EXPECT_TRUE(status_peer_allowed(0, std::nullopt));
    EXPECT_TRUE(status_peer_allowed(self, std::nullopt));
    EXPECT_FALSE(status_peer_allowed(other, std::nullopt));
    EXPECT_TRUE(status_peer_allowed(other, other));
    EXPECT_FALSE(status_peer_allowed(other + 1, other));
}

TEST(StatusSocket, SecondServerFailsWhileTheFirstLivesAndSucceedsAfterItDied) {
    RuntimeFolder folder;
    // The pipe tells the parent when the child's socket is ready; without it the second server
    // might come first and win the folder.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd ready_in(ends[0]);
    UniqueFd ready_out(ends[1]);
    ChildProcess first([&] {
        Result<StatusSocketSettings> settings = prepare_status_socket(folder.run, std::nullopt);
        if (!settings) return 1;
        // After this byte the child only sleeps, which keeps its settings, and with them the
        // listener, alive until it is killed.
        if (::write(ready_out.get(), "r", 1) != 1) return 2;
        ::pause();
        return 0;
    });
    // The parent must drop its own write end. Otherwise a child that failed early would leave the
    // read below waiting, instead of giving it the end of the stream.
    ready_out.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready_in.get(), &byte, 1), 1) << "the first server did not start";
    ready_in.reset();

    Result<StatusSocketSettings> second = prepare_status_socket(folder.run, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::already_exists);
    Result<StatusConnection> client = connect_status_socket(folder.run);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server.pid, first.pid());

    first.kill();
    EXPECT_TRUE(fs::is_socket(folder.run / "status.sock")) << "the dead server left its socket";
    // The socket file is still there, yet the client gets the same not_found as in a folder
    // without one, so callers need not tell the two cases apart.
    Result<StatusConnection> unserved = connect_status_socket(folder.run);
    ASSERT_FALSE(unserved);
    EXPECT_EQ(unserved.error().kind(), ErrorKind::not_found) << "nobody serves the folder";
    Result<StatusSocketSettings> after = prepare_status_socket(folder.run, std::nullopt);
    ASSERT_TRUE(after) << after.error().to_string();
    Result<StatusConnection> again = connect_status_socket(folder.run);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->server.pid, ::getpid());
}

// Taking over a path is meant for sockets left behind; an ordinary file makes the call fail and
// keeps its content.
TEST(StatusSocket, LeavesSomethingElseAtThePathAlone) {
    RuntimeFolder folder;
    test::write_text(folder.run / "status.sock", "a file");
    Result<StatusSocketSettings> settings = prepare_status_socket(folder.run, std::nullopt);
    ASSERT_FALSE(settings);
    EXPECT_EQ(test::read_text(folder.run / "status.sock"), "a file");
}

TEST(StatusSocket, ErrorsOfClientAndServer) {
    RuntimeFolder folder;
    Result<StatusConnection> nobody = connect_status_socket(folder.run);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind(), ErrorKind::not_found);

    // The server side does not create a missing runtime folder; it has to exist before the call.
    Result<StatusSocketSettings> no_folder = prepare_status_socket(folder.run / "gone", std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace veskaloom::platform

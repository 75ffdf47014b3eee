/*
 * Checks status messages to systemd and the handling of termination signals. The notifier tests
 * bind datagram sockets, put their address in NOTIFY_SOCKET and read what arrives; a successful
 * from_environment removes the variable, so it is set again before each use. The signal test runs
 * in a child process, because blocked signals and a possible death by signal would otherwise hit
 * the test program itself.
 */
#include "platform/service_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/signals.hpp"
#include "testkit/child_process.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to `name` (a path, or an abstract name after a NUL).
UniqueFd listening_at(const std::string& name) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // memcpy and the explicit length keep the leading NUL of an abstract name, where trailing zero
    // bytes would become part of the name. Names must fit in sun_path, 108 bytes on Linux.
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    return socket;
}

std::string received(const UniqueFd& socket) {
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return "nothing";
    char buffer[256];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    return n < 0 ? "error" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(ServiceNotifier, ReportsToThePathOrAbstractNameSystemdGaveAndHidesIt) {
    test::TempDir dir;
    const std::string path = (dir / "notify").string();
    const std::string abstract = "veskaloom-test-notify-" + std::to_string(::getpid());
    const UniqueFd at_path = listening_at(path);
    const UniqueFd at_name = listening_at(std::string(1, '\0') + abstract);

    // In the variable a leading @ stands for the NUL byte that starts an abstract name.
    for (const auto& [value, socket] : {std::pair{path, &at_path}, std::pair{"@" + abstract, &at_name}}) {
        ::setenv("NOTIFY_SOCKET", value.c_str(), 1);
        Result<ServiceNotifier> notifier = ServiceNotifier::from_environment();
        ASSERT_TRUE(notifier) << notifier.error().to_string();
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "programs started later do not report for us";
        ASSERT_TRUE(notifier->notify("READY=1\nSTATUS=running"));
        EXPECT_EQ(received(*socket), "READY=1\nSTATUS=running") << value;
    }
}

TEST(ServiceNotifier, IsAnErrorOutsideSystemd) {
    ::unsetenv("NOTIFY_SOCKET");
    Result<ServiceNotifier> missing = ServiceNotifier::from_environment();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "not started by systemd (NOTIFY_SOCKET is not set)");
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    // The second value is 201 characters long, more than sun_path can hold.
    for (const std::string& value : {std::string("relative/notify"), "/" + std::string(200, 'x')}) {
        ::setenv("NOTIFY_SOCKET", value.c_str(), 1);
        Result<ServiceNotifier> refused = ServiceNotifier::from_environment();
        ASSERT_FALSE(refused) << value;
        EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
    }
    ::setenv("NOTIFY_SOCKET", "/nobody/listens/here", 1);
    // Nobody has to be listening when the notifier is made; the missing socket shows at the first
    // send.
    Result<ServiceNotifier> unheard = ServiceNotifier::from_environment();
    ASSERT_TRUE(unheard);
    EXPECT_EQ(unheard->notify("READY=1").error().kind(), ErrorKind::not_found);
}

TEST(TerminationRequests, AreTakenAsRequestsByTheWaiterNotAsTheEndOfTheProcess) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    UniqueFd ready_in(ready[0]), ready_out(ready[1]);
    test::ChildProcess service([&] {
        // Blocking comes first, since an unblocked SIGINT or SIGTERM would by default end the
        // child.
        const TerminationRequests requests = TerminationRequests::block();
        if (requests.wait(10ms)) return 2;
        ::raise(SIGINT);  // one that came before the wait is seen at once
        if (!requests.wait(0ms)) return 3;
        (void)::write(ready_out.get(), "x", 1);
        return requests.wait(20s) ? 0 : 4;
    });
    // With the parent's write end closed, a child that dies early gives end of file here instead
    // of a read that hangs. The byte arrives after the child has taken its own SIGINT, so the
    // SIGTERM is what ends the last wait.
    ready_out.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready_in.get(), &byte, 1), 1);
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace veskaloom::platform

// The runtime's background work against real sockets on loopback: the connect timing of a
// local game server with its PROXY probe header, the UDP port checks, the host-name lookups,
// and a job that reports after the runtime has stopped.

#include "agent/runtime/runtime_jobs.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <thread>

#include "base/async/loop.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

Ipv4Endpoint loopback(u16 port) { return {Ipv4Address(127, 0, 0, 1), port}; }

// A port on 127.0.0.1 that nothing listens on.
u16 closed_tcp_port() {
    // Port 0 lets the kernel choose a free port. The acceptor closes when the function returns, so
    // a later connect to that number finds no listener and is refused.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Runs the connect task for tunnel 7 to its end on a loop of its own, then takes the report from
// the command channel. try_recv does not wait, so the task must have sent its report before it
// finishes. Without a report the expectation fails and a default check is returned, which lets the
// caller go on to its own expectations.
LocalServerCheck timed_check(Ipv4Endpoint target, config::ProxyProtocol proxy) {
    async::Loop loop;
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    veskaloom::test::run(loop, time_local_target_connect(7, target, proxy, commands));
    std::optional<RuntimeCommand> sent = inbox.try_recv();
    EXPECT_TRUE(sent);
    return sent ? std::get<LocalServerCheck>(sent->value) : LocalServerCheck{};
}

TEST(ConnectTiming, ReportsTheTimeClampedToWhatTheReportHolds) {
    EXPECT_EQ(connect_timing_check(7, loopback(1), 0).connect_us, 1u) << "never 0";
    EXPECT_EQ(connect_timing_check(7, loopback(1), 850).connect_us, 850u);
    // 2^40 does not fit the report's 32 bits, and its low 32 bits are all zero. Plain truncation
    // would therefore give 0, while the clamp gives the largest value.
    EXPECT_EQ(connect_timing_check(7, loopback(1), u64{1} << 40).connect_us, 0xFFFFFFFFu);
    // No time at all stands for a connect that did not succeed. The report still carries the
    // target.
    const LocalServerCheck failed = connect_timing_check(7, loopback(1), std::nullopt);
    EXPECT_FALSE(failed.connected);
    EXPECT_EQ(failed.state, ServerCheckState::unreachable);
    EXPECT_EQ(failed.target, loopback(1));
}

TEST(ConnectTiming, WritesExactlyTheProbeHeaderOfTheTunnelsChoice) {
    struct Case {
        config::ProxyProtocol proxy;
        std::string header;
    };
    // The v2 header contains NUL bytes, so its string is built with an explicit length of 16.
    // Without the length it would end at the first NUL, after four bytes.
    const Case cases[] = {
        {config::ProxyProtocol::off, ""},
        {config::ProxyProtocol::v1, "PROXY UNKNOWN\r\n"},
        {config::ProxyProtocol::v2, std::string("\r\n\r\n\0\r\nQUIT\n\x20\0\0\0", 16)},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::string received;
        // The peer is read until the connection closes, not for an expected length, so a surplus
        // byte after the header would show up in the comparison. The acceptor listens before the
        // thread starts, so a connect that comes before accept() waits in the queue. The
        // error_code overload takes the end of the stream as a value; an exception leaving the
        // thread would end the whole process.
        std::thread server([&] {
            tcp::socket peer = acceptor.accept();
            boost::system::error_code until_closed;
            asio::read(peer, asio::dynamic_buffer(received), until_closed);
        });
        const LocalServerCheck check = timed_check(loopback(acceptor.local_endpoint().port()), c.proxy);
        // The join comes before the comparison because the thread writes to received until then.
        // It returns only once the checking side has closed its connection.
        server.join();
        EXPECT_EQ(received, c.header) << static_cast<int>(c.proxy);
        EXPECT_TRUE(check.connected);
        EXPECT_GE(check.connect_us, 1u);
        EXPECT_EQ(check.state, ServerCheckState::reachable);
        EXPECT_EQ(check.tunnel_id, 7u);
    }
}

TEST(ConnectTiming, ARefusedConnectIsUnreachable) {
    const LocalServerCheck check = timed_check(loopback(closed_tcp_port()), config::ProxyProtocol::off);
    EXPECT_FALSE(check.connected);
    EXPECT_EQ(check.state, ServerCheckState::unreachable);
}

TEST(ConnectTiming, ATargetThatDoesNotAnswerIsGivenUpAfterTwoSeconds) {
    // A listener whose accept queue is full: the kernel drops further connection requests.
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(0);
    const tcp::endpoint address = acceptor.local_endpoint();
    std::vector<platform::UniqueFd> waiting;
    const sockaddr_in to{AF_INET, htons(address.port()), {htonl(INADDR_LOOPBACK)}, {}};
    for (int i = 0; i < 4; ++i) {
        // The sockets are non-blocking so that connect() returns at once even when the kernel
        // leaves the request unanswered. Its result is ignored, since a connect still in progress
        // counts as an error there.
        platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        (void)::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // The descriptors stay in the vector until the test ends, so the connections go on
        // occupying the accept queue during the timed check.
        waiting.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    const LocalServerCheck check = timed_check(loopback(address.port()), config::ProxyProtocol::off);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(check.connected);
    EXPECT_EQ(check.state, ServerCheckState::unreachable);
    // The lower bound shows that the check really waited and was not refused at once, with 100 ms
    // of room below two seconds. The upper bound shows that it gave up by itself, long before the
    // kernel would stop retrying the connect.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3s);
}

TEST(UdpPortChecks, OneCheckPerTargetInOrder) {
    asio::io_context io;
    asio::ip::udp::socket held(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const u16 in_use = held.local_endpoint().port();
    // Both sockets are open at the same time, so the kernel must give them different ports. Only
    // then is the second one closed, after its number has been read.
    asio::ip::udp::socket closing(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const u16 closed = closing.local_endpoint().port();
    closing.close();

    const std::vector<LocalServerCheck> checks =
        check_udp_ports({{9, loopback(in_use)}, {11, loopback(closed)}});
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].tunnel_id, 9u);
    EXPECT_EQ(checks[0].target, loopback(in_use));
    EXPECT_EQ(checks[0].state, ServerCheckState::reachable) << "a program holds the port";
    // A UDP check makes no connection, so connected stays false even for a port that is reachable.
    // The state alone carries the answer.
    EXPECT_FALSE(checks[0].connected);
    EXPECT_EQ(checks[1].tunnel_id, 11u);
    EXPECT_EQ(checks[1].state, ServerCheckState::unreachable) << "nothing listens";
}

TEST(TargetResolution, LiteralsAndLocalhostAtOnceUnknownNamesNot) {
    // A name that cannot be resolved keeps its entry, with an empty address, so the results stay
    // in step with the request. The .invalid domain is reserved and has no hosts.
    const TargetsResolved resolved = resolve_targets(
        {{1, {"localhost", 25565}}, {2, {"10.0.0.5", 25565}}, {3, {"no-such-host.invalid", 1}}});
    ASSERT_EQ(resolved.targets.size(), 3u);
    EXPECT_EQ(resolved.targets[0].tunnel_id, 1u);
    EXPECT_EQ(resolved.targets[0].address, Ipv4Address(127, 0, 0, 1));
    EXPECT_EQ(resolved.targets[1].address, Ipv4Address(10, 0, 0, 5));
    EXPECT_EQ(resolved.targets[2].tunnel_id, 3u);
    EXPECT_EQ(resolved.targets[2].address, std::nullopt);
}

TEST(PoolJobs, AJobThatReportsAfterTheRuntimeStoppedDropsItsReport) {
    // The receiving end is destroyed before the first job starts, so no report can be delivered.
    // The loop is never run here, so the history write has to clear its running flag without it;
    // otherwise the wait at the end would not finish. The test has no expectations: it passes when
    // the jobs end without a crash or a hang.
    async::Loop loop;
    async::BlockingPool pool(2);
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    PoolJobs jobs(loop.executor(), pool, commands);
    { auto stopped = std::move(inbox); }
    jobs.resolve_local_targets({{1, {"localhost", 1}}});
    jobs.check_local_ports({{9, loopback(closed_tcp_port())}});
    jobs.write_player_history(std::filesystem::temp_directory_path() / "veskaloom-no-such-dir" / "x", "text");
    while (jobs.player_history_write_running()) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace veskaloom::runtime

// The stack against the kernel's TCP through a TUN device in a private network namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stackkit/sinks.hpp"
#include "stackkit/tun_harness.hpp"
#include "testkit/root.hpp"

extern char** environ;

namespace veskaloom::netstack {
namespace {

using namespace test;

constexpr u16 port = 7000;
constexpr u64 patience_ms = 60000;

// SetUp builds a new harness for the test. The usual path is accept, then connect, then exchange.
// accept has to come first, because a connection to a port nobody accepts on is refused.
class TunTest : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for a network namespace and a TUN device");
        auto created = TunHarness::create(static_cast<u64>(getpid()), offloads());
        ASSERT_TRUE(created.has_value()) << created.error().to_string();
        harness_ = std::move(created.value());
    }

    // Virtual so that a derived fixture can change the device. SetUp reads it, not a constructor,
    // so the override is already in effect.
    virtual bool offloads() const { return false; }

    // Accepts on the port with a sink of its own; the sink pointer stays valid for the test.
    BridgeSink*& accept(AcceptOptions options, ByteBuffer to_send = {}, bool close_after_send = false,
                        bool echo = false) {
        // Captures the payload and flags by value, because the factory outlives this call. Running
        // it again overwrites sink_, so with several connections the pointer shows the latest
        // sink. The unique_ptr goes to the caller of the factory and sink_ does not own anything.
        options.make_sink = [this, to_send, close_after_send, echo] {
            auto sink = std::make_unique<BridgeSink>(to_send, close_after_send, echo);
            sink_ = sink.get();
            return sink;
        };
        harness_->accept_on(port, std::move(options));
        // Returned by reference, so a test can hold it and wait for it to turn non-null.
        return sink_;
    }

    // The socket may still be in its handshake on return. Tests that need it established run the
    // harness until connected() holds.
    KernelSocket connect(int receive_buffer = 0) {
        auto socket = KernelSocket::connect(port, receive_buffer);
        EXPECT_TRUE(socket.has_value());
        return std::move(socket.value());
    }

    // The kernel's local port is the key that ties its socket to the stack's connection. Null
    // means the harness has none for that port, which tests use to wait for the SYN to arrive.
    Connection* connection(const KernelSocket& kernel) {
        return harness_->connection_on(kernel.local_port());
    }
    TcpState state_of(const KernelSocket& kernel) {
        Connection* c = connection(kernel);
        // A missing connection also reads as closed. A test that must tell the two apart has to
        // look up the connection itself.
        return c ? harness_->stack().state(c->socket) : TcpState::closed;
    }

    // Sends all of data from the kernel side while reading what comes back, until the stack's
    // end of stream; returns the hash of what the kernel read.
    struct Exchange {
        std::size_t received = 0;
        std::string hash;
        // Set by a clean end of stream and by an error alike; error tells them apart. It stays
        // false on a timeout, so callers check it.
        bool ended = false;
        long error = 0;
    };
    // Sending and reading share one loop, so neither direction has to finish before the other
    // moves. A timeout is not reported as such: the result just holds what was read so far.
    Exchange exchange(KernelSocket& kernel, ByteView data, bool shutdown_after = true,
                      u64 timeout_ms = patience_ms, std::size_t stop_after = SIZE_MAX) {
        Exchange result;
        StreamHash hash;
        std::size_t sent = 0;
        bool shut = false;
        std::array<u8, 65536> buffer{};
        harness_->run_until(
            [&] {
                // The kernel may take a part of the data, so the next pass goes on from the count
                // already sent.
                if (sent < data.size()) sent += kernel.send_some(data.subspan(sent));
                // The shutdown waits until the last byte is handed over, as nothing can be written
                // after it. With empty data that is the first pass. The flag keeps it from being
                // repeated.
                if (sent == data.size() && shutdown_after && !shut) {
                    kernel.shutdown_write();
                    shut = true;
                }
                for (;;) {
                    // A positive result is a byte count, 0 means nothing to read for now, -1 is
                    // the end of the stream, and other negative values are errors. So -1 gives
                    // error 0, while -ECONNRESET is kept as it is.
                    const long n = kernel.receive_some(buffer);
                    if (n == 0) break;
                    if (n < 0) {
                        result.ended = true;
                        result.error = n == -1 ? 0 : n;
                        break;
                    }
                    hash.update(ByteView(buffer).first(static_cast<std::size_t>(n)));
                    result.received += static_cast<std::size_t>(n);
                }
                // An end of stream alone does not stop the loop while data is still unsent, so a
                // peer that closes first still gets all of it. A stop_after of 0 holds at once and
                // limits the exchange to a single pass.
                return (result.ended && sent == data.size()) || result.received >= stop_after;
            },
            timeout_ms);
        result.hash = hash.hex();
        return result;
    }

    std::unique_ptr<TunHarness> harness_;
    BridgeSink* sink_ = nullptr;
};

// tcpdump on the TUN device, writing a capture file for the test to read back.
class Capture {
public:
    explicit Capture(const std::string& interface)
        : path_(std::filesystem::temp_directory_path() /
                ("vk-netstack-" + std::to_string(getpid()) + ".pcap")),
          log_(path_.string() + ".log") {
        const std::string file = path_.string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 goes to the log because tcpdump reports there that it is listening, which
        // wait_ready looks for.
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Immediate mode hands packets over without buffering and -U writes them to the file as
        // they come, so the capture does not lag behind the test.
        const char* argv[] = {
            "tcpdump", "-i",   interface.c_str(), "--immediate-mode", "-U", "-n", "-w", file.c_str(),
            "tcp",     nullptr};
        posix_spawnp(&pid_, "tcpdump", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Capture() {
        // tcpdump has to be gone before its files are removed.
        stop();
        std::filesystem::remove(path_);
        std::filesystem::remove(log_);
    }
    // Packets sent before tcpdump listens would be missing from the capture, so the test calls
    // this before it connects. The log is read again from the start on each check, for up to 10
    // seconds.
    bool wait_ready(TunHarness& harness) {
        return harness.run_until(
            [&] {
                std::ifstream in(log_);
                std::stringstream text;
                text << in.rdbuf();
                return text.str().find("listening on") != std::string::npos;
            },
            10000);
    }
    void stop() {
        // Makes a second call harmless: the destructor calls stop again after a test has already
        // done so.
        if (pid_ <= 0) return;
        // SIGINT lets tcpdump close its file in order. Waiting for it reaps the child and means
        // the file is complete when lines reads it.
        kill(pid_, SIGINT);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    std::vector<std::string> lines() {
        std::stringstream text(run_command("tcpdump -r " + path_.string() + " -nn 2>/dev/null"));
        std::vector<std::string> out;
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }

private:
    // Declared before log_, whose initializer reads it.
    std::filesystem::path path_;
    std::string log_;
    pid_t pid_ = 0;
};

TEST_F(TunTest, HeldSynAckShowsInTheCapture) {
    Capture capture(harness_->interface_name());
    ASSERT_TRUE(capture.wait_ready(*harness_));
    accept({.hold_syn_ack = true});
    KernelSocket kernel = connect();
    // Hold past the kernel's first SYN retransmission (1 s).
    ASSERT_TRUE(harness_->run_until([&] { return connection(kernel) != nullptr; }, 5000));
    harness_->run_for(1500);
    EXPECT_FALSE(kernel.connected());
    EXPECT_EQ(state_of(kernel), TcpState::syn_received);

    harness_->stack().release_syn_ack(connection(kernel)->socket);
    ASSERT_TRUE(harness_->run_until(
        [&] { return kernel.connected() && state_of(kernel) == TcpState::established; }, 5000));
    // Leaves tcpdump time to pick up the end of the handshake before it is stopped.
    harness_->run_for(200);
    capture.stop();

    int syns_before_answer = 0;
    bool answered = false;
    // "[S]," is a plain SYN and "[S.]," a SYN-ACK. SYNs count until the first answer, so at least
    // two means the original and one retransmission went by while the answer was held. The check
    // on answered matters too: without a SYN-ACK line the mss check would never run.
    for (const auto& line : capture.lines()) {
        if (line.find("Flags [S],") != std::string::npos && !answered) ++syns_before_answer;
        if (line.find("Flags [S.],") != std::string::npos) {
            answered = true;
            EXPECT_NE(line.find("mss 1360"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_GE(syns_before_answer, 2);
}

TEST_F(TunTest, CloseWhileTheSynAckIsHeld) {
    harness_->accept_on(port, {.hold_syn_ack = true});
    KernelSocket kernel = connect();
    ASSERT_TRUE(harness_->run_until([&] { return connection(kernel) != nullptr; }, 5000));
    // Kept from before the close, because the release further down still needs the handle.
    const SocketHandle socket = connection(kernel)->socket;
    harness_->stack().close(socket);
    harness_->run_for(500);
    EXPECT_FALSE(kernel.connected());

    // Once released, the kernel connects and reads the end of the stream.
    harness_->stack().release_syn_ack(socket);
    // The kernel's side is left open on purpose. Its own FIN would move the stack on from
    // fin_wait_2, the state expected below.
    const Exchange result = exchange(kernel, {}, false, 5000);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.received, 0u);
    EXPECT_TRUE(harness_->run_until([&] { return state_of(kernel) == TcpState::fin_wait_2; }, 5000));
}

TEST_F(TunTest, BulkTransferBothWays) {
    // Different seeds per direction, so data from the wrong stream would show up in the hashes.
    const ByteBuffer up = random_bytes(8 << 20, 1);
    const ByteBuffer down = random_bytes(8 << 20, 2);
    accept({}, down);
    KernelSocket kernel = connect();
    const Exchange result = exchange(kernel, up);
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.received, down.size());
    EXPECT_EQ(result.hash, hash_of(down));
    ASSERT_NE(sink_, nullptr);
    EXPECT_EQ(sink_->received, up.size());
    EXPECT_EQ(sink_->received_hash(), hash_of(up));
}

TEST_F(TunTest, KernelSeesTheWindowScale) {
    struct Case {
        std::size_t receive_size;
        const char* expected;
    };
    // The window field holds at most 65535, so the scale is the smallest shift that makes the
    // buffer fit. 262144 >> 2 is 65536, one too many, and >> 3 is 32768, so 3. 81920 does not fit,
    // but >> 1 gives 40960, so 1.
    for (const Case& c : {Case{262144, "wscale:3,"}, Case{81920, "wscale:1,"}}) {
        accept({.receive_size = c.receive_size});
        KernelSocket kernel = connect();
        ASSERT_TRUE(harness_->run_until([&] { return kernel.connected(); }, 5000));
        // ss prints the peer's scale first and the socket's own after the comma, so the comma in
        // the expected text pins the number to the stack's side.
        const std::string ss =
            run_command("ss -tin dst 10.77.0.2 sport = :" + std::to_string(kernel.local_port()));
        EXPECT_NE(ss.find(c.expected), std::string::npos) << ss;
    }
}

// Small game messages never fill the congestion window, so their acknowledgments leave it as it
// was: bulk data that follows them goes out in the initial window of ten segments.
TEST_F(TunTest, BulkAfterSmallMessagesStartsWithTheInitialWindow) {
    accept({});
    KernelSocket kernel = connect();
    ASSERT_TRUE(harness_->run_until([&] { return state_of(kernel) == TcpState::established; }, 5000));
    Stack& stack = harness_->stack();
    const SocketHandle socket = connection(kernel)->socket;
    const ByteBuffer message = random_bytes(100, 10);
    std::array<u8, 4096> buffer{};
    // Sends 100000 bytes in all, enough to open the window far beyond ten segments if these
    // acknowledgments counted. The kernel is drained each round so that its receive window stays
    // open.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(stack.send(socket, message), message.size());
        harness_->run_for(2);
        while (kernel.receive_some(buffer) > 0) {
        }
    }
    // An empty send buffer means all messages are acknowledged, so nothing in flight takes up part
    // of the window.
    ASSERT_TRUE(harness_->run_until([&] { return stack.send_fill(socket) == 0; }, 5000));

    const ByteBuffer bulk = random_bytes(1 << 20, 11);
    EXPECT_GT(stack.send(socket, bulk), 0u);
    // Taken after send and just before a single pump, so the difference is what that pump put out,
    // before acknowledgments for the bulk data could widen the window.
    const u64 before = harness_->packets_to_kernel();
    harness_->pump();
    EXPECT_EQ(harness_->packets_to_kernel() - before, 10u);
}

TEST_F(TunTest, SlowReaderOnTheStackSide) {
    const ByteBuffer up = random_bytes(2 << 20, 3);
    BridgeSink*& sink = accept({.receive_size = 65536});
    KernelSocket kernel = connect();
    ASSERT_TRUE(harness_->run_until([&] { return sink != nullptr; }, 5000));
    // Paused before the kernel sends its first byte, so the data piles up in the receive buffer
    // instead of reaching the sink.
    sink->paused = true;
    std::size_t sent = 0;
    harness_->run_until(
        [&] {
            sent += kernel.send_some(ByteView(up).subspan(sent));
            Connection* c = connection(kernel);
            // 65536 is the whole receive_size, so the buffer is full and the advertised window is
            // shut.
            return c && harness_->stack().receive_fill(c->socket) == 65536;
        },
        10000);
    harness_->run_for(1000);  // the kernel probes the closed window meanwhile
    Connection* c = connection(kernel);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(harness_->stack().receive_fill(c->socket), 65536u);
    int unsent = 0;
    // SIOCOUTQ gives the bytes still in the kernel's send queue. A count above zero shows that the
    // pressure reached the sender.
    ioctl(kernel.fd(), SIOCOUTQ, &unsent);
    EXPECT_GT(unsent, 0);

    sink->paused = false;
    // Goes on from the bytes the kernel already took. The sink's hash then covers both parts in
    // order, with nothing lost or doubled by the pause.
    const Exchange rest = exchange(kernel, ByteView(up).subspan(sent));
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(sink->received, up.size());
    EXPECT_EQ(sink->received_hash(), hash_of(up));
}

TEST_F(TunTest, SlowReaderOnTheKernelSide) {
    const ByteBuffer down = random_bytes(2 << 20, 4);
    accept({}, down, true);
    // A small receive buffer, so 2 MiB cannot disappear into the kernel while nobody reads.
    KernelSocket kernel = connect(4096);
    ASSERT_TRUE(harness_->run_until([&] { return kernel.connected(); }, 5000));
    // The kernel does not read: its window shuts and the stack has to probe.
    harness_->run_for(3000);
    Connection* c = connection(kernel);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(harness_->stack().send_fill(c->socket), 0u);

    const Exchange result = exchange(kernel, {}, true);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.received, down.size());
    EXPECT_EQ(result.hash, hash_of(down));
}

TEST_F(TunTest, KernelHalfClosesFirst) {
    const ByteBuffer down = random_bytes(100000, 5);
    accept({}, down);
    KernelSocket kernel = connect();
    const u8 hello[] = {'h', 'e', 'l', 'l', 'o'};
    // The shutdown follows right after the five bytes, so the stack has to go on sending its
    // 100000 bytes to a peer that has already closed its own direction.
    const Exchange result = exchange(kernel, hello);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.hash, hash_of(down));
    EXPECT_EQ(sink_->received, 5u);
    // The result is left unused because the next line checks the state. A connection that has been
    // dropped counts as closed here.
    harness_->run_until([&] { return state_of(kernel) == TcpState::closed; }, 5000);
    EXPECT_EQ(state_of(kernel), TcpState::closed);
}

TEST_F(TunTest, StackHalfClosesFirst) {
    const ByteBuffer down = random_bytes(10000, 6);
    const ByteBuffer up = random_bytes(50000, 7);
    accept({}, down, true);
    KernelSocket kernel = connect();
    // Read the stack's data and its FIN before sending anything.
    const Exchange first = exchange(kernel, {}, false);
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(first.hash, hash_of(down));
    // The stack's FIN is acknowledged while the kernel's direction is still open, so the stack
    // must still accept data.
    ASSERT_TRUE(harness_->run_until([&] { return state_of(kernel) == TcpState::fin_wait_2; }, 5000));
    // A single pass, as stop_after is 0 and the stream's end was read before. The shutdown follows
    // only if that pass hands over all 50000 bytes, and the time_wait below depends on it.
    exchange(kernel, up, true, 10000, 0);
    ASSERT_TRUE(harness_->run_until([&] { return state_of(kernel) == TcpState::time_wait; }, 10000));
    EXPECT_EQ(sink_->received_hash(), hash_of(up));
}

TEST_F(TunTest, ResetPaths) {
    accept({});
    // The stack aborts: the kernel sees the reset.
    KernelSocket aborted = connect();
    ASSERT_TRUE(harness_->run_until([&] { return aborted.connected(); }, 5000));
    harness_->stack().abort(connection(aborted)->socket);
    const Exchange seen = exchange(aborted, {}, false, 5000);
    EXPECT_EQ(seen.error, -ECONNRESET);

    // The kernel aborts: the stack's socket closes.
    KernelSocket resetting = connect();
    ASSERT_TRUE(harness_->run_until([&] { return resetting.connected(); }, 5000));
    // Read before the reset, as the lookup below needs the port after the socket is gone.
    const u16 resetting_port = resetting.local_port();
    resetting.reset();
    ASSERT_TRUE(harness_->run_until(
        [&] {
            // Looked up directly and not through state_of, which would also report closed if there
            // were no connection at all.
            Connection* c = harness_->connection_on(resetting_port);
            return c && harness_->stack().state(c->socket) == TcpState::closed;
        },
        5000));

    // A held SYN-ACK whose game server never came: the kernel's connect is refused.
    harness_->accept_on(port + 2, {.hold_syn_ack = true});
    // Connecting succeeds here even where it will be refused, because the outcome arrives later
    // and is read through exchange.
    auto held = KernelSocket::connect(port + 2);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(harness_->run_until([&] { return connection(*held) != nullptr; }, 5000));
    harness_->stack().abort(connection(*held)->socket);
    // A reset that meets a socket still waiting for its SYN-ACK gives ECONNREFUSED. The
    // established socket at the top of this test gets ECONNRESET instead.
    EXPECT_EQ(exchange(*held, {}, false, 5000).error, -ECONNREFUSED);

    // Nobody accepts on another port: the kernel's connect is refused.
    auto refused = KernelSocket::connect(port + 1);
    ASSERT_TRUE(refused.has_value());
    const Exchange refusal = exchange(*refused, {}, false, 5000);
    EXPECT_EQ(refusal.error, -ECONNREFUSED);
}

TEST_F(TunTest, FiveHundredConcurrentConnections) {
    constexpr std::size_t count = 500;
    AcceptOptions options{.receive_size = 16384, .send_size = 16384};
    // The sinks echo, so the comparison is made on the kernel side: sink_ shows just one of the
    // 500.
    accept(options, {}, false, true);
    std::vector<KernelSocket> kernels;
    std::vector<ByteBuffer> messages;
    for (std::size_t i = 0; i < count; ++i) {
        // Opened without waiting for one another, so the handshakes overlap.
        kernels.push_back(connect());
        // Seeds 100 to 599 give the connections different payloads, so an echo that went to the
        // wrong one would not match.
        messages.push_back(random_bytes(3000, 100 + i));
    }
    std::vector<std::size_t> sent(count), received(count);
    std::vector<ByteBuffer> echoes(count);
    std::array<u8, 4096> buffer{};
    const bool done = harness_->run_until(
        [&] {
            std::size_t complete = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (sent[i] < messages[i].size())
                    sent[i] += kernels[i].send_some(ByteView(messages[i]).subspan(sent[i]));
                // One read per connection and pass, so none holds up the others. A result of 0 or
                // below is skipped, and a connection that failed shows up as a timeout.
                const long n = kernels[i].receive_some(buffer);
                if (n > 0) echoes[i].insert(echoes[i].end(), buffer.begin(), buffer.begin() + n);
                if (echoes[i].size() == messages[i].size()) ++complete;
            }
            return complete == count;
        },
        patience_ms);
    EXPECT_TRUE(done);
    // Nothing was closed, so all of them must still be listed.
    EXPECT_EQ(harness_->connections().size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(echoes[i], messages[i]) << i;
}

TEST_F(TunTest, BulkTransferThroughLossDelayAndReordering) {
    // 20 per mille is a loss of 2 in 100 packets, and 30 per mille reorders 3 in 100.
    harness_->set_impairment({.loss_permille = 20, .reorder_permille = 30, .delay_ms = 5});
    const ByteBuffer up = random_bytes(1 << 20, 8);
    const ByteBuffer down = random_bytes(1 << 20, 9);
    accept({}, down);
    KernelSocket kernel = connect();
    const Exchange result = exchange(kernel, up, true, 120000);
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.hash, hash_of(down));
    EXPECT_EQ(sink_->received_hash(), hash_of(up));
    // Shows that losses really hit the stack's own data. Matching hashes alone would also pass on
    // a clean link.
    EXPECT_GT(harness_->stack().counters().retransmissions, 0u);
}

// Losses in bursts with a 1 MiB window on both sides: the kernel takes up SACK and timestamps,
// and each side repairs several holes per round trip.
TEST_F(TunTest, BulkTransferThroughBurstLossWithSack) {
    harness_->set_impairment({.loss_permille = 2, .burst_length = 6, .delay_ms = 5});
    const ByteBuffer up = random_bytes(4 << 20, 10);
    const ByteBuffer down = random_bytes(4 << 20, 11);
    accept({.receive_size = 1 << 20, .send_size = 1 << 20}, down);
    // The kernel's buffer has to be large as well, since the smaller side would limit how much is
    // in flight and so how many holes one round trip can hold.
    KernelSocket kernel = connect(1 << 20);
    const Exchange result = exchange(kernel, up, true, 120000);
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.hash, hash_of(down));
    EXPECT_EQ(sink_->received_hash(), hash_of(up));
    EXPECT_GT(harness_->stack().counters().retransmissions, 0u);

    tcp_info info{};
    socklen_t length = sizeof info;
    // tcpi_options holds the options agreed in the handshake, so it can still be read after the
    // transfer, as long as the socket is open.
    ASSERT_EQ(getsockopt(kernel.fd(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_NE(info.tcpi_options & TCPI_OPT_SACK, 0);
    EXPECT_NE(info.tcpi_options & TCPI_OPT_TIMESTAMPS, 0);
}

// With checksum and segmentation offloads on the TUN device the kernel hands over segments of up
// to 64 KiB with partial checksums; the stack takes them whole, and its own segments reach the
// kernel intact.
class TunOffloadTest : public TunTest {
protected:
    bool offloads() const override { return true; }
};

TEST_F(TunOffloadTest, KernelSendsLargeSegmentsAndDataArrivesIntactBothWays) {
    // Asks the device first, so that offloads that were not turned on can be told from a kernel
    // that sent no large segments.
    const std::string features = run_command("ethtool -k " + harness_->interface_name());
    EXPECT_NE(features.find("tcp-segmentation-offload: on"), std::string::npos) << features;
    const ByteBuffer up = random_bytes(8 << 20, 12);
    const ByteBuffer down = random_bytes(8 << 20, 13);
    accept({.receive_size = 1 << 20}, down);
    KernelSocket kernel = connect(1 << 20);
    const Exchange result = exchange(kernel, up);
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.hash, hash_of(down));
    ASSERT_NE(sink_, nullptr);
    EXPECT_EQ(sink_->received_hash(), hash_of(up));
    // The data would also arrive intact in ordinary segments, so the counter is what proves that
    // large ones were taken.
    EXPECT_GT(harness_->large_segments_from_kernel(), 0u);
}

// Large segments lost and reordered: SACK repairs holes as wide as one of them.
TEST_F(TunOffloadTest, LargeSegmentsThroughLossAndReordering) {
    harness_->set_impairment({.loss_permille = 20, .reorder_permille = 30, .delay_ms = 2});
    // The larger transfer goes from the kernel to the stack, the direction in which the large
    // segments travel.
    const ByteBuffer up = random_bytes(4 << 20, 14);
    const ByteBuffer down = random_bytes(1 << 20, 15);
    accept({.receive_size = 1 << 20}, down);
    KernelSocket kernel = connect(1 << 20);
    const Exchange result = exchange(kernel, up, true, 120000);
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.hash, hash_of(down));
    ASSERT_NE(sink_, nullptr);
    EXPECT_EQ(sink_->received_hash(), hash_of(up));
    EXPECT_GT(harness_->large_segments_from_kernel(), 0u);
}

}  // namespace
}  // namespace veskaloom::netstack

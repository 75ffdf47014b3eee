// Boost routing end to end on the test bed: the engine runs as the boost service runs it, in
// the pc namespace, over the agent's PoP-list cache and the user's choice; the pc's own kernel
// connects, pings and sends as a player's game would, and the fake edge answers. What is checked
// is what shows from outside: the adapter and its routes in the kernel, status.json, where the
// connections land, the log.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/boost/bed/edge_bed.hpp"
#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/bypass.hpp"
#include "agent/boost/run_engine.hpp"
#include "agent/measure/measurement.hpp"
#include "agent/state/boost.hpp"
#include "netstack/packet/checksum.hpp"
#include "platform/files.hpp"
#include "platform/tcp_stream.hpp"
#include "platform/unique_fd.hpp"
#include "proto/control.hpp"
#include "testkit/eventually.hpp"
#include "testkit/ip_command.hpp"
#include "testkit/java_handshake_bytes.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/notify_socket.hpp"
#include "testkit/root.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::boost {
namespace {

using namespace test;
using namespace std::chrono_literals;
using veskaloom::test::eventually;
using veskaloom::test::ip;

constexpr Ipv4Address k_usual = game_address(1);  // PoP 1's address for the game
constexpr Ipv4Address k_entry = game_address(2);  // PoP 2's address for the same game
// A second game address of PoP 1, with no counterpart at PoP 2.
constexpr Ipv4Address k_other = game_address(3);
// What the engine asks a lookup service about a TCP flow to k_usual on k_echo_port. Tests script
// their answers under this path.
const std::string k_endpoint_path = "/v1/endpoint/1/tcp/25565";

// The answer that the game's host is linked to PoP 2, 10 ms away. Both values come back in
// status.json, as the way's `home` and `host_ms`.
std::string way_to_pop_2() {
    return R"({"state":"online","mesh":false,"links":[{"pop_id":2,"role":"active","agent_rtt_ms":10}],)"
           R"("pop_rtt_ms":{}})";
}

// A TCP client of the pc that sends and reads back what the echo returns.
class Client {
public:
    // The limits are wide enough for a SYN that the engine holds back while it waits for a lookup.
    // Failures return to the caller as errors, so a test can print them.
    static Result<Client> connect(Ipv4Endpoint to) {
        platform::TcpStream stream = VK_TRY(platform::TcpStream::connect(to, 5000));
        VK_TRY(stream.set_receive_timeout(5000));
        return Client(std::move(stream));
    }

    // Sends the bytes and reads as many back.
    Result<ByteBuffer> echo(ByteView bytes) {
        VK_TRY(stream_.write_all(bytes));
        ByteBuffer back(bytes.size());
        // TCP may give the bytes back in pieces, so reading goes on until as many have come as
        // were sent. A read of 0 means the other side closed, and without that check the loop
        // would not end.
        for (std::size_t got = 0; got < back.size();) {
            const std::size_t read = VK_TRY(stream_.read_some(MutableByteView(back).subspan(got)));
            if (read == 0) return Error("the connection ended");
            got += read;
        }
        return back;
    }

private:
    explicit Client(platform::TcpStream stream) : stream_(std::move(stream)) {}
    platform::TcpStream stream_;
};

ByteBuffer bytes_of(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// A Minecraft Java handshake (login intent) naming `host`.
ByteBuffer java_handshake(std::string_view host) {
    return veskaloom::test::java_frame(veskaloom::test::java_handshake_body(host, 763));
}

// An echo request to `to` from a raw socket; gives how long the reply took, none when no reply
// from `to` came within `limit`.
std::optional<std::chrono::milliseconds> ping(Ipv4Address to, std::chrono::milliseconds limit) {
    // A raw ICMP socket needs root. It gets the ICMP packets that reach this namespace, each with
    // its IPv4 header in front, so the loop below has to pick out its own reply.
    platform::UniqueFd socket(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!socket) return std::nullopt;
    std::array<u8, 16> request{};
    request[0] = ICMP_ECHO;
    store_be16(&request[4], 0x5eed);
    store_be16(&request[6], 1);
    // Computed last, while the checksum field itself is still zero: the identifier and sequence
    // number are part of the sum.
    store_be16(&request[2], packet::checksum_finish(packet::checksum_add(request)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.to_u32());
    const auto start = std::chrono::steady_clock::now();
    if (::sendto(socket.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) < 0)
        return std::nullopt;
    // Each receive gives up after 100 ms, so the loop gets to look at `limit` even when nothing
    // arrives.
    timeval wait{0, 100000};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (std::chrono::steady_clock::now() - start < limit) {
        std::array<u8, 256> reply;
        const ssize_t length = ::recv(socket.get(), reply.data(), reply.size(), 0);
        // 20 bytes of IPv4 header and 8 of ICMP are the least a reply can have. The -1 of a
        // timed-out receive is also below 28 and goes round again.
        if (length < 28) continue;
        // The low four bits count the header in 32-bit words: 5 gives 20 bytes, more when there
        // are options.
        const std::size_t header = std::size_t{reply[0] & 0x0fu} * 4;
        // Offset 12 is the sender's address. Together with the type and the identifier it keeps
        // out other ICMP traffic, such as errors or replies meant for someone else.
        if (load_be32(&reply[12]) != to.to_u32() || reply[header] != ICMP_ECHOREPLY ||
            load_be16(&reply[header + 4]) != 0x5eed)
            continue;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    }
    return std::nullopt;
}

// Taking the lines empties the capture, and lines without `text` are lost as well. So a second
// call sees only what was logged since the first, which the network-change test relies on.
std::vector<std::string> log_lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& line : veskaloom::test::LogCapture::instance().take())
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

class EngineNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for network namespaces");
        // PoP 2 answers faster, so it is asked first and is the better entry.
        Result<std::unique_ptr<EdgeBed>> bed =
            EdgeBed::create({{1, 40}, {2, 5}}, {k_usual, k_entry, k_other});
        ASSERT_TRUE(bed) << bed.error().to_string();
        bed_ = bed.release_value();
        std::filesystem::create_directories(paths_.state_dir / "boost");
        // Throws away what was logged before, so the counts of log lines belong to this test
        // alone.
        veskaloom::test::LogCapture::instance().take();
    }

    // Runs also when an assertion ended the test early. A std::thread destroyed while still
    // joinable would end the whole test process.
    void TearDown() override { stop_engine(); }

    // Pair number 1 stands at both PoPs, which makes k_usual and k_entry two addresses of one
    // game. Number 2 is at PoP 1 only. The list routes three addresses in all.
    static std::vector<ListedPop> game_pops() {
        return {{.id = 1, .pairs = {{1, k_usual}, {2, k_other}}}, {.id = 2, .pairs = {{1, k_entry}}}};
    }

    // Signed with the key whose public half start_engine() hands over as trusted. The tests write
    // the list before they start the engine.
    void write_list(const std::vector<ListedPop>& pops) { signer_.write_cache(paths_.state_dir, 1, pops); }

    // Runs the engine on a thread of this process. A new thread shares its creator's network
    // namespace, so the engine works in the pc namespace just as the test's own sockets do. Its
    // lookups go to the port of the bed's HTTP stubs.
    void start_engine() {
        BoostSettings settings;
        settings.paths = paths_;
        settings.trusted_keys = signer_.trusted_keys();
        settings.probe_port = k_lookup_port;
        auto [stop, stop_request] = async::make_oneshot<BoostStop>();
        stop_.emplace(std::move(stop));
        engine_ =
            std::thread([this, settings = std::move(settings), request = std::move(stop_request)]() mutable {
                // `end_` is written on the engine's thread and read in stop_engine() after the
                // join, so it needs no lock.
                end_ = run_boost_engine(std::move(settings), std::move(request));
            });
    }

    void stop_engine() {
        // Nothing to do when no engine was started or it has already been joined, so a test that
        // never calls start_engine() passes through TearDown unharmed.
        if (!engine_.joinable()) return;
        (void)stop_->send(BoostStop{});
        engine_.join();
        // The engine has to end without an error, in every test that started it.
        EXPECT_TRUE(end_) << end_.error().to_string();
    }

    // Gives none while the file is not there or cannot be parsed, so a polling test simply tries
    // again. Each call reads the file afresh, and two calls may see different states.
    std::optional<state::BoostStatus> status() const {
        const auto text =
            platform::read_text_file_capped(paths_.state_dir / "boost" / "status.json", 1 << 20);
        if (!text) return std::nullopt;
        Result<state::BoostStatus> status = state::deserialize_boost_status(*text);
        return status ? std::optional(status.release_value()) : std::nullopt;
    }

    bool status_is(state::BoostState state) const {
        const auto current = status();
        return current && current->state == state;
    }

    static bool adapter_exists() { return interface_index(std::string(k_adapter_name)) != 0; }

    // The destinations routed through the adapter, as the kernel shows them.
    static AddressSet kernel_routes() {
        AddressSet shown;
        // When the command fails, for instance because there is no adapter, the set stays empty.
        Result<std::string> out = ip({"-j", "route", "show", "dev", std::string(k_adapter_name)});
        if (!out) return shown;
        for (const nlohmann::json& route : nlohmann::json::parse(*out))
            shown.insert(*Ipv4Address::parse(route["dst"].get<std::string>()));
        return shown;
    }

    // Boost is on with the adapter open and both PoPs measured.
    void run_measured() {
        write_list(game_pops());
        start_engine();
        ASSERT_TRUE(eventually(
            [&] {
                const auto current = status();
                return current && current->state == state::BoostState::on && current->places.size() == 2 &&
                       current->places[0].ping_ms && current->places[1].ping_ms;
            },
            10s));
    }

    // Both PoPs get the same script, so a test need not care which of them the engine asks.
    void answer_lookups(const std::string& path, std::vector<veskaloom::test::StubResponse> script) {
        for (const u16 pop : {u16{1}, u16{2}}) bed_->lookup(pop).on("GET", path, script);
    }

    // Counted over both PoPs together: 1 means that one was asked, once, and the other not at all.
    std::size_t lookups_asked(const std::string& path) const {
        std::size_t count = 0;
        for (const u16 pop : {u16{1}, u16{2}})
            for (const veskaloom::test::StubRequest& request : bed_->lookup(pop).requests())
                count += request.target == path;
        return count;
    }

    std::unique_ptr<EdgeBed> bed_;
    veskaloom::test::TempDir dir_;
    // Built from dir_, which therefore has to be declared above it.
    platform::AgentPaths paths_ = platform::paths_in_dir(dir_.path());
    ListSigner signer_;
    std::optional<async::OneShotSender<BoostStop>> stop_;
    std::thread engine_;
    Result<void> end_;
};

TEST_F(EngineNetns, WithoutAChoiceBoostIsOnAndRoutesThePopAddresses) {
    write_list(game_pops());
    start_engine();
    // No choice has been saved in this test, so "on" is what the engine does by default.
    ASSERT_TRUE(eventually([&] { return adapter_exists() && status_is(state::BoostState::on); }, 2s));
    EXPECT_EQ(kernel_routes(), (AddressSet{k_usual, k_entry, k_other}));
    const state::BoostStatus shown = *status();
    ASSERT_EQ(shown.places.size(), 2u);
    EXPECT_EQ(shown.places[0].name, "PoP 1");
    EXPECT_EQ(shown.places[1].name, "PoP 2");
    // No connection has been made yet, so there is no entry to show.
    EXPECT_FALSE(shown.location);
    EXPECT_EQ(log_lines_with("boost routing is").size(), 1u);
}

// The client dials PoP 1's address. The lookup names PoP 2 as the host's PoP, and pair 1 of the
// list gives k_entry as the same game's address there. PoP 2 also answers pings faster, 5 ms
// against 40, so the connection should come out at k_entry while the client still believes it
// talks to k_usual.
TEST_F(EngineNetns, AConnectionEntersAtTheChosenPopAndEchoesIntact) {
    answer_lookups(k_endpoint_path, {veskaloom::test::StubResponse(200, way_to_pop_2())});
    run_measured();

    Result<Client> client = Client::connect({k_usual, k_echo_port});
    ASSERT_TRUE(client) << client.error().to_string();
    const ByteBuffer sent = bytes_of("a game's first words");
    // A failed echo turns into an empty buffer, which differs from what was sent and so fails the
    // comparison.
    EXPECT_EQ(client->echo(sent).value_or(ByteBuffer{}), sent);
    EXPECT_EQ(bed_->echo_connections(k_entry), std::vector<ByteBuffer>{sent}) << "it landed at the entry";
    EXPECT_TRUE(bed_->echo_connections(k_usual).empty());
    EXPECT_EQ(log_lines_with("enters at").size(), 1u);

    // status.json may follow the connection with some delay, so the test waits for the location
    // before it looks at the details.
    ASSERT_TRUE(eventually([&] { return status() && status()->location; }, 5s));
    const state::BoostStatus shown = *status();
    EXPECT_EQ(shown.location, "PoP 2");
    ASSERT_TRUE(shown.way);
    EXPECT_EQ(shown.way->usual, "PoP 1");
    EXPECT_EQ(shown.way->home, "PoP 2");
    EXPECT_EQ(shown.way->host_ms, 10.0);
}

TEST_F(EngineNetns, ALookupSlowerThanItsLimitSendsTheFlowToItsDestination) {
    // Both PoPs take 1500 ms to answer, so asking the other one does not help either.
    answer_lookups(k_endpoint_path, {veskaloom::test::StubResponse(200, way_to_pop_2()).after(1500ms)});
    run_measured();

    const auto start = std::chrono::steady_clock::now();
    Result<Client> client = Client::connect({k_usual, k_echo_port});
    ASSERT_TRUE(client) << client.error().to_string();
    // The client's connect cannot finish before the engine lets the SYN go. At least 600 ms show
    // that it was held for the lookup and not sent on at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms) << "the SYN waited for the lookup";
    const ByteBuffer sent = bytes_of("straight on");
    EXPECT_EQ(client->echo(sent).value_or(ByteBuffer{}), sent);
    // The late answer names PoP 2, yet the flow already went to the address the client dialled and
    // has to stay there.
    EXPECT_EQ(bed_->echo_connections(k_usual), std::vector<ByteBuffer>{sent});
    EXPECT_TRUE(bed_->echo_connections(k_entry).empty());
}

// The port's answer is just "shared", so the destination alone does not tell which host is meant.
// The engine has to read the client's first bytes, find the name in the handshake and ask a second
// time.
TEST_F(EngineNetns, AJavaHandshakeToASharedPortIsLookedUpByItsHostAndReplayedAtTheEntry) {
    answer_lookups(k_endpoint_path, {veskaloom::test::StubResponse(200, R"({"state":"shared"})")});
    answer_lookups("/v1/status/lobby", {veskaloom::test::StubResponse(200, way_to_pop_2())});
    run_measured();

    Result<Client> client = Client::connect({k_usual, k_echo_port});
    ASSERT_TRUE(client) << client.error().to_string();
    // Capitals, the rest of the domain and the final dot must not matter: "Lobby.Example.net." is
    // asked as "lobby".
    const ByteBuffer handshake = java_handshake("Lobby.Example.net.");
    EXPECT_EQ(client->echo(handshake).value_or(ByteBuffer{}), handshake);
    EXPECT_EQ(lookups_asked("/v1/status/lobby"), 1u);
    const std::vector<ByteBuffer> at_entry = bed_->echo_connections(k_entry);
    ASSERT_EQ(at_entry.size(), 1u);
    // The engine read these bytes before it knew the entry. Unless it sent them again there, the
    // server would miss the start of the conversation.
    EXPECT_EQ(at_entry[0], handshake) << "the entry got the handshake first";
    EXPECT_EQ(log_lines_with("a player's connection to 198.51.100.1:25565 enters at 198.51.100.2").size(),
              1u);
}

TEST_F(EngineNetns, APingIsAnsweredWithThePopsRoundTrip) {
    // Raised from 40 ms before the engine starts, so a reply that follows the PoP's pong cannot
    // take less than 150 ms. The edge's own kernel, which holds k_usual, would answer a ping
    // almost at once.
    bed_->set_pong_delay(1, 150);
    write_list(game_pops());
    start_engine();
    ASSERT_TRUE(eventually([&] { return kernel_routes().contains(k_usual); }, 2s));

    const std::optional<std::chrono::milliseconds> round_trip = ping(k_usual, 3s);
    ASSERT_TRUE(round_trip) << "no echo reply";
    EXPECT_GE(*round_trip, 150ms);

    // With PoP 1 silent, a reply could only be made up by the engine or come from the edge's
    // kernel, and neither may happen.
    bed_->set_silent(1, true);
    EXPECT_FALSE(ping(k_usual, 1s)) << "without the PoP's answer no reply comes";
}

TEST_F(EngineNetns, TurningBoostOffKeepsALiveConnectionsRouteUntilItCloses) {
    write_list(game_pops());
    start_engine();
    ASSERT_TRUE(eventually([&] { return kernel_routes().contains(k_usual); }, 2s));
    // Held in an optional so that the test can close the connection at a moment of its choosing,
    // with reset(). Which address it lands on does not matter here, as every edge address echoes.
    std::optional<Client> client;
    {
        Result<Client> made = Client::connect({k_usual, k_echo_port});
        ASSERT_TRUE(made) << made.error().to_string();
        client.emplace(made.release_value());
    }
    ASSERT_TRUE(client->echo(bytes_of("before")));

    // The choice is saved while the engine runs, and the engine has to pick it up by itself.
    ASSERT_TRUE(state::save_boost_choice(paths_, false));
    // The two addresses without a flow lose their routes. k_usual has to keep its own, or the open
    // connection's packets would no longer reach the adapter.
    ASSERT_TRUE(eventually([&] { return kernel_routes() == AddressSet{k_usual}; }, 5s));
    std::this_thread::sleep_for(3s);  // more steps: the route in use stays
    EXPECT_TRUE(adapter_exists());
    EXPECT_EQ(kernel_routes(), AddressSet{k_usual});
    EXPECT_EQ(client->echo(bytes_of("still there")).value_or(ByteBuffer{}), bytes_of("still there"));
    // The status already says off although the adapter is still there for the last connection.
    EXPECT_TRUE(status_is(state::BoostState::off));

    // Destroying the client closes its socket, which ends the last flow.
    client.reset();
    EXPECT_TRUE(eventually([&] { return !adapter_exists(); }, 8s)) << "the adapter goes with the last flow";
}

TEST_F(EngineNetns, ARemovedAdapterFailsAndIsMadeAgainLater) {
    write_list(game_pops());
    start_engine();
    ASSERT_TRUE(eventually([&] { return adapter_exists() && status_is(state::BoostState::on); }, 2s));
    // Taken before the deletion, so the time measured below covers both noticing the loss and
    // waiting for the next try.
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_TRUE(ip({"link", "delete", std::string(k_adapter_name)}));

    ASSERT_TRUE(eventually([&] { return status_is(state::BoostState::failed); }, 3s));
    EXPECT_EQ(status()->error, "Linux or another program removed the network adapter");
    EXPECT_EQ(log_lines_with("trying again every 30 s").size(), 1u);

    // The wait is longer than the 34 s allowed below, so an adapter that comes back a little late
    // fails with its measured time and not just as missing.
    ASSERT_TRUE(eventually([&] { return adapter_exists() && status_is(state::BoostState::on); }, 40s));
    const auto after = std::chrono::steady_clock::now() - removed;
    // The tries are 30 s apart. One second less and four more leave room for noticing the removal
    // and for making the adapter.
    EXPECT_GE(after, 29s);
    EXPECT_LE(after, 34s);
    EXPECT_EQ(kernel_routes(), (AddressSet{k_usual, k_entry, k_other}));
    // The error of the failed state must not linger once boost is on again.
    EXPECT_FALSE(status()->error);
}

TEST_F(EngineNetns, MovingTheDefaultRouteToAnotherUplinkIsANetworkChange) {
    write_list(game_pops());
    start_engine();
    // The engine reports its first look at the network as a change too. Waiting for that line
    // takes it out of the log capture, so the next one found can only come from the move.
    ASSERT_TRUE(eventually([&] { return !log_lines_with("the network changed").empty(); }, 3s));

    ASSERT_TRUE(bed_->move_to_second_uplink());
    EXPECT_TRUE(eventually([&] { return !log_lines_with("the network changed").empty(); }, 4s));
    // Connections still leave around the adapter, now by the second uplink.
    Result<Client> client = Client::connect({k_usual, k_echo_port});
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(client->echo(bytes_of("moved")).value_or(ByteBuffer{}), bytes_of("moved"));
}

TEST_F(EngineNetns, ProbesStillReachAPopWhoseAddressIsRoutedIntoTheAdapter) {
    std::vector<ListedPop> pops = game_pops();
    // Makes PoP 1's own address a routed one. Pings to it would then follow the route into the
    // adapter, unless the socket that sends them is bound around it.
    pops[0].pairs.emplace_back(3, pop_address(1));
    write_list(pops);
    start_engine();
    // Waits for the route first: before it exists, a probe would get out even from an unbound
    // socket and the test would show nothing.
    ASSERT_TRUE(eventually([&] { return kernel_routes().contains(pop_address(1)); }, 2s));

    // The engine's measurement.
    ASSERT_TRUE(eventually(
        [&] { return status() && status()->places.size() == 2 && status()->places[0].ping_ms; }, 10s));
    // A measurement socket of the agent's, bound around the adapter as the agent binds it.
    platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bind_around_boost_adapter(socket.get(), pop_address(1));
    const std::optional<ByteBuffer> probe = measure::probe_datagram(0x1234);
    ASSERT_TRUE(probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(k_pop_port);
    to.sin_addr.s_addr = htonl(pop_address(1).to_u32());
    // Read before sending. The engine pings this PoP too, so a higher count alone is no proof; the
    // token in the pong shows that this very probe was answered.
    const u64 pings_before = bed_->pings(1);
    ASSERT_GT(::sendto(socket.get(), probe->data(), probe->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              0);
    // Without a limit, a lost pong would block the test for good.
    timeval wait{3, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<u8, 256> pong;
    const ssize_t length = ::recv(socket.get(), pong.data(), pong.size(), 0);
    ASSERT_GT(length, 0) << "no pong";
    const auto message = proto::decode_control_packet(ByteView(pong).first(static_cast<std::size_t>(length)));
    ASSERT_TRUE(message && std::holds_alternative<proto::Pong>(message->message));
    EXPECT_EQ(std::get<proto::Pong>(message->message).token, 0x1234u);
    EXPECT_GT(bed_->pings(1), pings_before);
}

// Runs the engine as a separate program and not on a thread, so the signal reaches a real process.
// The child inherits the pc namespace, and that is why this process can look for its adapter and
// routes.
TEST_F(EngineNetns, SigtermOfTheServiceRemovesTheAdapterAndItsRoutes) {
    write_list(game_pops());
    // The program gets no settings from the test, so the key that signed the list has to reach it
    // through the config file in its folder.
    platform::write_file_atomically(
        paths_.config_file,
        as_bytes(fmt::format("[poplist]\ntrusted_keys = [\"{}\"]\n", to_base64(signer_.trusted_keys()[0]))),
        0600)
        .value();
    veskaloom::test::NotifySocket notify(dir_ / "notify");
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    // NOTIFY_SOCKET is set just around the start: the child inherits it, and nothing started later
    // in this process does.
    veskaloom::test::SpawnedProgram service({ENGINE_RUNNER, dir_.path().string()}, dir_ / "runner.log");
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(service.running());
    EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
    // Being ready does not yet mean that the routes are in place, so the test waits for all three
    // addresses of the list.
    ASSERT_TRUE(
        eventually([&] { return kernel_routes().size() == 3 && status_is(state::BoostState::on); }, 3s))
        << service.log();

    // An exit code of 0 means that the program handled SIGTERM and ended by itself; the signal's
    // default action would have killed it and left no time to clean up.
    ASSERT_EQ(service.terminate(), 0) << service.log();
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_FALSE(adapter_exists());
    EXPECT_TRUE(kernel_routes().empty());
    // The last status written must not go on claiming that boost is on after the service has gone.
    EXPECT_TRUE(status_is(state::BoostState::off));
}

}  // namespace
}  // namespace veskaloom::boost

// The doctor's checks on real files and real local servers: a TCP server that accepts, a UDP
// socket that only holds its port, a port nobody uses, and a name that does not resolve.

#include "agent/doctor/doctor_checks.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/state/claim.hpp"
#include "agent/state/saved_ports.hpp"
#include "platform/status_socket.hpp"
#include "testkit/answering_status_server.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::doctor {
namespace {

using test::write_text;

// A check without a code and a tunnel id, which is the form of the config, identity, claim and
// agent checks.
DoctorCheck check(std::string name, std::string result, std::string detail) {
    return DoctorCheck{std::move(name), std::move(result), std::move(detail), std::nullopt, std::nullopt};
}

// A socket of this type bound on 127.0.0.1 at a port the system picks.
struct BoundSocket {
    explicit BoundSocket(int type) : socket(test::bound_socket(type, {Ipv4Address(127, 0, 0, 1), 0})) {
        // A listening socket completes connections in the kernel, so a connect succeeds though
        // nothing here calls accept. A datagram socket just holds its port.
        if (type == SOCK_STREAM) ::listen(socket.get(), 4);
    }
    // The socket was bound to port 0, so the kernel has to be asked which port it chose.
    u16 port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        return test::endpoint_of(address).port;
    }
    platform::UniqueFd socket;
};

// Each test gets its own temporary directory with the configuration file, state and runtime
// directories inside it, so no test sees another's key, claim or saved ports.
class DoctorTest : public testing::Test {
protected:
    // The result starts with config, identity and claim, followed by one check per configured
    // local target. With ask_agent the agent's check is added at the end.
    std::vector<DoctorCheck> run(bool ask_agent = false) const { return run_doctor_checks(paths, ask_agent); }

    // Must stay declared before paths, whose initialiser uses it; members are initialised in order
    // of declaration.
    test::TempDir dir;
    platform::AgentPaths paths{dir / "agent.toml", dir / "state", dir / "run"};
};

// A missing configuration file is fine and counts as 0 tunnels. A missing key or claim is a
// warning, not a failure, since a new computer has neither.
TEST_F(DoctorTest, ANewComputerHasDefaultsAndNeitherKeyNorClaim) {
    const std::vector<DoctorCheck> expected{
        check("config", "ok", paths.config_file.string() + " (0 tunnels configured)"),
        check("identity", "warn", "no identity yet; `veskaloom key` or `veskaloom run` creates one"),
        check("claim", "warn", "not claimed; run `veskaloom claim`")};

    EXPECT_EQ(run(), expected);

    std::vector<DoctorCheck> with_agent = expected;
    // Asking for the agent adds one check and leaves the first three as they were.
    with_agent.push_back(
        check("agent", "warn",
              "no running agent found for " + paths.runtime_dir.string() +
                  " (start it with `veskaloom run`, or pass the same --runtime-dir it uses)"));
    EXPECT_EQ(run(true), with_agent);
}

TEST_F(DoctorTest, ABrokenConfigurationFailsAndTheOtherChecksStillRun) {
    // The tunnel itself is well formed; the unknown member bogus is what breaks the file.
    write_text(paths.config_file, "[[tunnel]]\nid = \"5\"\nlocal = \"127.0.0.1:1\"\nbogus = 1\n");

    const std::vector<DoctorCheck> checks = run();

    // Three checks and no more: a configuration that fails to load gives no local targets, so
    // tunnel 5 is not checked.
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].name, "config");
    EXPECT_EQ(checks[0].result, "fail");
    // Looks just for the name of the bad member, which leaves the rest of the message free to
    // change.
    EXPECT_NE(checks[0].detail.find("bogus"), std::string::npos) << checks[0].detail;
    EXPECT_EQ(checks[1].name, "identity");
    EXPECT_EQ(checks[2].name, "claim");
}

TEST_F(DoctorTest, AKeyAndAClaimAreShown) {
    // Creates the key through the real identity code, so the doctor reads a file of the true
    // format.
    const identity::LoadedIdentity identity = identity::load_or_create_identity(paths).release_value();
    ASSERT_TRUE(state::save_claim({"ag-1", "Den", 1, "https://api.example", std::nullopt}, paths));

    const std::vector<DoctorCheck> checks = run();

    // The expected fingerprint is computed from the public key of the loaded identity, as the key
    // differs from run to run.
    EXPECT_EQ(checks[1], check("identity", "ok",
                               "fingerprint " + identity::format_fingerprint(
                                                    identity::key_fingerprint(identity.keypair.public_key))));
    EXPECT_EQ(checks[2], check("claim", "ok", "claimed by Den"));
}

TEST_F(DoctorTest, ADamagedKeyFails) {
    // Nothing has created the state directory yet, and the key file is written straight into it.
    std::filesystem::create_directories(paths.state_dir);
    write_text(paths.state_dir / "identity.key", "not a key\n");

    const std::vector<DoctorCheck> checks = run();

    // A key file that exists but can't be read is a failure, while a missing one is a warning.
    EXPECT_EQ(checks[1].result, "fail");
    EXPECT_FALSE(checks[1].detail.empty());
}

TEST_F(DoctorTest, EachLocalGameServerIsCheckedInTunnelOrder) {
    // Both sockets must live until run() returns, since they are the game servers that the doctor
    // finds.
    const BoundSocket tcp(SOCK_STREAM);
    const BoundSocket udp(SOCK_DGRAM);
    u16 closed = 0;
    {
        // Binding and then releasing a port yields a number that the system had free a moment ago;
        // the inner scope closes the socket before the checks run.
        const BoundSocket gone(SOCK_DGRAM);
        closed = gone.port();
    }
    const std::string tcp_target = "127.0.0.1:" + std::to_string(tcp.port());
    const std::string udp_target = "127.0.0.1:" + std::to_string(udp.port());
    const std::string closed_target = "127.0.0.1:" + std::to_string(closed);
    // The ids and hosts cover more than the four outcomes: " 7 " with spaces is reported as tunnel
    // 7, and localhost as 127.0.0.1. The .invalid domain is reserved, so its name does not
    // resolve. Tunnel 11 has no local target.
    write_text(paths.config_file, "[[tunnel]]\nid = \" 7 \"\nlocal = \"" + tcp_target +
                                      "\"\n"
                                      "[[tunnel]]\nid = \"8\"\nlocal = \"localhost:" +
                                      std::to_string(udp.port()) +
                                      "\"\n"
                                      "[[tunnel]]\nid = \"9\"\nlocal = \"" +
                                      closed_target +
                                      "\"\n"
                                      "[[tunnel]]\nid = \"10\"\nlocal = \"no-such-host.invalid:25565\"\n"
                                      "[[tunnel]]\nid = \"11\"\n");

    const std::vector<DoctorCheck> checks = run();

    // Three fixed checks plus tunnels 7 to 10. Tunnel 11 gets no check, though the configuration
    // line counts it among the 5.
    ASSERT_EQ(checks.size(), 7u);
    EXPECT_EQ(checks[0].detail, paths.config_file.string() + " (5 tunnels configured)");
    // Skips config, identity and claim, leaving the local targets.
    const std::vector<DoctorCheck> targets(checks.begin() + 3, checks.end());
    // A port held for UDP is enough for ok, even when TCP is refused there. Of these results just
    // the unused port carries a code; the unresolved name fails without one.
    const std::vector<DoctorCheck> expected{
        {"local target", "ok", "tunnel 7: " + tcp_target + " accepts TCP connections", std::nullopt, 7},
        {"local target", "ok",
         "tunnel 8: a program uses " + udp_target + " for UDP, and nothing accepts TCP there", std::nullopt,
         8},
        {"local target", "warn",
         "tunnel 9: nothing uses " + closed_target + ", for TCP or UDP: start the game server",
         "not_answering", 9},
        {"local target", "fail", "tunnel 10: no-such-host.invalid does not resolve", std::nullopt, 10}};
    EXPECT_EQ(targets, expected);
}

TEST_F(DoctorTest, AnAddressOfAnotherComputerCannotBeCheckedForUdp) {
    // A documentation address: the connect runs out of time and UDP cannot be judged there.
    write_text(paths.config_file, "[[tunnel]]\nid = \"3\"\nlocal = \"192.0.2.1:25565\"\n");

    const std::vector<DoctorCheck> checks = run();

    ASSERT_EQ(checks.size(), 4u);
    // The result and code are those of an unused local port, but the text says that UDP is unknown
    // instead of claiming that nothing uses the port.
    EXPECT_EQ(checks[3],
              (DoctorCheck{"local target", "warn",
                           "tunnel 3: nothing accepts TCP on 192.0.2.1:25565, and UDP can't be checked "
                           "there; start the game server if it isn't running",
                           "not_answering", 3}));
}

// The configuration names port 1, and the saved entry for tunnel 4 gives the port of a listening
// socket. The check can be ok only if the saved port is the one tried.
TEST_F(DoctorTest, SavedPortsOfTheAppApply) {
    const BoundSocket tcp(SOCK_STREAM);
    write_text(paths.config_file, "[[tunnel]]\nid = \"4\"\nlocal = \"127.0.0.1:1\"\n");
    std::filesystem::create_directories(paths.state_dir);
    // The last member of the entry repeats the local target exactly as the configuration has it.
    ASSERT_TRUE(
        state::save_saved_ports(paths.state_dir / "ports.toml", {{{"4", tcp.port(), "127.0.0.1:1"}}, {}}));

    const std::vector<DoctorCheck> checks = run();

    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[3].result, "ok") << checks[3].detail;
}

TEST_F(DoctorTest, TheRunningAgentTellsItsState) {
    // The runtime directory has to exist before the status socket is prepared in it.
    ASSERT_TRUE(platform::ensure_private_dir(paths.runtime_dir));
    Result<platform::StatusSocketSettings> settings =
        platform::prepare_status_socket(paths.runtime_dir, std::nullopt);
    ASSERT_TRUE(settings) << settings.error().to_string();
    // Stands in for a running agent and must outlive run(). The state in its first answer is what
    // the check shows after "running:".
    const test::AnsweringStatusServer agent(std::move(*settings), R"({"state":"serving"})", "{}");

    const std::vector<DoctorCheck> checks = run(true);

    EXPECT_EQ(checks.back(), check("agent", "ok", "running: serving"));
}

// The result is padded on the left to four characters and the name on the right, so that details
// start in the same column. The code and the tunnel id have no place of their own in this form.
TEST(DoctorReport, TextLinesAlignTheDetails) {
    const std::vector<DoctorCheck> checks{
        check("config", "ok", "agent.toml (0 tunnels configured)"),
        {"local target", "warn", "tunnel 9: nothing uses 127.0.0.1:1, for TCP or UDP", "not_answering", 9},
        check("agent", "fail", "x")};

    EXPECT_EQ(doctor_report_text(checks),
              "[  ok] config           agent.toml (0 tunnels configured)\n"
              "[warn] local target     tunnel 9: nothing uses 127.0.0.1:1, for TCP or UDP\n"
              "[fail] agent            x\n");
}

// An absent code or tunnel id is left out instead of written as null, and quotes inside a detail
// are escaped.
TEST(DoctorReport, JsonLeavesOutWhatAChecksDoesNotHave) {
    const std::vector<DoctorCheck> checks{check("claim", "warn", "not \"claimed\""),
                                          {"local target", "warn", "t", "not_answering", 9}};

    EXPECT_EQ(doctor_report_json(checks),
              "[\n"
              "  {\n"
              "    \"name\": \"claim\",\n"
              "    \"result\": \"warn\",\n"
              "    \"detail\": \"not \\\"claimed\\\"\"\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"local target\",\n"
              "    \"result\": \"warn\",\n"
              "    \"detail\": \"t\",\n"
              "    \"code\": \"not_answering\",\n"
              "    \"tunnel_id\": 9\n"
              "  }\n"
              "]\n");
    // An empty list is written on one line, without the line break that follows the bracket
    // otherwise.
    EXPECT_EQ(doctor_report_json({}), "[]\n");
}

// The writer emits the members in a fixed order starting with name, while the tree form comes out
// sorted by key. The members and their values are the same, and the tree also drops absent ones.
TEST(DoctorReport, CompactAndTreeFormsKeepTheSameMembers) {
    const DoctorCheck with_all{"local target", "warn", "t", "not_answering", 9};
    std::string text;
    json::TextWriter writer(text);
    write_doctor_check(writer, with_all);
    // The text is compared only after the flush, so that nothing is left in the writer.
    writer.flush();

    EXPECT_EQ(text,
              R"({"name":"local target","result":"warn","detail":"t","code":"not_answering","tunnel_id":9})");
    EXPECT_EQ(json::to_text(doctor_check_value(with_all)),
              R"({"code":"not_answering","detail":"t","name":"local target","result":"warn","tunnel_id":9})");
    EXPECT_EQ(json::to_text(doctor_check_value(check("claim", "ok", "x"))),
              R"({"detail":"x","name":"claim","result":"ok"})");
}

}  // namespace
}  // namespace veskaloom::doctor

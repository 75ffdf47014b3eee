// `veskaloom doctor` and `veskaloom open` as processes against a real agent started with
// `veskaloom run`, whose servers point at real local game servers: one that accepts TCP, one
// that only holds its UDP port, and one that is not there.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent/identity/identity.hpp"
#include "json/input.hpp"
#include "local_fixture.hpp"
#include "program.hpp"
#include "testkit/eventually.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

// A socket of this type on 127.0.0.1 at a port the system picks.
struct LocalSocket {
    // Binding to port 0 lets the system choose, so the real number has to be read back with
    // getsockname. Just stream sockets listen: the kernel then completes connections by itself,
    // though nothing here calls accept. A datagram socket merely occupies its UDP port.
    explicit LocalSocket(int type) : socket(bound_socket(type, {Ipv4Address(127, 0, 0, 1), 0})) {
        if (type == SOCK_STREAM) ::listen(socket.get(), 8);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = endpoint_of(address).port;
    }
    platform::UniqueFd socket;
    u16 port = 0;
};

// The temporary socket is gone before the caller gets the number, so the port is known but not
// held. That suits its uses here: a target that nobody serves, an edge that does not answer, and a
// port for the agent to bind itself.
u16 free_port(int type) { return LocalSocket(type).port; }

// GoogleTest builds a new fixture for each test, so each one starts its own agent with its own
// folder, ports and identity, and a ticket or key from one test cannot reach another.
class AgentProgram : public testing::Test {
protected:
    AgentProgram() {
        write_text(dir / "pop.key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
        // The tunnel order matters to the doctor test: tunnel 1 is the listening TCP socket,
        // tunnel 2 the held UDP port and tunnel 3 the port nobody uses. The ports are already
        // known because the members are initialized before this body runs.
        write_text(dir / "agent.toml", "[local_ui]\nport = " + std::to_string(app_port) +
                                           "\n\n"
                                           "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:" +
                                           std::to_string(answering.port) +
                                           "\"\n\n"
                                           "[[tunnel]]\nid = \"2\"\nlocal = \"127.0.0.1:" +
                                           std::to_string(silent.port) +
                                           "\"\n\n"
                                           "[[tunnel]]\nid = \"3\"\nlocal = \"127.0.0.1:" +
                                           std::to_string(missing_port) + "\"\n");
        // The one PoP never answers: the agent runs and keeps trying.
        std::vector<std::string> run = with_folders({"run"});
        // SpawnedProgram gets the whole command line, so the program's own path goes first; the
        // veskaloom() calls in the tests pass arguments alone.
        run.insert(run.begin(), VESKALOOM_PROGRAM);
        // --edge and --pop-key form a pair, one address with one key file. The log level is given
        // explicitly because the wait below depends on a line in the log.
        for (const std::string& more :
             {std::string("--edge"), "127.0.0.1:" + std::to_string(free_port(SOCK_DGRAM)),
              std::string("--pop-key"), (dir / "pop.key").string(), std::string("--log-level"),
              std::string("info")})
            run.push_back(more);
        // The agent is an optional so that it starts here, after its config and key files are
        // written, and not during member initialization.
        agent.emplace(std::move(run), dir / "agent.log");
        // The tests talk to a running agent, so they must not begin before it reports its start.
        // The wait ends as soon as the line appears, and after 20 seconds at the latest.
        const bool settled =
            eventually([&] { return agent->log().find("agent started") != std::string::npos; }, 20s);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // start is recorded with the agent's log and the test body still runs.
        if (!settled) ADD_FAILURE() << agent->log();
    }

    // The agent and the one-shot commands must get the same three folders: the shared runtime and
    // state folders let a command find this agent and its key, and keep the test away from an
    // agent installed on the machine.
    std::vector<std::string> with_folders(std::vector<std::string> args) const {
        for (const std::string& more :
             {std::string("--config"), (dir / "agent.toml").string(), std::string("--state-dir"),
              (dir / "state").string(), std::string("--runtime-dir"), (dir / "run").string()})
            args.push_back(more);
        return args;
    }

    // Members are destroyed in reverse order, so the agent goes first, then the sockets it points
    // at, and last the folder that holds its config, state and log.
    TempDir dir;
    LocalSocket answering{SOCK_STREAM};
    LocalSocket silent{SOCK_DGRAM};
    u16 missing_port = free_port(SOCK_DGRAM);
    u16 app_port = free_port(SOCK_STREAM);
    std::optional<SpawnedProgram> agent;
};

std::string fingerprint_in(const std::filesystem::path& state_dir) {
    // Reads the key the agent stored in its state folder. If it cannot be read, the placeholder
    // text makes the comparison in the test fail with a readable message.
    Result<identity::AgentKeypair> key = identity::read_identity_key(state_dir / "identity.key");
    return key ? identity::format_fingerprint(identity::key_fingerprint(key->public_key)) : "no key";
}

TEST_F(AgentProgram, DoctorExplainsEachServerAndTheRunningAgent) {
    const platform::ProgramOutput text = veskaloom(with_folders({"doctor"}));

    ASSERT_EQ(text.exit_code, 0) << text.err;
    // A regex is needed because the agent's state depends on timing: with a PoP that does not
    // answer, it may be selecting, connecting or isolated. regex_match must cover the whole
    // output, so a missing, extra or reordered line fails too.
    const std::regex expected("\\[  ok\\] config           " + (dir / "agent.toml").string() +
                              " \\(3 tunnels configured\\)\n"
                              "\\[  ok\\] identity         fingerprint " +
                              fingerprint_in(dir / "state") +
                              "\n"
                              "\\[warn\\] claim            not claimed; run `veskaloom claim`\n"
                              "\\[  ok\\] local target     tunnel 1: 127\\.0\\.0\\.1:" +
                              std::to_string(answering.port) +
                              " accepts TCP connections\n"
                              "\\[  ok\\] local target     tunnel 2: a program uses 127\\.0\\.0\\.1:" +
                              std::to_string(silent.port) +
                              " for UDP, and nothing accepts TCP there\n"
                              "\\[warn\\] local target     tunnel 3: nothing uses 127\\.0\\.0\\.1:" +
                              std::to_string(missing_port) +
                              ", for TCP or UDP: start the game server\n"
                              "\\[  ok\\] agent            running: (selecting|connecting|isolated)\n");
    EXPECT_TRUE(std::regex_match(text.out, expected)) << text.out;
    EXPECT_EQ(text.err, "");

    const platform::ProgramOutput json = veskaloom(with_folders({"doctor", "--json"}));

    ASSERT_EQ(json.exit_code, 0) << json.err;
    // Parsing discards spacing and key order, so the layout is checked on the raw text before the
    // values are compared.
    EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"name\": \"config\",\n")) << json.out;
    const Result<json::Value> checks = json::parse_value(json.out);
    ASSERT_TRUE(checks) << json.out;
    // Seven checks in the order of the text output: config, identity and claim at 0 to 2, the
    // three tunnels at 3 to 5 and the agent at 6.
    ASSERT_EQ(checks->size(), 7u);
    // Checks that concern no tunnel and have no coded problem must leave both fields out, not set
    // them to null.
    for (const std::size_t plain : {0u, 1u, 2u, 6u}) {
        EXPECT_FALSE((*checks)[plain].contains("code")) << (*checks)[plain];
        EXPECT_FALSE((*checks)[plain].contains("tunnel_id")) << (*checks)[plain];
    }
    // Comparing the whole object also proves that a target that answers carries no `code`.
    EXPECT_EQ((*checks)[3], (json::Value{{"name", "local target"},
                                         {"result", "ok"},
                                         {"detail", "tunnel 1: 127.0.0.1:" + std::to_string(answering.port) +
                                                        " accepts TCP connections"},
                                         {"tunnel_id", 1}}));
    EXPECT_EQ((*checks)[5]["code"], "not_answering");
    EXPECT_EQ((*checks)[5]["tunnel_id"], 3);
    EXPECT_EQ((*checks)[6]["name"], "agent");
}

// The link on the last line of `open`'s output.
std::string link_in(const std::string& out) {
    const std::size_t start = out.rfind("\n  ") + 3;
    return out.substr(start, out.size() - start - 1);
}

// The answer of the app page to a session exchange with the ticket of `link`.
int exchange_ticket(u16 port, const std::string& link) {
    // The marker `#ticket=` is 8 characters long. A URL fragment is not sent in an HTTP request,
    // so the ticket has to travel in the body.
    const std::string ticket = link.substr(link.find("#ticket=") + 8);
    const std::string body = R"({"ticket":")" + ticket + "\"}";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    local::test::Client client(port);
    const std::optional<local::test::Reply> reply =
        client.ask(local::test::request_text("POST", "/local/v1/session",
                                             "Host: " + host + "\r\nOrigin: http://" + host +
                                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n") +
                   body);
    // 0 is no HTTP status, so a missing reply shows up as a plain mismatch in the caller's
    // comparison.
    return reply ? static_cast<int>(reply->result_int()) : 0;
}

TEST_F(AgentProgram, OpenPrintsALinkThatTheAppPageTakesOnce) {
    const platform::ProgramOutput output = veskaloom(with_folders({"open", "--no-browser"}));

    ASSERT_EQ(output.exit_code, 0) << output.err;
    const std::string prefix =
        "If it does not open, paste this link into your browser (it works once, for 10 minutes):\n  "
        "http://127.0.0.1:" +
        std::to_string(app_port) + "/#ticket=";
    ASSERT_TRUE(output.out.starts_with(prefix)) << output.out;
    ASSERT_TRUE(output.out.ends_with("\n"));
    const std::string link = link_in(output.out);
    EXPECT_EQ(link.size(), prefix.size() - prefix.find("http://") + 64) << link;

    EXPECT_EQ(exchange_ticket(app_port, link), 200);
    // The same link again: the first exchange used the ticket up, so the second one is
    // unauthorized.
    EXPECT_EQ(exchange_ticket(app_port, link), 401);

    // The first link, which went to no browser, is a ticket of its own; asking again gives new ones.
    const platform::ProgramOutput again = veskaloom(with_folders({"open", "--no-browser"}));
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out, output.out);
    EXPECT_EQ(exchange_ticket(app_port, link_in(again.out)), 200);
}

}  // namespace
}  // namespace veskaloom::test

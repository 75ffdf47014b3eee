// The local API over real HTTP against the real agent: the runtime on a thread of its own linked
// to the edge simulator's PoPs, its app page on loopback, agent.toml on disk, and an HTTPS
// stand-in for the control plane where a test needs one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claim/claim_flow.hpp"
#include "agent/config/config.hpp"
#include "agent/local/ui_file.hpp"
#include "agent/runtime/agent_control.hpp"
#include "agent/runtime/running_agent.hpp"
#include "local_fixture.hpp"
#include "testkit/eventually.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::local {
namespace {

using namespace std::chrono_literals;
using runtime::test::RunningAgent;
using veskaloom::test::StubResponse;

// Server 7: TCP on three public ports from 30000; server 5: UDP only.
const std::vector<edgesim::TunnelSpec> k_tunnels{
    {.id = 7, .public_address = Ipv4Address(198, 51, 100, 10), .port = 30000, .count = 3},
    {.id = 5,
     .public_address = Ipv4Address(198, 51, 100, 10),
     .protocol = proto::k_ip_protocol_udp,
     .port = 27015}};

// Tests compare the whole file with this text, so its comment and blank lines show whether an edit
// leaves the rest alone. The path in the first line gives the bug report test something to redact.
// The digits 25565 occur once, which the calls to replaced() rely on.
const std::string k_settings =
    "# kept by /home/den\n"
    "log_level = \"info\"\n"
    "\n"
    "[[tunnel]]\n"
    "id = \"7\"\n"
    "local = \"127.0.0.1:25565\"\n"
    "\n"
    "[[tunnel]]\n"
    "id = \"5\"\n"
    "local = \"127.0.0.1:27015\"\n";

// Changes the first match only, and returns the text as it was when there is none.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The parts of a reply that tests compare. Status 0 means that no reply came.
struct Answered {
    unsigned status = 0;
    std::string body;
    std::string content_type;

    // Keeps members in the order they were sent, so a test can check which key comes first; plain
    // nlohmann::json would sort them. A body that is not JSON throws here, unlike in code().
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
    // Parses with exceptions off: a body that is not JSON gives a discarded value, for which
    // contains() is false. An empty or malformed body therefore yields an empty code and a failed
    // comparison, not a throw.
    std::string code() const {
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        return parsed.contains("error") ? parsed["error"]["code"].get<std::string>() : "";
    }
};

// The app's side: requests as the browser app sends them, with the token, its origin and JSON.
class AppClient {
public:
    AppClient(u16 port, std::string token) : port_(port), token_(std::move(token)) {}

    // Returns raw request text, so a test can also send it over a connection it manages itself.
    // Origin and Content-Type follow the method, not the body: a POST without a body still has
    // both, but no Content-Length.
    std::string request(std::string_view method, std::string_view target,
                        const std::optional<std::string>& body = std::nullopt) const {
        const std::string host = "127.0.0.1:" + std::to_string(port_);
        std::string headers = "Host: " + host + "\r\nAuthorization: Bearer " + token_ + "\r\n";
        if (method != "GET" && method != "HEAD")
            headers += "Origin: http://" + host + "\r\nContent-Type: application/json\r\n";
        if (body) headers += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        return test::request_text(method, target, headers) + body.value_or("");
    }

    Answered call(std::string_view method, std::string_view target,
                  const std::optional<std::string>& body = std::nullopt) const {
        // Each call has a connection of its own. ask() is told about HEAD because a HEAD reply has
        // no body, even if its headers announce a length.
        test::Client client(port_);
        return answered(client.ask(request(method, target, body), method == "HEAD"));
    }

    // A missing reply becomes a default Answered, so the test fails on status 0 instead of reading
    // an empty optional.
    static Answered answered(const std::optional<test::Reply>& reply) {
        if (!reply) return {};
        return {reply->result_int(), reply->body(), std::string(reply->base()["content-type"])};
    }

private:
    u16 port_;
    std::string token_;
};

// Holds one agent per test, configured but not yet running. A test may still change agent.config,
// and must call start() before it uses `app`, which is empty until then. start() contains ASSERTs,
// which only return from start() itself, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to end
// there too.
class ApiRoutes : public ::testing::Test {
protected:
    ApiRoutes() {
        veskaloom::test::write_text(agent.paths.config_file, k_settings);
        agent.config = config::load_config(agent.paths.config_file).release_value();
        // Without an address for the control plane, routes that need one answer no_api_url. The
        // derived fixture sets the address again in its own constructor, which runs after this
        // one.
        agent.config.api.url = "";
    }
    // Also runs when a failed ASSERT ended the test early, and turns a failed stop into a test
    // failure.
    ~ApiRoutes() override { EXPECT_TRUE(agent.stop()); }

    // Runs the agent until both servers are listed, then reads where its app page is.
    void start(std::optional<runtime::AgentStart> start = std::nullopt) {
        agent.run(start ? std::move(*start) : agent.start_record());
        ASSERT_TRUE(agent.status_reaches(
            [](const documents::Status& status) { return status.tunnels.size() == 2; }, 30s));
        const Result<UiFile> ui =
            read_ui_file(veskaloom::test::read_text(agent.paths.state_dir / "local-ui.json"));
        // The port is optional in the file, so its presence is checked before it is dereferenced
        // below.
        ASSERT_TRUE(ui && ui->port);
        app_port = *ui->port;
        app.emplace(app_port, ui->token);
    }

    // Reads the disk on every call, so a test sees the file as it is at that moment.
    std::string settings_text() const { return veskaloom::test::read_text(agent.paths.config_file); }

    // The events of this run whose kind is `kind`, oldest first.
    std::vector<nlohmann::json> events_of(std::string_view kind) const {
        std::vector<nlohmann::json> found;
        const nlohmann::json answer = nlohmann::json::parse(app->call("GET", "/local/v1/events").body);
        for (const auto& event : answer["events"])
            if (event["kind"] == kind) found.push_back(event);
        return found;
    }

    RunningAgent agent{runtime::test::simulated_pops(2, k_tunnels)};
    u16 app_port = 0;
    std::optional<AppClient> app;
};

// `name` only labels the row in failure messages. An absent `body` sends no Content-Length,
// whereas an empty string would send a length of 0.
struct RefusalCase {
    const char* name;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    unsigned status;
    const char* code;
};

// Sends one refused request after another to a single running agent. Some rows fix the order of
// the checks: an unknown server wins over port 0, and a malformed body wins over the missing boost
// service, although a well-formed one gets no_boost.
TEST_F(ApiRoutes, EveryRefusalHasItsStatusAndCode) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string four_byte_message;
    // Each four-byte UTF-8 sequence takes two UTF-16 units, so 2000 of them make 4000 units from
    // 2000 characters. At 8000 bytes the message stays under the 16384-byte body limit, so the row
    // reaches the message check and gets 422, not 413.
    for (int i = 0; i < 2000; ++i) four_byte_message += "\xf0\x9f\x8e\xae";
    // Server 7 has three public ports, so local port 65534 would need 65534 to 65536 and is
    // refused although the number itself is a valid port. The 16385-byte body holds only spaces,
    // which at a smaller size is bad_json, so its 413 shows that size is checked before content. A
    // port of 8080.0 is refused for its form, though its value is whole.
    const std::vector<RefusalCase> cases{
        {"trailing slash", "GET", "/local/v1/status/", {}, 404, "not_found"},
        {"case matters", "GET", "/local/v1/Status", {}, 404, "not_found"},
        {"session is not a route", "GET", "/local/v1/session", {}, 404, "not_found"},
        {"status is read only", "POST", "/local/v1/status", "{}", 405, "method_not_allowed"},
        {"tickets are made", "GET", "/local/v1/tickets", {}, 405, "method_not_allowed"},
        {"bug reports are sent", "GET", "/local/v1/bug-report", {}, 405, "method_not_allowed"},
        {"ports are changed", "GET", "/local/v1/servers/port", {}, 405, "method_not_allowed"},
        {"claims are not deleted", "DELETE", "/local/v1/claim", {}, 405, "method_not_allowed"},
        {"lone brace", "POST", "/local/v1/servers/port", "{", 400, "bad_json"},
        {"only white space", "POST", "/local/v1/servers/port", "   ", 400, "bad_json"},
        {"past the body limit", "POST", "/local/v1/servers/port", std::string(16385, ' '), 413, "too_large"},
        {"port with a fraction", "POST", "/local/v1/servers/port", R"({"id":"7","port":8080.0})", 422,
         "bad_port"},
        {"port as text", "POST", "/local/v1/servers/port", R"({"id":"7","port":"8080"})", 422, "bad_port"},
        {"negative port", "POST", "/local/v1/servers/port", R"({"id":"7","port":-1})", 422, "bad_port"},
        {"port past 65535", "POST", "/local/v1/servers/port", R"({"id":"7","port":70000})", 422, "bad_port"},
        {"span past 65535", "POST", "/local/v1/servers/port", R"({"id":"7","port":65534})", 422, "bad_port"},
        {"id as a number", "POST", "/local/v1/servers/port", R"({"id":7,"port":25570})", 404,
         "unknown_server"},
        {"unknown server before a bad port", "POST", "/local/v1/servers/port", R"({"id":"99","port":0})", 404,
         "unknown_server"},
        {"no udp v1", "POST", "/local/v1/servers/proxy-protocol", R"({"id":"5","udp":"v1"})", 422,
         "bad_proxy_protocol"},
        {"tcp for a udp server", "POST", "/local/v1/servers/proxy-protocol", R"({"id":"5","tcp":"v2"})", 422,
         "bad_proxy_protocol"},
        {"no transport", "POST", "/local/v1/servers/proxy-protocol", R"({"id":"7"})", 422,
         "bad_proxy_protocol"},
        {"no boost service", "POST", "/local/v1/boost", R"({"on":"yes"})", 404, "no_boost"},
        {"boost body still read first", "POST", "/local/v1/boost", "{", 400, "bad_json"},
        {"not automatic and no primary", "POST", "/local/v1/locations", R"({"automatic":false})", 422,
         "bad_request"},
        {"no automatic", "POST", "/local/v1/locations", R"({"primary":3})", 422, "bad_request"},
        {"unknown location", "POST", "/local/v1/locations", R"({"automatic":false,"primary":999})", 404,
         "unknown_location"},
        {"blank message", "POST", "/local/v1/bug-report", R"({"message":" \t\n"})", 422, "bad_message"},
        {"4000 UTF-16 units", "POST", "/local/v1/bug-report", R"({"message":")" + four_byte_message + "\"}",
         422, "bad_message"},
        {"bug report without an address", "POST", "/local/v1/bug-report", R"({"message":"x"})", 409,
         "no_api_url"},
        {"website without an address", "GET", "/local/v1/website", {}, 409, "no_api_url"},
    };
    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        const Answered answer = app->call(refusal.method, refusal.target, refusal.body);
        EXPECT_EQ(answer.status, refusal.status) << answer.body;
        EXPECT_EQ(answer.code(), refusal.code) << answer.body;
        EXPECT_EQ(answer.content_type, "application/json");
    }
    // Checked once after all rows: no refused change may have touched the file.
    EXPECT_EQ(settings_text(), k_settings);

    // The server's own port lies in the span of ports asked for.
    if (app_port > 2) {
        // The span asked for ends on the app's own port: with app_port 50000 it is 49998 to 50000.
        // The guard above keeps the first port at 1 or higher, so bad_port cannot come up instead.
        const std::string asked = R"({"id":"7","port":)" + std::to_string(app_port - 2) + "}";
        EXPECT_EQ(app->call("POST", "/local/v1/servers/port", asked).code(), "own_port");
    }
    // A body of exactly the limit is read.
    std::string padded = R"({"automatic":false})";
    // Spaces after the opening brace leave the JSON valid. The text has 19 bytes, so 16365 spaces
    // bring it to exactly 16384. The 422 below comes from the missing primary, which shows the
    // body was read and parsed; one byte more would give 413.
    padded.insert(1, std::string(16384 - padded.size(), ' '));
    EXPECT_EQ(app->call("POST", "/local/v1/locations", padded).status, 422u);
}

// Goes through reading routes, and the making of a ticket, on one running agent, checking a few
// telling values in each answer rather than whole documents.
TEST_F(ApiRoutes, ReadingRoutesAnswerFromOneSnapshot) {
    ASSERT_NO_FATAL_FAILURE(start());

    const Answered status = app->call("GET", "/local/v1/status");
    ASSERT_EQ(status.status, 200u) << status.body;
    const auto status_view = status.json();
    EXPECT_EQ(status_view.begin().key(), "api_version");
    EXPECT_EQ(status_view["servers"], 2);
    // The port reported here has to be the one the fixture read from local-ui.json.
    EXPECT_EQ(status_view["this_pc"]["app_port"], app_port);
    const Answered head = app->call("HEAD", "/local/v1/status");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");

    const auto servers = app->call("GET", "/local/v1/servers").json();
    ASSERT_EQ(servers["servers"].size(), 2u);
    // Server 5 comes first although both k_tunnels and agent.toml list 7 first. Index 1 is
    // therefore server 7, which the port change test relies on as well.
    EXPECT_EQ(servers["servers"][0]["id"], "5");
    EXPECT_EQ(servers["servers"][1]["local_target"], "127.0.0.1:25565");

    EXPECT_EQ(app->call("GET", "/local/v1/topology").body,
              R"({"available":false,"reason":"not_available_yet"})");
    EXPECT_TRUE(app->call("GET", "/local/v1/connections").json()["locations"].is_array());
    EXPECT_EQ(app->call("GET", "/local/v1/players").status, 200u);
    EXPECT_EQ(app->call("GET", "/local/v1/servers/players?id=7&limit=1000").status, 200u);

    // A limit of 0 returns no events, yet last_seq still has to show that at least one was logged.
    const auto none = app->call("GET", "/local/v1/events?limit=0").json();
    EXPECT_TRUE(none["events"].empty());
    EXPECT_GE(none["last_seq"].get<u64>(), 1u);
    // An `after` that is not a number does not fail the request. The list then starts at the
    // oldest event, so a limit of 1 yields `started`.
    const auto first = app->call("GET", "/local/v1/events?after=abc&limit=1").json();
    ASSERT_EQ(first["events"].size(), 1u);
    EXPECT_EQ(first["events"][0]["kind"], "started");

    const Answered ticket = app->call("POST", "/local/v1/tickets");
    EXPECT_EQ(ticket.status, 201u);
    // MatchesRegex has to match the whole body, so this also rules out further members and fixes
    // their order.
    EXPECT_THAT(ticket.body, ::testing::MatchesRegex(R"(\{"expires_in_s":600,"ticket":"[0-9a-f]{64}"\})"));

    const auto doctor = app->call("GET", "/local/v1/doctor").json();
    EXPECT_EQ(doctor.begin().key(), "ran_at_unix_ms");
    EXPECT_EQ(doctor["checks"][0]["name"], "config");
    const auto games = app->call("GET", "/local/v1/games").json();
    EXPECT_EQ(games.begin().key(), "games");
    EXPECT_EQ(games["add_url"], nullptr);
    EXPECT_EQ(app->call("GET", "/local/v1/claim").json()["state"], "idle");
}

TEST_F(ApiRoutes, APortChangeEditsAgentTomlInPlaceAndTellsTheRuntime) {
    ASSERT_NO_FATAL_FAILURE(start());

    // The id is text but is read as a number: "+7" finds server 7, and the answer gives it back as
    // "7".
    const Answered changed = app->call("POST", "/local/v1/servers/port", R"({"id":"+7","port":25570})");

    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, R"({"id":"7","local_target":"127.0.0.1:25570"})");
    // Only the port digits may differ; the comment, the blank lines and the other server's entry
    // have to survive the edit.
    EXPECT_EQ(settings_text(), replaced(k_settings, "25565", "25570"));
    const std::vector<nlohmann::json> events = events_of("port_changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], "Server 7 now uses port 25570");
    // events_of parses into plain nlohmann::json, so dump() writes the keys alphabetically. This
    // checks the members and their values, not the order in which they were sent.
    EXPECT_EQ(events[0]["data"].dump(), R"({"id":"7","name":"7","port":25570})");
    // The server list may still show the old target when the change is answered, so this polls
    // until the new one appears.
    EXPECT_TRUE(veskaloom::test::eventually([&] {
        return app->call("GET", "/local/v1/servers").json()["servers"][1]["local_target"] ==
               "127.0.0.1:25570";
    }));
}

TEST_F(ApiRoutes, AProxyChangeUsesTcpFirstAndTellsTheRuntime) {
    ASSERT_NO_FATAL_FAILURE(start());

    // Asks for both transports on a TCP server. The tcp value is used and the udp value is dropped
    // without an error, whereas server 5, which is UDP, gets a 422 when only tcp is given.
    const Answered changed =
        app->call("POST", "/local/v1/servers/proxy-protocol", R"({"id":"7","tcp":"v2","udp":"v2"})");

    EXPECT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(changed.body, R"({"id":"7","proxy_protocol":{"tcp":"v2"}})");
    // The " = " in the search text keeps a proxy_protocol_udp line from matching, so this check
    // and the next look for different keys.
    EXPECT_NE(settings_text().find("proxy_protocol = \"v2\""), std::string::npos) << settings_text();
    EXPECT_EQ(settings_text().find("proxy_protocol_udp"), std::string::npos) << settings_text();
    const std::vector<nlohmann::json> events = events_of("proxy_changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], "PROXY protocol for server 7 is now v2");
    // Looks at the running agent's status and not at the file, so the change has to have reached
    // the runtime.
    EXPECT_TRUE(agent.status_reaches([](const documents::Status& status) {
        return std::any_of(status.tunnels.begin(), status.tunnels.end(),
                           [](const veskaloom::views::TunnelView& tunnel) {
                               return tunnel.tunnel_id == 7 && tunnel.proxy == config::ProxyProtocol::v2;
                           });
    }));
}

// Which request wins is left open. Both change the same port, so the file has to equal the
// original with one new number, 25570 or 25580, and it has to be the number in the later event.
// Interleaved edits would make file and events disagree.
TEST_F(ApiRoutes, TwoPortChangesAtOnceAreAppliedOneAfterTheOther) {
    ASSERT_NO_FATAL_FAILURE(start());
    test::Client first(app_port);
    test::Client second(app_port);

    // Both requests go out before either reply is read, which needs two connections;
    // AppClient::call would wait for the first reply.
    first.send(app->request("POST", "/local/v1/servers/port", R"({"id":"7","port":25570})"));
    second.send(app->request("POST", "/local/v1/servers/port", R"({"id":"7","port":25580})"));

    EXPECT_EQ(AppClient::answered(first.receive()).status, 200u);
    EXPECT_EQ(AppClient::answered(second.receive()).status, 200u);
    const std::vector<nlohmann::json> events = events_of("port_changed");
    ASSERT_EQ(events.size(), 2u);
    // The file holds the change whose event came last.
    const std::string last = std::to_string(events[1]["data"]["port"].get<unsigned>());
    EXPECT_EQ(settings_text(), replaced(k_settings, "25565", last));
}

TEST_F(ApiRoutes, LocationChoicesAnswerWhatWasChosen) {
    ASSERT_NO_FATAL_FAILURE(start());

    // With automatic set to true, a primary of the wrong type is ignored, not refused, and the
    // answer reports it as null.
    const Answered automatic =
        app->call("POST", "/local/v1/locations", R"({"automatic":true,"primary":"x"})");

    EXPECT_EQ(automatic.status, 200u) << automatic.body;
    EXPECT_EQ(automatic.body, R"({"automatic":true,"primary":null,"backup":null})");
}

// The app's server keeps answering what needs no runtime after the agent's main task ended.
TEST(ApiRoutesStopping, RoutesThatAskTheRuntimeAnswerStopping) {
    // The receiving end is moved into a block that ends at once, which destroys it. Commands the
    // server sends to the runtime then have no receiver, as after the main task has ended.
    auto [commands, inbox] = async::make_channel<runtime::RuntimeCommand>(1);
    { auto gone = std::move(inbox); }
    veskaloom::test::TempDir dir;
    const platform::AgentPaths paths{dir / "agent.toml", dir / "state", dir / "run"};
    // Port 0 lets the system pick a free port. The real number is read back before the server is
    // built, because the server, its context and the client all need it.
    platform::UniqueFd listener = test::LocalApp::listen_on({test::k_loopback, 0});
    const u16 port = test::LocalApp::local_port(listener.get());
    const runtime::EventLog events = runtime::new_event_log();
    LocalServerContext context;
    context.port = port;
    std::shared_ptr<LocalServer> server =
        new_local_server(port, std::string(test::k_token), std::make_shared<runtime::AgentControl>(commands),
                         std::move(context), events,
                         claim::new_claim_flow(paths, std::nullopt, identity::Key32{}, events, {}));
    test::RunningServer running(std::move(listener), server);
    const AppClient app(port, std::string(test::k_token));

    for (const char* target : {"/local/v1/status", "/local/v1/servers", "/local/v1/connections",
                               "/local/v1/topology", "/local/v1/players", "/local/v1/servers/players"}) {
        SCOPED_TRACE(target);
        const Answered answer = app.call("GET", target);
        EXPECT_EQ(answer.status, 503u);
        EXPECT_EQ(answer.body, R"({"error":{"code":"stopping","message":"Veskaloom is stopping."}})");
    }
    // Both bodies are well formed, so the refusal comes from the absent runtime and not from a
    // check of the body.
    EXPECT_EQ(app.call("POST", "/local/v1/servers/port", R"({"id":"7","port":25570})").code(), "stopping");
    EXPECT_EQ(app.call("POST", "/local/v1/locations", R"({"automatic":true})").code(), "stopping");
    // The event log and the claim flow are objects this test hands to the server itself, so these
    // two routes can answer without the runtime.
    EXPECT_EQ(app.call("GET", "/local/v1/events").status, 200u);
    EXPECT_EQ(app.call("GET", "/local/v1/claim").status, 200u);
}

// The control plane as an HTTPS stand-in on loopback, known to the agent from its settings.
class ApiRoutesWithControlPlane : public ApiRoutes {
protected:
    // Runs after the base constructor has cleared the address and after `stub` exists, but before
    // start(), so the agent starts with the stub's address.
    ApiRoutesWithControlPlane() { agent.config.api.url = stub.url(); }

    // The order of these members matters: the CA is built from the directory, and the trust entry
    // and the stub's certificate from the CA. Destruction runs the other way, so the directory
    // outlives them all.
    veskaloom::test::TempDir ca_dir;
    veskaloom::test::TestCa ca{ca_dir.path()};
    veskaloom::test::TrustedCa trusted{ca};
    veskaloom::test::HttpStub stub{ca.issue("server")};
};

TEST_F(ApiRoutesWithControlPlane, TheAppsClaimIsApprovedAndReachesTheRuntime) {
    stub.on("POST", "/agent/v1/claims",
            {StubResponse(
                201, R"({"claim_id":"c1","poll_secret":"s3cret","user_code":"WXYZ-1234",)"
                     R"("verification_uri":"https://dash.example/claim","expires_in":600,"interval":1})")});
    // The poll answers `approved` straight away, so the test does not pass through a refusal or an
    // expiry.
    stub.on("GET", "/agent/v1/claims/c1",
            {StubResponse(200, R"({"status":"approved","agent_id":"ag-1","account_label":"Den"})")});
    // The agent has to start without a claim: once it has one, the route answers already_set_up,
    // as the end of this test shows. Clearing the label makes its later appearance in the status
    // proof that the approval arrived.
    runtime::AgentStart unclaimed = agent.start_record();
    unclaimed.claimed = false;
    unclaimed.account_label = std::nullopt;
    ASSERT_NO_FATAL_FAILURE(start(std::move(unclaimed)));

    // The body is a JSON array, and the claim starts all the same. The 202 only says that it has
    // begun, so the approval is polled for below.
    const Answered started = app->call("POST", "/local/v1/claim", "[1,2]");

    EXPECT_EQ(started.status, 202u) << started.body;
    EXPECT_TRUE(veskaloom::test::eventually(
        [&] { return app->call("GET", "/local/v1/claim").json()["state"] == "approved"; }, 20s));
    // The label from the poll answer has to show up in the status of the running agent, without a
    // restart.
    EXPECT_TRUE(
        agent.status_reaches([](const documents::Status& status) { return status.account == "Den"; }));
    EXPECT_EQ(app->call("POST", "/local/v1/claim", "{}").code(), "already_set_up");
}

TEST_F(ApiRoutesWithControlPlane, ABugReportReachesTheControlPlaneSortedAndRedacted) {
    stub.on("POST", "/agent/v1/bug-reports", {StubResponse(201, R"({"id":42})")});
    ASSERT_NO_FATAL_FAILURE(start());

    // The message has spaces at both ends and a path inside, to tell trimming from redaction in
    // the checks below.
    const Answered sent = app->call("POST", "/local/v1/bug-report",
                                    R"({"message":"  It broke in /home/den  ","page":"/servers"})");

    EXPECT_EQ(sent.status, 201u) << sent.body;
    EXPECT_EQ(sent.body, R"({"id":42})");
    const std::vector<veskaloom::test::StubRequest> requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto report = nlohmann::ordered_json::parse(requests[0].body);
    std::vector<std::string> keys;
    // The report is parsed as ordered_json, so the keys are collected in the order sent. The
    // comparison therefore covers their sorting as well as the exact set.
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "data", "logs", "message", "os", "page",
                                              "public_key"}));
    // The message is trimmed but keeps the path the user typed, while the settings file in the
    // next check has the user's name replaced.
    EXPECT_EQ(report["message"], "It broke in /home/den");
    EXPECT_EQ(report["data"]["settings_file"], replaced(k_settings, "/home/den", "/home/(user)"));
    EXPECT_EQ(report["data"]["servers"]["servers"].size(), 2u);
    EXPECT_EQ(report["data"]["claim"]["state"], "idle");
    EXPECT_EQ(report["public_key"], encode_key_base64(agent.keypair.public_key));

    // A 429 from the control plane becomes `busy`. The 200 further down is `refused` even though
    // it carries an id: the first report succeeded with 201, and not every 2xx status counts.
    stub.on("POST", "/agent/v1/bug-reports", {StubResponse(429)});
    EXPECT_EQ(app->call("POST", "/local/v1/bug-report", R"({"message":"again"})").code(), "busy");
    stub.on("POST", "/agent/v1/bug-reports", {StubResponse(200, R"({"id":1})")});
    EXPECT_EQ(app->call("POST", "/local/v1/bug-report", R"({"message":"again"})").code(), "refused");
}

TEST_F(ApiRoutesWithControlPlane, TheWebsiteIsReachableOnlyOnA200) {
    // The responses are used in turn, one per call. 204 is a success status too, so the first call
    // shows that it is not enough, and the second shows that the earlier result is not reused.
    stub.on("GET", "/healthz", {StubResponse(204), StubResponse(200, "ok")});
    ASSERT_NO_FATAL_FAILURE(start());

    EXPECT_EQ(app->call("GET", "/local/v1/website").body, R"({"reachable":false})");
    EXPECT_EQ(app->call("GET", "/local/v1/website").body, R"({"reachable":true})");
}

}  // namespace
}  // namespace veskaloom::local

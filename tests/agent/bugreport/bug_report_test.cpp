// Bug reports: the document, and what a real HTTPS control-plane stand-in on loopback receives
// and answers.

#include "agent/bugreport/bug_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/input.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::bugreport {
namespace {

using test::HttpStub;
using test::StubResponse;

// Whether every object in the text lists its keys in ascending order.
bool keys_sorted(const nlohmann::ordered_json& value) {
    // ordered_json keeps the members in the order of the text; plain nlohmann::json sorts them
    // itself and would hide a wrong order.
    if (value.is_object()) {
        std::string previous;
        // Without this flag an empty first key would fail, as it is not greater than the empty
        // start value.
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first && key <= previous) return false;
            previous = key;
            first = false;
            if (!keys_sorted(member)) return false;
        }
    }
    // Elements may come in any order; only the objects inside them are checked.
    if (value.is_array())
        for (const auto& element : value)
            if (!keys_sorted(element)) return false;
    return true;
}

documents::PlayerDoc player(u64 tunnel_id, u64 number) {
    documents::PlayerDoc player;
    // Sixteen hex digits padded with zeros: number 10 gives 000000000000000a.
    player.id = fmt::format("{:016x}", number);
    player.tunnel_id = tunnel_id;
    player.player = "203.0.113.7:50000";
    player.proto = "tcp";
    player.legs.player.state = "ok";
    player.legs.player.rtt_ms = 20.5;
    player.legs.mesh.state = "none";
    player.legs.link.state = "unknown";
    player.legs.local.state = "unknown";
    return player;
}

runtime::RuntimeSnapshot snapshot_with_players(std::size_t players) {
    runtime::RuntimeSnapshot snapshot;
    snapshot.claimed = true;
    snapshot.status.state = "serving";
    snapshot.status.agent_version = "0.1.0";
    for (u64 id : {5u, 7u}) {
        veskaloom::views::TunnelView tunnel;
        tunnel.tunnel_id = id;
        tunnel.proto = "tcp";
        // The id becomes the last digit of the port, 25005 or 25007, so it must stay a single
        // digit: 10 would give 250010, above 65535.
        tunnel.public_address = "198.51.100.1:2500" + std::to_string(id);
        tunnel.port_count = 1;
        tunnel.label = "Server " + std::to_string(id);
        snapshot.status.tunnels.push_back(tunnel);
    }
    snapshot.players.reporting = true;
    // Even indexes go to tunnel 7 and odd ones to tunnel 5, so 4 players make 2 on each server.
    for (std::size_t i = 0; i < players; ++i) snapshot.players.players.push_back(player(i % 2 ? 5 : 7, i));
    return snapshot;
}

// Fills an input in the constructor and serves the API from a stub, so each test sets only what it
// is about. sent_report() runs the whole upload, while other tests call the building or the
// posting step alone.
class BugReportTest : public testing::Test {
protected:
    BugReportTest() {
        input.message = "It broke in /home/den/games";
        input.page = "/servers";
        input.config_file = dir / "agent.toml";
        // This file is never written, which is why the report carries null for the saved ports.
        input.ports_file = dir / "ports.toml";
        input.claim_state = "failed";
        input.claim_error = local::views::ClaimError{"rejected", "rejected in the dashboard"};
        input.checks = {{"config", "ok", "/home/den/.config/veskaloom/agent.toml (0 tunnels configured)",
                         std::nullopt, std::nullopt}};
        // The extra slash tests how address and path are joined: the stub is scripted for the path
        // with a single slash in front.
        input.api_url = stub.url() + "/";
        test::write_text(input.config_file, "# kept by /home/den\n[local_ui]\nport = 47844\n");
    }

    // The report that the stand-in received, as sent.
    std::string sent_report() {
        stub.on("POST", "/agent/v1/bug-reports", {StubResponse(201, R"({"id":42})")});
        const BugReportOutcome sent = upload_bug_report(input);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and works only in void
        // functions. A failed upload stands as 0, which cannot equal 42.
        EXPECT_EQ(sent ? *sent : 0, 42u);
        const auto requests = stub.requests();
        return requests.empty() ? "" : requests.back().body;
    }

    // The order of these members matters: the CA is given the directory, and the trust and the
    // stub's certificate come from the CA, so each is built after what it uses and destroyed
    // before it.
    test::TempDir dir;
    test::TestCa ca{dir.path()};
    test::TrustedCa trusted{ca};
    HttpStub stub{ca.issue("server")};
    BugReportInput input;
};

TEST_F(BugReportTest, TheControlPlaneGetsSortedKeysAndNoUserNames) {
    input.snapshot = snapshot_with_players(4);

    const std::string body = sent_report();

    const auto sent = nlohmann::ordered_json::parse(body);
    EXPECT_TRUE(keys_sorted(sent)) << body;
    // The message goes out as typed, home path included; the settings file and the check details
    // have the user name replaced.
    EXPECT_EQ(sent["message"], "It broke in /home/den/games");
    EXPECT_EQ(sent["page"], "/servers");
    EXPECT_EQ(sent["agent_version"], "0.1.0");
    EXPECT_TRUE(sent["os"].get<std::string>().starts_with("linux")) << sent["os"];
    EXPECT_EQ(sent["public_key"], encode_key_base64(input.public_key));
    const auto& data = sent["data"];
    EXPECT_EQ(data["settings_file"], "# kept by /home/(user)\n[local_ui]\nport = 47844\n");
    EXPECT_EQ(data["saved_ports"], nullptr);
    EXPECT_EQ(data["checks"][0]["detail"],
              "/home/(user)/.config/veskaloom/agent.toml (0 tunnels configured)");
    EXPECT_EQ(data["claim"].dump(),
              R"({"error":{"code":"rejected","detail":"rejected in the dashboard"},"state":"failed"})");
    EXPECT_EQ(data["agent"]["state"], "serving");
    EXPECT_EQ(data["app"]["state"], "online");
    EXPECT_EQ(data["servers"]["servers"].size(), 2u);
    EXPECT_EQ(data["servers"]["servers"][0]["players"].size(), 2u);
    EXPECT_TRUE(data["connections"].is_object());
    // Without boost_paths there is just this one log.
    EXPECT_EQ(sent["logs"].size(), 1u);
    EXPECT_EQ(sent["logs"][0]["name"], "veskaloom.log");
    // Searches for the longer path because the message still holds the home folder itself.
    EXPECT_EQ(body.find("/home/den/.config"), std::string::npos);
}

TEST_F(BugReportTest, AboveHalfAMebibyteThePlayersAreLeftOut) {
    // 4000 players need only about 131 bytes each to pass the 524288 bytes of half a mebibyte.
    input.snapshot = snapshot_with_players(4000);

    const auto sent = nlohmann::ordered_json::parse(sent_report());

    const auto& servers = sent["data"]["servers"]["servers"];
    ASSERT_EQ(servers.size(), 2u);
    for (const auto& server : servers) {
        EXPECT_EQ(server["players"], "left out: too many");
        EXPECT_TRUE(server["name"].get<std::string>().starts_with("Server ")) << server["name"];
        EXPECT_EQ(server["players_online"], 0);
    }
}

TEST_F(BugReportTest, WithoutASnapshotTheViewsAreNullAndTheReportStillGoes) {
    // The fixture sets no snapshot, which is the case wanted here; sent_report() still expects the
    // upload to return id 42.
    const auto sent = nlohmann::ordered_json::parse(sent_report());

    for (const char* view : {"agent", "app", "connections", "servers"})
        EXPECT_EQ(sent["data"][view], nullptr) << view;
}

TEST_F(BugReportTest, ThePageIsCutToItsFirstHundredCharacters) {
    std::string page;
    // Each character takes two bytes in UTF-8, so 100 characters are 200 bytes; a cut at 100 bytes
    // would keep only 50 of them.
    for (int i = 0; i < 150; ++i) page += "\xc3\xa9";
    input.page = page;

    const json::Value report = build_bug_report(input);

    EXPECT_EQ(report["page"], page.substr(0, 200));
}

TEST_F(BugReportTest, BoostRoutingsLogComesSecondAndRedacted) {
    // Setting these paths is what adds the second log, read from state/boost.
    input.boost_paths = platform::AgentPaths{dir / "agent.toml", dir / "state", dir / "run"};
    std::filesystem::create_directories(dir / "state" / "boost");
    test::write_text(dir / "state" / "boost" / "boost.log", "boost started for /home/den/x\n");

    const json::Value report = build_bug_report(input);

    ASSERT_EQ(report["logs"].size(), 2u);
    EXPECT_EQ(report["logs"][1]["name"], "boost.log");
    EXPECT_EQ(report["logs"][1]["text"], "boost started for /home/(user)/x\n");
}

struct PostCase {
    const char* name;
    // A function, because the stub's address is known only once the fixture exists, after the
    // parameters have been made.
    std::function<std::optional<std::string>(const HttpStub&)> url;
    StubResponse answer;
    BugReportError::Kind kind;
    // 0 when no HTTP answer came back.
    u16 status;
};

class PostFails : public BugReportTest, public testing::WithParamInterface<PostCase> {};

TEST_P(PostFails, AsTheAnswerSays) {
    stub.on("POST", "/agent/v1/bug-reports", {GetParam().answer});
    const api::ApiClient client = api::api_http_agent(k_bug_report_limit);

    const BugReportOutcome sent =
        post_bug_report(client, GetParam().url(stub), json::Value{{"message", "x"}});

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, GetParam().kind);
    EXPECT_EQ(sent.error().status, GetParam().status);
}

std::optional<std::string> stub_url(const HttpStub& stub) { return stub.url(); }

// Success takes both a 201 and a usable id: a 200 with a good id is refused, and so is a 201 whose
// id is absent, negative or text, with 201 kept as the status. 429 has a kind of its own. Plain
// HTTP to another host counts as no address, so it ends with status 0 and no_api_url like the
// empty one. The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, PostFails,
    testing::Values(PostCase{"NoAddress", [](const HttpStub&) { return std::nullopt; },
                             StubResponse(201, R"({"id":1})"), BugReportError::Kind::no_api_url, 0},
                    PostCase{"PlainHttpElsewhere", [](const HttpStub&) { return "http://10.0.0.1"; },
                             StubResponse(201, R"({"id":1})"), BugReportError::Kind::no_api_url, 0},
                    PostCase{"Unreachable", [](const HttpStub&) { return "https://127.0.0.1:1"; },
                             StubResponse(201), BugReportError::Kind::unreachable, 0},
                    PostCase{"TooMany", stub_url, StubResponse(429), BugReportError::Kind::busy, 429},
                    PostCase{"CreatedWithoutId", stub_url, StubResponse(201, R"({"ok":true})"),
                             BugReportError::Kind::refused, 201},
                    PostCase{"NegativeId", stub_url, StubResponse(201, R"({"id":-1})"),
                             BugReportError::Kind::refused, 201},
                    PostCase{"IdAsText", stub_url, StubResponse(201, R"({"id":"42"})"),
                             BugReportError::Kind::refused, 201},
                    PostCase{"Ok", stub_url, StubResponse(200, R"({"id":42})"), BugReportError::Kind::refused,
                             200},
                    PostCase{"ServerError", stub_url, StubResponse(500), BugReportError::Kind::refused, 500}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BugReportTest, ANoAnswerErrorCarriesTheClientsText) {
    const api::ApiClient client = api::api_http_agent(k_bug_report_limit);

    const BugReportOutcome sent = post_bug_report(client, "https://127.0.0.1:1", json::Value::object());

    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().to_string().starts_with("cannot reach the API: ")) << sent.error().to_string();
    // Built by hand to check the text that carries the HTTP status, which an unreachable server
    // cannot produce.
    EXPECT_EQ((BugReportError{BugReportError::Kind::refused, {}, 500}).to_string(),
              "the API refused the report (HTTP 500)");
}

}  // namespace
}  // namespace veskaloom::bugreport

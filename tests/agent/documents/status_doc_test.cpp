/*
 * Pins the JSON text of the status document, its generic value form and the reader's tolerance.
 * full_status() feeds both forms: serialize_status_doc writes members in a fixed order, while
 * status_doc_value gives an object with sorted keys, and the two must hold equal content. Unlike
 * the players document, absent optional members are written here as null. The reader tests build
 * smaller texts through with(), which leaves counters, warnings and the optional members to the
 * caller.
 */
#include "agent/documents/status_doc.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "agent/documents/players_doc.hpp"

namespace veskaloom::documents {
namespace {

// A status that shows each writing rule once.
Status full_status() {
    Status status;
    status.agent_version = "0.1.0";
    status.pid = 4242;
    status.state = "serving";
    // The quotes inside the name must be escaped in the text and restored by the reader.
    status.account = "Ana's \"games\"";
    status.uptime_s = 3600;
    status.link_epoch = 9;
    status.failovers = 1;
    status.last_failover = FailoverView{std::nullopt, 3, 250, 2};
    // Positional, in the order the members are written: pop, name, addr, role, state, rtt_ms,
    // jitter_ms, loss_permille, inner_mtu, draining, reflexive, up_for_s, refusal. The two links
    // complement each other: this one lacks only the refusal, the next one has a refusal but no
    // pop, jitter, reflexive address or up time.
    LinkView active{3,    "Frankfurt", "198.51.100.7:7844", "active", "up",        12.345, 0.5, 12,
                    1380, false,       "192.0.2.9:40000",   61,       std::nullopt};
    LinkView refused{std::nullopt,
                     "",
                     "",
                     "standby",
                     "refused",
                     12.0,
                     std::nullopt,
                     0,
                     1400,
                     true,
                     std::nullopt,
                     std::nullopt,
                     "UnsupportedVersion { pop_versions: VersionSet(6) }"};
    status.links = {active, refused};
    // The first entry has a pop and a round trip, the second has neither and gets null for both.
    // The round trip is a whole number here (21), not a decimal as in the links.
    status.others = {{4, "Paris", 21, false}, {std::nullopt, "Dublin", std::nullopt, false}};
    // The public address and the local target stay unset and are written as null, while unset
    // strings come out as "" and the proxy as "off".
    views::TunnelView tunnel;
    tunnel.tunnel_id = 8;
    tunnel.proto = "udp";
    tunnel.port_count = 2;
    tunnel.note = "no pool address";
    status.tunnels = {tunnel};
    status.players = 2;
    status.flows = 3;
    status.inner_mtu = 1380;
    status.pop_list = PopListView{"/var/lib/veskaloom/pops.toml", 17, true};
    status.counters["packets_in"] = 10;
    status.counters["drops"]["too_big"] = 1;
    status.counters["drops"]["banned"] = 2;
    status.counters["loopback_addresses"]["10.0.0.2"] = "127.64.0.2";
    status.counters["loopback_addresses"]["10.0.0.1"] = "127.64.0.10";
    // Gives reports 5, samples 40, unknown_flow 1, wrong_via 2 and full 3, nested under one key.
    // This is why the players document's header is needed here.
    status.counters["player_reports"] = serialize_report_counters({5, 40, 1, 2, 3});
    status.warnings = {"first", "second"};
    return status;
}

TEST(StatusDocJson, WritesEveryFieldInOrderWithNullsAndSortedCounters) {
    struct Case {
        std::string_view name;
        Status status;
        std::string_view text;
    };
    const Case cases[] = {
        {"nothing yet", Status{},
         R"({"format":1,"agent_version":"","pid":0,"state":"","account":null,"uptime_s":0,"link_epoch":0,)"
         R"("failovers":0,"last_failover":null,"links":[],"others":[],"no_pops":false,"tunnels":[],"players":0,)"
         R"("flows":0,"inner_mtu":1400,"pop_list":null,"counters":{},"warnings":[]})"},
        {"every rule", full_status(),
         R"({"format":1,"agent_version":"0.1.0","pid":4242,"state":"serving","account":"Ana's \"games\"",)"
         R"("uptime_s":3600,"link_epoch":9,"failovers":1,"last_failover":{"from_pop":null,"to_pop":3,"gap_ms":250,)"
         R"("ago_s":2},"links":[{"pop":3,"name":"Frankfurt","addr":"198.51.100.7:7844","role":"active",)"
         R"("state":"up","rtt_ms":12.345,"jitter_ms":0.5,"loss_permille":12,"inner_mtu":1380,"draining":false,)"
         R"("reflexive":"192.0.2.9:40000","up_for_s":61,"refusal":null},{"pop":null,"name":"","addr":"",)"
         R"("role":"standby","state":"refused","rtt_ms":12.0,"jitter_ms":null,"loss_permille":0,"inner_mtu":1400,)"
         R"("draining":true,"reflexive":null,"up_for_s":null,)"
         R"("refusal":"UnsupportedVersion { pop_versions: VersionSet(6) }"}],)"
         R"("others":[{"pop":4,"name":"Paris","rtt_ms":21,"measuring":false},)"
         R"({"pop":null,"name":"Dublin","rtt_ms":null,"measuring":false}],"no_pops":false,)"
         R"("tunnels":[{"tunnel_id":8,"proto":"udp","public":null,"port_count":2,"hostname_routed":false,)"
         R"("label":"","domain":"","profile":"","mesh":false,"proxy_v2_hint":false,"proxy":"off","local":null,)"
         R"("note":"no pool address"}],"players":2,"flows":3,"inner_mtu":1380,)"
         R"("pop_list":{"source":"/var/lib/veskaloom/pops.toml","serial":17,"signed":true},)"
         R"("counters":{"drops":{"banned":2,"too_big":1},"loopback_addresses":{"10.0.0.1":"127.64.0.10",)"
         R"("10.0.0.2":"127.64.0.2"},"packets_in":10,"player_reports":{"full":3,"reports":5,"samples":40,)"
         R"("unknown_flow":1,"wrong_via":2}},"warnings":["first","second"]})"},
    };
    for (const Case& c : cases) {
        std::string text;
        serialize_status_doc(c.status, text);
        EXPECT_EQ(text, c.text) << c.name;
        auto back = read_status_doc(text);
        ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.status) << c.name;
        // Compares the value form with the parsed text. Key order plays no part in this, so it
        // catches a member or value that one of the two writers has and the other lacks.
        EXPECT_EQ(status_doc_value(c.status), *json::parse_value(text)) << c.name;
    }
}

TEST(StatusDocJson, TheValueFormListsEveryObjectsKeysInByteOrder) {
    const json::Value value = status_doc_value(full_status());
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    // These 19 keys are the same members the reader counts when it names "struct Status with 19
    // elements" in the refusal test below; a new member changes both places.
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "agent_version", "counters", "failovers", "flows",
                                              "format", "inner_mtu", "last_failover", "link_epoch", "links",
                                              "no_pops", "others", "pid", "players", "pop_list", "state",
                                              "tunnels", "uptime_s", "warnings"}));
    // Nested objects are sorted too: this link starts with addr, although the text form starts it
    // with pop.
    EXPECT_TRUE(
        json::to_text(value["links"][0]).starts_with(R"({"addr":"198.51.100.7:7844","draining":false,)"));
    EXPECT_TRUE(json::to_text(value["tunnels"][0]).starts_with(R"({"domain":"",)"));
}

TEST(StatusDocJson, NotFiniteRoundTripsAreWrittenAsNull) {
    Status status;
    // A default link is enough, since only the two round-trip members matter: one is NaN, the
    // other infinite, and JSON can express neither. The reader then sees null and leaves rtt_ms
    // absent.
    status.links.push_back(LinkView{});
    status.links[0].rtt_ms = std::nan("");
    status.links[0].jitter_ms = HUGE_VAL;
    std::string text;
    serialize_status_doc(status, text);
    EXPECT_NE(text.find(R"("rtt_ms":null,"jitter_ms":null)"), std::string::npos) << text;
    EXPECT_EQ(read_status_doc(text)->links[0].rtt_ms, std::nullopt);
}

// A status text with every required member but counters and warnings, then `more`.
std::string with(std::string_view more, std::string_view links = "[]") {
    // The fixed part ends in a comma, so `more` must hold at least one member and no trailing
    // comma. A member already listed here becomes a duplicate when repeated in `more`, which the
    // pid case below relies on.
    return R"({"format":1,"agent_version":"0.1.0","pid":1,"state":"connecting","uptime_s":0,"link_epoch":0,)"
           R"("failovers":0,"links":)" +
           std::string(links) + R"(,"tunnels":[],"players":0,"flows":0,"inner_mtu":1400,)" +
           std::string(more) + "}";
}

TEST(StatusDocReader, TakesWhatOlderAndNewerAgentsWrite) {
    // An explicit null for counters is accepted and kept as a null value, whereas leaving the key
    // out is refused. The other members checked here are missing from the text and fall back to
    // empty, false or absent.
    const Status minimal = *read_status_doc(with(R"("counters":null,"warnings":[])"));
    EXPECT_TRUE(minimal.others.empty());
    EXPECT_FALSE(minimal.no_pops);
    EXPECT_EQ(minimal.account, std::nullopt);
    EXPECT_EQ(minimal.last_failover, std::nullopt);
    EXPECT_EQ(minimal.pop_list, std::nullopt);
    EXPECT_TRUE(minimal.counters.is_null());

    // Neither the format nor the state is compared with what this agent writes.
    std::string newer = with(R"("counters":{},"warnings":[])");
    // Both replaced strings, "format":1 with its quotes and connecting, are 10 characters long,
    // hence the count.
    newer.replace(newer.find(R"("format":1)"), 10, R"("format":2)");
    newer.replace(newer.find("connecting"), 10, "dreaming");
    EXPECT_EQ(read_status_doc(newer)->format, 2u);
    EXPECT_EQ(read_status_doc(newer)->state, "dreaming");

    // The link leaves out pop, rtt_ms and other optional members and carries an unknown one, which
    // is dropped. Inside counters nothing is dropped: unknown keys such as "future" survive with
    // their nested values.
    const Status extra = *read_status_doc(with(
        R"("account":null,"pop_list":null,"last_failover":null,"new":{"a":[1]},)"
        R"("counters":{"drops":{"x":1},"future":{"deep":[true]}},"warnings":["w"])",
        R"([{"name":"Oslo","addr":"","role":"standby","state":"dreaming","loss_permille":0,"inner_mtu":1400,)"
        R"("draining":false,"future":true}])"));
    ASSERT_EQ(extra.links.size(), 1u);
    EXPECT_EQ(extra.links[0].state, "dreaming");
    EXPECT_EQ(extra.links[0].pop, std::nullopt);
    EXPECT_EQ(extra.links[0].rtt_ms, std::nullopt);
    EXPECT_EQ(json::to_text(extra.counters), R"({"drops":{"x":1},"future":{"deep":[true]}})");
}

TEST(StatusDocReader, RefusesWhatIsMissingRepeatedOrTooWide) {
    // An empty error means that the text must be read. That case adds a line break after the
    // document, which is allowed, while a second value after it is not. others and no_pops may be
    // left out but not be null, and 65536 is one more than a u16 holds.
    const std::pair<std::string, std::string_view> cases[] = {
        {with(R"("warnings":[])"), "missing field `counters`"},
        {with(R"("counters":{})"), "missing field `warnings`"},
        {with(R"("counters":{},"warnings":[],"others":null)"), "invalid type: null, expected a sequence"},
        {with(R"("counters":{},"warnings":[],"no_pops":null)"), "invalid type: null, expected a boolean"},
        {with(R"("counters":{},"warnings":[],"pid":2)"), "duplicate field `pid`"},
        {with(
             R"("counters":{},"warnings":[])",
             R"([{"name":"x","addr":"","role":"","state":"","loss_permille":0,"inner_mtu":65536,"draining":false}])"),
         "invalid value: integer `65536`, expected u16"},
        {with(R"("counters":{},"warnings":[])", R"([{"name":"x"}])"), "missing field `addr`"},
        {with(R"("counters":{},"warnings":[])", R"(["x"])"),
         "invalid type: string \"x\", expected struct LinkView"},
        {with(R"("counters":{},"warnings":[],"last_failover":{"to_pop":1,"ago_s":0})"),
         "missing field `gap_ms`"},
        {with(R"("counters":{},"warnings":[],"pop_list":{"source":"x","serial":1})"),
         "missing field `signed`"},
        {with(R"("counters":{},"warnings":[],"last_failover":7)"),
         "invalid type: integer `7`, expected struct FailoverView"},
        {with(R"("counters":{},"warnings":[])") + "\n", ""},
        {with(R"("counters":{},"warnings":[])") + " {}", "trailing characters"},
        {"[1,\"0.1.0\",1]", "invalid length 3, expected struct Status with 19 elements"},
        {"", "syntax error while parsing value"},
    };
    for (const auto& [text, error] : cases) {
        auto status = read_status_doc(text);
        // This must come first: starts_with("") is true for any message, so an empty expectation
        // would otherwise check nothing.
        if (error.empty()) {
            EXPECT_TRUE(status) << text;
            continue;
        }
        ASSERT_FALSE(status) << text;
        EXPECT_TRUE(status.error().to_string().starts_with(error)) << status.error().to_string();
        // The prefix check ignores the end of the message, so the position is checked separately,
        // for syntax errors and for refused members alike.
        EXPECT_NE(status.error().to_string().find(" at line "), std::string::npos);
    }
}

}  // namespace
}  // namespace veskaloom::documents

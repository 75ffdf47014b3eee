// The lookup service's answer as read, the lookup path, and which flows are the edge's own.

#include <gtest/gtest.h>

#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/way_measurement.hpp"
#include "proto/records.hpp"

namespace veskaloom::boost {
namespace {

using namespace test;
using State = WayInfo::State;

// Checks how a lookup answer is read, how the path that asks for it is spelled, and which flows
// count as the edge's own. The parser and the path need no state. The flow test first signs a list
// of PoPs and installs it in a prober, because the addresses and host names in that list decide
// about TCP.
TEST(ParseWayInfo, ReadsWhatItCanAndRefusesWhatItMust) {
    struct Case {
        const char* name;
        const char* body;
        // Empty when the answer must be refused as a whole.
        std::optional<WayInfo> expected;
    };
    // A bad entry is dropped alone, while a bad frame refuses the whole answer. Of the ids, 70000
    // is above the u16 limit of 65535, and -1 and 1.5 do not fit either; a link also needs a role
    // that is a string. Passive and standby both read as not active, and a round trip of -3 is
    // dropped without its link. In pop_rtt_ms 0 is kept, -1 and the text "1" are not, and the key
    // "+4" reads as 4.
    const Case cases[] = {
        {"shared", R"({"state":"shared","extra":1})", WayInfo{State::shared, false, {}, {}}},
        {"another state", R"({"state":"offline"})", WayInfo{State::other, false, {}, {}}},
        {"online",
         R"({"state":"online","mesh":true,"links":[{"pop_id":3,"role":"active","agent_rtt_ms":12.5},
            {"pop_id":4,"role":"passive"}],"pop_rtt_ms":{"3":1,"+4":2.5}})",
         WayInfo{State::online, true, {{3, true, 12.5}, {4, false, std::nullopt}}, {{3, 1}, {4, 2.5}}}},
        {"links and round trips that cannot be read are skipped",
         R"({"state":"online","mesh":false,"links":[{"pop_id":70000,"role":"active"},{"pop_id":-1,"role":"active"},
            {"pop_id":5},{"pop_id":6,"role":7},{"pop_id":1.5,"role":"active"},"x",
            {"pop_id":8,"role":"standby","agent_rtt_ms":-3}],
            "pop_rtt_ms":{"x":1,"70000":1,"9":-1,"10":"1","11":0}})",
         WayInfo{State::online, false, {{8, false, std::nullopt}}, {{11, 0}}}},
        {"not JSON", "<html>", std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"no state", R"({"mesh":true})", std::nullopt},
        {"a state that is not a string", R"({"state":1})", std::nullopt},
        {"online without mesh", R"({"state":"online","links":[],"pop_rtt_ms":{}})", std::nullopt},
        {"online with links that are not a list",
         R"({"state":"online","mesh":true,"links":{},"pop_rtt_ms":{}})", std::nullopt},
        {"online without round trips", R"({"state":"online","mesh":true,"links":[]})", std::nullopt},
        {"a key given twice", R"({"state":"shared","state":"online"})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_way_info(as_bytes(c.body)), c.expected) << c.name;
}

TEST(EndpointLookupPath, NamesTheNumberTransportAndPort) {
    // 4000000000 is above 2147483647, so a signed 32-bit number would print as negative here.
    EXPECT_EQ(endpoint_lookup_path(4000000000u, proto::k_ip_protocol_tcp, 25565),
              "/v1/endpoint/4000000000/tcp/25565");
    EXPECT_EQ(endpoint_lookup_path(7, proto::k_ip_protocol_udp, 19132), "/v1/endpoint/7/udp/19132");
}

TEST(CheckFlowAgainstWays, KnowsTheEdgesOwnTraffic) {
    const ListSigner signer;
    const Ipv4Address plain = game_address(1);
    const Ipv4Address with_port = game_address(2);
    const Ipv4Address broken = game_address(3);
    // The PoPs differ in the port of their host name: none means 443, 8443 replaces it, and
    // "https" is not a number, so 443 does not match PoP 3.
    const auto list = signer.sign(1, {{.id = 1, .pairs = {{1, plain}}, .host = "lookup.example"},
                                      {.id = 2, .pairs = {{2, with_port}}, .host = "lookup.example:8443"},
                                      {.id = 3, .pairs = {{3, broken}}, .host = "lookup.example:https"}});
    std::shared_ptr<WayProber> prober = new_way_prober(std::nullopt);
    install_table(*prober, list, {});
    struct Case {
        const char* name;
        u8 protocol;
        Ipv4Endpoint destination;
        bool own;
    };
    // UDP goes by the port alone, even at an address of no PoP; TCP needs a listed address
    // together with that PoP's port.
    const Case cases[] = {
        {"UDP to the link port of any address",
         proto::k_ip_protocol_udp,
         {Ipv4Address(192, 0, 2, 9), 7844},
         true},
        {"UDP to another port", proto::k_ip_protocol_udp, {plain, 443}, false},
        {"TCP to 443 where the host name has no port", proto::k_ip_protocol_tcp, {plain, 443}, true},
        {"TCP to a game port", proto::k_ip_protocol_tcp, {plain, 25565}, false},
        {"TCP to the port the host name ends in", proto::k_ip_protocol_tcp, {with_port, 8443}, true},
        {"TCP to 443 where the host name names 8443", proto::k_ip_protocol_tcp, {with_port, 443}, false},
        {"a host name port that is not a number", proto::k_ip_protocol_tcp, {broken, 443}, false},
        {"an address of no PoP", proto::k_ip_protocol_tcp, {Ipv4Address(192, 0, 2, 9), 443}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_flow_against_ways(*prober, c.protocol, c.destination), c.own) << c.name;

    // A fixed lookup port takes the place of the one in the host name: 8080 now matches even PoP
    // 3, and 8443 no longer matches PoP 2.
    std::shared_ptr<WayProber> probing = new_way_prober(8080);
    install_table(*probing, list, {});
    EXPECT_TRUE(check_flow_against_ways(*probing, proto::k_ip_protocol_tcp, {broken, 8080}));
    EXPECT_FALSE(check_flow_against_ways(*probing, proto::k_ip_protocol_tcp, {with_port, 8443}));
}

}  // namespace
}  // namespace veskaloom::boost

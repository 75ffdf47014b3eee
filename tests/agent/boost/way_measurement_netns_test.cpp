// Way measurement over the fake edge: each PoP's lookup service is asked over the network as
// the engine would ask it, and answers as the case scripts it. Every case checks the way
// chosen and which PoPs were asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/boost/bed/edge_bed.hpp"
#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/way_measurement.hpp"
#include "proto/records.hpp"
#include "testkit/eventually.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::boost {
namespace {

using namespace test;

// Runs measure_ways against stub lookup services in a network bed and checks the way it chooses
// and the PoPs it asked. A case scripts answers on the stubs, installs a signed list and scores in
// a fresh prober, measures, then reads the requests the stubs received. These ids set which stubs
// exist, so a PoP that a case scripts or expects to be asked must be among them. Two further tests
// cover HTTPS by host name and the run on a blocking pool.
const std::vector<u16> k_pops{1, 2, 3, 7, 12};

struct Answer {
    u16 pop = 0;
    unsigned status = 200;
    std::string body;
};

struct WayCase {
    const char* name;
    std::vector<ListedPop> pops;
    // The lower score is the nearer PoP: with 30, 10 and 20 for PoPs 1, 2 and 3, the two nearest
    // are 2 and 3.
    std::map<u16, double> scores;
    Ipv4Address destination;
    std::vector<Answer> answers;  // the rest answer 404
    LookupAnswer expected;
    // Ascending, whatever order the PoPs were asked in, since the test collects them in the order
    // of k_pops.
    std::vector<u16> asked;
};

// PoPs 1, 2 and 3 at three places, each pairing number `n` with its own game address.
std::vector<ListedPop> three_pops(u32 n, std::string second_site = "ams", std::string third_site = "par") {
    return {{.id = 1, .pairs = {{n, game_address(1)}}, .site = "fra"},
            {.id = 2, .pairs = {{n, game_address(2)}}, .site = std::move(second_site)},
            {.id = 3, .pairs = {{n, game_address(3)}}, .site = std::move(third_site)}};
}

FoundWay way(std::optional<double> saved, u16 entry, std::optional<double> between,
             std::optional<double> host, std::optional<u16> home, u16 usual, Ipv4Address address) {
    return {saved, entry, between, host, home, usual, address};
}

// The table test compares answers through this text, so a field left out here would go unchecked,
// and doubles are compared only as far as std::to_string prints them.
std::string describe(const LookupAnswer& answer) {
    if (std::holds_alternative<std::monostate>(answer)) return "none";
    if (std::holds_alternative<SharedPort>(answer)) return "shared port";
    const FoundWay& found = std::get<FoundWay>(answer);
    auto text = [](const auto& value) { return value ? std::to_string(*value) : std::string("none"); };
    return "entry " + std::to_string(found.entry_pop) + " usual " + std::to_string(found.usual_pop) +
           " home " + text(found.home_pop) + " saved " + text(found.saved_ms) + " between " +
           text(found.between_ms) + " host " + text(found.host_ms) + " at " + found.entry_address.to_string();
}

class WayMeasurementNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for network namespaces");
        std::vector<FakePop> pops;
        for (u16 id : k_pops) pops.push_back({id, 0});
        Result<std::unique_ptr<EdgeBed>> bed = EdgeBed::create(pops, {});
        ASSERT_TRUE(bed) << bed.error().to_string();
        bed_ = bed.release_value();
    }

    std::size_t requests_for(u16 pop, const std::string& path) {
        std::size_t count = 0;
        // The stubs still hold the requests of earlier cases, so only the exact path tells one
        // case's requests from another's.
        for (const veskaloom::test::StubRequest& request : bed_->lookup(pop).requests())
            if (request.target == path) ++count;
        return count;
    }

    std::unique_ptr<EdgeBed> bed_;
    ListSigner signer_;
};

TEST_F(WayMeasurementNetns, ChoosesTheEntryAsTheCasesSay) {
    const Ipv4Address A = game_address(1);
    // No link is active, so the first one makes PoP 3 home, and PoP 3's own answer gives the legs
    // between. Entry 1 costs 30 + 9 = 39, entry 2 costs 10 + 11 = 21 and entry 3 costs 20 + 0 =
    // 20. Entry 3 wins and saves 39 - 20 = 19 over the usual PoP 1.
    const std::string passive_mesh = R"({"state":"online","mesh":true,"links":[
        {"pop_id":3,"role":"passive","agent_rtt_ms":15},{"pop_id":2,"role":"passive","agent_rtt_ms":25}],
        "pop_rtt_ms":{"3":12}})";
    // Both links take 40, so the scores decide. With 64 and 60 the totals are 104 and 100, and a
    // gain of 4 keeps entry 1 with a saving of 0. With 65 and 60 they are 105 and 100, and a gain
    // of 5 moves the entry to PoP 2.
    const std::string links_at_40 = R"({"state":"online","mesh":false,"links":[
        {"pop_id":1,"role":"active","agent_rtt_ms":40},{"pop_id":2,"role":"passive","agent_rtt_ms":40}],
        "pop_rtt_ms":{}})";
    // The usual entry is the PoP that pairs the destination, PoP 1 for A. With a mesh and PoP 2 at
    // home the costs are 30 + 20 = 50, 10 and 20 + 7 = 27, so entry 2 saves 40. Where a link lacks
    // its round trip, the scores 30 and 10 alone give entry 2 a saving of 20; it shares a site
    // with home PoP 3, and the leg between is 0. In the tie, PoPs 7 and 12 both cost 10 + 5 = 15
    // and the saving is empty, as the usual PoP 1 has no link.
    const std::vector<WayCase> cases = {
        {"no PoP pairs the address", three_pops(101), {{1, 30}, {2, 10}}, game_address(99), {}, {}, {}},
        {"the nearest does not answer, the second does",
         three_pops(102),
         {{1, 30}, {2, 10}, {3, 20}},
         A,
         {{2, 500, ""},
          {3, 200, R"({"state":"online","mesh":false,"links":[{"pop_id":1,"role":"active","agent_rtt_ms":40}],
                      "pop_rtt_ms":{}})"}},
         way(0, 1, 0, 40, 1, 1, A),
         {2, 3}},
        {"neither of the two nearest answers, the third is not asked",
         three_pops(103),
         {{1, 30}, {2, 10}, {3, 20}},
         A,
         {{2, 500, ""}, {3, 200, "not json"}, {1, 200, R"({"state":"shared"})"}},
         {},
         {2, 3}},
        {"shared", three_pops(104), {{2, 10}}, A, {{2, 200, R"({"state":"shared"})"}}, SharedPort{}, {2}},
        {"offline", three_pops(105), {{2, 10}}, A, {{2, 200, R"({"state":"offline"})"}}, {}, {2}},
        {"online without links",
         three_pops(106),
         {{2, 10}},
         A,
         {{2, 200, R"({"state":"online","mesh":false,"links":[],"pop_rtt_ms":{}})"}},
         {},
         {2}},
        {"all links passive: the first link's PoP is home, asked for its own round trips",
         three_pops(107),
         {{1, 30}, {2, 10}, {3, 20}},
         A,
         {{2, 200, passive_mesh},
          {3, 200, R"({"state":"online","mesh":true,"links":[],"pop_rtt_ms":{"1":9,"2":11}})"}},
         way(19, 3, 0, 15, 3, 1, game_address(3)),
         {2, 3}},
        {"mesh with the answering PoP at home: it costs its score alone",
         three_pops(108),
         {{1, 30}, {2, 10}, {3, 20}},
         A,
         {{2, 200, R"({"state":"online","mesh":true,"links":[{"pop_id":2,"role":"active","agent_rtt_ms":5}],
                      "pop_rtt_ms":{"1":20,"3":7}})"}},
         way(40, 2, 0, 5, 2, 1, game_address(2)),
         {2}},
        {"without a mesh one link lacking its round trip leaves the scores alone to decide",
         three_pops(109, "par", "par"),
         {{1, 30}, {2, 10}, {3, 20}},
         A,
         {{2, 200, R"({"state":"online","mesh":false,"links":[
              {"pop_id":3,"role":"active","agent_rtt_ms":4},{"pop_id":1,"role":"passive"}],"pop_rtt_ms":{}})"}},
         way(20, 2, 0, 4, 3, 1, game_address(2)),
         {2}},
        {"a saving of 4 ms keeps the usual entry",
         {three_pops(110)[0], three_pops(110)[1]},
         {{1, 64}, {2, 60}},
         A,
         {{2, 200, links_at_40}},
         way(0, 1, 0, 40, 1, 1, A),
         {2}},
        {"a saving of 5 ms moves the entry",
         {three_pops(111)[0], three_pops(111)[1]},
         {{1, 65}, {2, 60}},
         A,
         {{2, 200, links_at_40}},
         way(5, 2, 0, 40, 2, 1, game_address(2)),
         {2}},
        {"equal costs at PoPs 12 and 7 choose 7",
         {{.id = 1, .pairs = {{112, A}}},
          {.id = 12, .pairs = {{112, game_address(12)}}},
          {.id = 7, .pairs = {{112, game_address(7)}}}},
         {{1, 50}, {12, 10}, {7, 10}},
         A,
         {{12, 200, R"({"state":"online","mesh":false,"links":[
               {"pop_id":12,"role":"active","agent_rtt_ms":5},{"pop_id":7,"role":"passive","agent_rtt_ms":5}],
               "pop_rtt_ms":{}})"}},
         way(std::nullopt, 7, 0, 5, 7, 1, game_address(7)),
         {12}},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const WayCase& c = cases[i];
        // The number is 101 plus the case's index and matches the one its PoPs pair, so a case
        // added in the middle means renumbering those after it. Each case thereby has a path of
        // its own on the shared bed.
        const std::string path =
            endpoint_lookup_path(static_cast<u32>(101 + i), proto::k_ip_protocol_tcp, 25565);
        for (const Answer& answer : c.answers)
            bed_->lookup(answer.pop)
                .on("GET", path, {veskaloom::test::StubResponse(answer.status, answer.body)});
        std::shared_ptr<WayProber> prober = new_way_prober(k_lookup_port);
        install_table(*prober, signer_.sign(1, c.pops), c.scores);

        const LookupAnswer found = measure_ways(*prober, c.destination, path);
        EXPECT_EQ(describe(found), describe(c.expected)) << c.name;
        std::vector<u16> asked;
        for (u16 pop : k_pops)
            if (requests_for(pop, path) > 0) asked.push_back(pop);
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST_F(WayMeasurementNetns, AsksOverHttpsAtTheHostNameAndSkipsPopsWithoutOne) {
    veskaloom::test::TempDir dir;
    veskaloom::test::TestCa ca(dir.path());
    const veskaloom::test::TrustedCa trusted(ca);
    // The certificate carries the IP address that PoP 1 has as its host name, since TLS verifies
    // the server against the host that was asked.
    const veskaloom::test::ServerCertificate certificate = ca.issue("pop", {"IP:203.0.113.1"});
    std::unique_ptr<veskaloom::test::HttpStub> https;
    bed_->in_edge([&] {
        // The stub is built inside in_edge because a socket belongs to the network namespace in
        // which it was opened.
        https = std::make_unique<veskaloom::test::HttpStub>(
            certificate, veskaloom::test::StubAddress{"203.0.113.1", 8443});
    });
    const std::string path = endpoint_lookup_path(120, proto::k_ip_protocol_udp, 19132);
    https->on("GET", path, {veskaloom::test::StubResponse(200, R"({"state":"shared"})")});

    std::shared_ptr<WayProber> prober = new_way_prober(std::nullopt);
    // PoP 2 has the better score, 5 against 10, but no host name, so the answer can come only from
    // PoP 1.
    install_table(*prober,
                  signer_.sign(1, {{.id = 2, .pairs = {{120, game_address(2)}}},
                                   {.id = 1, .pairs = {{120, game_address(1)}}, .host = "203.0.113.1:8443"}}),
                  {{2, 5}, {1, 10}});
    EXPECT_EQ(measure_ways(*prober, game_address(1), path), LookupAnswer(SharedPort{}));
    ASSERT_EQ(https->requests().size(), 1u);
    EXPECT_EQ(https->requests()[0].target, "/v1/endpoint/120/udp/19132");
    EXPECT_EQ(requests_for(2, path), 0u) << "PoP 2 has no host name to ask";
}

TEST_F(WayMeasurementNetns, RunsAsABlockingJob) {
    const std::string path = endpoint_lookup_path(130, proto::k_ip_protocol_tcp, 25565);
    bed_->lookup(2).on("GET", path, {veskaloom::test::StubResponse(200, R"({"state":"shared"})")});
    std::shared_ptr<WayProber> prober = new_way_prober(k_lookup_port);
    install_table(*prober, signer_.sign(1, three_pops(130)), {{2, 10}});
    async::BlockingPool pool(2);
    auto job = measure_ways_job(pool, prober, game_address(1), path);
    std::optional<LookupAnswer> answer;
    // Polls until the job has delivered; the assignment keeps the answer of the poll that ended
    // the wait.
    ASSERT_TRUE(veskaloom::test::eventually([&] { return (answer = job.try_recv()).has_value(); }));
    EXPECT_EQ(*answer, LookupAnswer(SharedPort{}));
}

}  // namespace
}  // namespace veskaloom::boost

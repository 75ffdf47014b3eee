// Which games seem to run here: each profile's signature of required ports against a table of
// ports in use.

#include "agent/doctor/games.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "profiles/registry.hpp"

namespace veskaloom::doctor {
namespace {

// Builds one [[ports]] table. Joined results keep their order, which matters because the first
// port has a special role in the tests below.
std::string port_toml(u16 port, std::string_view transport, bool required = true) {
    return "[[ports]]\nname = \"game\"\nport = " + std::to_string(port) + "\ntransport = \"" +
           std::string(transport) + "\"\nrequired = " + (required ? "true" : "false") + "\n";
}

// Runs the real parser on a minimal profile. The ports text comes last because a top-level member
// such as user_ports must stand before the first [[ports]] header; after it, the member would
// belong to that table.
profiles::Profile profile(const std::string& id, const std::string& ports) {
    const std::string text = "schema = 1\nid = \"" + id + "\"\nname = \"Game " + id +
                             "\"\nrevision = 1\nstability = \"experimental\"\n" + ports;
    auto parsed = profiles::parse_profile(id + ".toml", text, id);
    if (parsed.is_error()) ADD_FAILURE() << parsed.error().to_string();
    return std::move(parsed).value();
}

// The second member tells the transport: true is TCP, false is UDP.
const platform::UsedPort k_tcp_25565{25565, true};
const platform::UsedPort k_udp_30000{30000, false};

// Reduces the entries to their verdicts, in the order of the profiles: true for running, false for
// not running, std::nullopt when it can't be told.
std::vector<std::optional<bool>> running(const std::vector<profiles::Profile>& profiles,
                                         const std::optional<std::vector<platform::UsedPort>>& used) {
    std::vector<std::optional<bool>> verdicts;
    for (const GameEntry& entry : game_entries(profiles, used)) verdicts.push_back(entry.running);
    return verdicts;
}

// Profile "a" shows 30000 and runs although its second port 30001 is not in use. A profile with
// user ports has no fixed number, so both its port and its verdict stay empty.
TEST(Games, EntriesShowTheFirstPort) {
    const std::vector<profiles::Profile> profiles{
        profile("a", port_toml(30000, "udp") + port_toml(30001, "tcp")),
        profile("generic", "user_ports = true\n" + port_toml(0, "tcp"))};

    const std::vector<GameEntry> entries = game_entries(profiles, std::vector{k_udp_30000});

    EXPECT_EQ(entries,
              (std::vector<GameEntry>{{"a", "Game a", 30000, "udp", true},
                                      {"generic", "Game generic", std::nullopt, "tcp", std::nullopt}}));
}

TEST(Games, OneOpenSignatureThatNoOtherHoldsRuns) {
    const std::vector<profiles::Profile> profiles{profile("a", port_toml(30000, "udp")),
                                                  profile("b", port_toml(25565, "tcp"))};

    EXPECT_EQ(running(profiles, std::vector{k_udp_30000}), (std::vector<std::optional<bool>>{true, false}));
}

// One port in use fits both games equally well, so neither is picked and both verdicts stay open.
TEST(Games, TwoGamesWithTheSameOpenSignatureCannotBeToldApart) {
    const std::vector<profiles::Profile> profiles{profile("a", port_toml(30000, "udp")),
                                                  profile("b", port_toml(30000, "udp"))};

    EXPECT_EQ(running(profiles, std::vector{k_udp_30000}),
              (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
}

// Port 7777 is in use for TCP but not for UDP, and a signature needs all its pairs.
TEST(Games, ASignatureWithAClosedPairDoesNotRun) {
    const std::vector<profiles::Profile> profiles{
        profile("a", port_toml(7777, "tcp") + port_toml(7777, "udp"))};

    EXPECT_EQ(running(profiles, std::vector<platform::UsedPort>{{7777, true}}),
              (std::vector<std::optional<bool>>{false}));
}

// The pair of "small" is in use too, but "large" accounts for both used pairs, so "small" is
// judged not running.
TEST(Games, ALargerOpenSignatureExplainsThePortsBetter) {
    const std::vector<profiles::Profile> profiles{
        profile("small", port_toml(2456, "udp")),
        profile("large", port_toml(2456, "udp") + port_toml(2456, "tcp"))};

    EXPECT_EQ(running(profiles, std::vector<platform::UsedPort>{{2456, false}, {2456, true}}),
              (std::vector<std::optional<bool>>{false, true}));
}

// The signature here is just 27015 over UDP: the TCP pair is not required, and 27016 is another
// number than the first port's. One used port is therefore enough.
TEST(Games, OnlyRequiredPairsOnTheFirstPortsNumberCount) {
    const std::vector<profiles::Profile> profiles{
        profile("a", port_toml(27015, "udp") + port_toml(27015, "tcp", false) + port_toml(27016, "udp"))};

    EXPECT_EQ(running(profiles, std::vector<platform::UsedPort>{{27015, false}}),
              (std::vector<std::optional<bool>>{true}));
}

// An empty signature has no closed pair, so it counts as open and wins when no other signature is
// open, as with 25565. Once 30000 is in use, the one-pair signature of "a" is larger and takes its
// place.
TEST(Games, AFirstPortThatIsNotRequiredGivesAnEmptySignature) {
    const std::vector<profiles::Profile> profiles{
        profile("optional", port_toml(4000, "tcp", false) + port_toml(4001, "tcp")),
        profile("a", port_toml(30000, "udp"))};

    EXPECT_EQ(running(profiles, std::vector{k_tcp_25565}), (std::vector<std::optional<bool>>{true, false}));
    EXPECT_EQ(running(profiles, std::vector{k_udp_30000}), (std::vector<std::optional<bool>>{false, true}));
}

// No table means that the ports in use are unknown, so the verdict is empty. An empty table is
// knowledge that nothing is in use, so the verdict is false.
TEST(Games, WithoutATableNothingCanBeToldAndAnEmptyTableRunsNothing) {
    const std::vector<profiles::Profile> profiles{profile("a", port_toml(30000, "udp"))};

    EXPECT_EQ(running(profiles, std::nullopt), (std::vector<std::optional<bool>>{std::nullopt}));
    EXPECT_EQ(running(profiles, std::vector<platform::UsedPort>{}),
              (std::vector<std::optional<bool>>{false}));
}

TEST(Games, TheBuiltInListLinksToTheWebsite) {
    const GamesList list = build_games_list("https://dash.example");

    EXPECT_EQ(list.add_url, "https://dash.example/tunnels/new");
    // Needed before the order check, since an empty range counts as sorted.
    ASSERT_FALSE(list.games.empty());
    EXPECT_TRUE(std::is_sorted(list.games.begin(), list.games.end(),
                               [](const GameEntry& a, const GameEntry& b) { return a.profile < b.profile; }));
    // Without a website address there is no link to offer.
    EXPECT_EQ(build_games_list(std::nullopt).add_url, std::nullopt);
}

// Here an absent port, verdict or link is written as null, unlike in the doctor's report, where
// absent members are left out.
TEST(Games, AnswerKeepsItsMembersInOrder) {
    std::string text;
    serialize_games_answer(
        {{{"a", "Game \"A\"", 30000, "udp", true}, {"g", "G", std::nullopt, "tcp", std::nullopt}},
         std::nullopt},
        text);

    EXPECT_EQ(text,
              R"({"games":[{"profile":"a","name":"Game \"A\"","port":30000,"protocol":"udp","running":true},)"
              R"({"profile":"g","name":"G","port":null,"protocol":"tcp","running":null}],"add_url":null})");
}

}  // namespace
}  // namespace veskaloom::doctor

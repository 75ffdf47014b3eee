/*
 * Checks the path from profile texts to a searchable registry. parse_profile reads one text and
 * validates it against its file stem, build_registry does so for a list of entries and sorts the
 * result by id, and build_registry_or_abort ends the process where the former returns an error.
 * The remaining tests cover the two lookups and the shared built-in registry, which must be one
 * object for all threads.
 */
#include "profiles/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace veskaloom::profiles {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The extra text goes before [[ports]], so its keys land at the root. It must end with a newline,
// or the table header would join its last line.
std::string profile_text(const std::string& id, const std::string& extra = "") {
    return "id = \"" + id + "\"\nname = \"Game\"\n" + extra +
           "[[ports]]\nport = 27015\ntransport = \"udp\"\n";
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void.
ProfileLoadError load_error(const LoadResult<Profile>& result) {
    EXPECT_TRUE(result.is_error());
    return result.release_error();
}

TEST(ParseProfile, IdMustEqualTheFileStemAndComesFirst) {
    // The first argument is the name shown in messages and the last is the stem the id must equal.
    // With id minecraft and stem minecraft-java the mismatch leads the list, ahead of the zero
    // revision found by the ordinary rules.
    const auto error = load_error(
        parse_profile("minecraft-java.toml", profile_text("minecraft", "revision = 0\n"), "minecraft-java"));
    ASSERT_EQ(error.kind, ProfileLoadError::Kind::invalid_profile);
    ASSERT_EQ(error.errors.size(), 2u);
    EXPECT_EQ(error.errors[0].kind, ProfileErrorKind::id_not_file_name);
    EXPECT_EQ(error.errors[1].kind, ProfileErrorKind::zero_revision);
    EXPECT_EQ(error.to_string(),
              "minecraft-java.toml: invalid profile\n"
              "  - id `minecraft` must equal the file name `minecraft-java`\n"
              "  - revision must be at least 1");
}

TEST(ParseProfile, OtherSchemasAreRefusedForTheirNumberAlone) {
    // The text also has an unknown key, a malformed id and neither name nor ports. The exact
    // one-line result shows that the schema number is judged before any of these, so a profile for
    // another schema is not blamed for keys this build does not know. The -1 shows that the number
    // is read as signed.
    for (const auto& [schema, shown] : {std::pair{"0", "0"}, std::pair{"-1", "-1"}, std::pair{"2", "2"}}) {
        const std::string text =
            std::string("schema = ") + schema + "\nunknown_key = true\nid = \"Bad Id\"\n";
        const auto error = load_error(parse_profile("x.toml", text, "x"));
        EXPECT_EQ(error.to_string(), std::string("x.toml: invalid profile\n  - schema = ") + shown +
                                         " is not supported: this build understands schema 1 to 1");
    }
}

TEST(ParseProfile, AbsentSchemaReadsAsOne) {
    const auto parsed = parse_profile("x.toml", profile_text("x"), "x");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->schema, 1);
}

TEST(ParseProfile, ReaderErrorsNameTheFile) {
    const auto syntax = load_error(parse_profile("x.toml", "id = = 1\n", "x"));
    EXPECT_EQ(syntax.kind, ProfileLoadError::Kind::toml);
    EXPECT_THAT(syntax.to_string(), StartsWith("x.toml: TOML parse error at line 1"));

    // A schema of the wrong type is a reading error and not an unsupported schema, because there
    // is no number to report.
    const auto schema_type = load_error(parse_profile("x.toml", "schema = \"1\"\n", "x"));
    EXPECT_THAT(schema_type.to_string(), HasSubstr("invalid type: string \"1\", expected i64"));

    const auto unknown = load_error(parse_profile("x.toml", profile_text("x", "colour = 1\n"), "x"));
    EXPECT_THAT(unknown.to_string(), HasSubstr("unknown field `colour`"));
}

TEST(BuildRegistry, SortsByIdBytes) {
    // Byte order puts digits before letters and a prefix before the longer id, so 7-a, a, a-b, b.
    // The entries are given out of order so that an unsorted result would fail.
    const std::string b = profile_text("b"), a = profile_text("a"), digit = profile_text("7-a"),
                      ab = profile_text("a-b");
    const CatalogEntry entries[] = {{"b", b}, {"a-b", ab}, {"a", a}, {"7-a", digit}};
    auto built = build_registry(entries);
    ASSERT_TRUE(built.has_value());
    std::vector<std::string> ids;
    for (const Profile& p : built->profiles()) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"7-a", "a", "a-b", "b"}));
}

TEST(BuildRegistry, StopsAtTheFirstBrokenEntry) {
    const std::string good = profile_text("a"), good2 = profile_text("b");
    // Entry c breaks a rule and d is not even TOML. Only c is named, so the build ends at the
    // first failure in entry order; the two good profiles before it do not yield a partial
    // registry.
    const std::string third = profile_text("c", "revision = 0\n"), fourth = "not toml";
    const CatalogEntry entries[] = {{"a", good}, {"b", good2}, {"c", third}, {"d", fourth}};
    auto built = build_registry(entries);
    ASSERT_TRUE(built.is_error());
    EXPECT_EQ(built.error().to_string(), "c.toml: invalid profile\n  - revision must be at least 1");
}

TEST(BuildRegistry, RefusesARepeatedId) {
    // Each entry is valid by itself and matches its stem, so only a comparison across entries can
    // find this. The message names the id and no file.
    const std::string a = profile_text("a");
    const CatalogEntry entries[] = {{"a", a}, {"a", a}};
    auto built = build_registry(entries);
    ASSERT_TRUE(built.is_error());
    EXPECT_EQ(built.error().to_string(), "profile id `a` appears more than once");
}

TEST(BuildRegistry, ABrokenCheckedCatalogueIsAProgramFault) {
    // The threadsafe style runs the death test in a freshly started process instead of a bare
    // fork, which matters in a binary that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string broken = profile_text("c", "revision = 0\n");
    const CatalogEntry entries[] = {{"c", broken}};
    // The pattern is anchored at both ends, so the message must be all that is written to stderr,
    // including its final newline.
    EXPECT_DEATH(build_registry_or_abort(entries),
                 "^embedded profiles failed validation that passed at build time: c\\.toml: invalid profile\n"
                 "  - revision must be at least 1\n$");

    const std::string good = profile_text("a");
    const CatalogEntry fine[] = {{"a", good}};
    EXPECT_EQ(build_registry_or_abort(fine).profiles().size(), 1u);
}

TEST(Lookups, FindProfileIsExact) {
    const Registry& registry = builtin_registry();
    // The ASSERT guards the dereference on the next line. Matching is by exact bytes: no case
    // folding, no trimming, and an empty id finds nothing.
    ASSERT_NE(find_profile(registry, "valheim"), nullptr);
    EXPECT_EQ(find_profile(registry, "valheim")->name, "Valheim");
    EXPECT_EQ(find_profile(registry, "Valheim"), nullptr);
    EXPECT_EQ(find_profile(registry, " valheim"), nullptr);
    EXPECT_EQ(find_profile(registry, ""), nullptr);
    EXPECT_EQ(find_profile(registry, "zzz"), nullptr);
}

TEST(Lookups, FindProfilePortWalksRanges) {
    Profile profile;
    auto add = [&](std::string name, u16 port, u16 count, Transport transport) {
        Port entry;
        entry.name = std::move(name);
        entry.port = port;
        entry.count = count;
        entry.transport = transport;
        profile.ports.push_back(entry);
    };
    // These entries break validation rules on purpose, with an overlap, a zero count and a port 0,
    // because the lookup has to give a defined answer for a Profile that was never validated.
    add("range", 27015, 2, Transport::tcp);
    add("shadowed", 27016, 1, Transport::tcp);
    add("zero-count", 100, 0, Transport::udp);
    add("top", 65535, 1, Transport::udp);
    add("user", 0, 1, Transport::udp);

    struct Row {
        u16 port;
        Transport transport;
        const char* expected;  // entry name, or null for none
    };
    // A range covers port to port + count - 1, so 27015 with count 2 holds 27015 and 27016. Both
    // "range" and "shadowed" hold 27016, and the earlier entry wins. A zero count acts as one
    // port: 100 matches and 101 does not. The end of "top" would be 65536, which does not fit in a
    // u16, yet 65535 must still be found. Port 0 matches nothing, even though "user" lists it.
    const Row rows[] = {
        {27015, Transport::tcp, "range"}, {27016, Transport::tcp, "range"},
        {27014, Transport::tcp, nullptr}, {27017, Transport::tcp, nullptr},
        {27015, Transport::udp, nullptr}, {100, Transport::udp, "zero-count"},
        {101, Transport::udp, nullptr},   {65535, Transport::udp, "top"},
        {0, Transport::udp, nullptr},     {1, Transport::udp, nullptr},
    };
    for (const Row& row : rows) {
        const Port* found = find_profile_port(profile, row.port, row.transport);
        if (row.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << row.port;
        } else {
            ASSERT_NE(found, nullptr) << row.port;
            EXPECT_EQ(found->name, row.expected) << row.port;
        }
    }
}

TEST(BuiltinRegistry, ConcurrentFirstCallsShareOneRegistry) {
    std::vector<const Registry*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed. The index is captured by value
    // because the loop goes on changing it, and the vector must not be resized while the threads
    // hold a reference to it.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &builtin_registry(); });
    // Joining makes the writes visible here; reading the elements earlier would be a data race.
    for (auto& thread : threads) thread.join();
    for (const Registry* registry : seen) EXPECT_EQ(registry, seen[0]);
}

}  // namespace
}  // namespace veskaloom::profiles

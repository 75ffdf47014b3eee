/*
 * Maps TOML onto small structs through records and checks what comes out of reading, failing and
 * writing. Each record ties keys to struct members with one converter per field, and records nest,
 * so a game holds an optional join table and an array of port tables. The reading, error and
 * writing tests share one game record, so changing its fields, their order or the struct defaults
 * alters several expected texts at once.
 */
#include "toml/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veskaloom::toml {
namespace {

enum class Transport { tcp, udp };

// These spellings are matched with case, so `TCP` is refused in the error table below, which also
// shows both names and the enumeration's title inside messages.
const Enumeration<Transport> transport_names("Transport", {{"tcp", Transport::tcp}, {"udp", Transport::udp}});

// Drops the trailing `s` and converts what stands before it, so "30s" gives 30. The Error returned
// for "30m" supplies only the last line of the final message; the reader adds the place in the
// source above it.
Result<std::uint64_t> parse_seconds(const std::string& text) {
    // The size test has to come first, because back() on an empty string is undefined. It also
    // refuses a lone `s`, which would leave nothing to convert.
    if (text.size() < 2 || text.back() != 's') return Error("`" + text + "` is not a duration like \"30s\"");
    return std::stoull(text.substr(0, text.size() - 1));
}
// Inverse of parse_seconds: 30 becomes "30s", which the write test expects and then reads back as
// 30.
std::string format_seconds(const std::uint64_t& seconds) { return std::to_string(seconds) + "s"; }

// The initialisers double as the values of absent optional keys. The write test fills this struct
// by position, so the order of the members matters as well.
struct Port {
    std::string name = "game";
    std::uint16_t port = 0;
    Transport transport = Transport::tcp;
    std::optional<std::uint64_t> idle;
};

struct Join {
    std::string address;
    bool steam = false;
};

struct Game {
    std::string id;
    std::uint32_t revision = 1;
    std::vector<std::string> sources;
    // An empty optional keeps "no join table" apart from a join whose `steam` is false.
    std::optional<Join> join;
    std::vector<Port> ports;
};

const Record<Port>& port_record() {
    // A function-local static, so the reference handed out stays valid after the call and the
    // record is built once.
    static const auto record =
        Record<Port>("Port", UnknownKeys::refuse)
            .field("name", &Port::name, string())
            .required("port", &Port::port, integer<std::uint16_t>())
            .required("transport", &Port::transport, transport_names)
            .field("idle", &Port::idle, converted(string(), parse_seconds, format_seconds));
    return record;
}

const Record<Game>& game_record() {
    // Constructed before the game record that uses it and therefore destroyed after it.
    static const auto join = Record<Join>("Join", UnknownKeys::refuse)
                                 .required("address", &Join::address, string())
                                 .field("steam", &Join::steam, boolean());
    // The order of these calls is visible outside: the unknown-key message lists the fields in it,
    // the first missing required field is picked by it, and write() follows it.
    static const auto record = Record<Game>("Game", UnknownKeys::refuse)
                                   .required("id", &Game::id, string())
                                   .field("revision", &Game::revision, integer<std::uint32_t>())
                                   .field("sources", &Game::sources, array_of(string()))
                                   .field("join", &Game::join, join)
                                   .required("ports", &Game::ports, array_of(port_record()));
    return record;
}

// The port row gives just its two required keys, so `name` comes from the initialiser in Port and
// `idle` stays empty instead of becoming zero.
TEST(TomlRecord, AbsentFieldsTakeTheStructDefaults) {
    const auto game = read("id = \"g\"\n[[ports]]\nport = 7\ntransport = \"udp\"\n", game_record());
    ASSERT_TRUE(game.has_value()) << game.error().to_string();
    EXPECT_EQ(game->id, "g");
    EXPECT_EQ(game->revision, 1u);
    EXPECT_TRUE(game->sources.empty());
    EXPECT_FALSE(game->join.has_value());
    ASSERT_EQ(game->ports.size(), 1u);
    EXPECT_EQ(game->ports[0].name, "game");
    EXPECT_EQ(game->ports[0].port, 7);
    EXPECT_EQ(game->ports[0].transport, Transport::udp);
    EXPECT_FALSE(game->ports[0].idle.has_value());
}

// `ports = []` satisfies the required field, since required means present and not filled. It has
// to stand before `[join]`, because keys after a table header belong to that table.
TEST(TomlRecord, NestedTablesInlineOrNotReadTheSame) {
    const auto a = read("id = \"g\"\nports = []\n[join]\naddress = \"host\"\n", game_record());
    const auto b =
        read("id = \"g\"\nports = []\njoin = { address = \"host\", steam = true }\n", game_record());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->join->address, "host");
    EXPECT_FALSE(a->join->steam);
    EXPECT_TRUE(b->join->steam);
}

struct Case {
    const char* text;
    const char* expected;  // the whole rendered error
};

TEST(TomlRecord, ProblemsAreReportedAtTheirPlace) {
    // Each text holds a single fault, so the expected message does not depend on which check runs
    // first. Columns count from one: in `id = 5` the value is the sixth character, and the carets
    // span the whole offending value. 4294967296 is 2^32, one more than a u32 can hold. A key
    // missing from a `[[ports]]` row points at the row's header, while one missing from the root
    // has no excerpt.
    const Case cases[] = {
        {"id = \"g\"\nports = []\nPort = 1\n",
         "TOML parse error at line 3, column 1\n  |\n3 | Port = 1\n  | ^^^^\n"
         "unknown field `Port`, expected one of `id`, `revision`, `sources`, `join`, `ports`"},
        {"ports = []\n", "missing field `id`"},
        {"id = \"g\"\n[[ports]]\ntransport = \"tcp\"\n",
         "TOML parse error at line 2, column 1\n  |\n2 | [[ports]]\n  | ^^^^^^^^^\nmissing field `port`"},
        {"id = 5\nports = []\n",
         "TOML parse error at line 1, column 6\n  |\n1 | id = 5\n  |      ^\n"
         "invalid type: integer `5`, expected a string"},
        {"id = \"g\"\nrevision = 4294967296\nports = []\n",
         "TOML parse error at line 2, column 12\n  |\n2 | revision = 4294967296\n  |            ^^^^^^^^^^\n"
         "invalid value: integer `4294967296`, expected u32"},
        {"id = \"g\"\n[[ports]]\nport = 1\ntransport = \"TCP\"\n",
         "TOML parse error at line 4, column 13\n  |\n4 | transport = \"TCP\"\n  |             ^^^^^\n"
         "unknown variant `TCP`, expected `tcp` or `udp`"},
        {"id = \"g\"\n[[ports]]\nport = 1\ntransport = 6\n",
         "TOML parse error at line 4, column 13\n  |\n4 | transport = 6\n  |             ^\n"
         "invalid type: integer `6`, expected enum Transport"},
        {"id = \"g\"\nports = []\njoin = \"x\"\n",
         "TOML parse error at line 3, column 8\n  |\n3 | join = \"x\"\n  |        ^^^\n"
         "invalid type: string \"x\", expected struct Join"},
        {"id = \"g\"\nports = { a = 1 }\n",
         "TOML parse error at line 2, column 9\n  |\n2 | ports = { a = 1 }\n  |         ^^^^^^^^^\n"
         "invalid type: map, expected a sequence"},
        {"id = \"g\"\nsources = [\"a\", 2]\nports = []\n",
         "TOML parse error at line 2, column 17\n  |\n2 | sources = [\"a\", 2]\n  |                 ^\n"
         "invalid type: integer `2`, expected a string"},
        {"id = \"g\"\n[[ports]]\nport = 1\ntransport = \"tcp\"\nidle = \"30m\"\n",
         "TOML parse error at line 5, column 8\n  |\n5 | idle = \"30m\"\n  |        ^^^^^\n"
         "`30m` is not a duration like \"30s\""},
    };
    for (const auto& c : cases) {
        const auto game = read(c.text, game_record());
        ASSERT_TRUE(game.is_error()) << c.text;
        EXPECT_EQ(game.error().to_string(), c.expected) << c.text;
    }
}

// `Z` is byte 0x5A and `p` is 0x70, so `Zed` is met first although it stands on the later line.
// The first text lacks `id` too, yet that goes unreported, because missing fields are looked for
// only after the keys that are present.
TEST(TomlRecord, KeysAreVisitedInByteOrderThenRequiredFieldsInDeclarationOrder) {
    // `ports` (wrong type) sorts after `Zed` (unknown): the unknown key is reported.
    const auto a = read("ports = 1\nZed = 1\n", game_record());
    ASSERT_TRUE(a.is_error());
    EXPECT_NE(a.error().to_string().find("unknown field `Zed`"), std::string::npos);
    // With both `id` and `ports` missing, the first in declaration order is named.
    const auto b = read("", game_record());
    ASSERT_TRUE(b.is_error());
    EXPECT_EQ(b.error().to_string(), "missing field `id`");
}

struct Probe {
    std::optional<std::int64_t> schema;
};

// The skipped table holds a mixed array with an inline table in it: content the record does not
// know must still parse as TOML but needs no converter. Empty text is a success here, as `schema`
// is not required.
TEST(TomlRecord, LenientRecordPassesOverUnknownKeys) {
    static const auto probe =
        Record<Probe>("Probe", UnknownKeys::ignore).field("schema", &Probe::schema, integer<std::int64_t>());
    const auto read_probe = read("schema = 2\n[anything]\nx = [1, {}]\n", probe);
    ASSERT_TRUE(read_probe.has_value());
    EXPECT_EQ(read_probe->schema, 2);
    EXPECT_FALSE(read("", probe)->schema.has_value());
}

TEST(TomlRecord, WriteKeepsFieldOrderAndReadsBack) {
    Game game;
    // The quotes and the line break must come out escaped, or the text would not read back as one
    // string.
    game.id = "zeta \"quoted\"\nline";
    game.revision = 3;
    // Deliberately unsorted, so that sorting on write or read would show.
    game.sources = {"b", "a"};
    game.join = Join{"host-port", true};
    // The second port has no `idle`, and its key is left out of the text. The first port's `name`
    // equals the default and is written all the same.
    game.ports = {Port{"game", 25565, Transport::tcp, 30}, Port{"query", 7, Transport::udp, std::nullopt}};
    const auto text = write(game_record(), game);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "id = \"zeta \\\"quoted\\\"\\nline\"\n"
              "revision = 3\n"
              "sources = [\"b\", \"a\"]\n"
              "\n[join]\naddress = \"host-port\"\nsteam = true\n"
              "\n[[ports]]\nname = \"game\"\nport = 25565\ntransport = \"tcp\"\nidle = \"30s\"\n"
              "\n[[ports]]\nname = \"query\"\nport = 7\ntransport = \"udp\"\n");
    const auto back = read(*text, game_record());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->id, game.id);
    EXPECT_EQ(back->sources, game.sources);
    EXPECT_EQ(back->ports[0].idle, 30u);
    EXPECT_EQ(back->ports[1].name, "query");
}

}  // namespace
}  // namespace veskaloom::toml

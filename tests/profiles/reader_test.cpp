/*
 * Checks how TOML text becomes a Profile, or an error that says what is wrong and where. Good
 * texts go through read_profile_toml and are compared with the fields they should give; bad ones
 * are rows of a Fault table run by one parameterised test, which looks for part of the message.
 * The duration and version parsers are called directly and then once more through a whole
 * document, so their messages are seen to survive the reader. Values that are well typed but not
 * allowed, such as port 0, pass at this level.
 */
#include "profiles/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace veskaloom::profiles {
namespace {

using testing::HasSubstr;

// Ends inside the open [[ports]] entry, so a key added after it would belong to that port. Root
// keys therefore go in front of it, and only text that opens its own table, such as [join], is
// appended.
const std::string k_minimal = "id = \"x\"\nname = \"X\"\n[[ports]]\nport = 1\ntransport = \"udp\"\n";

TEST(ProfileReader, MinimalProfileTakesEveryDefault) {
    const auto profile = read_profile_toml(k_minimal);
    ASSERT_TRUE(profile) << profile.error().to_string();
    Profile expected;
    expected.id = "x";
    expected.name = "X";
    Port port;
    port.port = 1;
    port.transport = Transport::udp;
    expected.ports = {port};
    EXPECT_EQ(*profile, expected);
    // The comparison above has the struct's own defaults on both sides and would still hold if one
    // of them changed. These literals pin the values themselves.
    EXPECT_EQ(profile->schema, 1);
    EXPECT_EQ(profile->ports[0].name, "game");
    EXPECT_TRUE(profile->ports[0].required);

    // An empty list is a present field, so the reader accepts it. Leaving ports out altogether is
    // an error, as the no_ports row below shows, and refusing an empty list is left to
    // validate_profile.
    const auto no_entries = read_profile_toml("id = \"x\"\nname = \"X\"\nports = []\n");
    ASSERT_TRUE(no_entries);
    EXPECT_TRUE(no_entries->ports.empty());
}

TEST(ProfileReader, EveryFieldIsRead) {
    // Port 0, count 0 and the repeated steam-sdr are refused by validate_profile, yet they must
    // come through here unchanged. This keeps reading and rule checking apart.
    const auto profile = read_profile_toml(R"(
schema = 1
id = "full"
name = "Full"
revision = 7
stability = "beta"
routing = "bedrock-nethernet"
matching_ports = true
port_layout = "fixed-offsets"
outbound_via_tunnel = true
outbound_exclude = ["steam-sdr", "steam-sdr"]
user_ports = false
srv = "_full._udp"
sources = ["https://example.org"]
min_agent = "01.002.0003"
min_edge = "4294967295.0.0"
join = { address = "host-port", steam_connect = true, help = "https://example.org/join" }

[[ports]]
name = "voice"
port = 0
count = 0
transport = "udp"
required = false
validation = "steam-a2s"
probe = "steam-a2s-info"
proxy_protocol = "v2"
udp_idle = "5m"
)");
    ASSERT_TRUE(profile) << profile.error().to_string();
    EXPECT_EQ(profile->revision, 7u);
    EXPECT_EQ(profile->stability, Stability::beta);
    EXPECT_EQ(profile->routing, Routing::bedrock_nethernet);
    EXPECT_EQ(profile->port_layout, PortLayout::fixed_offsets);
    EXPECT_EQ(profile->outbound_exclude, (std::vector{OutboundSet::steam_sdr, OutboundSet::steam_sdr}));
    // Leading zeros are dropped, so 01.002.0003 reads as 1.2.3.
    EXPECT_EQ(profile->min_agent, (ProfileVersion{1, 2, 3}));
    // The largest u32 still fits in a version part; one more is refused in VersionTexts.
    EXPECT_EQ(profile->min_edge, (ProfileVersion{4294967295u, 0, 0}));
    EXPECT_EQ(profile->join, (Join{JoinAddress::host_port, true, "https://example.org/join"}));
    const Port& port = profile->ports.at(0);
    EXPECT_EQ(port.count, 0);
    EXPECT_FALSE(port.required);
    EXPECT_EQ(port.validation, Validator::steam_a2s);
    EXPECT_EQ(port.probe, Probe::steam_a2s_info);
    EXPECT_EQ(port.proxy_protocol, ProfileProxyProtocol::v2);
    // Durations are stored in seconds: 5m is 5 * 60 = 300.
    EXPECT_EQ(port.udp_idle, 300u);
}

TEST(ProfileReader, SchemaOnlyPassesOverEverythingElse) {
    // A later schema may use keys and shapes the full reader would refuse, here a ports table in
    // place of a list. Its number must still be readable so that it can be reported.
    const auto other =
        read_schema_only("schema = 2\nfuture = { anything = [1, \"x\"] }\n[ports]\nwhat = 1\n");
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_EQ(other->schema, 2);

    // Absence stays visible as an empty optional instead of turning into 1; the full reader is
    // what fills in the default.
    const auto absent = read_schema_only(k_minimal);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->schema.has_value());

    // The column points at the value, not the key: "schema = " takes nine characters, so the value
    // starts at column 10. A float is not rounded to an integer, even when it is whole.
    for (const char* text : {"schema = \"1\"\n", "schema = 1.0\n"}) {
        const auto bad = read_schema_only(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_THAT(bad.error().to_string(), HasSubstr("invalid type")) << text;
        EXPECT_THAT(bad.error().to_string(), HasSubstr("line 1, column 10")) << text;
    }
}

// One bad text and what to look for in its error. The name becomes part of the gtest name, so it
// must be unique in the table and hold only letters, digits and underscores.
struct Fault {
    const char* name;
    std::string text;
    std::string message;  // a part of the reader's error
};

// Test names carry the case; gtest need not dump its bytes.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class ProfileReaderFaults : public testing::TestWithParam<Fault> {};

TEST_P(ProfileReaderFaults, ReportsTheFirstFault) {
    const auto profile = read_profile_toml(GetParam().text);
    ASSERT_FALSE(profile);
    EXPECT_THAT(profile.error().to_string(), HasSubstr(GetParam().message));
}

std::string with_port(const std::string& lines) { return "id = \"x\"\nname = \"X\"\n[[ports]]\n" + lines; }
std::string with_port_field(const std::string& line) {
    return with_port("port = 1\ntransport = \"udp\"\n" + line + "\n");
}

// Several rows fix which fault wins when a text has more than one. A missing id is reported before
// missing ports. In the two rows with an unknown key and a bad type the unknown key is written
// first both times, yet a_key is reported before required and zz after it, so the order in the
// text does not decide; the results agree with sorted key names.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProfileReaderFaults,
    testing::Values(
        Fault{"syntax", "id = \n", "TOML parse error at line 1"},
        Fault{"repeated_key", "id = \"x\"\nid = \"y\"\n", "TOML parse error at line 2"},
        Fault{"no_ports", "id = \"x\"\nname = \"X\"\n", "missing field `ports`"},
        Fault{"no_id_nor_ports", "name = \"X\"\n", "missing field `id`"},
        Fault{"empty_port_entry", "id = \"x\"\nname = \"X\"\n[[ports]]\n", "missing field `port`"},
        Fault{"port_65536", with_port("port = 65536\ntransport = \"udp\"\n"),
              "invalid value: integer `65536`, expected u16"},
        Fault{"port_negative", with_port("port = -1\ntransport = \"udp\"\n"),
              "invalid value: integer `-1`, expected u16"},
        Fault{"port_float", with_port("port = 1.0\ntransport = \"udp\"\n"), "invalid type: floating point"},
        Fault{"revision_too_big", "revision = 4294967296\n" + k_minimal, "expected u32"},
        Fault{"capital_key", with_port_field("Port = 2"),
              "unknown field `Port`, expected one of `name`, `port`, `count`, `transport`, `required`, "
              "`validation`, `probe`, `proxy_protocol`, `udp_idle`"},
        Fault{"unknown_root_key", "colour = 1\n" + k_minimal,
              "unknown field `colour`, expected one of `schema`"},
        Fault{"transport_upper", with_port("port = 1\ntransport = \"TCP\"\n"),
              "unknown variant `TCP`, expected `tcp` or `udp`"},
        Fault{"transport_integer", with_port("port = 1\ntransport = 6\n"),
              "invalid type: integer `6`, expected a string"},
        Fault{"transport_table", with_port("port = 1\ntransport = { tcp = true }\n"),
              "invalid type: map, expected a string"},
        Fault{"join_string", "join = \"host\"\n" + k_minimal, "expected struct Join"},
        Fault{"join_without_address", k_minimal + "[join]\nhelp = \"https://example.org\"\n",
              "missing field `address`"},
        Fault{"port_entry_string", "id = \"x\"\nname = \"X\"\nports = [\"a\"]\n", "expected struct Port"},
        Fault{"unknown_before_bad_type", with_port_field("a_key = 1\nrequired = 5"), "unknown field `a_key`"},
        Fault{"bad_type_before_unknown", with_port_field("zz = 1\nrequired = 5"),
              "invalid type: integer `5`, expected a boolean"},
        Fault{"udp_idle_integer", with_port_field("udp_idle = 30"), "invalid type: integer `30`"},
        Fault{"min_agent_integer", "min_agent = 1\n" + k_minimal, "invalid type: integer `1`"},
        Fault{"message_at_value", with_port_field("udp_idle = \"30ms\""), "line 6, column 12"}),
    [](const testing::TestParamInfo<Fault>& param_info) { return std::string(param_info.param.name); });

TEST(ProfileReader, DurationTexts) {
    const std::pair<const char*, u64> good[] = {
        {"90s", 90}, {"5m", 300}, {"1h", 3600}, {"007s", 7}, {"0s", 0}};
    for (const auto& [text, seconds] : good) {
        const auto parsed = parse_duration_text(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, seconds) << text;
    }
    // The last two overflow in different places: twenty nines do not fit in a u64 at all, while
    // 18446744073709551615 is the largest u64 and overflows only when minutes are turned into
    // seconds.
    for (const std::string text : {"30", "1.5m", "30ms", "30S", "-5s", "s", "30 s", "",
                                   "99999999999999999999s", "18446744073709551615m"}) {
        const auto parsed = parse_duration_text(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().to_string(),
                  "`" + text + "` is not a duration like \"30s\", \"5m\" or \"1h\"");
    }
    const auto in_document = read_profile_toml(with_port_field("udp_idle = \"30ms\""));
    ASSERT_FALSE(in_document);
    EXPECT_THAT(in_document.error().to_string(),
                HasSubstr("`30ms` is not a duration like \"30s\", \"5m\" or \"1h\""));
}

TEST(ProfileReader, VersionTexts) {
    // A failed parse falls back to a default version, which then fails the comparison, so no
    // separate success check is needed.
    EXPECT_EQ(parse_version_text("1.2.3").value_or(ProfileVersion{}), (ProfileVersion{1, 2, 3}));
    EXPECT_EQ(parse_version_text("01.002.0003").value_or(ProfileVersion{}), (ProfileVersion{1, 2, 3}));
    EXPECT_TRUE(parse_version_text("0.0.0"));
    EXPECT_EQ(parse_version_text("4294967295.0.0").value_or(ProfileVersion{}),
              (ProfileVersion{4294967295u, 0, 0}));
    // Exactly three runs of digits are accepted: no sign, prefix, blank, empty part or trailing
    // dot. 4294967296 is one more than a u32 can hold.
    for (const std::string text : {"4294967296.0.0", "1.2", "1.2.3.4", "1..3", "v1.2.3", "1.2.-3", "+1.2.3",
                                   "1.2.3.", ".1.2.3", " 1.2.3", ""}) {
        const auto parsed = parse_version_text(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().to_string(),
                  "`" + text + "` is not a version of the form MAJOR.MINOR.PATCH");
    }
    const auto in_document = read_profile_toml("min_edge = \"1.2\"\n" + k_minimal);
    ASSERT_FALSE(in_document);
    EXPECT_THAT(in_document.error().to_string(),
                HasSubstr("`1.2` is not a version of the form MAJOR.MINOR.PATCH"));
}

}  // namespace
}  // namespace veskaloom::profiles

/*
 * Checks validate_profile one rule at a time. Each Case takes the same valid profile, changes it,
 * and lists the complete set of errors expected in order, so a rule that fires too often fails its
 * case just like one that does not fire. The changes are kept small so that the other rules stay
 * satisfied and only the one under test speaks. Many limits are tried on both sides, for instance
 * an id of 64 and of 65 characters.
 */
#include "profiles/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace veskaloom::profiles {
namespace {

using K = ProfileErrorKind;

// The defaults describe a single port named "game", the name hostname routing looks for. Cases
// with a second port often pass another name so that only one entry can fill that role.
Port entry(u16 port, Transport transport, u16 count = 1, std::string name = "game") {
    Port p;
    p.name = std::move(name);
    p.port = port;
    p.count = count;
    p.transport = transport;
    return p;
}

// The baseline must break no rule, since whatever it reported would show up in the other cases
// too; the "valid" case checks this. It has one udp port, so cases about tcp replace or alter that
// entry.
Profile valid() {
    Profile p;
    p.id = "test-game";
    p.name = "Test Game";
    p.ports = {entry(27015, Transport::udp)};
    return p;
}

struct Case {
    const char* name;
    // Edits a fresh copy of the baseline, so cases cannot affect each other.
    std::function<void(Profile&)> change;
    // The whole result, compared by kind, text and order. An empty list means the profile must
    // pass.
    std::vector<ProfileError> expected;
};

// Test names carry the case; gtest need not dump its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ValidationCases : public testing::TestWithParam<Case> {};

TEST_P(ValidationCases, ErrorsInRuleOrder) {
    Profile profile = valid();
    GetParam().change(profile);
    EXPECT_EQ(validate_profile(profile), GetParam().expected);
}

const std::string k_hyphen_problem = "must not start or end with a hyphen or contain two hyphens in a row";
const std::string k_chars_problem = "may contain only lowercase ASCII letters, digits and hyphens";

// Expects a single error, because an id is reported for its first problem only. Seventy capital
// letters are both too long and of the wrong kind, and only the length is named.
std::vector<ProfileError> bad_id(const std::string& id, const std::string& problem) {
    return {{K::bad_id, "id `" + id + "` " + problem}};
}

// Here too just one problem is named per value. The service name may have 1 to 15 characters, and
// the long example has 16. A further label after _udp counts as a wrong protocol label, not as an
// extra one.
std::vector<ProfileError> bad_srv(const std::string& srv, const std::string& problem) {
    return {{K::bad_srv, "srv `" + srv + "`: " + problem}};
}

// Rows are grouped roughly by rule, and the order inside each expected list is part of the
// contract: profile fields first, then ports, then the rules that look across fields.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationCases,
    testing::Values(
        Case{"valid", [](Profile&) {}, {}},
        Case{"many_faults",
             [](Profile& p) {
                 // One capital letter is enough to break the character rule. The four faults come
                 // back together, so validation goes on after the first error.
                 p.id = "Test";
                 // A name made only of blanks counts as empty; name_unicode_blank extends this to
                 // blanks outside ASCII.
                 p.name = "   ";
                 p.revision = 0;
                 // With no entries at all only no_ports is reported, and the rule that one port
                 // must be required stays silent.
                 p.ports.clear();
             },
             {{K::bad_id, "id `Test` " + k_chars_problem},
              {K::empty_name, "name must not be empty"},
              {K::zero_revision, "revision must be at least 1"},
              {K::no_ports, "ports must have at least one entry"}}},
        Case{"schema_two", [](Profile& p) { p.schema = 2; },
             {{K::unsupported_schema, "schema = 2 is not supported: this build understands schema 1 to 1"}}},
        Case{"id_64", [](Profile& p) { p.id = std::string(64, 'a'); }, {}},
        Case{"id_65", [](Profile& p) { p.id = std::string(65, 'a'); }, bad_id(std::string(65, 'a'), "is too long")},
        Case{"id_70_upper", [](Profile& p) { p.id = std::string(70, 'A'); },
             bad_id(std::string(70, 'A'), "is too long")},
        Case{"id_empty", [](Profile& p) { p.id = ""; }, bad_id("", "must not be empty")},
        Case{"id_leading_hyphen", [](Profile& p) { p.id = "-game"; }, bad_id("-game", k_hyphen_problem)},
        Case{"id_trailing_hyphen", [](Profile& p) { p.id = "game-"; }, bad_id("game-", k_hyphen_problem)},
        Case{"id_double_hyphen", [](Profile& p) { p.id = "a--b"; }, bad_id("a--b", k_hyphen_problem)},
        Case{"id_digit_first", [](Profile& p) { p.id = "7-days-to-die"; }, {}},
        Case{"name_unicode_blank", [](Profile& p) { p.name = "\xe2\x80\x83\t\xc2\xa0"; },
             {{K::empty_name, "name must not be empty"}}},
        Case{"no_required_port", [](Profile& p) { p.ports[0].required = false; },
             {{K::no_required_port, "at least one port must be required"}}},
        Case{"port_name_33", [](Profile& p) { p.ports[0].name = std::string(33, 'x'); },
             {{K::bad_port_name, "ports[0]: name `" + std::string(33, 'x') + "` is too long"}}},
        Case{"port_name_32", [](Profile& p) { p.ports[0].name = std::string(32, 'x'); }, {}},
        Case{"user_ports_bad_entry",
             [](Profile& p) {
                 p.user_ports = true;
                 // With user_ports the usual rule turns round: the port must be 0 and the count 1.
                 // This entry breaks both and gets two errors, the port before the count.
                 p.ports = {entry(25565, Transport::tcp, 2)};
             },
             {{K::user_port_not_zero, "ports[0]: port is 25565 but user_ports = true requires port = 0"},
              {K::user_port_count_not_one, "ports[0]: count is 2 but user_ports = true requires count = 1"}}},
        Case{"user_ports_always_overlap",
             [](Profile& p) {
                 p.user_ports = true;
                 // Port 0 is the right value here, and two such entries on one transport still
                 // count as the same range. A profile with user_ports can therefore have at most
                 // one entry for each transport.
                 p.ports = {entry(0, Transport::tcp), entry(0, Transport::tcp)};
             },
             {{K::ports_overlap, "ports[0] and ports[1] overlap on tcp"}}},
        Case{"zero_port_alone",
             [](Profile& p) { p.ports = {entry(0, Transport::udp, 65535)}; },
             {{K::zero_port, "ports[0]: port must be 1 to 65535 (0 is allowed only with user_ports = true)"}}},
        Case{"zero_port_and_zero_count",
             [](Profile& p) { p.ports = {entry(0, Transport::udp, 0)}; },
             {{K::zero_port, "ports[0]: port must be 1 to 65535 (0 is allowed only with user_ports = true)"},
              {K::zero_count, "ports[0]: count must be at least 1"}}},
        Case{"zero_count", [](Profile& p) { p.ports[0].count = 0; },
             {{K::zero_count, "ports[0]: count must be at least 1"}}},
        Case{"last_port", [](Profile& p) { p.ports = {entry(65535, Transport::udp)}; }, {}},
        Case{"range_past_65535", [](Profile& p) { p.ports = {entry(65535, Transport::udp, 2)}; },
             {{K::range_past_65535, "ports[0]: port 65535 with count 2 runs past 65535"}}},
        Case{"overlap_same_transport",
             [](Profile& p) { p.ports = {entry(27015, Transport::udp, 2), entry(27016, Transport::udp, 1, "b")}; },
             {{K::ports_overlap, "ports[0] and ports[1] overlap on udp"}}},
        Case{"no_overlap_across_transports",
             [](Profile& p) { p.ports = {entry(27015, Transport::udp, 2), entry(27016, Transport::tcp, 1, "b")}; },
             {}},
        Case{"three_overlaps",
             [](Profile& p) {
                 // The first entry covers 100 to 102, so it meets both of the others.
                 p.ports = {entry(100, Transport::udp, 3), entry(101, Transport::udp, 1, "b"),
                            entry(102, Transport::udp, 1, "c")};
                 // Widens the second entry to 101 to 102 so that it also meets the third. With
                 // count 1 it would cover 101 alone and the last expected error would not appear.
                 // Pairs are reported by lower index first: 0 and 1, 0 and 2, 1 and 2.
                 p.ports[1].count = 2;
             },
             {{K::ports_overlap, "ports[0] and ports[1] overlap on udp"},
              {K::ports_overlap, "ports[0] and ports[2] overlap on udp"},
              {K::ports_overlap, "ports[1] and ports[2] overlap on udp"}}},
        Case{"validation_needs_udp",
             [](Profile& p) {
                 // The baseline is udp, where this validation is allowed, so the entry has to
                 // become tcp for the rule to fire.
                 p.ports = {entry(25565, Transport::tcp)};
                 p.ports[0].validation = Validator::stun_binding;
             },
             {{K::wrong_transport, "ports[0]: validation `stun-binding` works only on udp ports"}}},
        Case{"probe_needs_tcp", [](Profile& p) { p.ports[0].probe = Probe::minecraft_java_status; },
             {{K::wrong_transport, "ports[0]: probe `minecraft-java-status` works only on tcp ports"}}},
        Case{"probe_on_its_transport",
             [](Profile& p) {
                 p.ports = {entry(19132, Transport::tcp)};
                 // A probe may go on the transport it works on, and for this one tcp is accepted.
                 // It is the counterpart to the probe_needs_tcp case, where a tcp probe sits on
                 // the udp baseline.
                 p.ports[0].probe = Probe::bedrock_join;
             },
             {}},
        Case{"udp_idle_day", [](Profile& p) { p.ports[0].udp_idle = 86400; }, {}},
        Case{"udp_idle_too_long", [](Profile& p) { p.ports[0].udp_idle = 86401; },
             {{K::udp_idle_out_of_range, "ports[0]: udp_idle of 86401s is outside 1s to 86400s"}}},
        Case{"udp_idle_zero", [](Profile& p) { p.ports[0].udp_idle = 0; },
             {{K::udp_idle_out_of_range, "ports[0]: udp_idle of 0s is outside 1s to 86400s"}}},
        Case{"udp_idle_on_tcp",
             [](Profile& p) {
                 p.ports[0].transport = Transport::tcp;
                 // 30 lies within 1 to 86400, so the range rule has nothing to say and only the
                 // transport is at fault. The neighbouring cases try that range at 0, 86400 (one
                 // day in seconds) and 86401.
                 p.ports[0].udp_idle = 30;
             },
             {{K::udp_idle_on_tcp, "ports[0]: udp_idle is only meaningful on udp ports"}}},
        Case{"matching_independent",
             [](Profile& p) {
                 // Matching ports rule out the independent layout only when the two are set
                 // together; the next case keeps the flag and changes the layout, and passes.
                 p.matching_ports = true;
                 p.port_layout = PortLayout::independent;
             },
             {{K::matching_ports_independent,
               "matching_ports = true cannot be combined with port_layout = \"independent\""}}},
        Case{"matching_fixed_offsets",
             [](Profile& p) {
                 p.matching_ports = true;
                 p.port_layout = PortLayout::fixed_offsets;
             },
             {}},
        Case{"nethernet_valid",
             [](Profile& p) {
                 p.routing = Routing::bedrock_nethernet;
                 // This routing needs a required tcp entry named "game" and exactly one udp entry.
                 // Both may use 19132, because ranges are compared only within one transport.
                 p.ports = {entry(19132, Transport::tcp), entry(19132, Transport::udp, 1, "play")};
             },
             {}},
        Case{"nethernet_without_tcp",
             [](Profile& p) {
                 p.routing = Routing::bedrock_nethernet;
                 // The udp half is satisfied, so the missing tcp "game" entry is the only thing
                 // reported.
                 p.ports = {entry(19132, Transport::udp, 1, "play")};
             },
             {{K::hostname_needs_game_port,
               "hostname routing needs exactly one required tcp port entry named \"game\" with count = 1"}}},
        Case{"nethernet_two_udp",
             [](Profile& p) {
                 p.routing = Routing::bedrock_nethernet;
                 // The tcp entry meets the hostname rule and the udp ports differ, so there is no
                 // overlap either. What remains is the limit of one udp entry.
                 p.ports = {entry(19132, Transport::tcp), entry(19132, Transport::udp, 1, "play"),
                            entry(19133, Transport::udp, 1, "more")};
             },
             {{K::nethernet_needs_udp_port,
               "routing = \"bedrock-nethernet\" needs exactly one udp port entry, required and with count = 1"}}},
        Case{"handshake_two_game_entries",
             [](Profile& p) {
                 p.routing = Routing::minecraft_handshake;
                 // Two equal entries break two rules: their ranges overlap, and "exactly one" game
                 // entry is no longer true. The overlap comes first because port ranges are
                 // checked before routing.
                 p.ports = {entry(25565, Transport::tcp), entry(25565, Transport::tcp)};
             },
             {{K::ports_overlap, "ports[0] and ports[1] overlap on tcp"},
              {K::hostname_needs_game_port,
               "hostname routing needs exactly one required tcp port entry named \"game\" with count = 1"}}},
        Case{"handshake_with_user_ports",
             [](Profile& p) {
                 p.routing = Routing::minecraft_handshake;
                 p.user_ports = true;
                 // Port 0 with count 1 is what user_ports demands, and the entry is a required tcp
                 // "game" port as hostname routing demands. Each side is satisfied alone, so only
                 // the combination is refused.
                 p.ports = {entry(0, Transport::tcp)};
             },
             {{K::hostname_with_user_ports, "hostname routing cannot be used with user_ports = true"}}},
        Case{"exclude_faults",
             [](Profile& p) {
                 // The tunnel flag stays false, which gives the first error. The value playfab
                 // stands at positions 0, 1 and 3, and each occurrence after the first is
                 // reported, so three uses make two equal errors.
                 p.outbound_exclude = {OutboundSet::playfab, OutboundSet::playfab, OutboundSet::steam_sdr,
                                       OutboundSet::playfab};
             },
             {{K::exclude_without_outbound, "outbound_exclude is set but outbound_via_tunnel is false"},
              {K::exclude_repeated, "outbound_exclude lists `playfab` more than once"},
              {K::exclude_repeated, "outbound_exclude lists `playfab` more than once"}}},
        Case{"srv_minecraft",
             [](Profile& p) {
                 p.srv = "_minecraft._tcp";
                 // The protocol in srv must be used by some port, and the baseline has only udp.
                 // Without this line the result would be that of srv_transport_unused.
                 p.ports = {entry(25565, Transport::tcp)};
             },
             {}},
        Case{"srv_transport_unused", [](Profile& p) { p.srv = "_minecraft._tcp"; },
             {{K::srv_transport_unused, "srv `_minecraft._tcp` names tcp but no port uses tcp"}}},
        Case{"srv_no_dot", [](Profile& p) { p.srv = "_minecraft"; },
             bad_srv("_minecraft", "must look like `_service._tcp` or `_service._udp`")},
        Case{"srv_upper_protocol", [](Profile& p) { p.srv = "_game._UDP"; },
             bad_srv("_game._UDP", "protocol label must be `_tcp` or `_udp`")},
        Case{"srv_no_underscore", [](Profile& p) { p.srv = "game._udp"; },
             bad_srv("game._udp", "service label must start with `_`")},
        Case{"srv_empty_service", [](Profile& p) { p.srv = "_._udp"; },
             bad_srv("_._udp", "service name must be 1 to 15 characters")},
        Case{"srv_long_service", [](Profile& p) { p.srv = "_abcdefghijklmnop._udp"; },
             bad_srv("_abcdefghijklmnop._udp", "service name must be 1 to 15 characters")},
        Case{"srv_underscore_in_name", [](Profile& p) { p.srv = "_my_game._udp"; },
             bad_srv("_my_game._udp", "service name may contain only lowercase letters, digits and inner hyphens")},
        Case{"srv_extra_label", [](Profile& p) { p.srv = "_game._udp.example"; },
             bad_srv("_game._udp.example", "protocol label must be `_tcp` or `_udp`")},
        Case{"host_join_without_name", [](Profile& p) { p.join = Join{}; },
             {{K::host_join_needs_name,
               "join.address = \"host\" needs srv, matching_ports or hostname routing so players can omit the port"}}},
        Case{"host_join_with_hostname_routing",
             [](Profile& p) {
                 // A default Join has the address "host", which promises that players need no port
                 // number. Alone it is refused, as in host_join_without_name; here hostname
                 // routing supplies what is missing.
                 p.join = Join{};
                 p.routing = Routing::minecraft_handshake;
                 // Gives the handshake routing the required tcp "game" entry, so that no error
                 // about ports hides the result.
                 p.ports = {entry(25565, Transport::tcp)};
             },
             {}},
        Case{"host_join_with_srv",
             [](Profile& p) {
                 p.join = Join{};
                 // An srv name is another way to leave out the port. It names udp to agree with
                 // the baseline's port.
                 p.srv = "_game._udp";
             },
             {}},
        Case{"join_help_not_url",
             [](Profile& p) { p.join = Join{.address = JoinAddress::host_port, .help = "see the wiki"}; },
             {{K::not_http_url, "join.help: `see the wiki` is not an absolute http(s) URL"}}},
        Case{"sources_mixed",
             [](Profile& p) { p.sources = {"https://example.org/ports", "Read from the wiki.", "", "ftp://x"}; },
             {{K::empty_source, "sources must not contain empty entries"},
              {K::not_http_url, "sources: `ftp://x` is not an absolute http(s) URL"}}},
        Case{"sources_bad_urls",
             [](Profile& p) {
                 // The scheme must be lowercase, a blank is not allowed anywhere, and there must
                 // be a host: nothing after the slashes fails, and so does a query directly after
                 // them. Each bad entry gets its own error, in list order. Plain sentences are
                 // fine as sources, as sources_mixed shows with its note about the wiki.
                 p.sources = {"HTTPS://example.org", "https://exa mple.org", "https:// example.org", "https://",
                              "http://?q"};
             },
             {{K::not_http_url, "sources: `HTTPS://example.org` is not an absolute http(s) URL"},
              {K::not_http_url, "sources: `https://exa mple.org` is not an absolute http(s) URL"},
              {K::not_http_url, "sources: `https:// example.org` is not an absolute http(s) URL"},
              {K::not_http_url, "sources: `https://` is not an absolute http(s) URL"},
              {K::not_http_url, "sources: `http://?q` is not an absolute http(s) URL"}}},
        Case{"beta_needs_url",
             [](Profile& p) {
                 p.stability = Stability::beta;
                 // A sentence is a valid source but does not count as evidence for beta, which
                 // needs at least one URL in the list.
                 p.sources = {"Tried by hand."};
             },
             {{K::stability_needs_url, "stability = \"beta\" requires at least one http(s) URL in sources"}}},
        Case{"stable_with_url",
             [](Profile& p) {
                 p.stability = Stability::stable;
                 // Plain http counts as well as https, and a single URL is enough for stable.
                 p.sources = {"http://example.org"};
             },
             {}}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace veskaloom::profiles

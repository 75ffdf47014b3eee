/*
 * Feeds parse_control_command one line of text at a time and checks the typed command or the error
 * that comes back. A value-parameterised test holds accepted lines beside the command they must
 * equal, and a plain test loops over lines that must be refused. Parsing needs no simulator, so an
 * id parses whether or not such a PoP exists.
 */
#include "edgesim/sim/control_command.hpp"

#include <gtest/gtest.h>

namespace veskaloom::edgesim {
namespace {

struct ParseCase {
    const char* line;
    ControlCommand expected;
};

class ControlCommandParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ControlCommandParse, Reads) {
    auto command = parse_control_command(GetParam().line);
    // Stops here on an error, because the next line dereferences the result.
    ASSERT_TRUE(command.has_value()) << command.error().to_string();
    EXPECT_EQ(*command, GetParam().expected) << GetParam().line;
}

// `address` must be a valid IPv4 literal: its parse result is dereferenced unchecked.
AddCommand add_of(u16 id, const char* address, const char* name, const char* site, const char* region,
                  PopMode mode) {
    AddCommand add;
    add.pop.id = id;
    add.pop.address = *Ipv4Address::parse(address);
    add.pop.name = name;
    add.pop.site = site;
    add.pop.region = region;
    add.pop.mode = mode;
    return add;
}

// The two flags of ImpairCommand stand for to-agent and from-agent, so "both" sets the pair. The
// impairment text is kept as written, and an add without options is named after its id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlCommandParse,
    testing::Values(ParseCase{"kill 3", KillCommand{3}}, ParseCase{"  kill\t3 \r", KillCommand{3}},
                    ParseCase{"silence 2 on", SilenceCommand{2, true}},
                    ParseCase{"silence 2 off", SilenceCommand{2, false}},
                    ParseCase{"drain 1", ModeCommand{1, PopMode::draining}},
                    ParseCase{"suspend 1", ModeCommand{1, PopMode::suspended}},
                    ParseCase{"mode 4 refusing", ModeCommand{4, PopMode::refusing}},
                    ParseCase{"mode 4 retired", ModeCommand{4, PopMode::retired}},
                    ParseCase{"impair 2 both loss=5% delay=20ms",
                              ImpairCommand{2, true, true, "loss=5% delay=20ms"}},
                    ParseCase{"impair 2 to-agent clear", ImpairCommand{2, true, false, "clear"}},
                    ParseCase{"impair 2 from-agent jitter=3", ImpairCommand{2, false, true, "jitter=3"}},
                    ParseCase{"add 9 127.0.0.9", add_of(9, "127.0.0.9", "PoP 9", "", "", PopMode::active)},
                    ParseCase{"add 9 127.0.0.9 name=Oslo site=osl region=eu mode=draining",
                              add_of(9, "127.0.0.9", "Oslo", "osl", "eu", PopMode::draining)},
                    ParseCase{"remove 7", RemoveCommand{7}}, ParseCase{"counters", CountersCommand{}}));

// Ids start at 1, and 70000 does not fit a u16. "loss=200%" shows that impairment text is checked
// while parsing, although the command carries it as text.
TEST(ControlCommandParse, Refusals) {
    for (const char* line : {"", "   ", "explode 1", "kill", "kill 0", "kill x", "kill 70000", "kill 1 2",
                             "silence 1", "silence 1 maybe", "mode 1 sleepy", "impair 1 sideways loss=1%",
                             "impair 1 both loss=200%", "impair 1", "add 9", "add 9 localhost",
                             "add 9 127.0.0.9 colour=red", "add 9 127.0.0.9 name", "counters now"}) {
        EXPECT_TRUE(parse_control_command(line).is_error()) << line;
    }
}

}  // namespace
}  // namespace veskaloom::edgesim

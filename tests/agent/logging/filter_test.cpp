/*
 * Checks the log filter, which maps a target such as a module path to the level logged for it. A
 * filter text is a comma-separated list of bare levels and target=level directives. The strict
 * parser refuses the whole text on one invalid directive, the lenient one skips it and records
 * why, and choose_log_filter() decides between the environment's text and the configured level.
 * Most cases parse one text and then ask level_for() about several targets.
 */
#include "agent/logging/filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log_targets.hpp"

namespace veskaloom::logging {
namespace {

using log::Level;

struct Expect {
    std::string_view target;
    Level level;
};

// One filter text and the levels that several targets must get from it.
struct ParseCase {
    std::string_view text;
    std::vector<Expect> expected;
};

TEST(LogFilter, ParsesDirectivesWithTheLongestTargetWinning) {
    // The longest matching target wins wherever it stands in the text, and of two directives for
    // the same target the later one wins, so "trace,error" gives error. A target that nothing
    // matches is off, as runtime is when only linkmgr has a directive. Level names ignore case,
    // and blanks around the parts and empty items are skipped.
    const std::vector<ParseCase> cases = {
        {"info", {{"veskaloom_agent::runtime", Level::info}, {"anything", Level::info}}},
        {"DEBUG", {{"veskaloom_agent::runtime", Level::debug}}},
        {"veskaloom_agent::linkmgr=debug",
         {{"veskaloom_agent::linkmgr", Level::debug}, {"veskaloom_agent::runtime", Level::off}}},
        {"warn,veskaloom_agent::link=trace",
         {{"veskaloom_agent::link", Level::trace},
          {"veskaloom_agent::link::probe", Level::trace},
          {"veskaloom_agent::linkmgr", Level::warn},  // module boundary, not a text prefix
          {"veskaloom_agent::runtime", Level::warn}}},
        {"veskaloom_agent=debug,veskaloom_agent::link=error,off",
         {{"veskaloom_agent::link", Level::error},
          {"veskaloom_agent::runtime", Level::debug},
          {"veskaloom_netstack", Level::off}}},
        {"veskaloom_agent::link=error,veskaloom_agent=debug",
         {{"veskaloom_agent::link", Level::error}, {"veskaloom_agent::state", Level::debug}}},
        {"info,veskaloom_agent::x=debug,veskaloom_agent::x=Error", {{"veskaloom_agent::x", Level::error}}},
        {" info , veskaloom_netstack = warn ,,",
         {{"veskaloom_netstack", Level::warn}, {"veskaloom_agent::runtime", Level::info}}},
        {"trace,error", {{"veskaloom_agent::runtime", Level::error}}},
    };
    for (const auto& c : cases) {
        auto filter = LogFilter::parse(c.text);
        // ASSERT, because the filter is dereferenced below and holds no value after a failed
        // parse.
        ASSERT_TRUE(filter.has_value()) << c.text;
        for (const auto& e : c.expected)
            EXPECT_EQ(filter->level_for(e.target), e.level) << c.text << " / " << e.target;
    }
}

TEST(LogFilter, StrictParseRefusesAnyInvalidDirective) {
    // Covers an unknown level, an empty target, a blank, a bracket or a non-ASCII byte inside a
    // target, a second equals sign and a target without a level. Empty items are tolerated beside
    // a valid directive, but a text made up of nothing else is refused.
    for (std::string_view text :
         {"verbose", "info,veskaloom_agent::x=loud", "=info", "a b=info", "x=info=debug",
          "veskaloom_agent::link", "info,t\xc3\xa4rget=debug", "", " , ", "tunnel[span]=info"}) {
        EXPECT_TRUE(LogFilter::parse(text).is_error()) << text;
    }
    EXPECT_EQ(LogFilter::parse("info,veskaloom_agent::x=loud").error().to_string(), "unknown level `loud`");
}

TEST(LogFilter, LenientParseSkipsInvalidDirectivesAndAssumesInfo) {
    // Once "verbose" is skipped, no bare level is left, so info is assumed for targets without a
    // directive; the netstack directive still applies.
    LogFilter filter = LogFilter::parse_lenient("verbose,veskaloom_netstack=warn");
    EXPECT_EQ(filter.level_for("veskaloom_agent::runtime"), Level::info);
    EXPECT_EQ(filter.level_for("veskaloom_netstack"), Level::warn);
    EXPECT_TRUE(filter.level_assumed());
    // Stops the test here if the list is not of size one, since the lines below index into it.
    ASSERT_EQ(filter.skipped().size(), 1u);
    EXPECT_EQ(filter.skipped()[0].directive, "verbose");
    EXPECT_EQ(filter.skipped()[0].reason, "unknown level `verbose`");

    LogFilter valid = LogFilter::parse_lenient("error");
    // With a valid bare level nothing is assumed, and error must not be raised to info.
    EXPECT_FALSE(valid.level_assumed());
    EXPECT_TRUE(valid.skipped().empty());
    EXPECT_EQ(valid.level_for("veskaloom_agent::runtime"), Level::error);
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    // The maximum covers target directives as well as the bare level: the text starts with warn,
    // but link=trace makes it trace.
    EXPECT_EQ(LogFilter::parse("warn,veskaloom_agent::link=trace")->max_level(), Level::trace);
    EXPECT_EQ(LogFilter::parse("debug,veskaloom_netstack=warn")->max_level(), Level::debug);
    EXPECT_EQ(LogFilter::parse("off")->max_level(), Level::off);
}

struct ChoiceCase {
    // An unset variable is nullopt; an empty one is a value that fails the strict parse. Both end
    // up using level_text.
    std::optional<std::string_view> env;
    std::string_view level_text;
    std::vector<Expect> expected;
};

TEST(LogFilter, EnvironmentReplacesTheWholeFilterOnlyWhenValid) {
    // The fixed warn directives hold in both directions: with level text "debug" they quieten TLS,
    // and with "error" they leave it at warn, more verbose than the rest. They come after the
    // level text, so in the last case the later netstack=warn beats the netstack=trace that the
    // text brings along.
    const std::vector<ChoiceCase> cases = {
        // No environment: the level text, with the stack, TLS and HTTP client held at warn.
        {std::nullopt,
         "debug",
         {{"veskaloom_agent::runtime", Level::debug},
          {log::k_netstack_target, Level::warn},
          {"veskaloom_netstack::tcp", Level::warn},
          {log::k_tls_target, Level::warn},
          {log::k_http_target, Level::warn}}},
        {std::nullopt,
         "error",
         {{"veskaloom_agent::runtime", Level::error}, {log::k_tls_target, Level::warn}}},
        // A valid filter wins over the level text, and replaces the warn directives too.
        {"trace",
         "error",
         {{"veskaloom_agent::runtime", Level::trace}, {log::k_netstack_target, Level::trace}}},
        {"veskaloom_agent::link=debug",
         "info",
         {{"veskaloom_agent::link", Level::debug}, {"veskaloom_agent::runtime", Level::off}}},
        // One invalid directive: ignored as a whole.
        {"trace,veskaloom_agent::link=loud",
         "debug",
         {{"veskaloom_agent::link", Level::debug}, {log::k_http_target, Level::warn}}},
        {"", "warn", {{"veskaloom_agent::runtime", Level::warn}}},
        {"\xff\xfe", "info", {{"veskaloom_agent::runtime", Level::info}}},
        // A level text that does not parse leaves info, never silence.
        {std::nullopt,
         "verbose",
         {{"veskaloom_agent::runtime", Level::info}, {log::k_netstack_target, Level::warn}}},
        {std::nullopt, "", {{"veskaloom_agent::runtime", Level::info}}},
        // The level text is inserted unchanged and may hold directives of its own.
        {std::nullopt,
         "warn,veskaloom_agent::link=trace",
         {{"veskaloom_agent::link", Level::trace}, {"veskaloom_agent::runtime", Level::warn}}},
        {std::nullopt, "trace,veskaloom_netstack=trace", {{log::k_netstack_target, Level::warn}}},
    };
    for (const auto& c : cases) {
        const LogFilter filter = choose_log_filter(c.env, c.level_text);
        for (const auto& e : c.expected)
            EXPECT_EQ(filter.level_for(e.target), e.level)
                << (c.env ? *c.env : "(unset)") << " / " << c.level_text << " / " << e.target;
    }
}

TEST(LogFilter, DefaultFilterTextHoldsThreeModulesAtWarn) {
    EXPECT_EQ(default_filter_text("info"),
              "info,veskaloom_netstack=warn,veskaloom_agent::tls=warn,veskaloom_agent::http=warn");
}

TEST(LogFilter, BuildReadsTheEnvironment) {
    // The variable belongs to the whole process; the last argument makes setenv replace a value
    // that is already there.
    ASSERT_EQ(setenv("VESKALOOM_LOG", "veskaloom_agent::state=trace", 1), 0);
    // The environment's filter is valid, so the "warn" passed in has no effect.
    EXPECT_EQ(build_log_filter("warn").level_for("veskaloom_agent::state"), Level::trace);
    // Removing the variable prepares the second half, where the same call falls back to its
    // argument, and keeps it from reaching tests that run later in this process.
    ASSERT_EQ(unsetenv("VESKALOOM_LOG"), 0);
    EXPECT_EQ(build_log_filter("warn").level_for("veskaloom_agent::state"), Level::warn);
}

}  // namespace
}  // namespace veskaloom::logging

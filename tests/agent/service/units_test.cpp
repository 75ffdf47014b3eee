/*
 * Checks the text of the two systemd units as plain strings, with no systemd involved. Each unit
 * is compared whole once, so a changed, added or reordered line fails and the expected text must
 * be changed along with the generator. The remaining checks look at the ExecStart line alone, for
 * the optional user id and for program paths that need quoting or must be refused.
 */
#include "agent/service/units.hpp"

#include <gtest/gtest.h>

namespace veskaloom::service {
namespace {

TEST(AgentUnit, RunsTheProgramAsTheServiceUserWithSystemdsRestart) {
    Result<std::string> unit = agent_unit("/opt/veskaloom/veskaloom", 1000);
    ASSERT_TRUE(unit) << unit.error().to_string();
    EXPECT_EQ(*unit,
              "# Keeps your game servers reachable for players.\n"
              "[Unit]\n"
              "Description=Veskaloom\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/veskaloom/veskaloom\" service run --user 1000\n"
              "User=veskaloom\n"
              "Group=veskaloom\n"
              "UMask=0077\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "TimeoutStopSec=15\n"
              "RuntimeDirectory=veskaloom\n"
              "RuntimeDirectoryMode=0700\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    Result<std::string> for_root = agent_unit("/opt/veskaloom/veskaloom", std::nullopt);
    ASSERT_TRUE(for_root);
    // The line end right after `run` is part of the search, so a stray `--user` would fail it.
    EXPECT_NE(for_root->find("ExecStart=\"/opt/veskaloom/veskaloom\" service run\n"), std::string::npos);
}

TEST(BoostUnit, HasTheCapabilitiesOfItsAdapterAndRoutes) {
    // The service runs as an ordinary account, so the ambient set is what gives the program its
    // two capabilities, and the bounding set keeps it from gaining others.
    Result<std::string> unit = boost_unit("/opt/veskaloom/veskaloom");
    ASSERT_TRUE(unit) << unit.error().to_string();
    EXPECT_EQ(*unit,
              "# Finds the fastest way to games hosted with Veskaloom. Other traffic is not touched.\n"
              "[Unit]\n"
              "Description=Veskaloom boost routing\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/veskaloom/veskaloom\" service run-boost\n"
              "User=veskaloom\n"
              "Group=veskaloom\n"
              "UMask=0077\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "TimeoutStopSec=15\n"
              "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n"
              "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST(AgentUnit, NamesAnyProgramPathOrRefusesIt) {
    const struct {
        const char* name;
        const char* program;
        // Within the quotes, `"` and `\` get a backslash and `%` is doubled, so `/opt/100%/`
        // becomes `/opt/100%%/`. A line end would start a new directive, and systemd would expand
        // `$HOME`, so such paths are refused.
        const char* exec_start;  // null: refused
    } cases[] = {
        {"spaces", "/opt/my games/veskaloom", "\"/opt/my games/veskaloom\""},
        {"quote_and_backslash", "/opt/a\"b\\c/veskaloom", "\"/opt/a\\\"b\\\\c/veskaloom\""},
        {"specifier", "/opt/100%/veskaloom", "\"/opt/100%%/veskaloom\""},
        {"semicolon", "/opt/a;b/veskaloom", "\"/opt/a;b/veskaloom\""},
        {"line_end", "/opt/a\nExecStartPre=/bin/sh/veskaloom", nullptr},
        {"tab", "/opt/a\tb/veskaloom", nullptr},
        {"variable", "/opt/$HOME/veskaloom", nullptr},
    };
    for (const auto& c : cases) {
        Result<std::string> unit = agent_unit(c.program, std::nullopt);
        if (c.exec_start == nullptr) {
            ASSERT_FALSE(unit) << c.name;
            // The message repeats the path unchanged, line end or tab included.
            EXPECT_EQ(unit.error().to_string(),
                      std::string(c.program) + " cannot be named in a systemd unit");
            // A refused path has no unit text, so the checks below must not run.
            continue;
        }
        ASSERT_TRUE(unit) << c.name;
        EXPECT_NE(unit->find("ExecStart=" + std::string(c.exec_start) + " service run\n"), std::string::npos)
            << c.name << "\n"
            << *unit;
    }
}

}  // namespace
}  // namespace veskaloom::service

// scripts/run, the README's demonstration, on the tree the tests were built in: it brings up the
// PoPs, the agent, a game server and a player, shows them serving and playing, stops by itself
// after the time it was given, and leaves no network namespace behind.

#include <filesystem>

#include "e2e/edge_run.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

TEST_F(EdgeRun, TheDemonstrationShowsAServingAgentAndAPlayerAndStopsCleanly) {
    TempDir dir;
    SpawnedProgram demo({"/bin/bash", VESKALOOM_SOURCE_DIR "/scripts/run", "--no-build", "--build-dir",
                         VESKALOOM_BINARY_DIR, "--seconds", "20"},
                        dir / "run.log", VESKALOOM_SOURCE_DIR);

    EXPECT_EQ(demo.wait(150s), 0) << demo.log();
    const std::string output = demo.log();
    EXPECT_NE(output.find("veskaloom 0.1.0: serving"), std::string::npos) << output;
    EXPECT_NE(output.find("udp 198.51.100.10:30000 -> 127.0.0.1:30000"), std::string::npos) << output;
    EXPECT_NE(output.find("    10.99.0.2:"), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("stopped\n")) << output;
    EXPECT_FALSE(std::filesystem::exists("/run/netns/vkdemo" + std::to_string(demo.pid())));
}

}  // namespace
}  // namespace veskaloom::test

/*
 * Runs small system programs to check that run_program returns both output streams and the exit
 * code, and gives an error when a program can't start or overruns its time limit. A non-zero exit
 * code is a normal result, not an error.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace veskaloom::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, CollectsBothStreamsAndTheExitCode) {
    auto output = run_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
    ASSERT_TRUE(output) << output.error().to_string();
    EXPECT_EQ(output->out, "out\n");
    EXPECT_EQ(output->err, "err\n");
    EXPECT_EQ(output->exit_code, 3);
}

TEST(RunProgram, ArgumentsReachTheProgramUnchanged) {
    // printf repeats its format for each argument, so the bars show where one ends. A shell in
    // between would have expanded $HOME and * and split at the semicolon.
    auto output = run_program({"/usr/bin/printf", "%s|", "a b", "$HOME", ";", "*"}, 10s);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out, "a b|$HOME|;|*|");
}

TEST(RunProgram, KillsAProgramThatOverrunsItsLimit) {
    auto output = run_program({"/bin/sleep", "30"}, 200ms);
    ASSERT_TRUE(output.is_error());
    EXPECT_EQ(output.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(output.error().to_string(), "/bin/sleep did not finish in time");
}

TEST(RunProgram, AMissingProgramIsAnError) {
    auto output = run_program({"/usr/bin/veskaloom-no-such-program"}, 10s);
    ASSERT_TRUE(output.is_error());
    EXPECT_EQ(output.error().kind(), ErrorKind::not_found);
}

// A program is never looked up in PATH: whoever sets the environment could put their own first.
TEST(RunProgram, RunsOnlyProgramsGivenByAbsolutePath) {
    // The empty list is refused like the others, and it has no argv[0] to print.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"sh", "-c", "true"}, std::vector<std::string>{"./sh"},
          std::vector<std::string>{}}) {
        auto output = run_program(argv, 10s);
        ASSERT_TRUE(output.is_error()) << (argv.empty() ? "" : argv[0]);
        EXPECT_EQ(output.error().kind(), ErrorKind::invalid_input);
    }
}

}  // namespace
}  // namespace veskaloom::platform

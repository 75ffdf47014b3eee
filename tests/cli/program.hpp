#pragma once
// Runs the built `veskaloom` program as a person would, and what it printed.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace veskaloom::test {

inline platform::ProgramOutput veskaloom(std::vector<std::string> args,
                                         const std::string& program = VESKALOOM_PROGRAM) {
    // Started by a service manager that waits for word, the hidden service commands would run.
    ::unsetenv("NOTIFY_SOCKET");
    args.insert(args.begin(), program);
    Result<platform::ProgramOutput> output = platform::run_program(args, std::chrono::seconds(60));
    if (!output) return {-1, "", output.error().to_string()};
    return output.release_value();
}

// A second name of the program in `folder` (a copy where no link can be made), for runs as
// another user: the build may sit in a folder only its owner can enter, as a checkout made in a
// fresh `mktemp -d` folder does.
inline std::string program_in(const std::filesystem::path& folder) {
    const std::filesystem::path program = folder / "veskaloom";
    std::error_code not_linked;
    std::filesystem::create_hard_link(VESKALOOM_PROGRAM, program, not_linked);
    if (not_linked) std::filesystem::copy_file(VESKALOOM_PROGRAM, program);
    return program;
}

}  // namespace veskaloom::test

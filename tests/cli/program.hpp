#pragma once
// Runs the built `veskaloom` program as a person would, and what it printed.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace veskaloom::test {

inline platform::ProgramOutput veskaloom(std::vector<std::string> args) {
    // Started by a service manager that waits for word, the hidden service commands would run.
    ::unsetenv("NOTIFY_SOCKET");
    args.insert(args.begin(), VESKALOOM_PROGRAM);
    Result<platform::ProgramOutput> output = platform::run_program(args, std::chrono::seconds(60));
    if (!output) return {-1, "", output.error().to_string()};
    return output.release_value();
}

}  // namespace veskaloom::test

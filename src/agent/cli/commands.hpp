#pragma once
// The console program's commands: each invocation parses its command line, carries out one
// command and ends.

#include <ostream>
#include <span>
#include <string>

#include "agent/cli/command_line.hpp"
#include "base/result.hpp"

namespace veskaloom::cli {

// Carries out one command. What it shows goes to `out`; notes for the person go to `err`.
Result<void> run_command(const Command& command, std::ostream& out, std::ostream& err);

// The whole program on its arguments (without the program name): gives the exit code. Help,
// version and usage errors end with the parser's output; a failed command with
// "veskaloom: <error with its causes>" on `err` and code 1.
int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace veskaloom::cli

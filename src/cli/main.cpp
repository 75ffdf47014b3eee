// veskaloom: the console program.
#include <iostream>
#include <string>
#include <vector>

#include "agent/cli/commands.hpp"
#include "platform/process_start.hpp"

// prepare_process() runs before the arguments are read; `args` leaves out the program name, and
// run_cli's result becomes the exit code.
int main(int argc, char** argv) {
    veskaloom::platform::prepare_process();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return veskaloom::cli::run_cli(args, std::cout, std::cerr);
}

#pragma once
// The iproute2 `ip` command, for tests that set up or look at network namespaces and devices.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace veskaloom::test {

// Runs /usr/sbin/ip with `arguments` in the network namespace of the calling thread; its
// standard output, or an error with the command and what it wrote to standard error.
inline Result<std::string> ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const platform::ProgramOutput output = VK_TRY(platform::run_program(argv, std::chrono::seconds(10)));
    if (output.exit_code == 0) return output.out;
    std::string command;
    for (const std::string& argument : argv) command += argument + " ";
    return Error(command + "failed: " + output.err);
}

}  // namespace veskaloom::test

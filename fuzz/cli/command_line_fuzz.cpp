// Any command line, arguments split at NUL bytes, is parsed without a failure escaping: into a
// command, or into how the program ends: help or version on standard output with code 0, or a
// message on standard error with code 2.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/cli/command_line.hpp"

using namespace veskaloom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) args.push_back(std::move(current));

    const std::variant<cli::Cli, cli::CliExit> parsed = cli::parse_cli(args);
    if (const cli::CliExit* exit = std::get_if<cli::CliExit>(&parsed)) {
        const bool shown = exit->code == cli::k_exit_ok && !exit->out.empty() && exit->err.empty();
        const bool refused = exit->code == cli::k_exit_usage && exit->out.empty() && !exit->err.empty();
        if (!shown && !refused) std::abort();
        return 0;
    }
    const cli::Command& command = std::get<cli::Cli>(parsed).command;
    if (const auto* run = std::get_if<cli::Command::Run>(&command.value); run && run->args.log_format.empty())
        std::abort();
    return 0;
}

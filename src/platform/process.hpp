#pragma once
// Runs a helper program directly (never through a shell) and collects what it prints.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

struct ProgramOutput {
    int exit_code = 0;  // 128 + the signal number when a signal ended it
    std::string out;
    std::string err;
};

// The id of this process.
u32 current_process_id();

// The program file this process runs, as the kernel knows it (links resolved). Errors are the
// system error.
Result<std::filesystem::path> program_path();

// Ends the process at once with `code`, after flushing the standard streams: no static
// destructor runs, so a thread left running (detached) cannot touch objects that are gone.
[[noreturn]] void end_process_now(int code);

// Runs the program at the absolute path argv[0] (never looked up in PATH, which anybody who
// sets our environment could point elsewhere; a relative name fails with kind invalid_input)
// with argv as its arguments, standard input from /dev/null, and waits for it to end. A program
// still running at the time limit is killed and the call fails with kind timed_out. Output
// beyond 1 MiB per stream is dropped.
Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace veskaloom::platform

#pragma once
// An exclusive advisory lock on a whole file (flock), held across processes for as long as the
// file stays open. The agent holds one on `agent.lock` in its runtime folder for its whole run,
// so that two agents never share a runtime folder.

#include <filesystem>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

class LockFile {
public:
    // Opens the file for writing, creating it (mode 0600) when missing and never truncating it;
    // close-on-exec, so that no program this process starts keeps the lock alive. Errors are
    // the system error.
    static Result<LockFile> open(const std::filesystem::path& path);

    // Takes the exclusive lock without waiting. A lock held through another opening of the
    // file, in this process or another, fails with kind would_block; other failures are the
    // system error. The lock goes when this object (the last holder of the descriptor) goes.
    Result<void> try_lock();

    // Whether another opening of the existing file at `path` holds its lock now: the file is
    // opened read-only, never created and never through a symbolic link (root probing another
    // user's lock must change nothing of theirs), and a lock this probe takes goes at once.
    // Errors are the system error, of kind not_found when there is no such file.
    static Result<bool> held_elsewhere(const std::filesystem::path& path);

private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace veskaloom::platform

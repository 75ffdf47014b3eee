#pragma once
// One desktop program per user session: the first instance listens on a socket in the session's
// runtime folder, and a later start asks it through that socket to show its window.

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

// What claim_single_instance learnt: whether this process is the first instance, and, for the
// first, the socket on which show requests arrive (none when it could not be made; the program
// then runs on without serving them).
struct InstanceClaim {
    bool first = true;
    std::optional<UniqueFd> show_requests;
};

// Binds the Unix socket `path` (mode 0600, its folder made private first). When another live
// process already serves it, this one is not first; it then connects and, when `signal` is set,
// sends one show request. A socket left behind by a dead instance is replaced.
InstanceClaim claim_single_instance(const std::filesystem::path& path, bool signal);

// Blocks until the next show request from this user (or root) and takes it; connections of other
// users, and those that ask for nothing, are dropped. An error ends the serving (the socket is broken).
Result<void> wait_show_request(const UniqueFd& show_requests);

}  // namespace veskaloom::platform

#pragma once
// A throw-away install whose state folder exists, for the state-file tests.

#include <filesystem>

#include "agent/identity/identity.hpp"
#include "platform/paths.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::state::test {

struct StateFolder {
    veskaloom::test::TempDir dir;
    platform::AgentPaths paths = platform::paths_in_dir(dir.path());

    StateFolder() { std::filesystem::create_directories(paths.state_dir / "boost"); }
    std::filesystem::path operator/(const char* name) const { return paths.state_dir / name; }
};

// A location id with every byte set to `fill`.
inline identity::Key32 id(u8 fill) {
    identity::Key32 key;
    key.fill(fill);
    return key;
}

}  // namespace veskaloom::state::test

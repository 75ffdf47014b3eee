#pragma once
// The folders, keys and PoP lists of one agent start, for the tests of run_agent.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/identity/identity.hpp"
#include "agent/poplist/fixture.hpp"
#include "agent/poplist/pop_cache.hpp"
#include "base/key_text.hpp"
#include "platform/paths.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

// A PoP's static key, all bytes `fill`, and its text.
inline identity::Key32 pop_key(u8 fill) {
    identity::Key32 key;
    key.fill(fill);
    return key;
}
inline std::string pop_key_text(u8 fill) { return encode_key_base64(pop_key(fill)); }

class StartFolder : public ::testing::Test {
protected:
    // A list signed by `key`, written as its Base64 text.
    std::filesystem::path signed_file(const std::string& name, u64 serial,
                                      const poplist::Ed25519KeyPair& key = poplist::test::test_key(1)) const {
        write_text(dir / name, poplist::encode_signed_pop_list(poplist::test::signed_sample(serial, key)));
        return dir / name;
    }

    // An unsigned list of one PoP in the given state.
    std::filesystem::path unsigned_file(const std::string& name, const std::string& state) const {
        write_text(dir / name,
                   R"({"serial": 2, "pops": [{"id": 4, "addr": "127.0.0.1", "port": 7000, "key": ")" +
                       pop_key_text(4) + R"(", "state": ")" + state + R"("}]})");
        return dir / name;
    }

    // pops.toml with the sample list of `serial`, fetched at `fetched_at`.
    void cache(u64 serial, u64 fetched_at) const {
        poplist::LoadedPopList loaded{poplist::test::sample_list(serial),
                                      "https://list.example",
                                      poplist::test::signed_sample(serial, poplist::test::test_key(1)),
                                      {}};
        ASSERT_TRUE(poplist::save_pop_cache(paths.state_dir, loaded, fetched_at));
    }

    TempDir dir;
    platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    config::Config config = config::default_config();
    std::vector<poplist::Ed25519PublicKey> keys{poplist::test::test_key(1).public_key};
};

}  // namespace veskaloom::test

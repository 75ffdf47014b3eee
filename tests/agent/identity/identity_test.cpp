/*
 * Checks how an agent's key pair is derived, named, stored and read back. A private key is 32
 * bytes kept as base64 text in identity.key; the public key is computed from it and the
 * fingerprint from the public key. load_or_create_identity reads that file or makes it once, and
 * every test that gives it a bad file or folder expects an error and an untouched disk. Known key
 * values tie the arithmetic to a published example, and temporary folders hold the files.
 */
#include "agent/identity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::identity {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// RFC 7748, section 6.1: Alice's key pair.
constexpr const char* k_alice_private = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* k_alice_public_hex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Expects valid hex of at most 32 bytes, as the result is unwrapped and copied without a check.
// Shorter input leaves zeros at the end.
Key32 key_from_hex(std::string_view hex) {
    Key32 key{};
    auto bytes = from_hex(hex);
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

platform::AgentPaths paths_in(const TempDir& dir) { return platform::paths_in_dir(dir.path()); }

// One text for each kind of unusable content, with the path in it, so the cases below can compare
// the whole message.
std::string damaged(const fs::path& key) {
    return "the agent key " + key.string() +
           " is damaged. Move it away to create a new identity (the agent must then be claimed "
           "again)";
}

TEST(Fingerprint, IsTheStartOfTheSha256OfThePublicKey) {
    const KeyFingerprint fingerprint = key_fingerprint(key_from_hex(k_alice_public_hex));
    EXPECT_EQ(format_fingerprint(fingerprint), "300c-9c96-03b9-2a4b");
    // The number reads the same eight bytes in little-endian order: 30 0c 9c 96 03 b9 2a 4b
    // becomes 0x4b2ab903969c0c30. The text form keeps the order of the hash.
    EXPECT_EQ(fingerprint.value(), 0x4b2ab903969c0c30u);
}

TEST(Keypair, DerivesThePublicKeyWithX25519) {
    auto decoded = decode_key_base64(k_alice_private);
    ASSERT_TRUE(decoded);
    auto pair = keypair_from_private(SecretBytes<32>(*decoded));
    ASSERT_TRUE(pair);
    EXPECT_EQ(to_hex(pair->public_key), k_alice_public_hex);
    // Encoding the stored private key gives back the text it came from, so the pair keeps the
    // private key's bytes as they were given.
    EXPECT_EQ(encode_key_base64(pair->private_key.view()), k_alice_private);
}

TEST(LoadOrCreateIdentity, CreatesOnceThenReadsTheSamePair) {
    TempDir dir;
    const platform::AgentPaths paths = paths_in(dir);
    auto first = load_or_create_identity(paths);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->created);
    const fs::path key = paths.state_dir / "identity.key";
    const std::string text = read_text(key);
    // 32 bytes make 44 characters of base64, and the line break is the 45th.
    EXPECT_EQ(text.size(), 45u);
    EXPECT_EQ(text.back(), '\n');
    // Readable and writable by the owner alone. Anything wider would set off the warning tested
    // further down.
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The second call has to find the file and say so through `created`; a new pair here would
    // mean the agent lost its identity.
    auto second = load_or_create_identity(paths);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(second->keypair.public_key, first->keypair.public_key);
    auto read = read_identity_key(key);
    ASSERT_TRUE(read);
    EXPECT_EQ(to_hex(read->private_key.view()), to_hex(first->keypair.private_key.view()));
    EXPECT_EQ(read_text(key), text) << "never rewritten";
}

struct KeyFileCase {
    const char* name;
    std::string content;
    bool accepted;
};

TEST(ReadIdentityKey, JudgesTheFirst256Bytes) {
    TempDir dir;
    const std::string key = k_alice_private;
    // Blanks around the key are dropped, but more text after it is not accepted. Keys of 31 and 33
    // bytes also encode to 44 characters, so the decoded size has to be checked and not the length
    // of the text. The long white tail is fine because nothing past byte 256 is judged, while 220
    // blanks in front leave room for just 36 characters of the key.
    const KeyFileCase cases[] = {
        {"crlf", key + "\r\n", true},
        {"blanks around", "  \t" + key + " \t\n", true},
        {"long white tail", key + std::string(1000, ' '), true},
        {"no padding", key.substr(0, 43) + "\n", false},
        {"31 bytes", to_base64(ByteBuffer(31, 1)) + "\n", false},
        {"33 bytes", to_base64(ByteBuffer(33, 1)) + "\n", false},
        {"empty", "", false},
        {"white space only", " \n\t\n", false},
        {"text after", key + "\nmore\n", false},
        {"too much white space first", std::string(220, ' ') + key, false},
    };
    for (const KeyFileCase& c : cases) {
        const fs::path path = dir / c.name;
        write_text(path, c.content);
        auto read = read_identity_key(path);
        if (c.accepted) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
            EXPECT_EQ(to_hex(read->public_key), k_alice_public_hex) << c.name;
        } else {
            ASSERT_TRUE(read.is_error()) << c.name;
            EXPECT_EQ(read.error().to_string(), damaged(path)) << c.name;
        }
    }
}

TEST(ReadIdentityKey, ReportsUtf8AndAccessProblemsAndPassesNotFoundOn) {
    TempDir dir;
    // Byte 256 is the first half of a two-byte character.
    write_text(dir / "cut", std::string(k_alice_private) + std::string(211, ' ') + "\xc3\xa9");
    // The key takes 44 bytes and the blanks 211, so the two-byte character starts at byte 256 and
    // is cut in half. The encoding is checked before the blanks are dropped, and the message is
    // not the one for a damaged key.
    EXPECT_EQ(read_identity_key(dir / "cut").error().to_string(), "stream did not contain valid UTF-8");
    write_text(dir / "latin1", std::string(k_alice_private) + "\xe9");
    EXPECT_EQ(read_identity_key(dir / "latin1").error().to_string(), "stream did not contain valid UTF-8");

    auto missing = read_identity_key(dir / "none" / "identity.key");
    ASSERT_TRUE(missing.is_error());
    // The kind survives and no context is added, so a caller can tell a missing file from one that
    // cannot be used.
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(missing.error().chain().size(), 1u);

    fs::create_directory(dir / "folder");
    EXPECT_EQ(
        read_identity_key(dir / "folder").error().to_string(),
        "cannot read the agent key " + (dir / "folder").string() + ": not a regular file. Run this as root");
}

// A key that group or others may read still loads, with a warning that says how to close it.
TEST(ReadIdentityKey, WarnsWhenOthersCanReadTheKey) {
    TempDir dir;
    const fs::path key = dir / "identity.key";
    write_text(key, std::string(k_alice_private) + "\n");
    test::LogCapture& log = test::LogCapture::instance();
    // The mode is set explicitly, as that of a new file depends on the process's umask. 0640 opens
    // the key to the group and 0604 to all others, and either one alone is enough for the warning.
    for (const mode_t mode : {0600u, 0640u, 0604u}) {
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        log.take();
        ASSERT_TRUE(read_identity_key(key)) << mode;
        const std::vector<std::string> lines = log.take_with_fields();
        if (mode == 0600) {
            // The part after the << is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"WARN veskaloom_agent::identity: other users can read the agent "
                                            "key; make it private path=" +
                                            key.string() + " fix=chmod 600 " + key.string()}))
            << mode;
    }
}

TEST(LoadOrCreateIdentity, NeverReplacesADamagedKey) {
    TempDir dir;
    const platform::AgentPaths paths = paths_in(dir);
    fs::create_directory(paths.state_dir);
    const fs::path key = paths.state_dir / "identity.key";
    write_text(key, "not a key\n");
    // The damaged file is reported as it is and left in place. Writing a new key over it would
    // destroy what might still be recovered and change the agent's identity.
    EXPECT_EQ(load_or_create_identity(paths).error().to_string(), damaged(key));
    EXPECT_EQ(read_text(key), "not a key\n");
}

TEST(LoadOrCreateIdentity, RefusesAFolderOthersCanWriteTo) {
    TempDir dir;
    const platform::AgentPaths paths = paths_in(dir);
    fs::create_directory(paths.state_dir);
    // Anyone who can write to the folder could swap the key file, whatever the file's own mode is.
    // The refusal comes before any key is written, which the last check confirms.
    fs::permissions(paths.state_dir, fs::perms::all);
    auto created = load_or_create_identity(paths);
    ASSERT_TRUE(created.is_error());
    const std::string state = paths.state_dir.string();
    EXPECT_EQ(created.error().to_string(),
              "the state directory " + state +
                  " is not safe for the agent key: other users can write to it. Make it yours "
                  "and private (chmod 700 " +
                  state + "), or pass --state-dir");
    EXPECT_FALSE(fs::exists(paths.state_dir / "identity.key"));
}

class FailingRandom final : public RandomSource {
public:
    // Reports failure without touching the buffer. A generator that ignored the result would go on
    // with a key that was never filled.
    Result<void> fill(std::span<u8>) override { return Error("no entropy"); }
};

TEST(GenerateKeypair, FailsWithTheRandomSource) {
    FailingRandom random;
    EXPECT_TRUE(generate_keypair(random).is_error());
    // A fixed seed makes the run repeatable. The check recomputes the public key from the private
    // one, so it holds for whatever bytes the seed gives.
    SeededRandom seeded(7);
    auto pair = generate_keypair(seeded);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->public_key, *public_key_from_private(pair->private_key));
}

}  // namespace
}  // namespace veskaloom::identity

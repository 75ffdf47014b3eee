/*
 * Checks the pops.toml cache that keeps the last signed PoP list in the state folder. Saving
 * writes a serial, a fetch time and the signed text; loading verifies that text against the
 * trusted keys again and takes the list from it, so the file itself is not trusted. A file that
 * cannot be used gives no list, and the log tells a failed signature from the other causes. Most
 * tests write a file by hand or by saving, then load it with the key that signed it.
 */
#include "agent/poplist/pop_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "agent/logging/filter.hpp"
#include "agent/logging/subscriber.hpp"
#include "fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::poplist {
namespace {

namespace fs = std::filesystem;
using namespace poplist::test;
using veskaloom::test::read_text;
using veskaloom::test::TempDir;
using veskaloom::test::write_text;

// The log lines of this process, as the agent's own subscriber writes them.
class LogLines {
public:
    // Installs the subscriber on the first call, so a test must call this before the code whose
    // lines it wants. The object is never deleted and the clock is static, because the installed
    // subscriber can use both until the process ends.
    static LogLines& get() {
        static LogLines* lines = [] {
            auto* made = new LogLines;
            static SystemClock clock;
            log::install(std::make_unique<logging::LineSubscriber>(logging::build_log_filter("info"),
                                                                   logging::LineLayout::text, clock,
                                                                   [made](std::string_view line) {
                                                                       // Shares the lock with take(), so a line logged on
                                                                       // another thread cannot be mixed into a read.
                                                                       std::lock_guard guard(made->mutex_);
                                                                       made->text_ += line;
                                                                   }));
            return made;
        }();
        return *lines;
    }
    std::string take() {
        std::lock_guard guard(mutex_);
        // Leaves the text empty, so each call returns just the lines written since the one before.
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// The plain list and the signed one are built from the same serial, so a test can compare the
// loaded list with either.
LoadedPopList signed_loaded(u64 serial, const poplist::Ed25519KeyPair& key) {
    SignedPopList signed_list = signed_sample(serial, key);
    return LoadedPopList{sample_list(serial), "https://x", std::move(signed_list), {}};
}

TEST(PopCache, RoundTripIntoAFreshStateFolder) {
    TempDir dir;
    // Neither folder exists yet, so saving has to create both levels.
    const fs::path state = dir / "state" / "nested";
    const auto key = test_key(1);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    const LoadedPopList loaded = signed_loaded(21, key);

    ASSERT_TRUE(save_pop_cache(state, loaded, 1700000000));
    struct stat info {};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    // The folder is open to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string text = read_text(state / "pops.toml");
    EXPECT_EQ(text, "serial = 21\nfetched_at = 1700000000\nsigned = \"" +
                        encode_signed_pop_list(*loaded.signed_list) + "\"\n");

    std::optional<CachedPopList> cached = load_pop_cache(state, keys);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->fetched_at, 1700000000u);
    EXPECT_EQ(cached->loaded.list, sample_list(21));
    // The source becomes the cache file, not the URL that the list first came from.
    EXPECT_EQ(cached->loaded.source, (state / "pops.toml").string());
    EXPECT_EQ(cached->loaded.signed_list, loaded.signed_list);
    EXPECT_TRUE(cached->loaded.ports.empty());
}

TEST(PopCache, WarnsOnlyWhenTheSignedTextDoesNotVerify) {
    LogLines& log = LogLines::get();
    TempDir dir;
    const auto old_key = test_key(1);
    ASSERT_TRUE(save_pop_cache(dir.path(), signed_loaded(5, old_key), 1));
    // Drops whatever saving logged, so the next take() holds the lines of the load alone.
    log.take();

    // After a key rotation the cache no longer verifies.
    const std::vector<Ed25519PublicKey> rotated{test_key(2).public_key};
    EXPECT_FALSE(load_pop_cache(dir.path(), rotated));
    const std::string warning = log.take();
    EXPECT_NE(warning.find("WARN"), std::string::npos) << warning;
    EXPECT_NE(warning.find("ignoring cached PoP list " + (dir / "pops.toml").string() +
                           ": PoP list signature does not verify"),
              std::string::npos)
        << warning;

    // Every other problem is silent.
    const std::vector<Ed25519PublicKey> keys{old_key.public_key};
    const std::string signed_text = encode_signed_pop_list(signed_sample(5, old_key));
    // The first four texts carry a signature that verifies, so it is their missing, repeated or
    // wrongly typed field that gets them refused. The others fail before there is a signature to
    // check: bad Base64, a byte that is not UTF-8, and text that is not TOML.
    for (const std::string& broken : {
             std::string("fetched_at = 1\nsigned = \"" + signed_text + "\"\n"),  // no serial
             std::string("serial = 5\nsigned = \"" + signed_text + "\"\n"),      // no fetched_at
             std::string("serial = 5\nserial = 5\nfetched_at = 1\nsigned = \"" + signed_text + "\"\n"),
             std::string("serial = \"5\"\nfetched_at = 1\nsigned = \"" + signed_text + "\"\n"),
             std::string("serial = 5\nfetched_at = 1\nsigned = \"not base64\"\n"),
             std::string("serial = 5\nfetched_at = 1\nsigned = \"\xff\"\n"),
             std::string("not toml at all"),
         }) {
        write_text(dir / "pops.toml", broken);
        EXPECT_FALSE(load_pop_cache(dir.path(), keys)) << broken;
    }
    fs::remove(dir / "pops.toml");
    EXPECT_FALSE(load_pop_cache(dir.path(), keys));
    // Checked once at the end, so it covers the seven broken files and the missing one together.
    EXPECT_EQ(log.take(), "");
}

TEST(PopCache, ExtraKeysAndTheBodysSerial) {
    TempDir dir;
    const auto key = test_key(1);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    // The unknown key and the extra table are ignored. The serial outside the signed text says 999
    // and the signed body says 5, so the two can be told apart.
    write_text(dir / "pops.toml", "note = \"kept by hand\"\nserial = 999\nfetched_at = 7\nsigned = \"" +
                                      encode_signed_pop_list(signed_sample(5, key)) + "\"\n[more]\nx = 1\n");
    std::optional<CachedPopList> cached = load_pop_cache(dir.path(), keys);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->loaded.list.serial, 5u) << "the serial comes from the verified body";
    EXPECT_EQ(cached->fetched_at, 7u);
}

TEST(PopCache, UnsignedListsAreNotCached) {
    TempDir dir;
    write_text(dir / "pops.toml", "previous");
    LoadedPopList unsigned_list{sample_list(3), "list.json", std::nullopt, {{1, 9000}}};
    // Skipping an unsigned list counts as success, and the file that was there stays as it was.
    EXPECT_TRUE(save_pop_cache(dir.path(), unsigned_list, 10));
    EXPECT_EQ(read_text(dir / "pops.toml"), "previous");
}

TEST(PopCache, SizeCap) {
    TempDir dir;
    const auto key = test_key(1);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    const std::string document =
        "serial = 5\nfetched_at = 7\nsigned = \"" + encode_signed_pop_list(signed_sample(5, key)) + "\"\n";
    // Padded with a comment to exactly the cap, then one byte more.
    std::string padded = document + "#" + std::string(pop_list_file_cap - document.size() - 2, 'x') + "\n";
    ASSERT_EQ(padded.size(), pop_list_file_cap);
    write_text(dir / "pops.toml", padded);
    EXPECT_TRUE(load_pop_cache(dir.path(), keys));
    // The extra byte goes in before the newline and so into the comment. The file is still valid
    // TOML, and its size is the one thing that can get it refused.
    padded.insert(padded.size() - 1, "x");
    write_text(dir / "pops.toml", padded);
    EXPECT_FALSE(load_pop_cache(dir.path(), keys));
}

// TOML integers stop at 2^63 - 1: a larger serial or time would make a file every reader
// refuses, so the good cache stays and the caller hears why.
TEST(PopCache, SerialOrTimeBeyondWhatTomlHoldsKeepsTheOldFile) {
    TempDir dir;
    const auto key = test_key(1);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    ASSERT_TRUE(save_pop_cache(dir.path(), signed_loaded(5, key), 7));
    const std::string good = read_text(dir / "pops.toml");

    constexpr u64 beyond = u64{1} << 63;
    // One value is too large in each pair: first the serial, at 2^63, then the time, at 2^64 - 1.
    // This way both fields are shown to be checked.
    for (const auto& [serial, time] : {std::pair{beyond, u64{8}}, std::pair{u64{6}, ~u64{0}}}) {
        Result<void> saved = save_pop_cache(dir.path(), signed_loaded(serial, key), time);
        ASSERT_TRUE(saved.is_error());
        EXPECT_NE(saved.error().to_string().find("larger than TOML allows"), std::string::npos)
            << saved.error().to_string();
        EXPECT_EQ(read_text(dir / "pops.toml"), good);
    }
    // The limit itself is allowed: 2^63 - 1 is written and comes back unchanged.
    ASSERT_TRUE(save_pop_cache(dir.path(), signed_loaded(6, key), beyond - 1));
    EXPECT_EQ(load_pop_cache(dir.path(), keys)->fetched_at, beyond - 1);
}

TEST(PopCache, SaveFailsWhereTheStateFolderCannotBe) {
    TempDir dir;
    write_text(dir / "file", "");
    const LoadedPopList loaded = signed_loaded(1, test_key(1));
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    EXPECT_FALSE(save_pop_cache(dir / "file" / "state", loaded, 1));
}

}  // namespace
}  // namespace veskaloom::poplist

/*
 * Checks where a start gets its PoPs from: key files, pairs of address and key file, or a PoP list
 * taken from a file or the cache. The list cases put a cache and a file with chosen serial numbers
 * side by side, then look at which one wins, what is left in the cache and the exact warnings. The
 * clock is a fixed number passed in, so list ages are exact to the second. Captured log lines are
 * emptied by each read, so a test reads them once before the load it examines.
 */
#include "agent/start/pop_sources.hpp"

#include <gtest/gtest.h>

#include "agent/poplist/fixture.hpp"
#include "agent/poplist/pop_cache.hpp"
#include "base/key_text.hpp"
#include "start_fixture.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::start {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

struct KeyFileCase {
    const char* name;
    std::string content;  // nothing: no file at all
    // A function rather than a value, because the error texts contain the path, which is known
    // only once the test has made its temporary folder.
    Result<std::string> (*expected)(const fs::path&);
};

class KeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFile, IsReadTrimmedOrRefused) {
    test::TempDir dir;
    const fs::path path = dir / "key";
    if (GetParam().content == "<folder>")
        fs::create_directory(path);
    else if (GetParam().content != "<none>")
        write_text(path, GetParam().content);
    const Result<std::string> read = read_key_file(path);
    const Result<std::string> expected = GetParam().expected(path);
    // Stops the test when one result is a value and the other an error, since the comparison below
    // reads the same side of both.
    ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? *read : read.error().to_string());
    if (read)
        EXPECT_EQ(*read, *expected);
    else
        EXPECT_EQ(read.error().to_string(), expected.error().to_string());
}

const std::string k_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The first case is exactly 4096 bytes: 2000 spaces, a key of n characters, one line end and 2095
// - n spaces. The second has 4097 bytes of white space and is refused for its size, so the limit
// counts the raw file and not the trimmed text.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFile,
    ::testing::Values(
        KeyFileCase{"white_space_around_it_up_to_4096_bytes",
                    std::string(2000, ' ') + k_key + "\n" + std::string(4096 - 2001 - k_key.size(), ' '),
                    [](const fs::path&) -> Result<std::string> { return k_key; }},
        KeyFileCase{"one_byte_too_large", std::string(4097, ' '),
                    [](const fs::path& p) -> Result<std::string> {
                        return Error(p.string() + " is too large to be a key file");
                    }},
        KeyFileCase{"missing", "<none>",
                    [](const fs::path& p) -> Result<std::string> {
                        return Error("cannot read " + p.string() +
                                     ": No such file or directory (os error 2)");
                    }},
        KeyFileCase{"a_folder", "<folder>",
                    [](const fs::path& p) -> Result<std::string> {
                        // A folder gets a text of its own here, where the missing file above
                        // reports the system's error.
                        return Error("cannot read " + p.string() + ": not a regular file");
                    }},
        KeyFileCase{"not_text", "\xff\xfe",
                    [](const fs::path& p) -> Result<std::string> {
                        return Error("cannot read " + p.string() + ": stream did not contain valid UTF-8");
                    }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EdgeArgs, MustComeInPairs) {
    // One address against no key file. The message gives both counts, so the user can see which
    // option is short.
    const std::vector<std::string> edges{"203.0.113.5"};
    Result<std::vector<linkmgr::PopTarget>> pops = pops_from_edge_args(edges, {});
    ASSERT_FALSE(pops);
    EXPECT_EQ(pops.error().to_string(),
              "--edge and --pop-key must be given in pairs (1 --edge, 0 --pop-key)");
}

TEST(EdgeArgs, NameTheTargetsInOrderWithTheDefaultPort) {
    test::TempDir dir;
    // The spaces and the line end around the key must not reach the decoder; the key is compared
    // in decoded form below.
    write_text(dir / "a.key", "  " + k_key + "\n");
    write_text(dir / "b.key", test::pop_key_text(7));
    // The first address has no port and gets 7844; the second keeps its own 9000. Names count from
    // 1 in the order given.
    const std::vector<std::string> edges{"203.0.113.5", "198.51.100.9:9000"};
    const std::vector<fs::path> keys{dir / "a.key", dir / "b.key"};
    Result<std::vector<linkmgr::PopTarget>> pops = pops_from_edge_args(edges, keys);
    ASSERT_TRUE(pops) << pops.error().to_string();
    ASSERT_EQ(pops->size(), 2u);
    const linkmgr::PopTarget& first = (*pops)[0];
    EXPECT_EQ(first.name, "edge1");
    EXPECT_EQ(first.endpoint, (Ipv4Endpoint{{203, 0, 113, 5}, 7844}));
    EXPECT_EQ(first.key, *decode_key_base64(k_key));
    // An address and a key are all the command line gives, so a target made from them has no PoP
    // id and an empty site.
    EXPECT_EQ(first.pop_id, std::nullopt);
    EXPECT_EQ(first.site, "");
    EXPECT_EQ((*pops)[1].name, "edge2");
    EXPECT_EQ((*pops)[1].endpoint, (Ipv4Endpoint{{198, 51, 100, 9}, 9000}));
    EXPECT_EQ((*pops)[1].key, test::pop_key(7));
}

TEST(EdgeArgs, RefuseHostNamesAndKeysThatAreNotKeys) {
    test::TempDir dir;
    write_text(dir / "good.key", k_key);
    write_text(dir / "bad.key", "not a key");
    const std::vector<std::string> host{"pop.example:7844"};
    const std::vector<fs::path> good{dir / "good.key"};
    // The key file is good here and the address is good in the second half, so each refusal can
    // come from one cause only.
    Result<std::vector<linkmgr::PopTarget>> by_name = pops_from_edge_args(host, good);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().to_string(), "--edge pop.example:7844 is not an IPv4 ADDR:PORT");

    const std::vector<std::string> address{"127.0.0.1:7000"};
    const std::vector<fs::path> bad{dir / "bad.key"};
    Result<std::vector<linkmgr::PopTarget>> not_a_key = pops_from_edge_args(address, bad);
    ASSERT_FALSE(not_a_key);
    // The message names the file and leaves out what it holds.
    EXPECT_EQ(not_a_key.error().to_string(),
              (dir / "bad.key").string() + " does not hold a base64 PoP public key");
}

// The list files and cache of one start, signed by the key the start trusts.
class ListForRun : public test::StartFolder {
protected:
    // Passes the fixture's own config, paths and keys, so a test changes those members before it
    // calls this.
    Result<poplist::LoadedPopList> load(const cli::RunArgs& args, u64 now = k_now) {
        return load_pop_list_for_run(args, config, paths, keys, now);
    }
    cli::RunArgs with_list(const fs::path& file) const {
        cli::RunArgs args;
        args.pop_list = file;
        return args;
    }
    // Taking the lines also removes them. A call whose result is dropped clears what the setup
    // logged.
    std::vector<std::string> log() { return test::LogCapture::instance().take(); }

    static constexpr u64 k_now = 1'800'000'000;
};

TEST_F(ListForRun, WithoutListOrCacheThereIsNoPop) {
    Result<poplist::LoadedPopList> loaded = load({});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), k_no_pop_list);
}

TEST_F(ListForRun, TheCacheIsUsedAndWarnedAboutFrom31DaysOn) {
    // 2678400 seconds are 31 days of 86400 seconds, so the cache is exactly as old as the warning
    // limit.
    cache(7, k_now - 2678400);
    log();
    Result<poplist::LoadedPopList> loaded = load({});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->list.serial, 7u);
    EXPECT_EQ(loaded->source, (paths.state_dir / "pops.toml").string());
    EXPECT_EQ(log(), std::vector<std::string>{
                         "WARN veskaloom_agent::cli: the PoP list is 31 days old (no newer list "
                         "was reachable); still using it"});
    // One second earlier the age is 2678399 seconds, still under 31 days, and the same cache is
    // used without a word.
    ASSERT_TRUE(load({}, k_now - 1));
    EXPECT_EQ(log(), std::vector<std::string>{}) << "2678399 seconds old";
}

TEST_F(ListForRun, AnOlderFileLosesToTheCache) {
    cache(7, 100);
    const fs::path file = signed_file("old.list", 5);
    log();
    Result<poplist::LoadedPopList> loaded = load(with_list(file));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->list.serial, 7u);
    // The cache dates from second 100, far more than 31 days before k_now, yet the serial warning
    // is the only line: no age warning is added to it.
    EXPECT_EQ(log(),
              std::vector<std::string>{"WARN veskaloom_agent::cli: " + file.string() +
                                       " has serial 5, older than the cached list (7); using the cached "
                                       "list"});
}

TEST_F(ListForRun, AFileOfTheCachedSerialIsUsedAndTheCacheLeftAlone) {
    cache(7, 100);
    // The whole text is kept for comparison, so a rewrite that left the serial at 7 but changed
    // something else would show too.
    const std::string cached = read_text(paths.state_dir / "pops.toml");
    const fs::path file = signed_file("same.list", 7);
    Result<poplist::LoadedPopList> loaded = load(with_list(file));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->source, file.string());
    EXPECT_EQ(read_text(paths.state_dir / "pops.toml"), cached);
}

TEST_F(ListForRun, ANewerFileIsCached) {
    cache(7, 100);
    const fs::path file = signed_file("new.list", 8);
    Result<poplist::LoadedPopList> loaded = load(with_list(file));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->list.serial, 8u);
    // Reads the cache back with the trusted keys, as a later start would. The fetch time must be
    // the `now` given to the load, since the list's age is counted from it.
    std::optional<poplist::CachedPopList> cached = poplist::load_pop_cache(paths.state_dir, keys);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->loaded.list.serial, 8u);
    EXPECT_EQ(cached->fetched_at, k_now);
}

TEST_F(ListForRun, AConfiguredFileThatCannotBeReadFallsBackToTheCache) {
    cache(7, 100);
    const fs::path missing = dir / "missing.list";
    // This file is named by the configuration, not by the command line. Only then does a failed
    // read turn into a warning and the cached serial 7.
    config.poplist.file = missing;
    log();
    Result<poplist::LoadedPopList> loaded = load({});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->list.serial, 7u);
    EXPECT_EQ(log(),
              std::vector<std::string>{"WARN veskaloom_agent::cli: cannot read PoP list " + missing.string() +
                                       ": No such file or directory (os error 2); using the cached list "
                                       "(serial 7)"});

    // The same missing file named on the command line is an error, although the cache is still
    // there to fall back on.
    Result<poplist::LoadedPopList> named = load(with_list(missing));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().to_string(),
              "cannot read PoP list " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(ListForRun, AListThatDoesNotVerifyIsRefusedEvenWithAGoodCache) {
    cache(7, 100);
    // Serial 9 would beat the cached 7, but the list is signed with a key the start does not
    // trust. Unlike an unreadable file, it ends the load instead of giving way to the cache.
    const fs::path file = signed_file("foreign.list", 9, poplist::test::test_key(9));
    Result<poplist::LoadedPopList> loaded = load(with_list(file));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), file.string() + ": PoP list signature does not verify");
}

TEST_F(ListForRun, AnUnsignedListOnlyWhenAllowedAndNeverCached) {
    const fs::path file = unsigned_file("list.json", "active");
    Result<poplist::LoadedPopList> refused = load(with_list(file));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              file.string() +
                  " is an unsigned PoP list. It is accepted only for testing, with --insecure-pop-list");

    // The same file passes once the option is set. The loaded list stays marked as unsigned, and
    // each such load is announced in the log.
    cli::RunArgs allowed = with_list(file);
    allowed.insecure_pop_list = true;
    log();
    Result<poplist::LoadedPopList> loaded = load(allowed);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->signed_list);
    EXPECT_EQ(log(), std::vector<std::string>{"WARN veskaloom_agent::cli: using an UNSIGNED PoP list (" +
                                              file.string() + "); testing only"});
    // An unsigned list must leave no cache behind, or a later start without the option could pick
    // it up.
    EXPECT_FALSE(fs::exists(paths.state_dir / "pops.toml"));
}

TEST_F(ListForRun, ACacheThatCannotBeWrittenIsOnlyWarnedAbout) {
    // A regular file now stands where the state folder belongs, so pops.toml cannot be created
    // below it, not even by root.
    write_text(paths.state_dir, "not a folder");
    const fs::path file = signed_file("new.list", 8);
    log();
    Result<poplist::LoadedPopList> loaded = load(with_list(file));
    ASSERT_TRUE(loaded);
    const std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is compared; the rest is the reason for the failed write.
    EXPECT_TRUE(lines[0].starts_with("WARN veskaloom_agent::cli: cannot cache the PoP list: ")) << lines[0];
}

}  // namespace
}  // namespace veskaloom::start

/*
 * Checks last-links.toml, a one-line list of PoP keys kept as Base64 text. Loading gives an empty
 * list whenever the file cannot be used, and saving reports trouble through the log, so the tests
 * watch LogCapture beside the results. is_leading_part is tested apart from the disk as the rule
 * for when a new list needs writing. The log capture is shared, so tests empty it with take before
 * the step they watch.
 */
#include "agent/state/last_links.hpp"

#include <gtest/gtest.h>

#include "agent/state/state_folder.hpp"
#include "base/key_text.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::state {
namespace {

namespace fs = std::filesystem;
using identity::Key32;
using test::id;
using veskaloom::test::read_text;
using veskaloom::test::write_text;

struct LastLinks : test::StateFolder {
    fs::path file() const { return *this / "last-links.toml"; }
};

TEST(LastLinks, SavedListReadsBackOnOneLine) {
    LastLinks links;
    auto& log = veskaloom::test::LogCapture::instance();
    log.take();
    const std::vector<Key32> ids = {id(1), id(2)};
    save_last_links(links.paths, ids);
    EXPECT_EQ(read_text(links.file()),
              "pops = [\"" + encode_key_base64(id(1)) + "\", \"" + encode_key_base64(id(2)) + "\"]\n");
    EXPECT_EQ(load_last_links(links.paths), ids);
    // Saving an empty list replaces the longer one, so save_last_links does not apply the
    // leading-part rule by itself.
    save_last_links(links.paths, {});
    EXPECT_EQ(read_text(links.file()), "pops = []\n");
    EXPECT_TRUE(load_last_links(links.paths).empty());
    EXPECT_TRUE(log.take().empty());
}

TEST(LastLinks, ReadsUpTo4096BytesAndSkipsBadEntries) {
    LastLinks links;
    auto& log = veskaloom::test::LogCapture::instance();
    const std::string a = encode_key_base64(id(1));
    const std::string c = encode_key_base64(id(3));
    write_text(links.file(), "pops = [\"" + a + "\", \"not base64\", \"" + c + "\"]\n");
    // A bad entry costs just itself, and its neighbours keep their order.
    EXPECT_EQ(load_last_links(links.paths), (std::vector<Key32>{id(1), id(3)}));

    const std::string line = "pops = [\"" + a + "\"]\n#";
    for (std::size_t size : {4096u, 4097u}) {
        // The subtraction leaves room for the first line, the comment sign and the final newline,
        // so the file has exactly the wanted size. If a longer file were merely cut at 4096 bytes,
        // the list would still parse; the 0 expected for 4097 shows that the whole file is
        // dropped.
        write_text(links.file(), line + std::string(size - line.size() - 1, 'x') + "\n");
        ASSERT_EQ(fs::file_size(links.file()), size);
        log.take();
        EXPECT_EQ(load_last_links(links.paths).size(), size == 4096 ? 1u : 0u) << size;
        EXPECT_TRUE(log.take().empty()) << size;
    }
}

TEST(LastLinks, BrokenFileIsIgnoredWithADebugLine) {
    LastLinks links;
    auto& log = veskaloom::test::LogCapture::instance();
    // A wrong type, a missing pops key and an unclosed array spoil the list as a whole, and that
    // is logged, unlike a single bad entry.
    for (const char* text : {"pops = 3\n", "other = []\n", "pops = ["}) {
        write_text(links.file(), text);
        log.take();
        EXPECT_TRUE(load_last_links(links.paths).empty()) << text;
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_TRUE(lines[0].starts_with("DEBUG veskaloom_agent::lastlinks: ignoring " +
                                         links.file().string() + ": "))
            << lines[0];
    }
    fs::remove(links.file());
    log.take();
    EXPECT_TRUE(load_last_links(links.paths).empty());
    EXPECT_TRUE(log.take().empty()) << "a missing file is not logged";
}

TEST(LastLinks, FailedSaveIsADebugLine) {
    LastLinks links;
    auto& log = veskaloom::test::LogCapture::instance();
    // Saving does not make the folder again, so the write has to fail.
    fs::remove_all(links.paths.state_dir);
    log.take();
    save_last_links(links.paths, std::vector<Key32>{id(1)});
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG veskaloom_agent::lastlinks: cannot save the last links: "))
        << lines[0];
}

TEST(LastLinks, OnlyAListThatIsNotALeadingPartIsSaved) {
    // Written [A, B]; then [A] is not written; then [B] is; then the empty list is not.
    std::vector<Key32> saved = {id(0xA), id(0xB)};
    // In the last two steps [B, C] is written because it is longer than [B], and is then skipped
    // because a list counts as a leading part of itself.
    const std::pair<std::vector<Key32>, bool> steps[] = {
        {{id(0xA)}, false},         {{id(0xB)}, true},           {{}, false},
        {{id(0xB), id(0xC)}, true}, {{id(0xB), id(0xC)}, false},
    };
    for (const auto& [now, written] : steps) {
        EXPECT_EQ(!is_leading_part(saved, now), written);
        // The comparison is with the list last written, not the one last seen: after the skipped
        // [A], the next step still faces [A, B].
        if (written) saved = now;
    }
}

}  // namespace
}  // namespace veskaloom::state

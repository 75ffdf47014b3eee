/*
 * Covers an appending log file that is set aside under a second name once it has grown past a
 * limit, with one older generation kept. Opening starts the byte count at the file's present size,
 * and a write looks at the count before it adds its own bytes. A file can therefore pass the limit
 * by one write, and the next write starts a fresh file.
 */
#include "agent/logging/rotating_log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace veskaloom::logging {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(RotatingLogFile, RotatedNameReplacesTheLastExtension) {
    EXPECT_EQ(rotated_log_path("/var/lib/veskaloom/logs/veskaloom.log"),
              "/var/lib/veskaloom/logs/veskaloom.old.log");
    EXPECT_EQ(rotated_log_path("state/boost/boost.log"), "state/boost/boost.old.log");
}

TEST(RotatingLogFile, CreatesThePrivateFileAndCountsFromItsSize) {
    TempDir dir;
    const auto path = dir / "veskaloom.log";
    auto log = RotatingLogFile::open(path);
    ASSERT_TRUE(log.has_value()) << log.error().to_string();
    EXPECT_EQ(log->written(), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The line is 4 bytes, which the second open must find as its starting count. It appends
    // rather than truncates, so both lines survive.
    ASSERT_TRUE(rotating_log_write(*log, "one\n").has_value());
    auto again = RotatingLogFile::open(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->written(), 4u);
    ASSERT_TRUE(rotating_log_write(*again, "two\n").has_value());
    EXPECT_EQ(read_text(path), "one\ntwo\n");
}

TEST(RotatingLogFile, OpenFailsWithTheSystemError) {
    TempDir dir;
    auto log = RotatingLogFile::open(dir / "missing" / "veskaloom.log");
    ASSERT_TRUE(log.is_error());
    EXPECT_EQ(log.error().kind(), ErrorKind::not_found);
}

struct RotationCase {
    u64 existing;
    bool rotates;
};

// At exactly the limit the 6-byte event still goes into the old file and the count becomes the
// limit plus 6. One byte more, and the file is set aside first, leaving a count of 6.
TEST(RotatingLogFile, RotatesOnlyPastTheLimit) {
    const std::vector<RotationCase> cases = {
        {k_log_rotate_bytes - 1, false},
        {k_log_rotate_bytes, false},
        {k_log_rotate_bytes + 1, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "veskaloom.log";
        const auto rotated = dir / "veskaloom.old.log";
        const std::string existing(c.existing, 'x');
        write_text(path, existing);
        write_text(rotated, "previous generation\n");
        // Both files must be in place by now, because the count starts from the size found at
        // opening.
        auto log = RotatingLogFile::open(path);
        ASSERT_TRUE(log.has_value());
        ASSERT_TRUE(rotating_log_write(*log, "event\n").has_value());
        if (c.rotates) {
            EXPECT_EQ(read_text(path), "event\n") << c.existing;
            EXPECT_EQ(read_text(rotated), existing);  // the previous rotated file is replaced
            EXPECT_EQ(log->written(), 6u);
        } else {
            EXPECT_EQ(read_text(path), existing + "event\n") << c.existing;
            EXPECT_EQ(read_text(rotated), "previous generation\n");
            EXPECT_EQ(log->written(), c.existing + 6);
        }
    }
}

TEST(RotatingLogFile, RotatesAgainAfterWritingPastTheLimit) {
    TempDir dir;
    const auto path = dir / "boost.log";
    auto log = RotatingLogFile::open(path);
    ASSERT_TRUE(log.has_value());
    const std::string line(1000, 'a');
    u64 total = 0;
    // Ends on the write that crosses the limit. That write began at or below the limit, so it does
    // not rotate, and all the lines are still in one file when "fresh" pushes them aside; hence
    // the old file holds exactly total bytes.
    while (total <= k_log_rotate_bytes) {
        ASSERT_TRUE(rotating_log_write(*log, line).has_value());
        total += line.size();
    }
    ASSERT_TRUE(rotating_log_write(*log, "fresh\n").has_value());
    EXPECT_EQ(read_text(path), "fresh\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "boost.old.log"), total);
}

}  // namespace
}  // namespace veskaloom::logging

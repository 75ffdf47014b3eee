#include "agent/logging/log_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace veskaloom::logging {
namespace {

using test::TempDir;
using test::write_text;

struct FileTailCase {
    std::size_t n;
    std::string bytes;
    bool cut;
};

TEST(ReadFileTail, LastBytesAndWhetherTheFileHeldMore) {
    TempDir dir;
    write_text(dir / "f.log", "0123456789");
    const std::vector<FileTailCase> cases = {
        {4, "6789", true},         {9, "123456789", true}, {10, "0123456789", false},
        {20, "0123456789", false}, {0, "", true},
    };
    for (const auto& c : cases) {
        const FileTail tail = read_file_tail(dir / "f.log", c.n);
        EXPECT_EQ(tail.bytes, c.bytes) << c.n;
        EXPECT_EQ(tail.cut, c.cut) << c.n;
    }
}

TEST(ReadFileTail, WhatCannotBeReadIsEmpty) {
    TempDir dir;
    for (const auto& path : {dir / "missing.log", dir.path()}) {
        const FileTail tail = read_file_tail(path, 100);
        EXPECT_EQ(tail.bytes, "");
        EXPECT_FALSE(tail.cut);
    }
}

// Lines of `width` bytes (the last one a line feed), numbered so that any cut shows.
std::string lines(std::size_t count, std::size_t width, char tag) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = std::string(1, tag) + std::to_string(i) + " ";
        line.resize(width - 1, '.');
        text += line + "\n";
    }
    return text;
}

TEST(ReadLogTail, ContinuesIntoTheRotatedFile) {
    TempDir dir;
    const auto path = dir / "veskaloom.log";
    const std::string current = lines(3, 100, 'c');   // 300 bytes
    const std::string rotated = lines(50, 100, 'r');  // 5000 bytes
    write_text(path, current);
    write_text(dir / "veskaloom.old.log", rotated);

    // 750 bytes of the rotated file start mid-line: that half line is dropped. 700 bytes
    // start just after a line feed: all of them are whole lines and are kept.
    EXPECT_EQ(read_log_tail(path, 1050), rotated.substr(rotated.size() - 700) + current);
    EXPECT_EQ(read_log_tail(path, 1000), rotated.substr(rotated.size() - 700) + current);
    EXPECT_EQ(read_log_tail(path, 1001), rotated.substr(rotated.size() - 700) + current);
    // The whole current file and nothing of the rotated one: no line is lost.
    EXPECT_EQ(read_log_tail(path, 300), current);
    // Both files whole.
    EXPECT_EQ(read_log_tail(path, 10'000), rotated + current);
}

TEST(ReadLogTail, RotatedFileMissingOrNotNeeded) {
    TempDir dir;
    const auto path = dir / "veskaloom.log";
    const std::string current = lines(3, 100, 'c');
    write_text(path, current);
    EXPECT_EQ(read_log_tail(path, 1000), current);

    // A current file longer than n never looks at the rotated file.
    write_text(dir / "veskaloom.old.log", lines(5, 100, 'r'));
    EXPECT_EQ(read_log_tail(path, 250), current.substr(100));
    EXPECT_EQ(read_log_tail(path, 200), current.substr(100));
    EXPECT_EQ(read_log_tail(path, 150), current.substr(200));
    EXPECT_EQ(read_log_tail(dir / "missing.log", 100), "");
}

TEST(ReadLogTail, IllFormedUtf8BecomesReplacementCharacters) {
    TempDir dir;
    write_text(dir / "veskaloom.log", "caf\xc3\xa9 \xc3 \xff\n");
    EXPECT_EQ(read_log_tail(dir / "veskaloom.log", 100), "caf\xc3\xa9 \xef\xbf\xbd \xef\xbf\xbd\n");
}

}  // namespace
}  // namespace veskaloom::logging

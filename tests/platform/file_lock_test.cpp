/*
 * Pins down the rules of `LockFile`: a lock belongs to one opening of the file and not to a
 * process, ends when that opening goes, and leaves the content alone. The tests use two openings
 * in one process, a child process and the probe `held_elsewhere`.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/child_process.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

TEST(LockFile, IsHeldByOneOpeningAtATimeAcrossProcesses) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "agent.lock";
    test::write_text(path, "kept");
    {
        Result<LockFile> first = LockFile::open(path);
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_TRUE(first->try_lock());
        EXPECT_EQ(test::read_text(path), "kept") << "never truncated";

        // A second opening in the same process is refused as well, so two parts of one program
        // cannot both hold the lock.
        Result<LockFile> second = LockFile::open(path);
        ASSERT_TRUE(second);
        Result<void> refused = second->try_lock();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::would_block);

        // The child opens the file anew, as an inherited handle would share the parent's opening.
        // It exits with 0 only for the expected refusal, 1 if the open fails and 2 if the lock was
        // obtained or failed in another way.
        test::ChildProcess other([&] {
            Result<LockFile> theirs = LockFile::open(path);
            if (!theirs) return 1;
            Result<void> locked = theirs->try_lock();
            return !locked && locked.error().kind() == ErrorKind::would_block ? 0 : 2;
        });
        EXPECT_EQ(other.wait(), 0);
    }
    Result<LockFile> after = LockFile::open(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->try_lock()) << "the lock went with the first opening";
}

TEST(LockFile, IsMadePrivateWhenMissing) {
    test::TempDir dir;
    ASSERT_TRUE(LockFile::open(dir / "agent.lock"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "agent.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~static_cast<unsigned>(::umask(::umask(0))));
    Result<LockFile> in_nowhere = LockFile::open(dir / "missing" / "agent.lock");
    ASSERT_FALSE(in_nowhere);
    EXPECT_EQ(in_nowhere.error().kind(), ErrorKind::not_found);
}

TEST(LockFile, AProbeSeesAnotherHolderAndChangesNothing) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "agent.lock";
    Result<bool> missing = LockFile::held_elsewhere(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    EXPECT_FALSE(std::filesystem::exists(path)) << "a probe creates nothing";

    test::write_text(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    // Read permission has to be enough for the probe, which for ordinary users rules out opening
    // the file for writing. The fallback `true` keeps an error from passing as not held.
    EXPECT_EQ(LockFile::held_elsewhere(path).value_or(true), false);
    {
        Result<LockFile> holder = LockFile::open(dir / "held.lock");
        ASSERT_TRUE(holder && holder->try_lock());
        EXPECT_EQ(LockFile::held_elsewhere(dir / "held.lock").value_or(false), true);
    }
    EXPECT_EQ(LockFile::held_elsewhere(dir / "held.lock").value_or(true), false) << "the holder went";
    Result<LockFile> after = LockFile::open(dir / "held.lock");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->try_lock()) << "the probe let its lock go";

    std::filesystem::create_symlink(dir / "held.lock", dir / "link.lock");
    EXPECT_FALSE(LockFile::held_elsewhere(dir / "link.lock")) << "never through a symbolic link";
}

}  // namespace
}  // namespace veskaloom::platform

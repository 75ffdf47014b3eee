/*
 * Exercises the file helpers on real files: atomic replacement, capped reading, removing and
 * handing over trees, creating new files, and checks of who can change a path. `atomic_temp_path`
 * ties the write tests together, as it names the file in which an unfinished write lies beside its
 * target. Steps that need another user or a killed writer run in a forked child, which reports by
 * exit code or text, because a GoogleTest failure raised there would not reach the parent.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>

#include "testkit/child_process.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(AtomicTempPath, IsHiddenBesideTheTarget) {
    // The name is a dot, the file name, `.tmp` and the process id. Staying in the target's folder
    // keeps both on one file system, without which a rename cannot be atomic.
    EXPECT_EQ(atomic_temp_path("/var/lib/veskaloom/boost.toml", 4242),
              "/var/lib/veskaloom/.boost.toml.tmp4242");
    EXPECT_EQ(atomic_temp_path("boost.toml", 4242), ".boost.toml.tmp4242");
    // Without a usable name, because the path ends in a separator or the bytes are not UTF-8,
    // `file` takes its place.
    EXPECT_EQ(atomic_temp_path("/var/lib/", 7), "/var/lib/.file.tmp7");
    EXPECT_EQ(atomic_temp_path("/x/\xff\xfe", 7), "/x/.file.tmp7");
}

TEST(WriteFileAtomically, CreatesAndReplacesWithTheExactMode) {
    TempDir dir;
    // This umask would cut 0644 down to 0600, so passing the mode on creation is not enough to get
    // it exactly.
    const mode_t old_umask = ::umask(077);
    for (u32 mode : {0600u, 0644u}) {
        const fs::path target = dir / ("f" + std::to_string(mode));
        ASSERT_TRUE(write_file_atomically(target, as_bytes("first"), mode));
        ASSERT_TRUE(write_file_atomically(target, as_bytes("second"), mode));
        EXPECT_EQ(read_text(target), "second");
        EXPECT_EQ(mode_of(target), mode);
    }
    ::umask(old_umask);
    // Only the two targets remain after four writes, so no temporary file stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WriteFileAtomically, ModeZeroKeepsThePermissionsOfTheReplacedFile) {
    TempDir dir;
    const fs::path target = dir / "agent.toml";
    write_text(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A replacement is a new file, so the old 0640 has to be carried over on purpose.
    ASSERT_TRUE(write_file_atomically(target, as_bytes("new"), 0));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
}

TEST(WriteFileAtomically, ModeZeroKeepsTheOwnerWhenRootReplacesAUsersFile) {
    VK_REQUIRE_ROOT("to give a file away");
    TempDir dir;
    const fs::path target = dir / "agent.toml";
    write_text(target, "old");
    const uid_t user = test::spare_user_id(0);
    // A file newly made by root would belong to root, so owner and group have to be carried over
    // as well.
    ASSERT_EQ(::chown(target.c_str(), user, user), 0);
    ASSERT_TRUE(write_file_atomically(target, as_bytes("new"), 0));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user);
    EXPECT_EQ(info.st_gid, user);
    EXPECT_EQ(read_text(target), "new");

    // A given mode makes the file the writer's own.
    ASSERT_TRUE(write_file_atomically(target, as_bytes("newer"), 0600));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
}

// A folder the writer may change but not list (0300) cannot be flushed; the file was replaced
// all the same, and that is what counts.
TEST(WriteFileAtomically, ReplacedIsWrittenEvenWhenTheFolderCannotBeFlushed) {
    VK_REQUIRE_ROOT("to act as another user");
    TempDir dir;
    const fs::path folder = dir / "drop";
    fs::create_directory(folder);
    const fs::path target = folder / "ports.toml";
    write_text(target, "old");
    const uid_t user = test::spare_user_id(1);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    ASSERT_EQ(::chown(target.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    // The child hands its verdict back as text for the parent to check. Root would get past the
    // 0300, hence the change of user.
    const std::string outcome = test::output_of_child([&] {
        if (!test::become_user(user, user)) return std::string("cannot become the user");
        Result<void> written = write_file_atomically(target, as_bytes("new"), 0600);
        return written ? std::string("written") : written.error().to_string();
    });
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(outcome, "written");
    EXPECT_EQ(read_text(target), "new");
}

TEST(CheckFileWritable, FollowsTheFilesOwnRights) {
    VK_REQUIRE_ROOT("to act as another user");
    TempDir dir;
    const fs::path target = dir / "agent.toml";
    EXPECT_TRUE(check_file_writable(target)) << "a missing file may be made";
    write_text(target, "x");
    EXPECT_TRUE(check_file_writable(target));
    const uid_t user = test::spare_user_id(2);
    ASSERT_EQ(::chown(target.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    // Root may write the file whatever its mode, so a refusal can only be seen as an ordinary
    // user.
    const std::string outcome = test::output_of_child([&] {
        if (!test::become_user(user, user)) return std::string("cannot become the user");
        Result<void> writable = check_file_writable(target);
        if (writable) return std::string("writable");
        return writable.error().kind() == ErrorKind::permission_denied ? std::string("refused")
                                                                       : writable.error().to_string();
    });
    EXPECT_EQ(outcome, "refused");
}

TEST(WriteFileAtomically, RemovesALeftoverOfThisProcessId) {
    TempDir dir;
    const fs::path target = dir / "boost.toml";
    // Uses the real process id, so the write finds this stale file under its own temporary name.
    // It must neither fail on it nor let the old bytes into the result.
    const fs::path leftover = atomic_temp_path(target, ::getpid());
    write_text(leftover, "half a wri");
    ASSERT_TRUE(write_file_atomically(target, as_bytes("on = false\n"), 0600));
    EXPECT_EQ(read_text(target), "on = false\n");
    EXPECT_FALSE(fs::exists(leftover));
}

TEST(WriteFileAtomically, MissingFolderFailsAndLeavesNothing) {
    TempDir dir;
    auto result = write_file_atomically(dir / "no" / "boost.toml", as_bytes("x"), 0600);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().kind(), ErrorKind::not_found);
    // A chain of one holds the bare cause, which leaves it to the caller to say what was being
    // written.
    EXPECT_EQ(result.error().chain().size(), 1u) << "no context of its own";
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteFileAtomically, ConcurrentReaderSeesOldOrNewNeverAMix) {
    TempDir dir;
    const fs::path target = dir / "status.json";
    // Large enough that a reader could catch a partly written file. It is also the reader's cap,
    // which both contents meet exactly.
    constexpr std::size_t size = 256 * 1024;
    const std::string a(size, 'a'), b(size, 'b');
    ASSERT_TRUE(write_file_atomically(target, as_bytes(a), 0644));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto bytes = read_file_capped(target, size);
            ++reads;
            // A failed read counts as torn too, because the target has to exist at every moment.
            if (!bytes || (as_text(*bytes) != a && as_text(*bytes) != b)) ++torn;
        }
    });
    // Starts with `b`, since the target already holds `a`, so each write changes the content.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_file_atomically(target, as_bytes(i % 2 ? a : b), 0644));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST(WriteFileAtomically, WritersOfOneTargetInOneProcessDoNotCollide) {
    TempDir dir;
    const fs::path target = dir / "tunnels.toml";
    std::atomic<int> failures{0};
    // Both threads share one process id, so the name from `atomic_temp_path` alone cannot keep
    // their writes apart.
    auto writer = [&](char fill) {
        const std::string text(4096, fill);
        for (int i = 0; i < 50; ++i)
            if (!write_file_atomically(target, as_bytes(text), 0644)) ++failures;
    };
    std::thread first(writer, 'x'), second(writer, 'y');
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string result = read_text(target);
    EXPECT_TRUE(result == std::string(4096, 'x') || result == std::string(4096, 'y'));
}

// Runs `body` as process 1 of a fresh PID namespace, so that two runs share one process id and
// the second write meets the leftover of the first. Returns the exit code of the helper.
template <typename Body>
int in_pid_namespace(Body body) {
    pid_t helper = ::fork();
    if (helper == 0) {
        // The new namespace applies to children forked from now on and not to the caller, so it
        // takes the second fork to get a process 1. Code 77 lets the test skip where the system
        // does not allow this.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        // `body` runs on both sides of this fork: with 0 in process 1, and in the helper with that
        // process's id as seen from outside. `_exit` skips the exit handlers and unflushed buffers
        // copied from the test process.
        pid_t first = ::fork();
        if (first < 0) ::_exit(78);
        ::_exit(body(first));
    }
    int status = 0;
    ::waitpid(helper, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WriteFileAtomically, WriterKilledMidWriteLeavesTheTargetIntact) {
    VK_REQUIRE_ROOT("for a PID namespace");
    TempDir dir;
    const fs::path target = dir / "claim.toml";
    // The writer sees itself as process 1, so this is the name its temporary file gets.
    const fs::path leftover = atomic_temp_path(target, 1);
    write_text(target, "old");
    // 128 MiB takes long enough to write that the kill can land in the middle.
    const std::string big(128 * 1024 * 1024, 'n');

    int outcome = 0;
    // A fast machine may still finish the write first, which gives 2; the loop then restores the
    // target and tries again, three times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        outcome = in_pid_namespace([&](pid_t writer) {
            if (writer == 0) {
                (void)write_file_atomically(target, as_bytes(big), 0600);
                ::_exit(0);
            }
            // Waits until the temporary file holds some bytes, looking every 100 microseconds. The
            // deadline keeps a writer that never gets that far from hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // With an error code the checks do not throw when the file vanishes between `exists`
            // and `file_size`, as it does if the write finishes.
            std::error_code ec;
            while (std::chrono::steady_clock::now() < deadline &&
                   !(fs::exists(leftover, ec) && fs::file_size(leftover, ec) > 0))
                ::usleep(100);
            ::kill(writer, SIGKILL);
            int status = 0;
            ::waitpid(writer, &status, 0);
            return WIFSIGNALED(status) ? 0 : 2;  // 2: the write ended before the kill
        });
        if (outcome != 2) break;
        write_text(target, "old");
    }
    if (outcome == 77) VK_SKIP_ROOT_TEST("no PID namespaces here");
    ASSERT_EQ(outcome, 0);
    EXPECT_EQ(read_text(target), "old");
    // The killed writer could not clean up. The second half needs its file, as a new process 1
    // arrives at the same name.
    ASSERT_TRUE(fs::exists(leftover));

    outcome = in_pid_namespace([&](pid_t writer) {
        if (writer == 0) ::_exit(write_file_atomically(target, as_bytes("new"), 0600) ? 0 : 1);
        int status = 0;
        ::waitpid(writer, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    });
    ASSERT_EQ(outcome, 0);
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(fs::exists(leftover));
}

TEST(ReadFileCapped, ReadsUpToTheCapAndRefusesMore) {
    TempDir dir;
    write_text(dir / "4096", std::string(4096, 'x'));
    write_text(dir / "4097", std::string(4097, 'x'));
    // The cap is inclusive: 4096 bytes pass a cap of 4096 and 4097 do not. `read_file_prefix` cuts
    // instead of refusing, so a limit of 10 gives 10 bytes.
    EXPECT_EQ(read_file_capped(dir / "4096", 4096)->size(), 4096u);
    auto above = read_file_capped(dir / "4097", 4096);
    ASSERT_TRUE(above.is_error());
    EXPECT_EQ(above.error().kind(), ErrorKind::too_large);
    EXPECT_EQ(above.error().to_string(), "larger than 4096 bytes");
    EXPECT_EQ(read_file_prefix(dir / "4097", 10)->size(), 10u);
    EXPECT_EQ(read_file_capped(dir / "missing", 10).error().kind(), ErrorKind::not_found);
}

TEST(ReadFileCapped, RefusesFoldersFifosAndDevicesWithoutWaiting) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Two of these would hang a plain reader: opening a FIFO waits for a writer, and `/dev/zero`
    // never ends.
    for (const fs::path& path : {dir.path(), fifo, fs::path("/dev/zero")}) {
        auto result = read_file_capped(path, 16);
        ASSERT_TRUE(result.is_error()) << path;
        EXPECT_NE(result.error().to_string().find("not a regular file"), std::string::npos)
            << path << ": " << result.error().to_string();
        EXPECT_FALSE(read_text_file_capped(path, 16)) << path;
    }
}

TEST(ReadFileCapped, FollowsLinksWhereTheTextReaderRefusesThem) {
    TempDir dir;
    write_text(dir / "real", "on = true\n");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(as_text(*read_file_capped(dir / "link", 100)), "on = true\n");
    EXPECT_FALSE(read_text_file_capped(dir / "link", 100));
    EXPECT_EQ(read_text_file_capped(dir / "real", 100), "on = true\n");
}

TEST(ReadTextFileCapped, GivesTheFirstCapBytesOfValidUtf8) {
    TempDir dir;
    write_text(dir / "long", std::string(5000, 'x'));
    // Unlike `read_file_capped`, the text reader shortens a long file to the cap instead of
    // failing.
    EXPECT_EQ(read_text_file_capped(dir / "long", 4096), std::string(4096, 'x'));
    // "é" is two bytes; the cap falls between them.
    write_text(dir / "cut", std::string(4095, 'x') + "\xc3\xa9");
    // 4095 bytes and a two-byte letter make 4097. A cap of 4096 keeps half the letter, which is
    // not valid UTF-8, so no text comes back; with 4097 the letter is whole.
    EXPECT_FALSE(read_text_file_capped(dir / "cut", 4096));
    EXPECT_TRUE(read_text_file_capped(dir / "cut", 4097));
    // A lone 0xE9 is é in Latin-1 but an unfinished sequence in UTF-8.
    write_text(dir / "latin1", "caf\xe9");
    EXPECT_FALSE(read_text_file_capped(dir / "latin1", 4096));
    EXPECT_FALSE(read_text_file_capped(dir / "missing", 4096));
}

TEST(ReadFileOwnedBy, TakesOnlyRegularFilesOfTheOwnersAndNeverALink) {
    TempDir dir;
    write_text(dir / "claim.toml", "agent_id = \"a\"\n");
    write_text(dir / "big", std::string(101, 'x'));
    fs::create_symlink(dir / "claim.toml", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const UserId me[] = {::geteuid()};
    const UserId someone_else[] = {test::spare_user_id(0)};

    EXPECT_EQ(as_text(read_file_owned_by(dir / "claim.toml", me, 100).value_or(ByteBuffer{})),
              "agent_id = \"a\"\n");
    // Each row breaks one condition: `big` has 101 bytes against the cap of 100, and the link and
    // the FIFO fail although their owner is allowed.
    const struct {
        fs::path path;
        // The spans only point at the arrays above, which have to outlive the table.
        std::span<const UserId> owners;
        ErrorKind kind;
    } refused[] = {
        {dir / "claim.toml", someone_else, ErrorKind::permission_denied},
        {dir / "big", me, ErrorKind::too_large},
        {dir / "link", me, ErrorKind::other},  // ELOOP
        {dir / "fifo", me, ErrorKind::invalid_input},
        {dir / "missing", me, ErrorKind::not_found},
    };
    for (const auto& c : refused) {
        Result<ByteBuffer> read = read_file_owned_by(c.path, c.owners, 100);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().kind(), c.kind) << c.path << ": " << read.error().to_string();
    }
    EXPECT_EQ(read_file_owned_by(dir / "claim.toml", someone_else, 100).error().to_string(),
              "it belongs to user " + std::to_string(::geteuid()));
}

TEST(WriteOwnFile, ReplacesTheContentButNeverWritesThroughALinkOrIntoAnotherName) {
    TempDir dir;
    write_text(dir / "victim", "kept");
    ASSERT_TRUE(write_own_file(dir / "install.log", as_bytes("first try\n"), 0600));
    EXPECT_EQ(mode_of(dir / "install.log"), 0600u);
    // The new text is shorter, 7 bytes after 10, so without truncation the end of the old one,
    // `ry` and a newline, would follow it.
    ASSERT_TRUE(write_own_file(dir / "install.log", as_bytes("second\n"), 0600));
    EXPECT_EQ(read_text(dir / "install.log"), "second\n");

    fs::create_symlink(dir / "victim", dir / "link.log");
    // A hard link is a regular file of the same owner, so its link count is what gives it away.
    // Writing would change `victim` through its other name.
    fs::create_hard_link(dir / "victim", dir / "hard.log");
    EXPECT_FALSE(write_own_file(dir / "link.log", as_bytes("x"), 0600));
    Result<void> hard = write_own_file(dir / "hard.log", as_bytes("x"), 0600);
    ASSERT_FALSE(hard);
    EXPECT_EQ(hard.error().to_string(), "not a regular file of this user");
    EXPECT_EQ(read_text(dir / "victim"), "kept");
}

TEST(RemoveTree, DeletesEverythingBelowButNothingALinkNames) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "tree/a/b");
    write_text(dir / "outside/keep", "kept");
    write_text(dir / "tree/a/b/file", "x");
    // A link out of the tree must go as a link; following it would empty `outside`.
    fs::create_directory_symlink(dir / "outside", dir / "tree/a/escape");
    fs::create_symlink(dir / "outside/keep", dir / "tree/keep");
    ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(remove_tree(dir / "tree/"));
    // `symlink_status` does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(read_text(dir / "outside/keep"), "kept");

    fs::create_directory_symlink(dir / "outside", dir / "link");
    EXPECT_FALSE(remove_tree(dir / "link")) << "a link at the top is not a folder to delete";
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
    EXPECT_EQ(remove_tree(dir / "missing").error().kind(), ErrorKind::not_found);
}

TEST(RemoveTree, RefusesAnEndlessNesting) {
    TempDir dir;
    fs::path deep = dir / "tree";
    // 300 levels lie beyond the depth the function accepts, and it reports this as an error.
    for (int level = 0; level < 300; ++level) deep /= "d";
    fs::create_directories(deep);
    Result<void> removed = remove_tree(dir / "tree");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().to_string(), "too deeply nested");
}

TEST(GiveTreeTo, HandsOverWhatRootOwnsButNoLinkOrSecondName) {
    VK_REQUIRE_ROOT("to give files away");
    TempDir dir;
    const uid_t service = test::spare_user_id(0);
    const uid_t someone = test::spare_user_id(1);
    fs::create_directories(dir / "state/logs");
    write_text(dir / "outside", "root's");
    write_text(dir / "state/identity.key", "key");
    write_text(dir / "state/logs/veskaloom.log", "log");
    write_text(dir / "state/theirs", "");
    ASSERT_EQ(::chown((dir / "state/theirs").c_str(), someone, someone), 0);
    // `outside` and `state/hard` are two names of one file with one owner, so giving away the name
    // inside the tree would give away the file outside it.
    fs::create_hard_link(dir / "outside", dir / "state/hard");
    fs::create_symlink(dir / "outside", dir / "state/link");

    ASSERT_TRUE(give_tree_to(dir / "state", service, service));
    auto owner = [](const fs::path& path) {
        struct stat info {};
        // 99 marks a failed lstat, so a missing path cannot pass for one that root owns with 0.
        return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : 99u;
    };
    EXPECT_EQ(owner(dir / "state"), service);
    EXPECT_EQ(owner(dir / "state/identity.key"), service);
    EXPECT_EQ(owner(dir / "state/logs"), service);
    EXPECT_EQ(owner(dir / "state/logs/veskaloom.log"), service);
    EXPECT_EQ(owner(dir / "state/theirs"), someone);
    EXPECT_EQ(owner(dir / "outside"), 0u) << "neither through a second name";
    EXPECT_EQ(owner(dir / "state/link"), 0u) << "nor through a link";
}

TEST(OnlyRootCanChange, NeedsRootOwnedFoldersThatNobodyElseWrites) {
    VK_REQUIRE_ROOT("for files of root and of others");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directories(dir / "safe");
    fs::create_directories(dir / "open");
    fs::create_directories(dir / "theirs");
    ASSERT_EQ(::chmod((dir / "safe").c_str(), 0755), 0);
    // The files inside are root's in all three folders, so the folder decides. Mode 0775 lets the
    // group replace a file, and an owner other than root can do so even with 0755.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), test::spare_user_id(0), 0), 0);
    for (const char* folder : {"safe", "open", "theirs"}) test::write_text(dir / folder / "veskaloom", "");
    // The folders above count as well, and where the TempDir lies depends on the machine. The
    // answer for the base is therefore measured first, and `safe` must give the same, as it adds
    // nothing another user could change.
    const bool safe_base = only_root_can_change(dir.path());
    EXPECT_EQ(only_root_can_change(dir / "safe/veskaloom"), safe_base);
    EXPECT_FALSE(only_root_can_change(dir / "open/veskaloom"));
    EXPECT_FALSE(only_root_can_change(dir / "theirs/veskaloom"));
    EXPECT_FALSE(only_root_can_change(dir / "safe/missing"));
    EXPECT_FALSE(only_root_can_change("relative/veskaloom"));
    EXPECT_TRUE(only_root_can_change("/"));
    EXPECT_TRUE(only_root_can_change("/usr/bin/env"));
}

TEST(NewFile, NeverReplacesAnExistingFileOrLink) {
    TempDir dir;
    write_text(dir / "identity.key", "old");
    // This link dangles, so a create that followed it would make `elsewhere`. The link's own
    // presence has to count as an existing file.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    for (const char* name : {"identity.key", "link"}) {
        auto created = NewFile::create(dir / name, 0600);
        ASSERT_TRUE(created.is_error()) << name;
        EXPECT_EQ(created.error().kind(), ErrorKind::already_exists) << name;
    }
    EXPECT_EQ(read_text(dir / "identity.key"), "old");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    auto fresh = NewFile::create(dir / "fresh", 0600);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->write_and_close(as_bytes("key\n")));
    EXPECT_EQ(read_text(dir / "fresh"), "key\n");
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

TEST(CheckSecretFolder, RefusesFoldersOthersCanWriteOrOwn) {
    TempDir dir;
    const fs::path folder = dir / "state";
    fs::create_directory(folder);
    // A null refusal means accepted. Others may read, as 0755 shows, but one write bit for group
    // or others is enough to refuse, such as the one for others in 0703. The sticky bit in 01777
    // does not help, since others can still add files.
    const std::pair<mode_t, const char*> cases[] = {
        {0700, nullptr},
        {0755, nullptr},
        {0770, "other users can write to it"},
        {0703, "other users can write to it"},
        {01777, "other users can write to it"},
    };
    for (const auto& [mode, refusal] : cases) {
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        auto checked = check_secret_folder(folder);
        if (refusal == nullptr) {
            EXPECT_TRUE(checked) << std::oct << mode;
        } else {
            ASSERT_TRUE(checked.is_error()) << std::oct << mode;
            EXPECT_EQ(checked.error().to_string(), refusal);
            EXPECT_EQ(checked.error().kind(), ErrorKind::permission_denied);
        }
    }
    if (::geteuid() == 0) {
        // Back to 0700 first, so that only the owner can be the reason for the refusal.
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
        EXPECT_EQ(check_secret_folder(folder).error().to_string(), "it belongs to user 4321");
    }
    EXPECT_EQ(check_secret_folder(dir / "missing").error().kind(), ErrorKind::not_found);
}

TEST(CheckRootOnly, TrustsWhatOnlyRootCanChange) {
    VK_REQUIRE_ROOT("to own files as root and give them away");
    TempDir dir;
    const fs::path file = dir / "agent.toml";
    write_text(file, "");
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* refusal;
    };
    // The group is root's in every row, yet its write bit is refused, since members of that group
    // need not be root. The last row has an acceptable mode and fails on its owner alone.
    const Case cases[] = {
        {"root, read by all", 0644, 0, nullptr},
        {"root alone", 0600, 0, nullptr},
        {"group may write", 0664, 0, "other users can write to it"},
        {"anybody may write", 0646, 0, "other users can write to it"},
        {"a user's file", 0644, 4321, "it belongs to user 4321"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const Result<void> checked = check_root_only(file);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            ASSERT_TRUE(checked.is_error()) << c.name;
            EXPECT_EQ(checked.error().to_string(), c.refusal) << c.name;
            EXPECT_EQ(checked.error().kind(), ErrorKind::permission_denied) << c.name;
        }
    }
    fs::create_symlink(file, dir / "link");
    // By now `file` belongs to user 4321, so this message shows that the link itself is reported
    // and its target is not judged.
    EXPECT_EQ(check_root_only(dir / "link").error().to_string(), "it is a symbolic link");
    EXPECT_EQ(check_root_only(dir / "missing").error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace veskaloom::platform

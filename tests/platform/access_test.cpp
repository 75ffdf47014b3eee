/*
 * Checks folder creation, ACL changes and account lookup against the real file system and user
 * database. The folder tests build their scene in a TempDir, call the platform function and read
 * the result back through `stat_of` and `acl_text`. Where the rights themselves matter,
 * `user_can_reach` tries the access as another user in a child process, because root passes
 * permission checks whatever the mode says.
 */
#include "platform/access.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testkit/child_process.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;

// Uses lstat, so a symbolic link is described itself and not its target.
struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Gives the ACL as one comma-separated line, so a whole ACL can be compared in one step. A folder
// without a default ACL gives an empty string and a failed read gives `error`, which keeps the two
// apart.
std::string acl_text(const fs::path& path, acl_type_t type) {
    acl_t acl = ::acl_get_file(path.c_str(), type);
    if (acl == nullptr) return "error";
    char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
    std::string result = text != nullptr ? text : "error";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
}

// Whether `uid` can stat a file inside `dir`, run as that user in a child process.
bool user_can_reach(uid_t uid, const fs::path& inside) {
    // The child answers through its exit code: 0 when the stat worked, 1 when it was refused, 2
    // when the user switch itself failed. The parent rejects 2, or a test that expects no access
    // would succeed without having tried it.
    ChildProcess child([&] {
        if (!test::become_user(uid, uid)) return 2;
        struct stat info {};
        return ::stat(inside.c_str(), &info) == 0 ? 0 : 1;
    });
    const int code = child.wait();
    EXPECT_TRUE(code == 0 || code == 1) << "child failed with " << code;
    return code == 0;
}

TEST(EnsurePrivateDir, CreatesTheFolderAndParentsPrivateOnce) {
    TempDir dir;
    const fs::path target = dir / "a" / "b" / "run";
    // With no umask, the 0700 below can come only from the function itself, and the parents show
    // the full 0777. The umask belongs to the whole process, hence the restoring.
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(ensure_private_dir(target));
    ::umask(old_umask);

    const struct stat made = stat_of(target);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(stat_of(dir / "a" / "b").st_mode & 0777, 0777u) << "parents are made plainly";

    // A second run leaves the folder as it finds it, even when it is no longer private.
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    ASSERT_TRUE(ensure_private_dir(target));
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0755u);
}

TEST(EnsurePrivateDir, MakesAFolderNamedWithTrailingSeparatorsOrDotsPrivate) {
    TempDir dir;
    // In these spellings the last path component is empty or a dot. Code that took it for the
    // folder to create would make `state` as an ordinary parent, without the private mode.
    for (const char* written : {"state/", "deeper/state//", "dotted/state/."}) {
        const fs::path target = dir / written;
        ASSERT_TRUE(ensure_private_dir(target)) << written;
        EXPECT_EQ(stat_of(target).st_mode & 07777, 0700u) << written;
    }
}

TEST(EnsurePrivateDir, LeavesAFileAtThePathUnchanged) {
    TempDir dir;
    const fs::path file = dir / "state";
    test::write_text(file, "not a folder");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(ensure_private_dir(file));
    EXPECT_TRUE(S_ISREG(stat_of(file).st_mode));
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u);
    EXPECT_EQ(test::read_text(file), "not a folder");
}

TEST(EnsurePrivateDir, InheritsNoEntriesFromTheParentsDefaultAcl) {
    VK_REQUIRE_ROOT("to act as another user");
    TempDir dir;
    const uid_t outsider = test::spare_user_id(0);
    const std::string entry = "u:" + std::to_string(outsider) + ":rwx";
    // The first `-m` changes the folder's own ACL, the one after `-d` its default ACL, which the
    // kernel copies to whatever is created inside. A plainly made `state` would inherit the entry.
    ASSERT_EQ(std::system(("setfacl -m " + entry + " -d -m " + entry + " " + dir.path().native()).c_str()),
              0);
    const fs::path target = dir / "state";
    ASSERT_TRUE(ensure_private_dir(target));
    EXPECT_EQ(::acl_extended_file(target.c_str()), 0) << acl_text(target, ACL_TYPE_ACCESS);
    EXPECT_EQ(acl_text(target, ACL_TYPE_DEFAULT), "");
    // Resolving the trailing dot needs search permission on `state` itself. The outsider has rwx
    // on the parent through the entry above, so the refusal comes from the new folder.
    EXPECT_FALSE(user_can_reach(outsider, target / "."));
}

TEST(GrantUserAccess, LetsExactlyTheNamedUserIn) {
    VK_REQUIRE_ROOT("to act as another user");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0) << "other users must reach it whatever the umask";
    const fs::path run = dir / "run";
    ASSERT_TRUE(ensure_private_dir(run));
    test::write_text(run / "probe", "");
    const uid_t extra = test::spare_user_id(1);
    const uid_t foreign = test::spare_user_id(2);

    EXPECT_FALSE(user_can_reach(extra, run / "probe"));
    // Stat on a file needs search permission on its folder, the execute bit here; the probe's own
    // mode plays no part.
    ASSERT_TRUE(grant_user_access(run, extra, Access{.read = true, .execute = true}));
    EXPECT_TRUE(user_can_reach(extra, run / "probe"));
    EXPECT_FALSE(user_can_reach(foreign, run / "probe"));

    // A second grant replaces the user's entry rather than adding one.
    ASSERT_TRUE(grant_user_access(run, extra, Access{.read = true}));
    const std::string text = acl_text(run, ACL_TYPE_ACCESS);
    // The second grant narrows r-x to r--. Equal first and last positions mean the id occurs once,
    // and the lost execute bit makes the probe unreachable again.
    EXPECT_NE(text.find("user:" + std::to_string(extra) + ":r--"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(extra)), text.rfind(std::to_string(extra))) << text;
    EXPECT_FALSE(user_can_reach(extra, run / "probe"));
}

TEST(GrantUserAccess, FailsOnAMissingPath) {
    TempDir dir;
    Result<void> result = grant_user_access(dir / "missing", 1, Access{.read = true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::not_found);
}

TEST(ApplyFolderSecurity, MakesFoldersAndFilesPrivateToTheOwner) {
    VK_REQUIRE_ROOT("to give files to another user");
    TempDir dir;
    const uid_t owner = test::spare_user_id(3);
    const fs::path folder = dir / "state";
    const fs::path file = dir / "identity.key";
    fs::create_directory(folder);
    test::write_text(file, "secret");
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    const std::string entry = "u:" + std::to_string(test::spare_user_id(0)) + ":rwx";
    // Both paths start with an rwx entry for an unrelated user, the folder also with a default
    // one. From here on the group bits of the mode show the ACL mask, so the file reads 0674
    // rather than 0664.
    ASSERT_EQ(std::system(("setfacl -m " + entry + " -d -m " + entry + " " + folder.native() +
                           " && setfacl -m " + entry + " " + file.native())
                              .c_str()),
              0);

    ASSERT_TRUE(apply_folder_security(folder, owner));
    ASSERT_TRUE(apply_folder_security(file, owner));
    EXPECT_EQ(stat_of(folder).st_uid, owner);
    EXPECT_EQ(stat_of(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(file).st_uid, owner);
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
    // The mode alone would not prove the entries gone, since a mask of --- hides them and still
    // shows 0700 or 0600.
    EXPECT_EQ(::acl_extended_file(folder.c_str()), 0);
    EXPECT_EQ(::acl_extended_file(file.c_str()), 0);
    EXPECT_EQ(file_owner_id(folder).value_or(0), owner);
}

TEST(ApplyFolderSecurity, DoesNotFollowSymbolicLinks) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_FALSE(apply_folder_security(dir / "link", test::spare_user_id(3)));
    EXPECT_EQ(stat_of(dir / "real").st_uid, ::geteuid());
}

TEST(ApplyFolderSecurity, GivesTheOwnerAndExactlyTheNamedUsers) {
    VK_REQUIRE_ROOT("to give a folder away");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path folder = dir / "logs";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const uid_t owner = test::spare_user_id(0);
    const uid_t reader = test::spare_user_id(1);
    const uid_t passer = test::spare_user_id(2);
    const uid_t outsider = test::spare_user_id(3);
    const std::string stale = "u:" + std::to_string(outsider) + ":rwx";
    ASSERT_EQ(std::system(("setfacl -m " + stale + " -d -m " + stale + " " + folder.native()).c_str()), 0);

    // The flag after each access decides inheritance: the reader's entry also goes into the
    // default ACL, the passer's stays on the folder alone.
    const FolderSecurity security{
        owner,
        owner,
        {{reader, Access{.read = true, .execute = true}, true}, {passer, Access{.execute = true}, false}}};
    ASSERT_TRUE(apply_folder_security(folder, security));
    EXPECT_EQ(stat_of(folder).st_uid, owner);
    EXPECT_EQ(stat_of(folder).st_gid, owner);
    const std::string r = std::to_string(reader), p = std::to_string(passer);
    // The mask is the union of the named users' and the group's rights: r-x, --x and --- together
    // give r-x.
    EXPECT_EQ(acl_text(folder, ACL_TYPE_ACCESS),
              "user::rwx,user:" + r + ":r-x,user:" + p + ":--x,group::---,mask::r-x,other::---");
    EXPECT_EQ(acl_text(folder, ACL_TYPE_DEFAULT),
              "user::rwx,user:" + r + ":r-x,group::---,mask::r-x,other::---");
    EXPECT_TRUE(user_can_reach(reader, folder / "."));
    EXPECT_FALSE(user_can_reach(outsider, folder / "."));

    // Without inherited entries the folder passes nothing on.
    ASSERT_TRUE(apply_folder_security(folder, FolderSecurity{owner, owner, {}}));
    EXPECT_EQ(acl_text(folder, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
    EXPECT_EQ(acl_text(folder, ACL_TYPE_DEFAULT), "");
}

TEST(ApplyFolderSecurity, RefusesALinkAtThePath) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // 0755 differs from the 0700 that the call would set, so a followed link would show below.
    ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
    ASSERT_FALSE(apply_folder_security(dir / "link", FolderSecurity{::geteuid(), ::getegid(), {}}));
    EXPECT_EQ(stat_of(dir / "real").st_mode & 07777, 0755u);
}

TEST(Accounts, UserIdsAndNames) {
    EXPECT_EQ(current_user_id(), ::geteuid());
    EXPECT_EQ(is_administrator(), ::geteuid() == 0);
    // The fallbacks differ from the expected values, so an error cannot pass as a match.
    EXPECT_EQ(account_user_id("root").value_or(99), 0u);
    EXPECT_EQ(account_user_id("1234").value_or(0), 1234u);
    Result<UserId> missing = account_user_id("no-such-veskaloom-user");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(file_owner_id("/").value_or(99), 0u);
    EXPECT_FALSE(file_owner_id("/no/such/path"));

    Result<Account> root = find_account("root");
    ASSERT_TRUE(root) << root.error().to_string();
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
    EXPECT_EQ(find_account(UserId{0}).value_or(Account{}).name, "root");
    Result<Account> unknown = find_account(test::spare_user_id(0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "no user with id " + std::to_string(test::spare_user_id(0)));
    EXPECT_EQ(unknown.error().kind(), ErrorKind::not_found);
}

TEST(Accounts, TheInvokingUserIsSudosCallerOnlyForRoot) {
    const char* before = std::getenv("SUDO_UID");
    // A copy, because the pointer from getenv may no longer hold after the setenv calls.
    const std::string kept = before ? before : "";
    ::setenv("SUDO_UID", "4242", 1);
    // Only root follows `SUDO_UID`, as any other user could set the variable to whatever they
    // like.
    EXPECT_EQ(invoking_user_id(), ::geteuid() == 0 ? 4242u : ::geteuid());
    ::setenv("SUDO_UID", "nobody", 1);
    EXPECT_EQ(invoking_user_id(), ::geteuid());
    ::unsetenv("SUDO_UID");
    EXPECT_EQ(invoking_user_id(), ::geteuid());
    if (before) ::setenv("SUDO_UID", kept.c_str(), 1);
}

TEST(LooksLikeUserId, AcceptsOnlyDecimalUserIds) {
    // The largest id accepted is 4294967294, that is 2^32 - 2. One more equals `(uid_t)-1`, which
    // chown reads as leaving the owner unchanged, so it cannot name a user. Leading zeros pass;
    // signs, spaces and larger numbers do not.
    const struct {
        std::string_view text;
        bool expected;
    } cases[] = {
        {"0", true},   {"1000", true},         {"4294967294", true}, {"0001", true}, {"4294967295", false},
        {"", false},   {"-1", false},          {"+1", false},        {"12a", false}, {" 1", false},
        {"1 ", false}, {"12345678901", false}, {"S-1-5-18", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_user_id(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace veskaloom::platform

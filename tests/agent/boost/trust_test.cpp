// The engine routes from lists verified with the keys of the machine-wide agent.toml only when
// nobody but root can have written them.

#include "agent/boost/trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::boost {
namespace {

namespace fs = std::filesystem;

// Gives a folder and its file real owners and modes, and checks whether check_trusted_config
// accepts them or refuses with the exact text and kind. Each row of the table builds the pair
// afresh. A missing file passes while its folder is in order, but a missing folder is an error.
TEST(CheckTrustedConfig, NeedsTheFileAndItsFolderToBeRootsAlone) {
    VK_REQUIRE_ROOT("to own files as root and give them away");
    veskaloom::test::TempDir dir;
    const fs::path folder = dir / "etc";
    const fs::path file = folder / "agent.toml";
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t file_owner;  // no file when 1
        mode_t file_mode;
        std::string refusal;
    };
    const Case cases[] = {
        {"root's file in root's folder", 0755, 0, 0644, ""},
        {"no file yet: nothing verifies", 0755, 1, 0, ""},
        {"a folder others can write", 0777, 0, 0644,
         "cannot trust " + folder.string() + ": other users can write to it"},
        {"a file others can write", 0755, 0, 0666,
         "cannot trust " + file.string() + ": other users can write to it"},
        {"a user's file", 0755, 4321, 0644, "cannot trust " + file.string() + ": it belongs to user 4321"},
    };
    for (const Case& c : cases) {
        // Starts over so that no owner, mode or file from the row before carries over.
        fs::remove_all(folder);
        fs::create_directory(folder);
        // The mode is set by chmod because the umask trims that of a new directory: with 022, 0777
        // would become 0755 and the row would not test an open folder.
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        if (c.file_owner != 1) {
            veskaloom::test::write_text(file, "[poplist]\n");
            ASSERT_EQ(::chown(file.c_str(), c.file_owner, 0), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        }
        const Result<void> checked = check_trusted_config(file);
        if (c.refusal.empty()) {
            // error() is evaluated only if the check failed, because gtest runs the streamed part
            // just on failure.
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().to_string(), c.refusal) << c.name;
            EXPECT_EQ(checked.error().kind(), ErrorKind::permission_denied) << c.name;
        }
    }
    EXPECT_EQ(check_trusted_config(dir / "missing" / "agent.toml").error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace veskaloom::boost

/*
 * Checks how an errno or a std::error_code becomes an Error with a kind, the number and a readable
 * text, with the failed call in front when one is given.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace veskaloom::platform {
namespace {

TEST(OsError, NamesTheCallAndClassifies) {
    const Error error = os_error("open /x", ENOENT);
    EXPECT_EQ(error.kind(), ErrorKind::not_found);
    EXPECT_EQ(error.os_error(), ENOENT);
    EXPECT_EQ(error.to_string(), "open /x: No such file or directory (os error 2)");
    EXPECT_EQ(os_error(EACCES).to_string(), "Permission denied (os error 13)");
    EXPECT_EQ(os_error("write", EACCES).kind(), ErrorKind::permission_denied);
}

TEST(OsError, FileSystemErrorCodesCarryTheirErrno) {
    std::error_code code;
    // Just the last folder would be created, so the absent parent gives ENOENT, errno 2.
    std::filesystem::create_directory("/nonexistent-parent/child", code);
    ASSERT_TRUE(code);
    const Error error = os_error(code);
    EXPECT_EQ(error.kind(), ErrorKind::not_found);
    EXPECT_EQ(error.to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace veskaloom::platform

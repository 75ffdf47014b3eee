#pragma once
// Private folders and who may open them: the folders that hold secrets belong to the user who
// runs the agent and are closed to everybody else but root; one further user can be let in
// through a POSIX ACL entry. Accounts are known by their numeric user id.

#include <filesystem>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

using UserId = u32;

// What a further user may do with a file or folder.
struct Access {
    bool read = false;
    bool write = false;
    bool execute = false;  // search, for a folder
};

// Creates a missing folder (and its missing parents, plainly) as mode 0700, owned by the
// current user, with no ACL entries beyond the mode, inherited ones included. Anything that
// already exists at the path, whatever it is, is left as it is. Errors are the system error.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Gives `user` exactly `access` to the file or folder through a named-user ACL entry,
// replacing an earlier entry of that user. Other entries are kept.
Result<void> grant_user_access(const std::filesystem::path& path, UserId user, Access access);

// Makes an existing file or folder private to `owner`: owner changed, mode 0700 for a folder
// and 0600 for anything else, every ACL entry beyond the mode removed (a folder's default ACL
// too). Symbolic links are not followed.
Result<void> apply_folder_security(const std::filesystem::path& path, UserId owner);

// The effective user id of this process.
UserId current_user_id();

// True when this process runs as root (effective uid 0).
bool is_administrator();

// A user given by its decimal user id or by its account name.
Result<UserId> account_user_id(std::string_view account);

// The owner of the file or folder itself (a symbolic link is not followed).
Result<UserId> file_owner_id(const std::filesystem::path& path);

// True for the decimal text of a user id: 1 to 10 ASCII digits, value below 4294967295
// (which the system reserves as "no user").
bool looks_like_user_id(std::string_view text);

}  // namespace veskaloom::platform

#pragma once
// Private folders and who may open them: the folders that hold secrets belong to the user who
// runs the agent and are closed to everybody else but root; one further user can be let in
// through a POSIX ACL entry. Accounts are known by their numeric user id.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// A further user's entry in a folder's access list.
struct UserAccess {
    UserId user = 0;
    Access access;
    // Also in the folder's default access list, so that what is made inside later (a log file
    // that a service starts) gets the entry too. Mind that a file's own mode still bounds it.
    bool inherited = false;
};

// Who owns a folder, and who else may use it: nobody but the owner, root and `users`.
struct FolderSecurity {
    UserId owner = 0;
    u32 group = 0;
    std::vector<UserAccess> users;
};

// Gives an existing folder exactly `security`: its owner and group, full access for the owner,
// none for the group and others, an access list of only the entries of `users`, and a default
// access list of only their inherited entries (none at all when no entry is inherited). A
// symbolic link at the path is refused (the system's ELOOP), never followed: root may run this
// on a folder that its service's user can change. Errors are the system error.
Result<void> apply_folder_security(const std::filesystem::path& dir, const FolderSecurity& security);

// The effective user id of this process.
UserId current_user_id();

// True when this process runs as root (effective uid 0).
bool is_administrator();

// The user who started this command: the user who called sudo (SUDO_UID) when this process
// runs as root through it, else the effective user.
UserId invoking_user_id();

// A user given by its decimal user id or by its account name.
Result<UserId> account_user_id(std::string_view account);

// An account of the system's user database.
struct Account {
    UserId uid = 0;
    u32 gid = 0;  // its primary group
    std::string name;
    std::filesystem::path home;
};

// The account with this user id, or this name. Missing: "no user with id <uid>" or "no user
// named <name>" (kind not_found); else the system error.
Result<Account> find_account(UserId uid);
Result<Account> find_account(std::string_view name);

// Makes the system account `name` with a group of the same name, `description`, the home
// folder `home` (not created) and no login shell, unless it exists; gives the account. Made by
// systemd-sysusers; its complaint is the error when it fails.
Result<Account> ensure_system_account(std::string_view name, std::string_view description,
                                      const std::filesystem::path& home);

// The owner of the file or folder itself (a symbolic link is not followed).
Result<UserId> file_owner_id(const std::filesystem::path& path);

// True for the decimal text of a user id: 1 to 10 ASCII digits, value below 4294967295
// (which the system reserves as "no user").
bool looks_like_user_id(std::string_view text);

}  // namespace veskaloom::platform

#include "platform/access.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

namespace fs = std::filesystem;

namespace {

// Where Debian's systemd package puts it, and how long it may take at most.
constexpr const char* k_sysusers = "/bin/systemd-sysusers";
constexpr std::chrono::seconds k_sysusers_limit{30};

struct AclFree {
    void operator()(void* object) const { ::acl_free(object); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Replaces the access ACL of an open file with the bare mode, dropping every named entry.
Result<void> reset_access_acl(int fd, mode_t mode) {
    const int extended = ::acl_extended_fd(fd);
    // -1 with ENOTSUP: a file system without ACLs, so there is nothing to drop.
    if (extended != 1) return {};
    AclPtr minimal(::acl_from_mode(mode));
    if (!minimal || ::acl_set_fd(fd, minimal.get()) != 0) return os_error(errno);
    return {};
}

// Removes a folder's default ACL, so that nothing created inside inherits named entries.
Result<void> drop_default_acl(const fs::path& dir) {
    if (::acl_delete_def_file(dir.c_str()) != 0 && errno != ENOTSUP) return os_error(errno);
    return {};
}

Result<UniqueFd> open_without_following(const fs::path& path, int extra_flags) {
    // O_NONBLOCK: a FIFO must not block the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags);
    if (fd < 0) return os_error(errno);
    return UniqueFd(fd);
}

// An open folder's default ACL set through the descriptor's /proc path: libacl names default
// ACLs only by path, and a path of our own could be swapped for a link under us.
Result<void> set_default_acl(int dir, acl_t acl) {
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    if (acl == nullptr) {
        if (::acl_delete_def_file(self.c_str()) != 0 && errno != ENOTSUP) return os_error(errno);
        return {};
    }
    if (::acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, acl) != 0) return os_error(errno);
    return {};
}

std::string permissions_text(Access access) {
    return std::string(access.read ? "r" : "-") + (access.write ? "w" : "-") + (access.execute ? "x" : "-");
}

// "u::rwx,g::---,o::---" and the users' entries, with the mask that covers them.
AclPtr owner_only_acl(const std::vector<UserAccess>& users, bool inherited_only) {
    std::string text = "u::rwx,g::---,o::---";
    bool any = false;
    for (const UserAccess& entry : users) {
        if (inherited_only && !entry.inherited) continue;
        text += ",u:" + std::to_string(entry.user) + ":" + permissions_text(entry.access);
        any = true;
    }
    AclPtr acl(::acl_from_text(text.c_str()));
    if (!acl) return acl;
    if (any) {
        acl_t raw = acl.get();
        if (::acl_calc_mask(&raw) != 0) return AclPtr();
        (void)acl.release();
        acl.reset(raw);
    }
    return acl;
}

// Makes a folder exactly 0700 with no ACL entries, whatever the umask and the parent's
// default ACL gave it.
Result<void> make_private(const fs::path& dir) {
    UniqueFd folder = VK_TRY(open_without_following(dir, O_DIRECTORY));
    if (::fchmod(folder.get(), 0700) != 0) return os_error(errno);
    VK_TRY(reset_access_acl(folder.get(), 0700));
    return drop_default_acl(dir);
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& given) {
    // "state/" and "state/." name the folder "state": its parent is the folder above, not
    // "state" itself, which would otherwise be made plainly as a parent and then found to exist.
    fs::path dir = given.lexically_normal();
    while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();

    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0) return {};

    const fs::path parent = dir.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return os_error(error.value());
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Made by someone else in the meantime: left as it is, like any existing folder.
        if (errno == EEXIST) return {};
        return os_error(errno);
    }
    return make_private(dir);
}

Result<void> grant_user_access(const fs::path& path, UserId user, Access access) {
    acl_t raw = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (raw == nullptr) return os_error(errno);
    AclPtr acl(raw);

    acl_entry_t entry = nullptr;
    bool found = false;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (::acl_get_tag_type(entry, &tag) != 0) return os_error(errno);
        if (tag != ACL_USER) continue;
        void* qualifier = ::acl_get_qualifier(entry);
        if (qualifier == nullptr) return os_error(errno);
        found = *static_cast<uid_t*>(qualifier) == user;
        ::acl_free(qualifier);
        if (found) break;
    }
    if (!found) {
        if (::acl_create_entry(&raw, &entry) != 0) return os_error(errno);
        // acl_create_entry may move the ACL.
        (void)acl.release();
        acl.reset(raw);
        const uid_t qualifier = user;
        if (::acl_set_tag_type(entry, ACL_USER) != 0 || ::acl_set_qualifier(entry, &qualifier) != 0)
            return os_error(errno);
    }

    acl_permset_t permissions;
    if (::acl_get_permset(entry, &permissions) != 0 || ::acl_clear_perms(permissions) != 0)
        return os_error(errno);
    if ((access.read && ::acl_add_perm(permissions, ACL_READ) != 0) ||
        (access.write && ::acl_add_perm(permissions, ACL_WRITE) != 0) ||
        (access.execute && ::acl_add_perm(permissions, ACL_EXECUTE) != 0))
        return os_error(errno);

    raw = acl.get();
    if (::acl_calc_mask(&raw) != 0) return os_error(errno);
    (void)acl.release();
    acl.reset(raw);
    if (::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) return os_error(errno);
    return {};
}

Result<void> apply_folder_security(const fs::path& path, UserId owner) {
    UniqueFd file = VK_TRY(open_without_following(path, 0));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return os_error(errno);
    const bool folder = S_ISDIR(info.st_mode);
    const mode_t mode = folder ? 0700 : 0600;
    if (::fchown(file.get(), owner, static_cast<gid_t>(-1)) != 0) return os_error(errno);
    if (::fchmod(file.get(), mode) != 0) return os_error(errno);
    VK_TRY(reset_access_acl(file.get(), mode));
    if (folder) return drop_default_acl(path);
    return {};
}

Result<void> apply_folder_security(const fs::path& dir, const FolderSecurity& security) {
    UniqueFd folder = VK_TRY(open_without_following(dir, O_DIRECTORY));
    if (::fchown(folder.get(), security.owner, security.group) != 0) return os_error(errno);
    if (::fchmod(folder.get(), 0700) != 0) return os_error(errno);
    AclPtr access = owner_only_acl(security.users, false);
    if (!access || ::acl_set_fd(folder.get(), access.get()) != 0) return os_error(errno);
    const bool inherits = std::any_of(security.users.begin(), security.users.end(),
                                      [](const UserAccess& entry) { return entry.inherited; });
    if (!inherits) return set_default_acl(folder.get(), nullptr);
    AclPtr inherited = owner_only_acl(security.users, true);
    if (!inherited) return os_error(errno);
    return set_default_acl(folder.get(), inherited.get());
}

UserId current_user_id() { return ::geteuid(); }

bool is_administrator() { return ::geteuid() == 0; }

namespace {
std::optional<UserId> parse_user_id(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    u64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<u64>(c - '0');
    }
    if (value >= 0xFFFFFFFFu) return std::nullopt;
    return static_cast<UserId>(value);
}
}  // namespace

bool looks_like_user_id(std::string_view text) { return parse_user_id(text).has_value(); }

UserId invoking_user_id() {
    const char* sudo_caller = std::getenv("SUDO_UID");
    if (is_administrator() && sudo_caller != nullptr)
        if (std::optional<UserId> caller = parse_user_id(sudo_caller)) return *caller;
    return current_user_id();
}

namespace {

// One look-up in the user database, by id or by name, with the buffer grown as it asks.
template <typename Lookup>
Result<Account> look_up(Lookup lookup, const std::string& missing) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = lookup(entry, buffer, found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) return os_error(error);
        if (found == nullptr) return Error(missing, ErrorKind::not_found);
        return Account{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
    }
    return os_error(ERANGE);
}

}  // namespace

Result<Account> find_account(UserId uid) {
    return look_up(
        [&](struct passwd& entry, std::vector<char>& buffer, struct passwd*& found) {
            return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        },
        "no user with id " + std::to_string(uid));
}

Result<Account> find_account(std::string_view name) {
    const std::string text(name);
    return look_up(
        [&](struct passwd& entry, std::vector<char>& buffer, struct passwd*& found) {
            return ::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
        },
        "no user named " + text);
}

Result<UserId> account_user_id(std::string_view account) {
    if (std::optional<UserId> id = parse_user_id(account)) return *id;
    return VK_TRY(find_account(account)).uid;
}

Result<Account> ensure_system_account(std::string_view name, std::string_view description,
                                      const fs::path& home) {
    if (Result<Account> found = find_account(name); found || found.error().kind() != ErrorKind::not_found)
        return found;
    // One line of sysusers.d(5): a system user with a group of its own name and no login shell.
    const std::string line =
        "u " + std::string(name) + " - \"" + std::string(description) + "\" " + home.string();
    const ProgramOutput made = VK_TRY(run_program({k_sysusers, "--inline", line}, k_sysusers_limit));
    if (made.exit_code != 0) {
        std::string cause = made.err;
        while (!cause.empty() && cause.back() == '\n') cause.pop_back();
        return Error(cause.empty() ? "systemd-sysusers ended with status " + std::to_string(made.exit_code)
                                   : cause);
    }
    return find_account(name);
}

Result<UserId> file_owner_id(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return os_error(errno);
    return info.st_uid;
}

}  // namespace veskaloom::platform

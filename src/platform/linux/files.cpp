#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/linux/write_all.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace fs = std::filesystem;

namespace {

// Two writers of one target inside this process would share the temporary file; a lock per
// target (striped, so that nothing grows) keeps them apart.
std::mutex& lock_for(const fs::path& target) {
    static std::array<std::mutex, 64> stripes;
    std::error_code ignored;
    fs::path key = fs::absolute(target, ignored).lexically_normal();
    return stripes[std::hash<std::string>{}(key.native()) % stripes.size()];
}

Result<void> sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_error(errno);
    if (::fsync(dir.get()) != 0) return os_error(errno);
    return {};
}

// The regular file that a write replaces, if there is one.
std::optional<struct stat> replaced_file(const fs::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return std::nullopt;
    return existing;
}

// An owner that is not `trusted_owner`, or anybody but the owner allowed to write, is refused.
Result<void> check_owner_alone_writes(const struct stat& info, bool trusted_owner) {
    if (!trusted_owner)
        return Error("it belongs to user " + std::to_string(info.st_uid), ErrorKind::permission_denied);
    // With an access list the group bits are its mask, so they also cover named entries.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error("other users can write to it", ErrorKind::permission_denied);
    return {};
}

// `owners` empty: anybody's file.
Result<ByteBuffer> read_regular(const fs::path& path, std::size_t limit, bool follow_links,
                                std::span<const UserId> owners = {}) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    UniqueFd file(::open(path.c_str(), flags));
    if (!file) return os_error(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return os_error(errno);
    if (!S_ISREG(info.st_mode)) return Error("not a regular file", ErrorKind::invalid_input);
    if (!owners.empty() && std::find(owners.begin(), owners.end(), info.st_uid) == owners.end())
        return Error("it belongs to user " + std::to_string(info.st_uid), ErrorKind::permission_denied);

    // Read straight into the buffer, which small reads never move: a secret read here leaves
    // no stray copies behind. The limit, not the size seen above, bounds the reading.
    ByteBuffer bytes(
        std::min(limit, std::max<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, 4096)));
    std::size_t done = 0;
    while (done < limit) {
        if (done == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
        ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

Result<ByteBuffer> read_whole(const fs::path& path, std::size_t cap, bool follow_links,
                              std::span<const UserId> owners) {
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    ByteBuffer bytes = VK_TRY(read_regular(path, limit, follow_links, owners));
    if (bytes.size() > cap)
        return Error("larger than " + std::to_string(cap) + " bytes", ErrorKind::too_large);
    return bytes;
}

// Walking a folder that another user may change while we walk it: every step goes through a
// descriptor of the folder above, never through a path, and never through a symbolic link.

constexpr int k_deepest_nesting = 256;

// A folder opened for walking, with its parent and its name there.
struct Branch {
    UniqueFd parent;
    UniqueFd folder;
    std::string name;
};

Result<Branch> open_branch(const fs::path& path) {
    fs::path dir = path.lexically_normal();
    while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    const fs::path above = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
    Branch branch;
    branch.parent.reset(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!branch.parent) return os_error(errno);
    branch.name = dir.filename().native();
    branch.folder.reset(
        ::openat(branch.parent.get(), branch.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!branch.folder) return os_error(errno);
    return branch;
}

// The names in an open folder, read whole before anything in it changes.
Result<std::vector<std::string>> names_in(int folder) {
    UniqueFd own(::dup(folder));
    if (!own) return os_error(errno);
    DIR* listing = ::fdopendir(own.get());
    if (listing == nullptr) return os_error(errno);
    (void)own.release();  // the listing owns it now
    ::rewinddir(listing);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return os_error(error);
    return names;
}

Result<UniqueFd> open_subfolder(int folder, const std::string& name, int depth) {
    if (depth >= k_deepest_nesting) return Error("too deeply nested", ErrorKind::too_large);
    UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return os_error(errno);
    return sub;
}

Result<void> remove_below(int folder, int depth) {
    for (const std::string& name : VK_TRY(names_in(folder))) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return os_error(errno);
        }
        if (S_ISDIR(info.st_mode)) {
            const UniqueFd sub = VK_TRY(open_subfolder(folder, name, depth + 1));
            VK_TRY(remove_below(sub.get(), depth + 1));
        }
        if (::unlinkat(folder, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
            return os_error(errno);
    }
    return {};
}

// Gives the object behind `fd` (opened with O_PATH, never through a link) to the owner when root
// owns it and it is a folder or a file with one name.
Result<void> give_if_roots(int fd, UserId owner, u32 group) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_error(errno);
    const bool single = S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink == 1);
    if (info.st_uid != 0 || !single) return {};
    if (::fchownat(fd, "", owner, group, AT_EMPTY_PATH) != 0) return os_error(errno);
    return {};
}

Result<void> give_below(int folder, UserId owner, u32 group, int depth) {
    for (const std::string& name : VK_TRY(names_in(folder))) {
        UniqueFd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) {
            if (errno == ENOENT) continue;
            return os_error(errno);
        }
        VK_TRY(give_if_roots(entry.get(), owner, group));
        struct stat info {};
        if (::fstat(entry.get(), &info) != 0) return os_error(errno);
        if (!S_ISDIR(info.st_mode)) continue;
        // Through the entry already looked at, so that what is walked is what was given.
        const UniqueFd sub = VK_TRY(open_subfolder(entry.get(), ".", depth + 1));
        VK_TRY(give_below(sub.get(), owner, group, depth + 1));
    }
    return {};
}

}  // namespace

Result<NewFile> NewFile::create(const fs::path& path, u32 mode) {
    const mode_t permissions = mode == 0 ? 0666 : static_cast<mode_t>(mode & 07777);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!file) return os_error(errno);
    // The umask only narrows the creation mode; set the exact one before any byte is written.
    if (mode != 0 && ::fchmod(file.get(), permissions) != 0) return os_error(errno);
    return NewFile(std::move(file));
}

Result<void> NewFile::set_owner(UserId user, u32 group) {
    if (::fchown(fd_.get(), user, group) != 0) return os_error(errno);
    return {};
}

Result<void> NewFile::write_and_close(ByteView bytes) {
    UniqueFd file = std::move(fd_);
    VK_TRY(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return os_error(errno);
    // A failing close can report a lost write.
    if (::close(file.release()) != 0 && errno != EINTR) return os_error(errno);
    return {};
}

Result<void> check_secret_folder(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return os_error(errno);
    if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
    return check_owner_alone_writes(info, info.st_uid == ::geteuid() || info.st_uid == 0);
}

Result<void> check_root_only(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return os_error(errno);
    if (S_ISLNK(info.st_mode)) return Error("it is a symbolic link", ErrorKind::permission_denied);
    return check_owner_alone_writes(info, info.st_uid == 0);
}

bool only_root_can_change(const fs::path& path) {
    if (!path.is_absolute()) return false;
    for (fs::path at = path;; at = at.parent_path()) {
        if (!check_root_only(at)) return false;
        if (!at.has_relative_path()) return true;
    }
}

Result<bool> readable_by_others(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return os_error(errno);
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

fs::path atomic_temp_path(const fs::path& path, long pid) {
    std::string name = path.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "file";
    return path.parent_path() / ("." + name + ".tmp" + std::to_string(pid));
}

Result<void> write_file_atomically(const fs::path& path, ByteView bytes, u32 mode) {
    std::lock_guard guard(lock_for(path));
    const fs::path temp = atomic_temp_path(path, static_cast<long>(::getpid()));

    // A leftover of an earlier write by a process with this id.
    ::unlink(temp.c_str());

    const std::optional<struct stat> replaced = mode == 0 ? replaced_file(path) : std::nullopt;
    NewFile file = VK_TRY(NewFile::create(temp, replaced ? replaced->st_mode & 07777 : mode));
    if (replaced && (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid())) {
        // Root editing a user's file leaves it the user's; anybody else cannot give a file away
        // and keeps it, as before.
        Result<void> owned = file.set_owner(replaced->st_uid, replaced->st_gid);
        if (!owned && owned.error().kind() != ErrorKind::permission_denied) return owned.release_error();
    }
    VK_TRY(file.write_and_close(bytes));
    if (::rename(temp.c_str(), path.c_str()) != 0) return os_error(errno);

    // The new content is in place: a folder that cannot be flushed (one we may not read, say)
    // only leaves the rename less durable across a power cut.
    if (Result<void> synced = sync_folder(path.parent_path()); !synced)
        VK_DEBUG(log::k_platform_target, "cannot flush the folder after replacing a file",
                 {"path", path.string()}, {"error", synced.error().to_string()});
    return {};
}

Result<void> check_file_writable(const fs::path& path) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return os_error(errno);
    return {};
}

Result<ByteBuffer> read_file_prefix(const fs::path& path, std::size_t limit) {
    return read_regular(path, limit, true);
}

Result<ByteBuffer> read_file_capped(const fs::path& path, std::size_t cap) {
    return read_whole(path, cap, true, {});
}

Result<ByteBuffer> read_file_owned_by(const fs::path& path, std::span<const UserId> owners, std::size_t cap) {
    return read_whole(path, cap, false, owners);
}

Result<void> write_own_file(const fs::path& path, ByteView bytes, u32 mode) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                         static_cast<mode_t>(mode & 07777)));
    if (!file) return os_error(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return os_error(errno);
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid())
        return Error("not a regular file of this user", ErrorKind::permission_denied);
    if (::ftruncate(file.get(), 0) != 0) return os_error(errno);
    return write_all(file.get(), bytes);
}

Result<void> remove_tree(const fs::path& dir) {
    const Branch branch = VK_TRY(open_branch(dir));
    VK_TRY(remove_below(branch.folder.get(), 0));
    if (::unlinkat(branch.parent.get(), branch.name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
    return {};
}

Result<void> give_tree_to(const fs::path& dir, UserId owner, u32 group) {
    const Branch branch = VK_TRY(open_branch(dir));
    VK_TRY(give_if_roots(branch.folder.get(), owner, group));
    return give_below(branch.folder.get(), owner, group, 0);
}

std::optional<std::string> read_text_file_capped(const fs::path& path, std::size_t cap) {
    Result<ByteBuffer> bytes = read_regular(path, cap, false);
    if (!bytes) return std::nullopt;
    std::string text(as_text(*bytes));
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace veskaloom::platform

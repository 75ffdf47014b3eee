#pragma once
// Whole-file replacement and capped reading of the small state files that one process writes
// and others read at any moment.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

// Replaces `path` as a whole: the bytes go to a temporary file beside it (".<name>.tmp<pid>",
// created exclusively with `mode`), which is flushed to disk and renamed over the target. A
// reader in any process sees the old or the new content, never a mix. Writes of one target
// inside this process are serialised. `mode` 0 keeps the permissions of the file being replaced
// (0666 less the umask for a new one) and, as far as this process may give a file away (root),
// its owner and group. Errors are the plain system error of the failed step, without context;
// on failure the target is unchanged. Once the rename is done the write has succeeded: the
// folder is then flushed as well as it can be, a failure only logged.
Result<void> write_file_atomically(const std::filesystem::path& path, ByteView bytes, u32 mode);

// Whether this process may write to the existing file at `path`, by its mode, its access list
// and the file system it lies on, with the effective ids (a replacing rename needs only the
// folder's rights, so the file's own must be asked). A missing file passes. Refusals are kind
// permission_denied; other errors are the plain system error.
Result<void> check_file_writable(const std::filesystem::path& path);

// A file made by this process alone: created exclusively (an existing file or a symbolic link
// at the path is an error, never overwritten), with exactly `mode` (0: 0666 less the umask).
class NewFile {
public:
    static Result<NewFile> create(const std::filesystem::path& path, u32 mode);

    // Hands the file to `user` and `group` (only root may give a file to another user).
    Result<void> set_owner(UserId user, u32 group);

    // Writes all the bytes, flushes them to disk and closes the file.
    Result<void> write_and_close(ByteView bytes);

private:
    explicit NewFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Whether a secret may be written into the folder: it must belong to this user or to root, and
// no other user may write to it (so nobody can swap the file under us). Fails with
// "it belongs to user <uid>" or "other users can write to it" (kind permission_denied), or the
// system error of looking at the folder.
Result<void> check_secret_folder(const std::filesystem::path& dir);

// Whether the file or folder itself belongs to root and nobody else may write to it, so that
// what it says (or holds) may be trusted by a program that runs as root. A symbolic link is not
// followed but refused. Fails with "it is a symbolic link", "it belongs to user <uid>" or
// "other users can write to it" (kind permission_denied), or the system error of looking at it
// (kind not_found when it is missing).
Result<void> check_root_only(const std::filesystem::path& path);

// Whether only root can change the file at the absolute `path`: check_root_only passes for it
// and for every folder above it (a link on the way is refused, so give a resolved path).
bool only_root_can_change(const std::filesystem::path& path);

// Whether users other than the file's owner may read it: its group or other read bit (with an
// access list the group bits are its mask, so named entries count too). Symbolic links are
// followed. Errors are the plain system error.
Result<bool> readable_by_others(const std::filesystem::path& path);

// The temporary file that write_file_atomically uses for `path` in process `pid`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, long pid);

// Reads at most the first `limit` bytes of a regular file, following symbolic links. Refuses
// anything that is not a regular file (a FIFO or device is neither waited on nor read) with
// "not a regular file"; other errors are the plain system error.
Result<ByteBuffer> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// Reads a regular file whole, following symbolic links. Refuses anything that is not a regular
// file (a FIFO or device is neither waited on nor read) with "not a regular file", and a file
// of more than `cap` bytes with "larger than <cap> bytes" (kind too_large); never reads more
// than cap + 1 bytes. Other errors are the plain system error.
Result<ByteBuffer> read_file_capped(const std::filesystem::path& path, std::size_t cap);

// Reads a regular file whole that belongs to one of `owners`, never through a symbolic link:
// what root may take from a folder that another user controls. Refuses anything else with
// "not a regular file" (kind invalid_input), "it belongs to user <uid>" (permission_denied) or
// "larger than <cap> bytes" (too_large); never reads more than cap + 1 bytes. Other errors are
// the plain system error (not_found for a missing file).
Result<ByteBuffer> read_file_owned_by(const std::filesystem::path& path, std::span<const UserId> owners,
                                      std::size_t cap);

// Writes `bytes` as the whole new content of the file at `path`, made with `mode` when missing.
// Only into a regular file of this user that has no other name, never through a symbolic link:
// a link planted at the path cannot turn the write onto another file. Refusals are "not a
// regular file of this user" (kind permission_denied); other errors the plain system error.
Result<void> write_own_file(const std::filesystem::path& path, ByteView bytes, u32 mode);

// Deletes the folder and everything in it, never following a symbolic link (a link is deleted
// itself, not what it names) and never leaving the folder. Folders nested deeper than 256
// levels are refused ("too deeply nested", kind too_large). A missing folder is kind
// not_found; other errors are the plain system error.
Result<void> remove_tree(const std::filesystem::path& dir);

// Gives the folder and everything in it that belongs to root to `owner`:`group`, never
// following a symbolic link and leaving alone links and files with more than one name (a hard
// link could be another file's). What belongs to anyone else is left as it is. Nesting is
// limited as for remove_tree; errors are the plain system error.
Result<void> give_tree_to(const std::filesystem::path& dir, UserId owner, u32 group);

// Reads at most the first `cap` bytes of a regular file as UTF-8 text; whatever lies beyond
// the cap is ignored. Nothing for every failure alike: missing, no access, a symbolic link or
// anything else that is not a regular file, a read error, bytes that are not UTF-8 (also when
// the cap cuts a character).
std::optional<std::string> read_text_file_capped(const std::filesystem::path& path, std::size_t cap);

}  // namespace veskaloom::platform

/*
 * Gives the process its own mounts: overlays on /etc, /var/lib and the program folder, a tmpfs on
 * /run, and a shell script in place of systemctl. The order matters: enter_private_mounts comes
 * first so that later mounts stay in the namespace, then mount_machine_folders, then
 * empty_machine_folders for a fresh install. The script and set_service_process meet in the files
 * under /run/veskaloom-stage, which one reads and the other writes.
 */
#include "machine_folders.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"
#include "platform/service.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

namespace fs = std::filesystem;

namespace {

// Where the played service manager keeps each service's process id.
const fs::path k_services = "/run/veskaloom-stage";

// The empty `for` loop leaves the last argument in `unit`, so options before it don't matter.
// `kill -0` sends no signal but tests that the process exists, so a process that has died shows as
// inactive though its file remains.
constexpr std::string_view k_systemctl = R"(#!/bin/sh
# systemctl as the browser stage plays it: `show` of the units it knows, from the process ids it
# keeps; anything else fails, as with no service manager.
[ "$1" = show ] || exit 1
for unit; do :; done
case "$unit" in
  veskaloom.service|veskaloom-boost.service) ;;
  *) echo LoadState=not-found; exit 0 ;;
esac
pid=$(cat "/run/veskaloom-stage/${unit%.service}" 2>/dev/null)
echo LoadState=loaded
echo FreezerState=running
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  echo ActiveState=active; echo MainPID="$pid"
else
  echo ActiveState=inactive; echo MainPID=0
fi
)";

Result<void> mount_at(const char* type, const fs::path& target, const std::string& options) {
    if (::mount(type, target.c_str(), type, 0, options.empty() ? nullptr : options.c_str()) != 0)
        return platform::os_error("cannot mount " + std::string(type) + " on " + target.string(), errno);
    return {};
}

// A folder that does not exist is no error to remove_all, so this also serves the first call.
Result<void> made_empty(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error) fs::create_directories(folder, error);
    if (error) return Error("cannot empty " + folder.string() + ": " + error.message());
    return {};
}

}  // namespace

Result<void> enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) return platform::os_error("cannot make a mount namespace", errno);
    // A new namespace inherits the propagation of the old mounts; where / is shared, the mounts
    // made later would reach the machine without this.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return platform::os_error("cannot make the mounts private", errno);
    return {};
}

Result<void> mount_machine_folders(const fs::path& scratch) {
    // An overlay keeps its changes on a file system that can hold them: a tmpfs of its own.
    VK_TRY(mount_at("tmpfs", scratch, "mode=700"));
    // systemctl's folder, wherever /bin leads.
    const std::string programs = fs::canonical("/bin").string();
    for (const std::string& lower : {std::string("/etc"), std::string("/var/lib"), programs}) {
        // relative_path drops the leading slash; joining an absolute path would discard `scratch`.
        // /var/lib thus gets scratch/var/lib/upper and work.
        const fs::path changes = scratch / fs::path(lower).relative_path();
        fs::create_directories(changes / "upper");
        fs::create_directories(changes / "work");
        VK_TRY(mount_at("overlay", lower,
                        "lowerdir=" + lower + ",upperdir=" + (changes / "upper").string() +
                            ",workdir=" + (changes / "work").string()));
    }
    VK_TRY(mount_at("tmpfs", "/run", "mode=755"));
    fs::create_directories(k_services);
    const fs::path systemctl = fs::path(programs) / "systemctl";
    std::error_code ignored;
    // Removed first so that a symlink is replaced, not followed to its target.
    fs::remove(systemctl, ignored);
    write_text(systemctl, k_systemctl);
    fs::permissions(systemctl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    return {};
}

void set_service_process(std::string_view name, std::optional<pid_t> pid) {
    const fs::path file = k_services / name;
    std::error_code ignored;
    fs::remove(file, ignored);
    if (pid) write_text(file, std::to_string(*pid));
}

// Deletes the real folders unless mount_machine_folders has covered them before.
Result<platform::AgentPaths> empty_machine_folders() {
    const platform::AgentPaths paths = platform::system_paths();
    for (const fs::path& folder : {paths.config_file.parent_path(), paths.state_dir, paths.runtime_dir})
        VK_TRY(made_empty(folder));
    // What the install makes in the state folder besides.
    for (const char* folder : {"logs", "boost"}) fs::create_directories(paths.state_dir / folder);
    for (std::string_view service : {platform::k_agent_service, platform::k_boost_service})
        set_service_process(service, std::nullopt);
    return paths;
}

}  // namespace veskaloom::test

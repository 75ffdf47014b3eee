/*
 * Decides who owns and who may open the folders of the machine-wide install, and applies that to
 * the disk. A pure step builds the list of folders with their security; the preparing step then
 * walks it in order, making, checking and securing one folder before it goes to the next. The
 * first error ends the walk and leaves the folders already done as they are. The settings folder
 * must stay first in the list, because its readers are also given the configuration file.
 */
#include "agent/service/machine_folders.hpp"

#include "agent/logging/logging.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::service {

namespace fs = std::filesystem;

namespace {

// On a folder, execute is the right to pass through it and read the right to list it, so readers
// need both.
constexpr platform::Access k_read{.read = true, .execute = true};
constexpr platform::Access k_search{.execute = true};

}  // namespace

std::vector<MachineFolder> machine_folder_rules(const platform::AgentPaths& paths,
                                                const platform::Account& service,
                                                std::optional<platform::UserId> user) {
    const platform::UserAccess service_reads{service.uid, k_read, true};
    std::vector<platform::UserAccess> settings_readers{service_reads};
    std::vector<platform::UserAccess> state_users;
    std::vector<platform::UserAccess> readers;
    // Without a user, the state folder, logs and boost get no extra entries, and the settings
    // folder is open to the service alone besides root.
    if (user) {
        settings_readers.push_back({*user, k_read, true});
        // Only to reach the folders below that are open to the user.
        state_users.push_back({*user, k_search, false});
        readers.push_back({*user, k_read, true});
    }
    const platform::FolderSecurity root_owned{0, 0, std::move(settings_readers)};
    const fs::path logs = logging::log_file_path(paths).parent_path();
    return {
        {paths.config_file.parent_path(), root_owned},
        {paths.state_dir, {service.uid, service.gid, std::move(state_users)}},
        {logs, {service.uid, service.gid, readers}},
        {paths.state_dir / "boost", {service.uid, service.gid, readers}},
    };
}

Result<void> prepare_machine_folders(const platform::AgentPaths& paths, const platform::Account& service,
                                     std::optional<platform::UserId> user) {
    const std::vector<MachineFolder> rules = machine_folder_rules(paths, service, user);
    for (const MachineFolder& folder : rules) {
        const std::string shown = folder.path.string();
        VK_TRY(platform::ensure_private_dir(folder.path).context("cannot create " + shown));
        // Checked before any rights are changed, so a link or a folder of another owner is refused
        // with its security untouched. It comes after the creation because a missing folder has no
        // owner to check.
        VK_TRY(check_admin_owned(folder.path, service.uid));
        VK_TRY(platform::apply_folder_security(folder.path, folder.security)
                   .context("cannot set who may open " + shown));
    }
    // A configuration made before the folder passed its entries on (by an agent run as root, or
    // by hand) is opened to the folder's readers as well.
    std::error_code ignored;
    // The status is that of the path itself, so a symbolic link is not followed and gets no
    // grants. A missing file is no error either.
    if (!fs::is_regular_file(fs::symlink_status(paths.config_file, ignored))) return {};
    for (const platform::UserAccess& reader : rules.front().security.users)
        VK_TRY(platform::grant_user_access(paths.config_file, reader.user, platform::Access{.read = true})
                   .context("cannot set who may open " + paths.config_file.string()));
    return {};
}

Result<void> check_admin_owned(const fs::path& path, std::optional<platform::UserId> service) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) return platform::os_error(error).context("cannot look at " + path.string());
    const Result<platform::UserId> owner = platform::file_owner_id(path);
    // An owner that cannot be read counts as a refusal. With a service uid of 998, owners 0 and
    // 998 pass and 1000 fails; without a service only 0 passes.
    const bool admins = owner && (*owner == 0 || (service && *owner == *service));
    if (fs::is_symlink(status) || !admins)
        return Error(path.string() + " was not made by root. Delete it, then try again",
                     ErrorKind::permission_denied);
    return {};
}

// The logs and boost folders need no entry, as they lie inside the state folder.
std::vector<fs::path> machine_folders(const platform::AgentPaths& paths) {
    return {paths.config_file.parent_path(), paths.state_dir};
}

}  // namespace veskaloom::service

/*
 * Takes the installation apart from the outside in: the boost service, then the agent service,
 * then the folders both used. Each service is asked for its state first, so a missing one is
 * passed over and the command can be repeated after a partial run. Errors of the boost removal
 * become a printed line, while errors from the agent service or the folders end the command at
 * that point.
 */
#include "agent/service/uninstall.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "agent/service/control.hpp"
#include "agent/service/install.hpp"
#include "agent/service/machine_folders.hpp"
#include "agent/service/units.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace veskaloom::service {

namespace fs = std::filesystem;

namespace {

Result<void> remove_unit(std::string_view name) {
    const platform::ServiceUnit unit =
        VK_TRY(platform::open_service(name).context("cannot remove the service"));
    return unit.remove().context("cannot remove the service");
}

// Stops the boost service and removes it; a stop that did not finish in time is reported after
// the removal.
Result<void> remove_boost_service() {
    // A stop that cannot even be requested returns here, with the unit still in place. Only the
    // outcome of the wait below is held back until the unit is removed.
    VK_TRY(platform::stop_service(platform::k_boost_service));
    Result<void> stopped = platform::wait_service_state(platform::k_boost_service,
                                                        platform::ServiceState::Stopped, k_service_wait_secs);
    VK_TRY(remove_unit(platform::k_boost_service));
    return stopped;
}

// Unlike the boost service, an agent that does not stop keeps its unit, since stop_and_wait
// returns first. The access is changed only once the unit is gone.
Result<void> remove_agent_service() {
    VK_TRY(stop_and_wait(platform::k_agent_service));
    VK_TRY(remove_unit(platform::k_agent_service));
    return set_service_access(platform::k_agent_service, std::nullopt).context("cannot remove the service");
}

// A folder as the messages show it: with a separator at its end.
std::string shown(const fs::path& dir) { return (dir / "").string(); }

}  // namespace

Result<void> uninstall_service(bool purge, std::ostream& out) {
    VK_TRY(require_admin());
    if (platform::query_service_state(platform::k_boost_service) != platform::ServiceState::NotInstalled)
        if (Result<void> removed = remove_boost_service(); !removed)
            out << "Boost routing is not removed completely: " << removed.error().to_string() << "\n";

    // Not a reason to return: the folders are still handled below, so --purge also works after an
    // earlier uninstall without it.
    if (platform::query_service_state(platform::k_agent_service) == platform::ServiceState::NotInstalled) {
        out << "The Veskaloom service is not installed.\n";
    } else {
        VK_TRY(remove_agent_service());
        out << "The Veskaloom service is removed.\n";
    }

    std::vector<fs::path> kept;
    // A failed lookup does not end the command; the ownership check is then made without a service
    // user id.
    const Result<platform::Account> account = platform::find_account(k_service_account);
    const std::optional<platform::UserId> service =
        account ? std::optional(account->uid) : std::optional<platform::UserId>();
    for (const fs::path& dir : machine_folders(platform::system_paths())) {
        std::error_code ignored;
        // The entry itself is tested, so a dangling link is not skipped as missing and still
        // reaches the ownership check.
        if (!fs::exists(fs::symlink_status(dir, ignored))) continue;
        if (!purge) {
            kept.push_back(dir);
            continue;
        }
        // Must come before the deletion. A refusal ends the command here: folders earlier in the
        // list are already deleted and reported, later ones are untouched.
        VK_TRY(check_admin_owned(dir, service));
        VK_TRY(platform::remove_tree(dir).context("cannot delete " + shown(dir)));
        out << shown(dir) << " is deleted.\n";
    }
    if (!kept.empty()) {
        // Two folders read as "<first>/ and <second>/".
        std::string where = shown(kept.front());
        for (std::size_t i = 1; i < kept.size(); ++i) where += " and " + shown(kept[i]);
        out << "The settings and this computer's key stay in " << where << ". To delete them, add --purge.\n";
    }
    return {};
}

}  // namespace veskaloom::service

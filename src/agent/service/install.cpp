#include "agent/service/install.hpp"

#include <chrono>
#include <thread>

#include "agent/logging/logging.hpp"
#include "agent/service/control.hpp"
#include "agent/service/machine_folders.hpp"
#include "agent/service/pairing.hpp"
#include "agent/service/units.hpp"
#include "agent/state/boost.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace veskaloom::service {

namespace fs = std::filesystem;

namespace {

// Boost routing's network adapter is a TUN device.
constexpr std::string_view k_tun_device = "/dev/net/tun";

// The user who may open the app and start and stop the service: --user, else the person who
// ran the command; root needs no entry of its own.
Result<std::optional<platform::UserId>> app_user(const std::optional<std::string>& given) {
    if (given) {
        if (!platform::looks_like_user_id(*given))
            return Error(*given + " is not a user id (1000, ...)", ErrorKind::invalid_input);
        return std::optional<platform::UserId>(VK_TRY(platform::account_user_id(*given)));
    }
    const platform::UserId caller = platform::invoking_user_id();
    if (caller == 0) return std::optional<platform::UserId>();
    return std::optional(caller);
}

// The agent whose pairing the service takes over: --from, else the person's own.
platform::AgentPaths source_paths(const std::optional<fs::path>& from) {
    if (from) return platform::paths_in_dir(*from);
    const platform::UserId caller = platform::invoking_user_id();
    if (caller != platform::current_user_id())
        if (Result<platform::Account> account = platform::find_account(caller))
            return platform::user_paths_of(account->home, caller);
    return platform::user_paths();
}

// A running agent of the person would fight the service for the same identity.
Result<void> refuse_running_source(const platform::AgentPaths& source) {
    if (platform::LockFile::held_elsewhere(source.runtime_dir / "agent.lock").value_or(false))
        return Error("Veskaloom is running. Quit it from its icon in the tray, then try again",
                     ErrorKind::already_exists);
    return {};
}

// Installs the unit `text` as the service `name`, or changes it in place when the service is
// installed (stopped first). Tells through `created` whether this call made it.
Result<platform::ServiceUnit> put_service(std::string_view name, const std::string& text, bool& created) {
    created = platform::query_service_state(name) == platform::ServiceState::NotInstalled;
    if (created) return platform::create_service(name, text).context("cannot create the service");
    VK_TRY(stop_and_wait(name));
    const platform::ServiceUnit unit =
        VK_TRY(platform::open_service(name).context("cannot open the service"));
    VK_TRY(unit.change(text).context("cannot change the service"));
    return unit;
}

// Steps that a newly made service does not survive: who may use it, its folders, the pairing.
Result<void> prepare_install(const platform::AgentPaths& system, std::optional<platform::UserId> user,
                             const platform::AgentPaths& source, const fs::path& source_shown,
                             std::ostream& out) {
    VK_TRY(set_service_access(platform::k_agent_service, user));
    const platform::Account account =
        VK_TRY(platform::find_account(k_service_account).context("cannot find the service's account"));
    VK_TRY(prepare_machine_folders(system, account, user));
    const platform::UserId owners[] = {platform::invoking_user_id(), 0};
    if (VK_TRY(carry_pairing_over(source, system, owners)))
        out << "This computer stays paired: its key and settings were copied from " << source_shown.string()
            << ".\n";
    return {};
}

Result<void> start_and_check(const platform::AgentPaths& system, std::ostream& out) {
    VK_TRY(start_and_wait(platform::k_agent_service));
    std::this_thread::sleep_for(std::chrono::seconds(k_keeps_running_secs));
    const std::string log = logging::log_file_path(system).string();
    if (platform::query_service_state(platform::k_agent_service) != platform::ServiceState::Running)
        return Error("the service was installed, but it stops again. " + log + " says why");
    out << "Veskaloom is running, and starts with Linux from now on. Its log is " << log << ".\n";
    return {};
}

}  // namespace

Result<void> require_admin() {
    if (!platform::is_administrator())
        return Error("this needs admin rights. Run it again as root (sudo)", ErrorKind::permission_denied);
    return {};
}

Result<void> set_service_access(std::string_view name, std::optional<platform::UserId> user) {
    return platform::set_service_controller(name, user).context("cannot set who may use the service");
}

Result<void> install_service(const cli::Install& options, std::ostream& out) {
    VK_TRY(require_admin());
    const fs::path program = VK_TRY(platform::program_path().context("cannot find this program's own file"));
    if (!platform::only_root_can_change(program))
        return Error(
            "put " + program.string() + " into /opt/veskaloom, first, and run `service install` from there",
            ErrorKind::permission_denied);
    const std::optional<platform::UserId> user = VK_TRY(app_user(options.user));
    const platform::AgentPaths source = source_paths(options.from);
    VK_TRY(refuse_running_source(source));
    const std::string unit_text = VK_TRY(agent_unit(program, user));

    // Nothing is made for a systemd that cannot be asked; the system user the units name is
    // made before systemd reads them.
    VK_TRY(platform::connect_service_manager().context("cannot create the service"));
    VK_TRY(platform::ensure_system_account(k_service_account, k_service_account_description,
                                           platform::system_paths().state_dir)
               .context("cannot make the service's user"));
    bool created = false;
    const platform::ServiceUnit unit = VK_TRY(put_service(platform::k_agent_service, unit_text, created));
    const platform::AgentPaths system = platform::system_paths();
    if (Result<void> prepared =
            prepare_install(system, user, source, options.from.value_or(source.state_dir), out);
        !prepared) {
        if (created) (void)unit.remove();
        return prepared;
    }

    if (options.boost != cli::BoostOption::keep)
        VK_TRY(state::save_boost_choice(system, options.boost == cli::BoostOption::on)
                   .context("cannot save the choice about boost routing"));
    // What root wrote into the state folder, and what an agent run as root left there.
    const platform::Account account = VK_TRY(platform::find_account(k_service_account));
    VK_TRY(platform::give_tree_to(system.state_dir, account.uid, account.gid)
               .context("cannot hand " + system.state_dir.string() + " over to the service"));

    if (Result<void> boost = install_boost_service(program); !boost)
        out << "Boost routing is not available: " << boost.error().to_string() << "\n";
    return start_and_check(system, out);
}

Result<void> install_boost_service(const fs::path& program) {
    std::error_code ignored;
    if (!fs::exists(k_tun_device, ignored))
        return Error("the TUN device " + std::string(k_tun_device) + " is missing", ErrorKind::not_found);
    const std::string text = VK_TRY(boost_unit(program));
    bool created = false;
    VK_TRY(put_service(platform::k_boost_service, text, created));
    VK_TRY(set_service_access(platform::k_boost_service, std::nullopt));
    return platform::start_service(platform::k_boost_service);
}

void write_install_log(const Error& failure) {
    const std::string text = failure.to_string() + "\n";
    (void)platform::write_own_file(k_install_log, as_bytes(text), 0600);
}

}  // namespace veskaloom::service

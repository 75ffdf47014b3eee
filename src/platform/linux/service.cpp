/*
 * Controls systemd services by running systemctl and reading its output and exit code. Queries
 * parse the "Key=value" lines of `systemctl show`; start and stop merely queue a job, so a caller
 * who needs the result follows with wait_service_state. Installing writes the unit file, reloads
 * the manager and enables the unit, and removal undoes this in reverse. A polkit rule file can
 * also let one chosen user start and stop the service.
 */
#include "platform/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/decimal.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace veskaloom::platform {

namespace {

// systemctl answers in milliseconds; the limit only guards against a wedged bus.
constexpr std::chrono::seconds k_systemctl_limit{30};
// Where Debian's systemd package puts it.
constexpr const char* k_systemctl = "/bin/systemctl";
// Where the administrator's units lie, ours among them.
constexpr std::string_view k_unit_dir = "/etc/systemd/system";
constexpr std::string_view k_polkit_rules_dir = "/etc/polkit-1/rules.d";

std::string unit_of(std::string_view name) { return std::string(name) + ".service"; }

Result<ProgramOutput> systemctl(std::vector<std::string> args) {
    // run_program takes absolute paths and does not search PATH, hence the full path in front.
    args.insert(args.begin(), k_systemctl);
    return run_program(args, k_systemctl_limit);
}

// Where systemd looks for the units of the system manager.
bool unit_file_exists(const std::string& unit) {
    for (const char* dir : {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                            "/usr/lib/systemd/system", "/lib/systemd/system"}) {
        std::error_code ignored;
        // symlink_status does not follow links, so a unit linked to /dev/null or to a missing
        // target still counts as present. A folder that cannot be looked into counts as not having
        // it.
        if (std::filesystem::exists(
                std::filesystem::symlink_status(std::filesystem::path(dir) / unit, ignored)))
            return true;
    }
    return false;
}

// The value of "Key=value" in the output of `systemctl show`.
std::string_view property(std::string_view shown, std::string_view key) {
    // The '=' must follow the key directly, so "Active" does not match "ActiveState=active". A
    // missing key and an empty value both give an empty view. The result points into the given
    // text, which must outlive it.
    while (!shown.empty()) {
        std::size_t end = shown.find('\n');
        std::string_view line = shown.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        if (end == std::string_view::npos) break;
        shown.remove_prefix(end + 1);
    }
    return {};
}

ServiceState state_from(std::string_view active, std::string_view freezer) {
    // The freezer is looked at first because a frozen unit still reports itself as active. Where
    // systemctl prints no FreezerState the text is empty and the active state decides.
    if (freezer == "frozen" || freezer == "freezing" || freezer == "thawing") return ServiceState::Changing;
    if (active == "active") return ServiceState::Running;
    if (active == "inactive" || active == "failed") return ServiceState::Stopped;
    if (active == "activating" || active == "deactivating" || active == "reloading" ||
        active == "maintenance" || active == "refreshing")
        return ServiceState::Changing;
    return ServiceState::Unknown;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

// The wording of start and stop failures, after systemctl's exit codes (4: no permission,
// 5: no such unit).
Error service_error(const ProgramOutput& output, std::string_view action) {
    // The error text is searched as well because a refusal may come with another exit code.
    const bool denied =
        output.exit_code == 4 || output.err.find("Interactive authentication required") != std::string::npos;
    if (denied)
        return Error("not allowed to " + std::string(action) +
                         ". Only root and the user who installed Veskaloom can do that",
                     ErrorKind::permission_denied);
    if (output.exit_code == 5) return Error("the Veskaloom service is not installed", ErrorKind::not_found);
    std::string cause = trimmed(output.err);
    if (cause.empty()) cause = "systemctl ended with status " + std::to_string(output.exit_code);
    return Error(std::move(cause)).context("cannot " + std::string(action));
}

// systemctl's complaint when it ends with a status other than 0.
Result<void> checked(Result<ProgramOutput> output) {
    // Failing to run systemctl at all keeps its own error; only a finished run is judged by its
    // status.
    if (!output) return output.release_error();
    if (output->exit_code == 0) return {};
    std::string cause = trimmed(output->err);
    if (cause.empty()) cause = "systemctl ended with status " + std::to_string(output->exit_code);
    return Error(std::move(cause));
}

Result<void> request(std::string_view verb, std::string_view name, std::string_view action) {
    // With --no-block, success means the job was accepted, not that the service has started or
    // stopped. --no-ask-password keeps systemctl from waiting for a password, and "--" keeps a
    // name that begins with a dash from being read as an option.
    auto output = systemctl({std::string(verb), "--no-block", "--no-ask-password", "--", unit_of(name)});
    if (!output) return output.release_error().context("cannot " + std::string(action));
    if (output->exit_code != 0) return service_error(*output, action);
    return {};
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
    switch (state) {
        case ServiceState::NotInstalled: return "NotInstalled";
        case ServiceState::Stopped: return "Stopped";
        case ServiceState::Changing: return "Changing";
        case ServiceState::Running: return "Running";
        case ServiceState::Unknown: return "Unknown";
    }
    return "Unknown";
}

ServiceState query_service_state(std::string_view name) {
    const std::string unit = unit_of(name);
    auto shown = systemctl({"show", "--property=LoadState,ActiveState,FreezerState", "--", unit});
    // Without an answer from systemd the unit files on disk decide: one that exists gives Unknown,
    // none gives NotInstalled.
    if (!shown || shown->exit_code != 0)
        return unit_file_exists(unit) ? ServiceState::Unknown : ServiceState::NotInstalled;
    std::string_view load = property(shown->out, "LoadState");
    // `systemctl show` can end with status 0 for a unit that does not exist, so the load state has
    // to tell.
    if (load == "not-found") return ServiceState::NotInstalled;
    if (load.empty()) return ServiceState::Unknown;
    return state_from(property(shown->out, "ActiveState"), property(shown->out, "FreezerState"));
}

std::optional<i64> service_main_pid(std::string_view name) {
    auto shown = systemctl({"show", "--property=MainPID", "--", unit_of(name)});
    if (!shown || shown->exit_code != 0) return std::nullopt;
    auto pid = parse_decimal(property(shown->out, "MainPID"), std::numeric_limits<std::int32_t>::max());
    // systemd reports 0 when the service has no main process.
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<i64>(*pid);
}

Result<void> start_service(std::string_view name) {
    return request("start", name, "start the Veskaloom service");
}

Result<void> stop_service(std::string_view name) {
    return request("stop", name, "stop the Veskaloom service");
}

Result<void> connect_service_manager() {
    // The version itself is not used; an answer shows that the manager can be reached.
    return checked(systemctl({"show", "--property=Version"})).context("cannot reach systemd");
}

// Polls every 100 ms. The state is read before the clock, so a limit of 0 still makes one query,
// and a slow query can carry the wait past the limit.
Result<void> wait_service_state(std::string_view name, ServiceState wanted, u64 limit_secs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
    for (;;) {
        ServiceState state = query_service_state(name);
        if (state == wanted) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("the " + std::string(name) + " service did not get to " +
                             std::string(service_state_name(wanted)) + " in " + std::to_string(limit_secs) +
                             " s; it is " + std::string(service_state_name(state)),
                         ErrorKind::timed_out);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace veskaloom::platform

namespace veskaloom::platform {

namespace {

Result<void> enable_unit(const std::string& unit) {
    // systemd has to read the unit file from disk before it is enabled. --no-reload leaves out the
    // reload that enabling would otherwise do itself.
    VK_TRY(checked(systemctl({"daemon-reload"})));
    return checked(systemctl({"enable", "--no-reload", "--", unit}));
}

std::filesystem::path controller_rule_path(std::string_view name) {
    // polkit reads files ending in ".rules" in the order of their names, so the number sets this
    // rule's place among the others.
    return std::filesystem::path(k_polkit_rules_dir) / ("50-" + std::string(name) + ".rules");
}

// A JavaScript string literal of any text: quotes, backslashes and control characters escaped.
std::string js_string(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr std::string_view hex = "0123456789abcdef";
            literal += "\\u00";
            literal += hex[static_cast<unsigned char>(c) >> 4];
            literal += hex[static_cast<unsigned char>(c) & 0xf];
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

std::string controller_rule(std::string_view name, std::string_view user) {
    // The rule answers YES when action, unit, verb and user all match. Otherwise the function
    // returns nothing, and polkit goes on to later rules and its defaults.
    return "// Lets one more user start and stop " + unit_of(name) +
           ".\n"
           "polkit.addRule(function (action, subject) {\n"
           "    if (action.id === \"org.freedesktop.systemd1.manage-units\" &&\n"
           "        action.lookup(\"unit\") === " +
           js_string(unit_of(name)) +
           " &&\n"
           "        (action.lookup(\"verb\") === \"start\" || action.lookup(\"verb\") === \"stop\") &&\n"
           "        subject.user === " +
           js_string(user) +
           ") {\n"
           "        return polkit.Result.YES;\n"
           "    }\n"
           "});\n";
}

}  // namespace

std::filesystem::path service_unit_path(std::string_view name) {
    return std::filesystem::path(k_unit_dir) / unit_of(name);
}

Result<void> ServiceUnit::change(std::string_view text) const {
    // Replaces the file and enables the unit again, but restarts nothing: a running service keeps
    // going as it was started.
    VK_TRY(write_file_atomically(service_unit_path(name_), as_bytes(text), 0644));
    return enable_unit(unit_of(name_));
}

Result<void> ServiceUnit::remove() const {
    const std::string unit = unit_of(name_);
    // Disabling comes before the unlink because systemctl finds the links to remove through the
    // unit file. The reload after it makes the manager forget the unit. A running service is not
    // stopped here.
    VK_TRY(checked(systemctl({"disable", "--no-reload", "--", unit})));
    if (::unlink(service_unit_path(name_).c_str()) != 0 && errno != ENOENT) return os_error(errno);
    VK_TRY(checked(systemctl({"daemon-reload"})));
    // A unit that failed stays listed as failed until it is reset; nothing else is left to say.
    (void)systemctl({"reset-failed", "--", unit});
    return {};
}

Result<ServiceUnit> open_service(std::string_view name) {
    struct stat info {};
    // lstat looks at the entry itself, so a link counts even when its target is missing.
    if (::lstat(service_unit_path(name).c_str(), &info) != 0) return os_error(errno);
    return ServiceUnit(std::string(name));
}

Result<ServiceUnit> create_service(std::string_view name, std::string_view text) {
    const std::filesystem::path path = service_unit_path(name);
    // A failed create returns here, ahead of the clean-up below, so that clean-up does not delete
    // a file this call did not make.
    NewFile file = VK_TRY(NewFile::create(path, 0644));
    Result<void> made = file.write_and_close(as_bytes(text));
    if (made) made = enable_unit(unit_of(name));
    if (!made) {
        // Half made is not installed.
        ::unlink(path.c_str());
        (void)systemctl({"daemon-reload"});
        return made.release_error();
    }
    return ServiceUnit(std::string(name));
}

Result<void> set_service_controller(std::string_view name, std::optional<UserId> user) {
    const std::filesystem::path rule = controller_rule_path(name);
    // No user means withdrawing the permission; a rule that is already gone counts as success.
    if (!user) {
        if (::unlink(rule.c_str()) != 0 && errno != ENOENT) return os_error(errno);
        return {};
    }
    // The rule compares names, so the id is resolved once, now; a later renaming of the account is
    // not followed.
    const Account account = VK_TRY(find_account(*user));
    // polkitd reads its rules as a user of its own, whatever our umask.
    for (const std::filesystem::path& dir : {std::filesystem::path(k_polkit_rules_dir).parent_path(),
                                             std::filesystem::path(k_polkit_rules_dir)}) {
        // mkdir makes one level at a time, so the parent comes first. The umask may have cleared
        // bits of the new folder's mode, which chmod then sets; a folder that already exists keeps
        // its mode.
        if (::mkdir(dir.c_str(), 0755) == 0) {
            if (::chmod(dir.c_str(), 0755) != 0) return os_error(errno);
        } else if (errno != EEXIST) {
            return os_error(errno);
        }
    }
    const std::string text = controller_rule(name, account.name);
    return write_file_atomically(rule, as_bytes(text), 0644);
}

}  // namespace veskaloom::platform

#include "agent/service/units.hpp"

#include "platform/paths.hpp"

namespace veskaloom::service {

namespace {

// The program as the first word of ExecStart, quoted (systemd.syntax(7)): backslashes and
// quotes escaped, "%" doubled against specifier expansion. Control characters would end or
// break the line, and "$" asks for a variable; such a path is refused rather than escaped.
Result<std::string> quoted_program(const std::filesystem::path& program) {
    const std::string& text = program.native();
    std::string word = "\"";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '$')
            return Error(text + " cannot be named in a systemd unit", ErrorKind::invalid_input);
        if (c == '\\' || c == '"') word += '\\';
        if (c == '%') word += '%';
        word += c;
    }
    return word + "\"";
}

// What both services share: the system user, private files, the restart after a failure and
// the time systemd gives a stop.
std::string service_section(const std::string& exec_start) {
    const std::string account(k_service_account);
    return "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           exec_start +
           "\n"
           "User=" +
           account + "\nGroup=" + account +
           "\n"
           "UMask=0077\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "TimeoutStopSec=15\n";
}

std::string unit_head(std::string_view description, std::string_view display_name) {
    return "# " + std::string(description) + "\n[Unit]\nDescription=" + std::string(display_name) + "\n\n";
}

constexpr std::string_view k_install_section = "\n[Install]\nWantedBy=multi-user.target\n";

}  // namespace

Result<std::string> agent_unit(const std::filesystem::path& program, std::optional<platform::UserId> user) {
    std::string exec_start = VK_TRY(quoted_program(program)) + " service run";
    if (user) exec_start += " --user " + std::to_string(*user);
    const std::string runtime_dir = platform::system_paths().runtime_dir.filename().string();
    return unit_head(k_agent_description, "Veskaloom") + service_section(exec_start) +
           "RuntimeDirectory=" + runtime_dir + "\nRuntimeDirectoryMode=0700\n" +
           std::string(k_install_section);
}

Result<std::string> boost_unit(const std::filesystem::path& program) {
    const std::string exec_start = VK_TRY(quoted_program(program)) + " service run-boost";
    return unit_head(k_boost_description, "Veskaloom boost routing") + service_section(exec_start) +
           "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n"
           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW\n" +
           std::string(k_install_section);
}

}  // namespace veskaloom::service

#pragma once
// The systemd units of the two services: the agent service and the boost service, both run by
// this program as the system user of the service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_targets.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"

namespace veskaloom::service {

inline constexpr std::string_view k_log_target = log::k_service_target;

// The system user that both services run as, and what its entry says.
inline constexpr std::string_view k_service_account = "veskaloom";
inline constexpr std::string_view k_service_account_description = "Veskaloom";

inline constexpr std::string_view k_agent_description = "Keeps your game servers reachable for players.";
inline constexpr std::string_view k_boost_description =
    "Finds the fastest way to games hosted with Veskaloom. Other traffic is not touched.";

// The agent service: `<program> service run [--user <uid>]`, notifying systemd of its state,
// restarted 5 s after a failure, with its runtime folder made by systemd. A program path that
// a unit cannot hold (control characters, "$") is refused with "<program> cannot be named in
// a systemd unit".
Result<std::string> agent_unit(const std::filesystem::path& program, std::optional<platform::UserId> user);

// The boost service: `<program> service run-boost`, with the capabilities its network adapter
// and routes need.
Result<std::string> boost_unit(const std::filesystem::path& program);

}  // namespace veskaloom::service

#pragma once
// The name under which a claimed agent is shown in the dashboard.

#include <string>
#include <string_view>

namespace veskaloom::api {

inline constexpr std::string_view k_default_device_name = "Veskaloom agent";

// The first 64 characters of `text` that are Unicode letters or digits or one of " ._()+-",
// trimmed at both ends; k_default_device_name when nothing is left.
std::string agent_device_name(std::string_view text);

}  // namespace veskaloom::api

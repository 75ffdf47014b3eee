#pragma once
// Where boost routing logs: its adapter, bypass and lookups, and the engine's own steps.

#include <string_view>

namespace veskaloom::boost {

inline constexpr std::string_view k_log_target = "veskaloom_agent::boost";
inline constexpr std::string_view k_engine_log_target = "veskaloom_agent::boost::engine";

}  // namespace veskaloom::boost

#pragma once
// Where boost routing logs: its adapter, bypass and lookups, the engine's own steps, and the
// front listener.

#include <string_view>

namespace veskaloom::boost {

inline constexpr std::string_view k_log_target = "veskaloom_agent::boost";
inline constexpr std::string_view k_engine_log_target = "veskaloom_agent::boost::engine";
inline constexpr std::string_view k_front_log_target = "veskaloom_agent::boost::front";

}  // namespace veskaloom::boost

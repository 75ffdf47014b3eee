#pragma once
// Whether the control plane answers: the check behind the app's website link.

#include <chrono>
#include <string_view>

#include "agent/api/api_client.hpp"

namespace veskaloom::api {

inline constexpr std::chrono::milliseconds k_health_check_limit = std::chrono::seconds(5);

// GET "<base_url>/healthz" with a client of its own limited to k_health_check_limit; the base
// URL is already normalised. Blocks; runs in the blocking pool.
ApiResult check_api_health(std::string_view base_url);

}  // namespace veskaloom::api

/*
 * Probes the control plane with one GET under its own time limit.
 */
#include "agent/api/health_check.hpp"

#include <string>

namespace veskaloom::api {

ApiResult check_api_health(std::string_view base_url) {
    return api_get(api_http_agent(k_health_check_limit), std::string(base_url) + "/healthz", std::nullopt);
}

}  // namespace veskaloom::api

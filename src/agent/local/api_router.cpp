#include "agent/local/api_router.hpp"

namespace veskaloom::local {

// The routes join here; until they do, no path is known.
async::Task<Answer> route_local_api(std::shared_ptr<LocalServer>, ApiRequest) {
    co_return error_response(k_not_found);
}

}  // namespace veskaloom::local

#include "agent/local/request_body.hpp"

#include "base/json.hpp"

namespace veskaloom::local {

async::Task<Outcome<nlohmann::json, ApiError>> read_json_body(RequestBody& body) {
    const std::optional<std::string> bytes = co_await body.read(k_json_body_limit);
    if (!bytes) co_return k_too_large;
    if (bytes->empty()) co_return nlohmann::json::object();
    Result<nlohmann::json> value = parse_json(*bytes);
    if (!value) co_return k_bad_json;
    co_return value.release_value();
}

}  // namespace veskaloom::local

/*
 * Turns a request body into a JSON value or a refusal, with one size-limited read.
 */
#include "agent/local/request_body.hpp"

#include "json/input.hpp"

namespace veskaloom::local {

async::Task<Outcome<json::Value, ApiError>> read_json_body(RequestBody& body) {
    const std::optional<std::string> bytes = co_await body.read(k_json_body_limit);
    if (!bytes) co_return k_too_large;
    // Empty text is not valid JSON, so this must come before the parser.
    if (bytes->empty()) co_return json::Value::object();
    Result<json::Value> value = json::parse_value(*bytes);
    if (!value) co_return k_bad_json;
    co_return value.release_value();
}

}  // namespace veskaloom::local

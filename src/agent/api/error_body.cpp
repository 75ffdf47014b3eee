/*
 * Gives none as soon as the body departs from a JSON object whose "error" is an object with a
 * string "code". Missing details are no failure and become JSON null.
 */
#include "agent/api/error_body.hpp"

#include "base/utf8.hpp"
#include "json/input.hpp"

namespace veskaloom::api {

std::optional<ApiErrorDetail> parse_api_error(ByteView body) {
    Result<json::Value> document = json::parse_value(as_text(body));
    if (!document || !document->is_object()) return std::nullopt;
    const auto error = document->find("error");
    if (error == document->end() || !error->is_object()) return std::nullopt;
    const auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return std::nullopt;
    const auto details = error->find("details");
    // Both values are copied, since document ends with this call.
    return ApiErrorDetail{
        std::string(first_characters(code->get_ref<const std::string&>(), k_error_code_limit)),
        details == error->end() ? nlohmann::json() : *details};
}

}  // namespace veskaloom::api

/*
 * Builds the HTTP answers of the local server and hands their bodies to Beast. The JSON helpers go
 * through make_answer, which sets type, body and length together; headers are added to the
 * finished answer afterwards. An answer's own cache-control must be set before
 * add_security_headers, and its body must still be in place when drop_body_for_head measures it.
 */
#include "agent/local/answer.hpp"

#include "base/overloaded.hpp"

namespace veskaloom::local {

namespace {

constexpr std::string_view k_json = "application/json";

// The view points into the variant when it holds text, so the body must outlive the view and stay
// unchanged meanwhile.
ByteView body_bytes(const AnswerBody::value_type& body) {
    return std::visit(Overloaded{[](const std::string& text) { return as_bytes(text); },
                                 [](ByteView bytes) { return bytes; }},
                      body);
}

}  // namespace

std::uint64_t AnswerBody::size(const value_type& body) { return body_bytes(body).size(); }

boost::optional<std::pair<AnswerBody::writer::const_buffers_type, bool>> AnswerBody::writer::get(
    boost::beast::error_code& error) {
    error = {};
    const ByteView bytes = body_bytes(body_);
    // The whole body goes out as one buffer, and false tells Beast that no further buffer follows.
    return std::make_pair(const_buffers_type(bytes.data(), bytes.size()), false);
}

Answer make_answer(http::status status, std::string_view content_type, AnswerBody::value_type body) {
    // Beast writes HTTP versions as major times ten plus minor, so 11 is HTTP/1.1.
    Answer answer(status, 11);
    answer.set(http::field::content_type, content_type);
    answer.body() = std::move(body);
    // Measured on the stored body, because the parameter has already been moved from.
    answer.content_length(AnswerBody::size(answer.body()));
    return answer;
}

Answer error_response(const ApiError& error) {
    std::string body;
    {
        // The block ends the writer's life before the string it writes into is moved away.
        json::TextWriter out(body);
        out.begin_object();
        out.key("error");
        out.begin_object();
        out.key("code");
        out.string(error.code);
        out.key("message");
        out.string(error.message);
        out.end_object();
        out.end_object();
    }
    return make_answer(error.status, k_json, std::move(body));
}

Answer json_response(http::status status, const json::Value& value) {
    return make_answer(status, k_json, json::to_text(value));
}

void set_static_header(Answer& answer, std::string_view name, std::string_view value) {
    answer.set(name, value);
}

void add_security_headers(Answer& answer) {
    set_static_header(answer, "content-security-policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                      "font-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
                      "form-action 'none'; frame-ancestors 'none'");
    set_static_header(answer, "x-content-type-options", "nosniff");
    set_static_header(answer, "x-frame-options", "DENY");
    set_static_header(answer, "referrer-policy", "no-referrer");
    set_static_header(answer, "cross-origin-opener-policy", "same-origin");
    set_static_header(answer, "cross-origin-resource-policy", "same-origin");
    set_static_header(answer, "permissions-policy",
                      "camera=(), microphone=(), geolocation=(), usb=(), payment=()");
    if (answer.count(http::field::cache_control) == 0) set_static_header(answer, "cache-control", "no-store");
}

void drop_body_for_head(Answer& answer) {
    // The length has to be taken before the body is emptied; a second call would announce 0.
    answer.content_length(AnswerBody::size(answer.body()));
    answer.body() = ByteView{};
}

}  // namespace veskaloom::local

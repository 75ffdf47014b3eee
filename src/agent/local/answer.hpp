#pragma once
// The answers of the local app server: HTTP responses whose body is either text of their own
// (JSON) or bytes that live as long as the program (the embedded files, sent without a copy),
// the JSON error answer that every refusal of the local API has, and the security headers that
// leave with every answer.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "json/output.hpp"

namespace veskaloom::local {

namespace http = ::boost::beast::http;

// A Beast body: owned text, or a view of bytes that outlive the answer.
struct AnswerBody {
    using value_type = std::variant<std::string, ByteView>;

    static std::uint64_t size(const value_type& body);

    class writer {
    public:
        using const_buffers_type = ::boost::asio::const_buffer;

        template <bool is_request, typename Fields>
        writer(const http::header<is_request, Fields>&, const value_type& body) : body_(body) {}

        void init(::boost::beast::error_code& error) { error = {}; }
        ::boost::optional<std::pair<const_buffers_type, bool>> get(::boost::beast::error_code& error);

    private:
        const value_type& body_;
    };
};

using Answer = http::response<AnswerBody>;

// A refusal as the local API words it: the status, a snake_case code for programs and a whole
// sentence for the user.
struct ApiError {
    http::status status;
    std::string_view code;
    std::string_view message;

    bool operator==(const ApiError&) const = default;
};

// An answer with this status, content-type and body, and the body's content-length.
Answer make_answer(http::status status, std::string_view content_type, AnswerBody::value_type body);

// {"error":{"code":...,"message":...}} as application/json.
Answer error_response(const ApiError& error);

// Compact JSON of a value tree as application/json: members of objects in ascending order of
// their names, text that is not UTF-8 with U+FFFD in place of the bad bytes.
Answer json_response(http::status status, const json::Value& value);

// Sets a header, replacing every earlier value of that name.
void set_static_header(Answer& answer, std::string_view name, std::string_view value);

// The headers that keep the page to itself (no framing, no sniffing, no foreign scripts or
// connections, no referrer), and "no-store" unless the answer chose its own cache-control.
// Applied last to every answer.
void add_security_headers(Answer& answer);

// The answer to a HEAD request: the same headers, the content-length of the body it would
// have, and no body.
void drop_body_for_head(Answer& answer);

}  // namespace veskaloom::local

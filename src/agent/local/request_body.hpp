#pragma once
// The body of a request, read only when its handler asks for it and never past the handler's
// limit. A connection whose request body was not read to its end is closed after the answer,
// so bytes of an unread body are never taken for a request of their own.

#include <cstddef>
#include <optional>
#include <string>

#include "agent/local/answer.hpp"
#include "base/async/task.hpp"
#include "base/outcome.hpp"
#include "json/output.hpp"

namespace veskaloom::local {

inline constexpr std::size_t k_json_body_limit = 16384;

class RequestBody {
public:
    virtual ~RequestBody() = default;

    // The whole body when it is at most `limit` bytes; none when it is larger or cannot be read
    // (the client breaks off, a broken transfer). Once per request: a second read gives none.
    virtual async::Task<std::optional<std::string>> read(std::size_t limit) = 0;
};

inline constexpr ApiError k_too_large{http::status::payload_too_large, "too_large",
                                      "The request is too large."};
inline constexpr ApiError k_bad_json{http::status::bad_request, "bad_json", "The request is not valid JSON."};

// The body as one JSON value of any type (white space around it allowed; a key twice in one
// object refused); an empty body is the empty object. A body past 16384 bytes, or one that
// cannot be read, gives k_too_large; one that is not JSON (or not UTF-8) gives k_bad_json.
async::Task<Outcome<json::Value, ApiError>> read_json_body(RequestBody& body);

}  // namespace veskaloom::local

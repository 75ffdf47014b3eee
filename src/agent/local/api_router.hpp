#pragma once
// The JSON API under /local/v1/: every request that passed the front checks with the app token
// comes here and leaves with one finished answer.

#include <boost/beast/http/message.hpp>
#include <memory>
#include <string_view>

#include "agent/local/answer.hpp"
#include "agent/local/local_server.hpp"
#include "agent/local/request_body.hpp"
#include "base/async/task.hpp"

namespace veskaloom::local {

struct ApiRequest {
    const http::request_header<>& head;  // method, target and headers
    std::string_view path;               // the target's path, without the query
    RequestBody& body;                   // read only by the routes that take a body
};

inline constexpr ApiError k_not_found{http::status::not_found, "not_found", "No such thing."};

// Never fails: every outcome, every error included, is an answer. The front adds the security
// headers, and leaves out the body of an answer to HEAD.
async::Task<Answer> route_local_api(std::shared_ptr<LocalServer> server, ApiRequest request);

}  // namespace veskaloom::local

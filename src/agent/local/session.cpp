/*
 * Answers with the app token only after redeem_ticket accepts the ticket text taken from the JSON
 * body.
 */
#include "agent/local/session.hpp"

#include <string>

namespace veskaloom::local {

async::Task<Answer> exchange_session(LocalServer& server, RequestBody& body) {
    Outcome<json::Value, ApiError> request = co_await read_json_body(body);
    if (!request) co_return error_response(request.error());
    // Stays empty for a body such as [] or {"ticket": 5}, which then goes through redeem_ticket
    // like any other text.
    std::string ticket;
    if (request->is_object())
        if (const auto member = request->find("ticket"); member != request->end() && member->is_string())
            ticket = member->get<std::string>();
    if (!redeem_ticket(server, ticket)) co_return error_response(k_ticket_used);
    json::Value answer = json::Value::object();
    answer["token"] = server.token;
    co_return json_response(http::status::ok, answer);
}

}  // namespace veskaloom::local

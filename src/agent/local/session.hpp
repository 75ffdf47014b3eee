#pragma once
// The session exchange, POST /local/v1/session: a page opened through a one-time link trades
// the link's ticket for the app token, which it keeps for the rest of its life.

#include "agent/local/answer.hpp"
#include "agent/local/local_server.hpp"
#include "agent/local/request_body.hpp"
#include "base/async/task.hpp"

namespace veskaloom::local {

inline constexpr ApiError k_ticket_used{
    http::status::unauthorized, "ticket_used",
    "This link was already used or is too old. Run veskaloom open to get a new one."};

// Reads {"ticket": "..."} (anything else counts as the empty ticket; the text is used as it is,
// untrimmed) and redeems it: 200 {"token": ...} once per ticket, else k_ticket_used; the errors
// of read_json_body for a body too large or not JSON.
async::Task<Answer> exchange_session(LocalServer& server, RequestBody& body);

}  // namespace veskaloom::local

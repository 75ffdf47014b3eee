/*
 * Tests the two steps that turn a request into an answer, without a socket or a loop:
 * choose_status_reply maps the request's bytes to a kind of reply, and status_reply_text renders
 * that kind from a StatusAnswer. The answer carries ready documents, but a link is made on demand
 * by a ticket function, so the tests also watch when that function runs.
 */
#include "agent/runtime/status_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskaloom::runtime {
namespace {

std::span<const u8> bytes_of(std::string_view text) {
    // Only a view: the text must outlive the span, as the test parameter does here.
    return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

struct ReplyCase {
    const char* name;
    std::string request;
    StatusReply reply;
};

// A word counts only at the very start and in lower case, and anything may follow it: "openly"
// gives the link, " players" the status.
const ReplyCase reply_cases[] = {
    {"players", "players\n", StatusReply::players},
    {"players_with_more", "players and more", StatusReply::players},
    {"players_cut_short", "pla", StatusReply::status},
    {"open", "open\n", StatusReply::app_link},
    {"open_with_more", "openly", StatusReply::app_link},
    {"open_in_capitals", "OPEN\n", StatusReply::status},
    {"status", "status\n", StatusReply::status},
    {"word_not_first", " players", StatusReply::status},
    {"nothing", "", StatusReply::status},
};

class ChooseStatusReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ChooseStatusReply, ByPrefix) {
    EXPECT_EQ(choose_status_reply(bytes_of(GetParam().request)), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Requests, ChooseStatusReply, testing::ValuesIn(reply_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

StatusAnswer answer_with_page(std::vector<std::string>& tickets) {
    AppPage page{47844,
                 [&tickets] { return tickets.emplace_back("t" + std::to_string(tickets.size() + 1)); }};
    return StatusAnswer{"{\"s\":1}", "{\"p\":2}", std::move(page)};
}

TEST(StatusReplyText, IsTheDocumentAskedFor) {
    std::vector<std::string> tickets;
    const StatusAnswer answer = answer_with_page(tickets);
    EXPECT_EQ(status_reply_text(StatusReply::status, answer), "{\"s\":1}");
    EXPECT_EQ(status_reply_text(StatusReply::players, answer), "{\"p\":2}");
    EXPECT_TRUE(tickets.empty()) << "only a link issues a ticket";
}

TEST(StatusReplyText, IsANewLinkForEachOpen) {
    std::vector<std::string> tickets;
    const StatusAnswer answer = answer_with_page(tickets);
    EXPECT_EQ(status_reply_text(StatusReply::app_link, answer), "http://127.0.0.1:47844/#ticket=t1");
    EXPECT_EQ(status_reply_text(StatusReply::app_link, answer), "http://127.0.0.1:47844/#ticket=t2");
}

TEST(StatusReplyText, IsEmptyWhereThereIsNothingToGive) {
    // An absent page and an empty document both give empty text rather than falling back to the
    // status.
    const StatusAnswer answer{"{}", "", std::nullopt};
    EXPECT_EQ(status_reply_text(StatusReply::app_link, answer), "") << "no app page";
    EXPECT_EQ(status_reply_text(StatusReply::players, answer), "") << "the players document failed";
}

}  // namespace
}  // namespace veskaloom::runtime

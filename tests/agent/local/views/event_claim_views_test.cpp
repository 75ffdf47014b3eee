/*
 * Pins the JSON of events, claim state and log excerpts. Values are built by hand and passed
 * either to a serializer that writes text directly or to a function that returns a tree, which is
 * then printed with json::to_text. The two spell objects differently: serializers keep a fixed
 * member order, while printed trees come out sorted by key, so the expected strings for the same
 * kind of object are not interchangeable.
 */
#include <gtest/gtest.h>

#include "agent/local/views/bug_report_parts.hpp"
#include "agent/local/views/claim_view.hpp"
#include "agent/local/views/event_views.hpp"

namespace veskaloom::local::views {
namespace {

using runtime::EventLevel;
using runtime::UiEvent;

TEST(EventsAnswer, GoldenText) {
    const UiEvent stopping{7,      1700000000123, "stopping", EventLevel::problem, "Veskaloom is stopping",
                           nullptr};
    // The data object is given as name, id but is expected as id, name, because a json::Value
    // prints its keys sorted.
    const UiEvent added{8,
                        1700000000456,
                        "server_added",
                        EventLevel::good,
                        "Added \"castle\"",
                        json::Value{{"name", "castle"}, {"id", "42"}}};
    std::string text;
    // The last sequence number is passed separately and written as given: here it is 9 although
    // the newest event listed has 8.
    serialize_events_answer({{stopping, added}, 9}, text);
    EXPECT_EQ(
        text,
        R"({"events":[{"seq":7,"at_unix_ms":1700000000123,"kind":"stopping","level":"problem",)"
        R"("text":"Veskaloom is stopping","data":null},{"seq":8,"at_unix_ms":1700000000456,)"
        R"("kind":"server_added","level":"good","text":"Added \"castle\"","data":{"id":"42","name":"castle"}}],)"
        R"("last_seq":9})");

    // Emptied first, so the next comparison holds whether the serializer appends or replaces.
    text.clear();
    serialize_events_answer({{}, 0}, text);
    EXPECT_EQ(text, R"({"events":[],"last_seq":0})");
}

TEST(EventsAnswer, EventTreeHasTheSameMembers) {
    const std::pair<EventLevel, std::string_view> levels[] = {{EventLevel::info, "info"},
                                                              {EventLevel::good, "good"},
                                                              {EventLevel::warning, "warning"},
                                                              {EventLevel::problem, "problem"}};
    for (const auto& [level, word] : levels) {
        // An array as data, where the test above has null and an object, shows that the payload is
        // passed through whatever its JSON type.
        const UiEvent event{1, 2, "started", level, "Started", json::Value::array({1, "a"})};
        EXPECT_EQ(json::to_text(ui_event_value(event)),
                  R"({"at_unix_ms":2,"data":[1,"a"],"kind":"started","level":")" + std::string(word) +
                      R"(","seq":1,"text":"Started"})");
    }
}

TEST(ClaimView, GoldenText) {
    struct Case {
        std::string_view name;
        ClaimView view;
        std::string_view text;
    };
    // The state is left alone here, so the first case also checks that a new view starts as
    // "idle". The other views are copies and inherit the fingerprint.
    ClaimView idle;
    idle.fingerprint = "ab12-cd34-ef56-0789";
    ClaimView waiting = idle;
    waiting.state = "waiting";
    waiting.code = "WXYZ-1234";
    waiting.approval_url = "https://example.com/claim?code=WXYZ-1234";
    waiting.approval_page = "https://example.com/claim";
    // Zero seconds left must be written as 0; null is kept for a view with no expiry set.
    waiting.expires_in_s = 0;
    ClaimView failed = idle;
    failed.state = "failed";
    failed.account = "Team";
    failed.error = ClaimError{"save_failed", "cannot write claim.toml: disk full"};
    const Case cases[] = {
        {"not started", idle,
         R"({"state":"idle","code":null,"approval_url":null,"approval_page":null,"expires_in_s":null,)"
         R"("fingerprint":"ab12-cd34-ef56-0789","account":null,"error":null})"},
        {"waiting, expired", waiting,
         R"({"state":"waiting","code":"WXYZ-1234","approval_url":"https://example.com/claim?code=WXYZ-1234",)"
         R"("approval_page":"https://example.com/claim","expires_in_s":0,"fingerprint":"ab12-cd34-ef56-0789",)"
         R"("account":null,"error":null})"},
        {"failed", failed,
         R"({"state":"failed","code":null,"approval_url":null,"approval_page":null,"expires_in_s":null,)"
         R"("fingerprint":"ab12-cd34-ef56-0789","account":"Team",)"
         R"("error":{"code":"save_failed","detail":"cannot write claim.toml: disk full"}})"},
    };
    for (const Case& c : cases) {
        std::string text;
        serialize_claim_view(c.view, text);
        EXPECT_EQ(text, c.text) << c.name;
    }
    // The tree form of the error has to agree with the object nested in the last case above.
    EXPECT_EQ(json::to_text(claim_error_value(*failed.error)),
              R"({"code":"save_failed","detail":"cannot write claim.toml: disk full"})");
}

TEST(LogExcerpt, IsATree) {
    EXPECT_EQ(json::to_text(log_excerpt_value({"boost.log", "line 1\nline \"2\"\n"})),
              R"({"name":"boost.log","text":"line 1\nline \"2\"\n"})");
}

}  // namespace
}  // namespace veskaloom::local::views

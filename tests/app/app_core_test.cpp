// The desktop program's decisions without its toolkit: the tray menu per service state, the
// notice pages and their escaping, where the web view may go, and the patient link fetch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agent_choice.hpp"
#include "app/pages.hpp"
#include "app/tray_menu.hpp"

namespace veskaloom::app {
namespace {

using platform::ServiceState;

TEST(TrayMenu, RowsPerServiceState) {
    const MenuRow open{"open", "Open Veskaloom", true};
    // A default-built row stands for the separator.
    const MenuRow separator{};
    // Hiding and quitting share the id "quit", so both lead to the same menu choice; only the
    // label tells the person what it means while a service is installed.
    const MenuRow hide{"quit", "Hide this icon (games stay online)", true};
    struct Case {
        const char* name;
        ServiceState state;
        std::vector<MenuRow> rows;
    };
    // Without a service there is no switch row. While the state is changing or unknown the row
    // stays in place but is disabled, so the menu keeps its four rows.
    const std::vector<Case> cases = {
        {"not_installed", ServiceState::NotInstalled, {open, separator, {"quit", "Quit Veskaloom", true}}},
        {"running", ServiceState::Running, {open, separator, {"switch", "Take games offline", true}, hide}},
        {"stopped", ServiceState::Stopped, {open, separator, {"switch", "Bring games online", true}, hide}},
        {"changing", ServiceState::Changing, {open, separator, {"switch", "One moment…", false}, hide}},
        {"unknown", ServiceState::Unknown, {open, separator, {"switch", "One moment…", false}, hide}},
    };
    for (const Case& row : cases) EXPECT_EQ(tray_menu_rows(row.state), row.rows) << row.name;
}

// Choices hang on the row ids, not on the labels, so a label can be reworded freely. An id that is
// not known must do nothing.
TEST(TrayMenu, ChoicesOfTheIds) {
    EXPECT_EQ(menu_choice("open"), MenuChoice::show);
    EXPECT_EQ(menu_choice("quit"), MenuChoice::quit);
    EXPECT_EQ(menu_choice("switch"), MenuChoice::toggle);
    EXPECT_EQ(menu_choice("other"), MenuChoice::none);
}

TEST(Pages, TagsAndEntitiesShowAsTyped) {
    // An entity that was typed is escaped again, so &amp; becomes &amp;amp; and shows as typed.
    // Quotes pass unchanged, as the text is placed between tags.
    EXPECT_EQ(escape_html("<b>Tom & Jerry</b> &amp; \"quotes\" 'stay'"),
              "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; &amp;amp; \"quotes\" 'stay'");
    const std::string html = format_notice_html({"<script>", "a & b"});
    EXPECT_NE(html.find("<main role=status><h1>&lt;script&gt;</h1><p>a &amp; b</p></main></html>"),
              std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the page begins with this text.
    EXPECT_EQ(
        html.rfind("<!doctype html><html lang=en><meta charset=utf-8><title>Veskaloom</title><style>", 0),
        0u);
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

// Details come before the log path, set off by a blank line. Whole-text comparisons are exact down
// to the apostrophe, which is curly in the notice titles and plain in the log message.
TEST(Pages, TextsWithDetailsAndLog) {
    EXPECT_EQ(starting_notice(), (Notice{"Starting…", "This takes a moment."}));
    EXPECT_EQ(service_stopped_notice().title, "Your games are offline");
    const Notice cannot = cannot_run_notice("the lock is held", "/home/a/veskaloom.log");
    EXPECT_EQ(cannot.title, "Veskaloom can’t run");
    EXPECT_EQ(cannot.text,
              "Quit it from its icon in the system tray, then open it again.\n\nDetails: the lock is held\n"
              "Log: /home/a/veskaloom.log");
    const Notice silent = not_answering_notice("no answer", "/var/lib/veskaloom/logs/veskaloom.log");
    EXPECT_EQ(silent.title, "Veskaloom doesn’t answer");
    EXPECT_NE(silent.text.find("\n\nDetails: no answer\nLog: /var/lib/veskaloom/logs/veskaloom.log"),
              std::string::npos);
    EXPECT_EQ(log_failed_message("cannot write x"), "Veskaloom can't write its log: cannot write x");
    EXPECT_NE(window_failed_message("no display").find("then try again.\n\nDetails: no display"),
              std::string::npos);
}

TEST(Pages, WhereTheWebViewMayGo) {
    // The base is the address up to the fragment, so the ticket is not part of it. Without a
    // fragment the address comes back whole, path included.
    const std::string base = page_base_of("http://127.0.0.1:47844/#ticket=abc");
    EXPECT_EQ(base, "http://127.0.0.1:47844/");
    EXPECT_EQ(page_base_of("http://127.0.0.1:1/x"), "http://127.0.0.1:1/x");
    struct Case {
        const char* name;
        const char* address;
        std::string page_base;
        Navigation expected;
    };
    // An empty base means that no link is known yet, and it must not match every address as a
    // prefix would: the app's own address then goes to the browser. With a base, port 47845
    // differs from 47844 and counts as outside. Schemes are compared by case, so HTTPS: is refused
    // where https: is handed to the browser.
    const std::vector<Case> cases = {
        {"empty_start", "about:blank", "", Navigation::allow},
        {"program_text", "data:text/html,<p>hi</p>", "", Navigation::allow},
        {"app_page", "http://127.0.0.1:47844/#/players", base, Navigation::allow},
        {"app_before_its_link", "http://127.0.0.1:47844/", "", Navigation::to_browser},
        {"other_port", "http://127.0.0.1:47845/", base, Navigation::to_browser},
        {"outside_site", "https://example.com/help", base, Navigation::to_browser},
        {"local_file", "file:///etc/passwd", base, Navigation::refuse},
        {"script", "javascript:alert(1)", base, Navigation::refuse},
        {"upper_case_scheme", "HTTPS://example.com/", base, Navigation::refuse},
        {"other_data", "data:image/svg+xml,<svg/>", base, Navigation::refuse},
    };
    for (const Case& row : cases)
        EXPECT_EQ(allow_navigation(row.address, row.page_base), row.expected) << row.name;
}

TEST(Pages, ThemeMessages) {
    // The answer has three values: true for dark, false for light and nothing for other texts.
    // Nothing does not compare equal to false, so "Dark" cannot pass as light.
    EXPECT_EQ(theme_of_message("dark"), true);
    EXPECT_EQ(theme_of_message("light"), false);
    EXPECT_EQ(theme_of_message("Dark"), std::nullopt);
    EXPECT_EQ(theme_of_message(""), std::nullopt);
}

TEST(AgentChoice, ModeAndFirstContent) {
    int asked = 0;
    // The comma operator counts the call and then returns true, so asked shows whether choose_mode
    // consulted the agent at all.
    const auto answers = [&] { return ++asked, true; };
    EXPECT_EQ(choose_mode(ServiceState::Unknown, answers), AgentMode::service);
    EXPECT_EQ(choose_mode(ServiceState::Stopped, answers), AgentMode::service);
    EXPECT_EQ(asked, 0);  // a service settles it without asking any agent
    EXPECT_EQ(choose_mode(ServiceState::NotInstalled, answers), AgentMode::attached);
    EXPECT_EQ(choose_mode(ServiceState::NotInstalled, [] { return false; }), AgentMode::hosting);

    // The first argument outweighs the service state: the same Stopped service gives another
    // content once it is false.
    EXPECT_EQ(first_content(true, ServiceState::Stopped), FirstContent::cannot_run);
    EXPECT_EQ(first_content(false, ServiceState::Stopped), FirstContent::service_stopped);
    EXPECT_EQ(first_content(false, ServiceState::Running), FirstContent::fetch_link);
    // A true first argument keeps the page; otherwise the second one decides between the two
    // notices.
    EXPECT_EQ(fetch_failure(true, true), FetchFailure::keep_page);
    EXPECT_EQ(fetch_failure(false, true), FetchFailure::not_answering);
    EXPECT_EQ(fetch_failure(false, false), FetchFailure::cannot_run);
}

// Time stands still until a test moves now, so waits of many seconds take no real time. Both
// readings come from the same field.
class ManualClock final : public Clock {
public:
    std::uint64_t monotonic_ms() const override { return now; }
    std::uint64_t unix_ms() const override { return now; }
    u64 now = 1000;
};

TEST(AgentChoice, LinkFetchRetriesEvery150MsFor15Seconds) {
    ManualClock clock;
    std::vector<u64> tries;
    // The pause moves the clock instead of sleeping. Without that step the fetch would see no time
    // pass and could not reach its limit.
    const auto pause = [&](u64 ms) { clock.now += ms; };

    // An agent that answers after 10 s is shown then.
    Result<std::string> late = fetch_link_patiently(
        [&]() -> Result<std::string> {
            tries.push_back(clock.now);
            // Tries fall every 150 ms, so the first one at or past 10 s is at 10,050 ms, the 68th.
            if (clock.now - 1000 < 10'000) return Error("no running agent found");
            return std::string("http://127.0.0.1:1/#ticket=t");
        },
        clock, pause);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, "http://127.0.0.1:1/#ticket=t");
    EXPECT_EQ(tries.at(1) - tries.at(0), 150u);

    // One that never answers: the last error, once 15 s have passed.
    tries.clear();
    // The clock must go back to 1000 because the offsets below are counted from there.
    clock.now = 1000;
    Result<std::string> never = fetch_link_patiently(
        [&]() -> Result<std::string> {
            tries.push_back(clock.now);
            return Error("cannot reach the agent");
        },
        clock, pause);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().to_string(), "cannot reach the agent");
    EXPECT_GE(tries.back() - 1000, 15'000u);
    EXPECT_LT(tries.back() - 1000, 15'150u);
    // Tries at 0, 150 and so on up to 15,000 ms make 100 pauses and 101 tries, so one last try is
    // still made when the limit is reached.
    EXPECT_EQ(tries.size(), 101u);
}

}  // namespace
}  // namespace veskaloom::app

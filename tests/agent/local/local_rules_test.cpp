// The pure rules of the local app server: which peers are local, query numbers, the ticket
// store, the secrets, the error body and the embedded files.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/local/front.hpp"
#include "agent/local/local_server.hpp"
#include "agent/local/tickets.hpp"
#include "agent/local/web_files.hpp"
#include "json/output.hpp"
#include "local_fixture.hpp"

namespace veskaloom::local {
namespace {

// The port goes in twice, as the argument and in the context. Tests that send a Host header use
// the same port there, 47844, so that the head passes and another part of the request decides the
// verdict.
std::shared_ptr<LocalServer> server_on(u16 port) {
    LocalServerContext context;
    context.port = port;
    return new_local_server(port, std::string(test::k_token), nullptr, std::move(context),
                            runtime::new_event_log());
}

TEST(FrontChecks, OnlyLoopbackPeersAreLocal) {
    const std::shared_ptr<LocalServer> server = server_on(47844);
    http::request_header<> head;
    head.method(http::verb::get);
    head.target("/");
    head.set(http::field::host, "127.0.0.1:47844");
    struct Case {
        const char* peer;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},         {"127.0.0.5", true}, {"127.255.255.254", true}, {"::1", true},
        {"::ffff:127.0.0.1", false}, {"10.0.0.1", false}, {"192.0.2.1", false},      {"::", false},
        {"fe80::1", false},
    };
    for (const Case& row : cases) {
        // The parse result is dereferenced unchecked, so each peer in the table must be a
        // well-formed address.
        const Outcome<RequestVerdict, ApiError> verdict =
            check_request(*server, head, *IpAddress::parse(row.peer));
        if (row.local) {
            EXPECT_TRUE(verdict) << row.peer;
        } else {
            // This has to be an assertion that stops the test, because the next line reads the
            // error, which exists only on a refusal.
            ASSERT_FALSE(verdict) << row.peer;
            EXPECT_EQ(verdict.error(), refusal::not_local) << row.peer;
        }
    }
}

// The head carries no token at all, and the verdict is its own value, session, rather than a plain
// pass. It also shows that localhost is accepted as the host name when Origin names the same host
// and port.
TEST(FrontChecks, TheSessionExchangeNeedsNoToken) {
    const std::shared_ptr<LocalServer> server = server_on(47844);
    http::request_header<> head;
    head.method(http::verb::post);
    head.target("/local/v1/session");
    head.set(http::field::host, "localhost:47844");
    head.set(http::field::origin, "http://localhost:47844");
    head.set(http::field::content_type, "application/json");
    const Outcome<RequestVerdict, ApiError> verdict = check_request(*server, head, Ipv4Address(127, 0, 0, 1));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, RequestVerdict::session);
}

TEST(QueryNumber, FirstPieceThatIsANumber) {
    struct Case {
        const char* target;
        std::optional<u64> limit;
    };
    // A piece that has the right name but no valid number is skipped and the search goes on:
    // limit=abc is passed over and the later 20 is taken. One leading plus is allowed, two are
    // not. 18446744073709551615 is the largest u64; one more overflows, so that piece is skipped
    // and 4 wins. The name must match whole, so limitx does not count, and percent escapes are not
    // decoded, so 1%30 is not read as 10.
    const Case cases[] = {
        {"/local/v1/events?limit=abc&limit=20", 20},
        {"/local/v1/events?limit=", std::nullopt},
        {"/local/v1/events?limit=+7", 7},
        {"/local/v1/events?limit=++7", std::nullopt},
        {"/local/v1/events?limit=-1", std::nullopt},
        {"/local/v1/events?limitx=5", std::nullopt},
        {"/local/v1/events?after=3&limit=5", 5},
        {"/local/v1/events?limit=18446744073709551615", 18446744073709551615u},
        {"/local/v1/events?limit=18446744073709551616&limit=4", 4},
        {"/local/v1/events?limit=1%30", std::nullopt},
        {"/local/v1/events?limit", std::nullopt},
        {"/local/v1/events", std::nullopt},
        {"/local/v1/events?&&limit=9&", 9},
    };
    for (const Case& row : cases) EXPECT_EQ(query_number(row.target, "limit"), row.limit) << row.target;
}

TEST(RequestPath, WithoutTheQuery) {
    EXPECT_EQ(request_path("/assets/a.js?v=1"), "/assets/a.js");
    // An empty path before the question mark becomes the root path, so callers never see an empty
    // string here.
    EXPECT_EQ(request_path("?x"), "/");
    EXPECT_EQ(request_path("/"), "/");
}

std::string ticket_text(int n) {
    std::string text = std::to_string(n);
    // Zeros are put in front until the text has the full secret length, so each number gives a
    // different ticket of valid form. The number must not have more digits than that length, or
    // the unsigned subtraction would wrap around.
    text.insert(0, k_secret_text_size - text.size(), '0');
    return text;
}

TEST(TicketStore, TheSeventeenthTicketPushesOutTheOldest) {
    TicketStore store;
    // Tickets are added at 1'000, 2'000 and so on up to 17'000. At 20'000 even the first is only
    // 19'000 ms old, far from the 600'000 ms at which tickets expire, so its refusal can only come
    // from the limit of sixteen.
    for (int i = 1; i <= 17; ++i) store.add(ticket_text(i), static_cast<u64>(i) * 1000);
    EXPECT_FALSE(store.redeem(ticket_text(1), 20'000));
    for (int i = 2; i <= 17; ++i) EXPECT_TRUE(store.redeem(ticket_text(i), 20'000)) << i;
}

TEST(TicketStore, ExpiredTicketsGoFirstAndMakeRoom) {
    TicketStore store;
    store.add(ticket_text(1), 0);
    // With the first ticket these fill all sixteen places. At 600'000 the first is exactly 600'000
    // ms old and has expired, while these are 500'000 ms old and still good.
    for (int i = 2; i <= 16; ++i) store.add(ticket_text(i), 100'000);
    store.add(ticket_text(17), 600'000);  // the first has expired: no live ticket is pushed out
    for (int i = 2; i <= 17; ++i) EXPECT_TRUE(store.redeem(ticket_text(i), 600'000)) << i;
    EXPECT_FALSE(store.redeem(ticket_text(1), 600'000));
}

TEST(TicketStore, ATicketIsTakenOnceAndOnlyWhole) {
    TicketStore store;
    store.add(ticket_text(5), 0);
    // The three wrong texts come before the right one on purpose: they also prove that a failed
    // attempt does not use up the stored ticket. Only the exact text takes it, and then it is
    // gone.
    EXPECT_FALSE(store.redeem(ticket_text(5).substr(1), 0));
    EXPECT_FALSE(store.redeem(ticket_text(5) + " ", 0));
    EXPECT_FALSE(store.redeem("", 0));
    EXPECT_TRUE(store.redeem(ticket_text(5), 0));
    EXPECT_FALSE(store.redeem(ticket_text(5), 0));
}

TEST(Secrets, SixtyFourLowercaseHexDigits) {
    // A fixed seed makes the run repeatable. Both secrets come from the same generator, so the
    // second draw must continue from where the first ended to differ from it.
    SeededRandom random(7);
    const std::optional<std::string> first = new_secret_text(random);
    const std::optional<std::string> second = new_secret_text(random);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(is_secret_text(*first));
    EXPECT_NE(*first, *second);
    // Each text breaks one rule: one digit short, one too many, upper case, and a letter just past
    // f in a text of the right length.
    EXPECT_FALSE(is_secret_text(std::string(63, 'a')));
    EXPECT_FALSE(is_secret_text(std::string(65, 'a')));
    EXPECT_FALSE(is_secret_text(std::string(64, 'A')));
    EXPECT_FALSE(is_secret_text(std::string(63, 'a') + "g"));

    const std::shared_ptr<LocalServer> server = server_on(1);
    EXPECT_TRUE(token_matches(*server, test::k_token));
    // A token with its first character missing and one with an extra character at the end must
    // both fail, so a match on part of the token is not enough.
    EXPECT_FALSE(token_matches(*server, std::string(test::k_token).substr(1)));
    EXPECT_FALSE(token_matches(*server, std::string(test::k_token) + "0"));
}

TEST(Answers, TheErrorBody) {
    const Answer answer = error_response(refusal::wrong_host);
    EXPECT_EQ(answer.result(), http::status::misdirected_request);
    EXPECT_EQ(answer[http::field::content_type], "application/json");
    EXPECT_EQ(
        std::get<std::string>(answer.body()),
        R"({"error":{"code":"wrong_host","message":"Open this page as http://127.0.0.1 with veskaloom open."}})");
    EXPECT_EQ(answer[http::field::content_length],
              std::to_string(std::get<std::string>(answer.body()).size()));
}

TEST(Answers, JsonFromOutsideIsWrittenWithReplacementCharacters) {
    // The byte ff can never occur in UTF-8, so it is written as U+FFFD, whose UTF-8 form is ef bf
    // bd. The keys are given as b, a and come out as a, b, because the output orders them by name.
    const Answer answer = json_response(http::status::ok, json::Value{{"b", "x\xff"}, {"a", 1}});
    EXPECT_EQ(std::get<std::string>(answer.body()), "{\"a\":1,\"b\":\"x\xef\xbf\xbd\"}");
}

TEST(WebFiles, ContentTypesByExtension) {
    // Extensions are compared with their case, so .JS is not taken for .js. An unknown, empty or
    // absent extension gives the general binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"/a.js", "text/javascript; charset=utf-8"},
        {"/a.mjs", "text/javascript; charset=utf-8"},
        {"/a.css", "text/css; charset=utf-8"},
        {"/a.html", "text/html; charset=utf-8"},
        {"/a.json", "application/json"},
        {"/a.webmanifest", "application/json"},
        {"/a.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/a.webp", "image/webp"},
        {"/a.ico", "image/x-icon"},
        {"/a.woff2", "font/woff2"},
        {"/a.txt", "text/plain; charset=utf-8"},
        {"/a.JS", "application/octet-stream"},
        {"/a.bin", "application/octet-stream"},
        {"/a", "application/octet-stream"},
        {"/a.", "application/octet-stream"},
        {"/x.tar.gz", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(WebFiles, TablesAreSortedByPath) {
    for (const EmbeddedTable table :
         {test::sample_web_files(), test::fallback_web_files(), app_web_files()}) {
        EXPECT_TRUE(
            std::is_sorted(table.begin(), table.end(),
                           [](const EmbeddedEntry& a, const EmbeddedEntry& b) { return a.path < b.path; }));
        EXPECT_TRUE(find_embedded_file(table, "/index.html")) << "every build has an index page";
    }
    // The size of the sample is pinned, so adding or removing a sample file means changing this
    // number too.
    EXPECT_EQ(test::sample_web_files().size(), 7u);
}

TEST(WebFiles, Lookup) {
    const EmbeddedTable table = test::sample_web_files();
    const ByteView index = *find_embedded_file(table, "/index.html");
    struct Case {
        const char* path;
        bool found;
        const char* content_type;
        bool immutable;
        bool is_index;
    };
    // A path whose last segment has no extension gets the index page, so that pages of the app can
    // be opened directly; /assets/ counts too, since its last segment is empty. A path with an
    // extension must match an entry exactly: case matters, and dot segments and percent escapes
    // are neither resolved nor decoded. Only the files under /assets/ are marked immutable.
    const Case cases[] = {
        {"/", true, "text/html; charset=utf-8", false, true},
        {"/index.html", true, "text/html; charset=utf-8", false, true},
        {"/settings", true, "text/html; charset=utf-8", false, true},
        {"/games/minecraft-java", true, "text/html; charset=utf-8", false, true},
        {"/assets/", true, "text/html; charset=utf-8", false, true},
        {"/assets/index-Ba1KbcKV.js", true, "text/javascript; charset=utf-8", true, false},
        {"/assets/de-Ab_-12cD.svg", true, "image/svg+xml", true, false},
        {"/favicon.svg", true, "image/svg+xml", false, false},
        {"/favicon.ico", false, "", false, false},
        {"/ASSETS/index-Ba1KbcKV.js", false, "", false, false},
        {"/assets/../favicon.svg", false, "", false, false},
        {"/../../etc/passwd.txt", false, "", false, false},
        {"/assets/%2e%2e/favicon.svg", false, "", false, false},
    };
    for (const Case& row : cases) {
        const std::optional<EmbeddedFile> file = lookup_embedded_asset(table, row.path);
        ASSERT_EQ(file.has_value(), row.found) << row.path;
        // The rows that are not found end here; their remaining columns are only fillers.
        if (!file) continue;
        EXPECT_EQ(file->content_type, row.content_type) << row.path;
        EXPECT_EQ(file->immutable, row.immutable) << row.path;
        // This compares addresses, not contents: the bytes must be the very ones of the embedded
        // index page.
        EXPECT_EQ(file->bytes.data() == index.data(), row.is_index) << row.path;
    }
}

TEST(WebFiles, TheFallbackPageSaysTheAppIsMissing) {
    const Answer answer = serve_asset(test::fallback_web_files(), "/");
    EXPECT_EQ(answer.result(), http::status::ok);
    const std::string_view page = as_text(std::get<ByteView>(answer.body()));
    // The exact size is pinned, so any edit to the fallback page has to change this number as
    // well.
    EXPECT_EQ(page.size(), 616u);
    EXPECT_NE(page.find("<h1>The app is not included in this build</h1>"), std::string_view::npos);
    EXPECT_NE(page.find("content=\"dark light\""), std::string_view::npos);
    EXPECT_NE(page.find("<code>veskaloom status</code>"), std::string_view::npos);
    EXPECT_NE(page.find("<code>veskaloom doctor</code>"), std::string_view::npos);
    EXPECT_NE(page.find("<code>apps/client</code>"), std::string_view::npos);
    EXPECT_EQ(as_text(std::get<ByteView>(serve_asset(test::fallback_web_files(), "/settings").body())), page);
    EXPECT_EQ(serve_asset(test::fallback_web_files(), "/assets/index-Ba1KbcKV.js").result(),
              http::status::not_found);
}

}  // namespace
}  // namespace veskaloom::local

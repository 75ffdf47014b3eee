// The local app server in a real browser: headless Chromium opens a one-time app link and
// shows the fallback page; a page of another origin can neither read the API nor post to it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "local_fixture.hpp"
#include "platform/process.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::local {
namespace {

using namespace test;

// The page's DOM once it has settled (virtual time lets its scripts and fetches finish).
std::string dom_of(const std::string& url) {
    const veskaloom::test::TempDir profile;
    Result<platform::ProgramOutput> chromium = platform::run_program(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=10000", "--dump-dom", url},
        std::chrono::seconds(60));
    EXPECT_TRUE(chromium) << (chromium ? "" : chromium.error().to_string());
    if (!chromium) return {};
    EXPECT_EQ(chromium->exit_code, 0) << chromium->err;
    return chromium->out;
}

TEST(Browser, AOneTimeLinkShowsTheFallbackPage) {
    LocalApp app([](LocalServer& server) { server.web_files = test::fallback_web_files(); });
    const std::string dom = dom_of(app.origin() + "/#ticket=" + issue_ticket(app.server()));
    EXPECT_NE(dom.find("<title>Veskaloom</title>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h1>The app is not included in this build</h1>"), std::string::npos) << dom;
}

// What a page of another origin tries, written into its #out element.
std::string foreign_page(const LocalApp& app, const std::string& ticket) {
    return R"(<!doctype html><html><body><pre id="out">pending</pre><script>
const app = ")" +
           app.origin() + R"(";
const outcome = (promise) => promise.then((r) => r.type === "opaque" ? "opaque" : "read " + r.status, () => "blocked");
(async () => {
  const tried = [
    "api:" + await outcome(fetch(app + "/local/v1/nothing-here", {headers: {Authorization: "Bearer )" +
           std::string(k_token) + R"("}})),
    "file:" + await outcome(fetch(app + "/favicon.svg")),
    "json-post:" + await outcome(fetch(app + "/local/v1/session", {method: "POST",
        headers: {"Content-Type": "application/json"}, body: JSON.stringify({ticket: ")" +
           ticket + R"("})})),
    "plain-post:" + await outcome(fetch(app + "/local/v1/session", {method: "POST", mode: "no-cors",
        headers: {"Content-Type": "text/plain"}, body: JSON.stringify({ticket: ")" +
           ticket + R"("})})),
  ];
  document.getElementById("out").textContent = tried.join(" ");
})();
</script></body></html>)";
}

TEST(Browser, APageOfAnotherOriginCanNeitherReadTheApiNorPostToIt) {
    LocalApp app;
    const std::string ticket = issue_ticket(app.server());
    veskaloom::test::HttpStub other_site;
    other_site.on("GET", "/page",
                  {veskaloom::test::StubResponse(200, foreign_page(app, ticket))
                       .with_header("content-type", "text/html; charset=utf-8")});

    const std::string dom = dom_of(other_site.url("/page"));
    EXPECT_NE(dom.find("api:blocked file:blocked json-post:blocked plain-post:blocked"), std::string::npos)
        << dom;

    // Whatever of it reached the server was refused: the ticket is still good for the app itself.
    const std::string body = R"({"ticket":")" + ticket + R"("})";
    std::optional<Reply> exchange =
        Client(app.port())
            .ask(request_text("POST", "/local/v1/session",
                              "Host: " + app.host() + "\r\nOrigin: " + app.origin() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n") +
                 body);
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->result_int(), 200u);
}

}  // namespace
}  // namespace veskaloom::local

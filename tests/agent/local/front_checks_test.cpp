// Every front check, one row per rule, asked over real HTTP on loopback. A request that passes
// reaches its handler: a file, or the API router, which knows no path named "nothing-here".

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/output.hpp"
#include "local_fixture.hpp"

namespace veskaloom::local {
namespace {

using namespace test;

constexpr std::string_view k_routed = "No such thing.";  // the router's answer: the checks passed
const std::string k_api = "/local/v1/nothing-here";

struct FrontCase {
    std::string name;
    std::string method;
    std::string target;
    std::string headers;  // "{host}", "{origin}" and "{token}" stand for the server's own
    unsigned status;
    std::string code;     // empty for an answer that is not an error
    std::string message;  // checked when not empty
};

std::string filled(std::string text, const LocalApp& app) {
    const std::pair<std::string_view, std::string> holes[] = {{"{host}", app.host()},
                                                              {"{origin}", app.origin()},
                                                              {"{token}", std::string(k_token)},
                                                              {"{port}", std::to_string(app.port())}};
    for (const auto& [hole, value] : holes)
        for (std::size_t at; (at = text.find(hole)) != std::string::npos;)
            text.replace(at, hole.size(), value);
    return text;
}

const std::string k_host = "Host: {host}\r\n";
const std::string k_bearer = "Authorization: Bearer {token}\r\n";
const std::string k_json = "Content-Type: application/json\r\n";
const std::string k_own_origin = "Origin: {origin}\r\n";

const std::vector<FrontCase> k_cases = {
    {"file", "GET", "/", k_host, 200, "", ""},
    {"file_head", "HEAD", "/favicon.svg", k_host, 200, "", ""},
    {"host_in_capitals", "GET", "/", "Host: LOCALHOST:{port}\r\n", 200, "", ""},
    {"absolute_form", "GET", "http://{host}/", k_host, 400, "bad_request", "Use a normal request path."},
    {"authority_form", "CONNECT", "{host}", k_host, 400, "bad_request", ""},
    {"dns_rebinding", "GET", "/", "Host: attacker.example:{port}\r\n", 421, "wrong_host",
     "Open this page as http://127.0.0.1 with veskaloom open."},
    {"host_without_port", "GET", "/", "Host: localhost\r\n", 421, "wrong_host", ""},
    {"host_with_other_port", "GET", "/", "Host: 127.0.0.1:80\r\n", 421, "wrong_host", ""},
    {"host_ipv6", "GET", "/", "Host: [::1]:{port}\r\n", 421, "wrong_host", ""},
    {"two_hosts", "GET", "/", k_host + k_host, 421, "wrong_host", ""},
    {"no_host", "GET", "/", "", 421, "wrong_host", ""},
    {"options_on_api", "OPTIONS", k_api, k_host + k_own_origin, 405, "method_not_allowed",
     "Not allowed here."},
    {"options_on_file", "OPTIONS", "/", k_host, 405, "method_not_allowed", ""},
    {"post_to_file", "POST", "/", k_host + k_own_origin + k_json, 405, "method_not_allowed", ""},
    {"local_without_slash_is_a_file", "GET", "/local", k_host, 200, "", ""},
    {"localfoo_is_a_file", "GET", "/localfoo", k_host, 200, "", ""},
    {"post_to_local_without_slash", "POST", "/local", k_host, 405, "method_not_allowed", ""},
    {"foreign_origin", "GET", k_api, k_host + "Origin: http://attacker.example\r\n" + k_bearer, 403,
     "cross_origin", "Requests from other websites are not allowed."},
    {"origin_of_another_port", "GET", k_api, k_host + "Origin: http://127.0.0.1:1\r\n" + k_bearer, 403,
     "cross_origin", ""},
    {"own_origin_in_capitals", "GET", k_api, k_host + "Origin: HTTP://LOCALHOST:{port}\r\n" + k_bearer, 404,
     "not_found", std::string(k_routed)},
    {"same_site_fetch", "GET", k_api, k_host + k_own_origin + "Sec-Fetch-Site: same-site\r\n" + k_bearer, 403,
     "cross_origin", ""},
    {"cross_site_fetch_without_origin", "GET", k_api, k_host + "Sec-Fetch-Site: cross-site\r\n" + k_bearer,
     403, "cross_origin", ""},
    {"same_origin_fetch", "GET", k_api, k_host + k_own_origin + "Sec-Fetch-Site: same-origin\r\n" + k_bearer,
     404, "not_found", std::string(k_routed)},
    {"script_without_origin", "GET", k_api, k_host + k_bearer, 404, "not_found", std::string(k_routed)},
    {"cross_origin_post", "POST", k_api, k_host + k_json + k_bearer, 403, "origin_required",
     "This request must come from the Veskaloom page."},
    {"post_as_text", "POST", k_api, k_host + k_own_origin + "Content-Type: text/plain\r\n" + k_bearer, 415,
     "json_required", "Send JSON."},
    {"post_without_content_type", "POST", k_api, k_host + k_own_origin + k_bearer, 415, "json_required", ""},
    {"post_as_json_in_capitals", "POST", k_api,
     k_host + k_own_origin + "Content-Type: Application/JSON; charset=utf-8\r\n" + k_bearer, 404, "not_found",
     std::string(k_routed)},
    {"missing_token", "GET", k_api, k_host, 401, "unauthorized",
     "This page needs a fresh link. Run veskaloom open to get one."},
    {"wrong_token", "GET", k_api,
     k_host + "Authorization: Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdee\r\n",
     401, "unauthorized", ""},
    {"short_token", "GET", k_api, k_host + "Authorization: Bearer 0123\r\n", 401, "unauthorized", ""},
    {"bearer_in_lower_case", "GET", k_api, k_host + "Authorization: bearer {token}\r\n", 401, "unauthorized",
     ""},
    {"token_with_spaces_around", "GET", k_api, k_host + "Authorization: Bearer  {token} \r\n", 404,
     "not_found", std::string(k_routed)},
    {"session_path_by_get_needs_the_token", "GET", "/local/v1/session", k_host, 401, "unauthorized", ""},
    {"session_exchange_needs_an_origin", "POST", "/local/v1/session", k_host + k_json, 403, "origin_required",
     ""},
    {"session_exchange_needs_json", "POST", "/local/v1/session", k_host + k_own_origin, 415, "json_required",
     ""},
};

class FrontChecks : public ::testing::TestWithParam<FrontCase> {
protected:
    static void SetUpTestSuite() { app_ = new LocalApp(); }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    static LocalApp* app_;
};

LocalApp* FrontChecks::app_ = nullptr;

TEST_P(FrontChecks, Answer) {
    const FrontCase& row = GetParam();
    Client client(app_->port());
    const bool head = row.method == "HEAD";
    std::optional<Reply> reply =
        client.ask(request_text(row.method, filled(row.target, *app_), filled(row.headers, *app_)), head);
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->result_int(), row.status);
    if (!row.code.empty()) {
        EXPECT_EQ((*reply)[beast::http::field::content_type], "application/json");
        const json::Value body = json::Value::parse(reply->body());
        EXPECT_EQ(body["error"]["code"], row.code) << reply->body();
        if (!row.message.empty()) {
            EXPECT_EQ(body["error"]["message"], row.message);
        }
    }
    // Refused or not, the connection stays usable.
    std::optional<Reply> again = client.ask(request_text("GET", "/", filled(k_host, *app_)));
    ASSERT_TRUE(again) << "the connection ended";
    EXPECT_EQ(again->result_int(), 200u);
}

TEST_F(FrontChecks, AnyLoopbackPeerIsServed) {
    Client client(app_->port(), Ipv4Address(127, 0, 0, 5));
    std::optional<Reply> reply = client.ask(request_text("GET", "/", filled(k_host, *app_)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Table, FrontChecks, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<FrontCase>& row) { return row.param.name; });

}  // namespace
}  // namespace veskaloom::local

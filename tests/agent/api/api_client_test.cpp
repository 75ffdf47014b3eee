// The client against a real HTTPS server on loopback, with a certificate from a CA made for
// the test and trusted through SSL_CERT_FILE.

#include "agent/api/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/error_body.hpp"
#include "agent/api/health_check.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::api {
namespace {

using namespace std::chrono_literals;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// Copies the bytes, so the string does not depend on the lifetime of the body.
std::string text_of(const ByteBuffer& body) { return std::string(as_text(body)); }

// The order of the members matters, since they are built from top to bottom: the CA needs the
// directory, the trust setting and the server certificate need the CA, and the client is created
// once that trust is in place. They are destroyed in the reverse order.
class ApiClientTest : public testing::Test {
protected:
    test::TempDir dir;
    test::TestCa ca{dir.path()};
    test::TrustedCa trusted{ca};
    HttpStub stub{ca.issue("server")};
    ApiClient client = api_http_agent(10s);

    // The one answer of the stub's route "/r".
    ApiResult get_answer(const StubResponse& response) {
        // Some tests call this in a loop with a different response each time, so they rely on a
        // new registration taking the place of the earlier one for the route.
        stub.on("GET", "/r", {response});
        return client.get(stub.url("/r"), std::nullopt);
    }
};

TEST_F(ApiClientTest, GetSendsTheUserAgentAndNoHeaderOfItsOwnBeyond) {
    stub.on("GET", "/agent/v1/claims/c1?x=1", {StubResponse(200, "{\"status\":\"pending\"}")});

    const ApiResult result = api_get(client, stub.url("/agent/v1/claims/c1?x=1"), std::nullopt);

    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    // A missing Retry-After must stay distinct from a wait of 0 seconds.
    EXPECT_EQ(result->retry_after, std::nullopt);
    EXPECT_EQ(text_of(result->body), "{\"status\":\"pending\"}");
    const std::vector<StubRequest> requests = stub.requests();
    // Asserted, not just expected, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "veskaloom-agent/0.1.0");
    // Without a bearer the header must be absent altogether, not present with an empty value. The
    // same holds for the content type of a request that has no body.
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
}

TEST_F(ApiClientTest, BearerGoesOnlyIntoTheAuthorizationHeader) {
    stub.on("GET", "/poll", {StubResponse()});
    // The caller passes the bare token; the "Bearer " prefix expected below is added by the
    // client.
    ASSERT_TRUE(client.get(stub.url("/poll"), "s3cret-Poll_token"));
    EXPECT_EQ(stub.requests().at(0).header("authorization"), "Bearer s3cret-Poll_token");
}

TEST_F(ApiClientTest, PostSendsJsonWithItsHeaders) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, "{\"claim_id\":\"c1\"}")});
    const std::string body = R"({"agent_version":"0.1.0","device_name":"pc"})";

    const ApiResult result =
        api_post_json(client, stub.url("/agent/v1/claims"), as_bytes(body), std::nullopt);

    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(text_of(result->body), "{\"claim_id\":\"c1\"}");
    const StubRequest request = stub.requests().at(0);
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "veskaloom-agent/0.1.0");
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    // libcurl can add "Expect: 100-continue" to a large upload by itself, so its absence has to be
    // checked.
    EXPECT_EQ(request.header("expect"), std::nullopt);
}

TEST_F(ApiClientTest, EmptyPostBodyIsSentEmpty) {
    stub.on("POST", "/empty", {StubResponse(204)});
    // An empty view still has to go out as a POST with an explicit length of 0, and an answer
    // without a body counts as a success.
    const ApiResult result = client.post_json(stub.url("/empty"), ByteView(), std::nullopt);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 204);
    EXPECT_EQ(stub.requests().at(0).header("content-length"), "0");
}

TEST_F(ApiClientTest, LargePostIsSentWithoutWaitingForContinue) {
    stub.on("POST", "/agent/v1/bug-reports", {StubResponse(201, "{\"id\":7}")});
    // 900 KiB of text and two quotes make a JSON string of 921602 bytes, large enough to show
    // whether a big upload arrives complete.
    const std::string body = "\"" + std::string(900 * 1024, 'x') + "\"";
    const ApiResult result = client.post_json(stub.url("/agent/v1/bug-reports"), as_bytes(body), "token");
    ASSERT_TRUE(result) << result.error().text;
    // Only the sizes are compared, so a failure does not print the whole body.
    EXPECT_EQ(stub.requests().at(0).body.size(), body.size());
    EXPECT_EQ(stub.requests().at(0).header("authorization"), "Bearer token");
}

TEST_F(ApiClientTest, ErrorStatusesAreAnswers) {
    // A result is a failure only when no complete HTTP answer arrived. Judging the status is left
    // to the caller, who would otherwise lose the headers and body of a 429 or 503.
    for (unsigned status : {404u, 409u, 429u, 500u, 503u}) {
        const ApiResult result = get_answer(StubResponse(status, "{}"));
        ASSERT_TRUE(result) << status << ": " << result.error().text;
        EXPECT_EQ(result->status, status);
    }
}

TEST_F(ApiClientTest, SlowDownAnswerCarriesItsWaitAndErrorBody) {
    // The header says 7 and the body says 9, so a mix-up of the two waits would show.
    const ApiResult result =
        get_answer(StubResponse(429, R"({"error":{"code":"slow_down","details":{"interval":9}}})")
                       .with_header("Retry-After", "7")
                       .with_header("Content-Type", "application/json"));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 429);
    EXPECT_EQ(result->retry_after, 7u);
    const std::optional<ApiErrorDetail> detail = parse_api_error(result->body);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->code, "slow_down");
    EXPECT_EQ(detail->details["interval"], 9);
}

TEST_F(ApiClientTest, RetryAfterAsItArrives) {
    // The headers to send with one answer and the wait expected from them; no value means that the
    // client reports no wait.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<u64> seconds;
    };
    // These values go over a real connection, so header handling counts as well as parsing: names
    // match in either letter case, and of two headers the first wins, 5 and not 9. A date, a
    // negative number, a byte outside ASCII and 2^64, one more than a u64 holds, all give no wait
    // but leave the answer itself intact.
    const Case cases[] = {
        {{{"retry-after", "120"}}, 120},
        {{{"Retry-After", "+7"}}, 7},
        {{{"Retry-After", "   30   "}}, 30},
        {{{"Retry-After", "5"}, {"Retry-After", "9"}}, 5},
        {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
        {{{"Retry-After", "-1"}}, std::nullopt},
        {{{"Retry-After", "3\x80"}}, std::nullopt},
        {{{"Retry-After", "18446744073709551616"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        StubResponse response(503);
        // Set as a whole list, because a case may repeat a header name or have no header at all.
        response.headers = c.headers;
        const ApiResult result = get_answer(response);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->retry_after, c.seconds) << c.headers.front().second;
    }
}

TEST_F(ApiClientTest, BodyIsCutAtOneMebibyte) {
    // Three mebibytes of repeating letters. The period of 26 does not divide a power-of-two block
    // size, so a lost or repeated block would shift the pattern and fail the comparison.
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);

    const ApiResult cut = get_answer(StubResponse(200, large));
    // Going over the limit is not an error: the status stays usable and the body is the first
    // 1048576 bytes.
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->status, 200);
    EXPECT_EQ(text_of(cut->body), large.substr(0, 1048576));

    // A body of exactly the limit must come through whole, which catches a limit that is off by
    // one.
    const ApiResult whole = get_answer(StubResponse(200, large.substr(0, 1048576)));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->body.size(), 1048576u);
}

TEST_F(ApiClientTest, RedirectIsReturnedNotFollowed) {
    // The target has an answer of its own, so a followed redirect would show up as a 200 and as a
    // request for /new.
    stub.on("GET", "/new", {StubResponse(200, "moved here")});
    for (unsigned status : {301u, 302u, 307u, 308u}) {
        const ApiResult result = get_answer(StubResponse(status).with_header("Location", stub.url("/new")));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, status);
    }
    for (const StubRequest& request : stub.requests()) EXPECT_EQ(request.target, "/r");
}

TEST_F(ApiClientTest, KeepsItsConnectionForTheNextRequest) {
    stub.on("GET", "/a", {StubResponse()});
    ASSERT_TRUE(client.get(stub.url("/a"), std::nullopt));
    // A copy has to share the connection that the original opened: two requests, but one
    // connection.
    const ApiClient copy = client;
    ASSERT_TRUE(copy.get(stub.url("/a"), std::nullopt));
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(stub.connections(), 1u);
}

TEST_F(ApiClientTest, ServesSeveralThreadsAtOnce) {
    stub.on("GET", "/a", {StubResponse(200, "ok")});
    std::vector<std::thread> threads;
    // The threads only count good answers, and the one check runs after the join: 4 threads with 5
    // requests each make 20.
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const ApiResult result = client.get(stub.url("/a"), std::nullopt);
                if (result && result->status == 200 && text_of(result->body) == "ok") ++answered;
            }
        });
    }
    // The lambdas hold references to locals of this test, so the threads must end before it
    // returns and before the count is read.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answered, 20);
}

TEST_F(ApiClientTest, BearerWithALineBreakIsNotSent) {
    stub.on("GET", "/poll", {StubResponse()});
    // In a header, CR LF ends the line, so the rest of this secret would arrive as a header of its
    // own. The client must refuse before it sends anything, which is why the stub has to see no
    // request.
    const ApiResult result = client.get(stub.url("/poll"), "secret\r\nx-injected: 1");
    ASSERT_FALSE(result);
    // The message describes the problem without repeating the secret, so it does not carry the
    // secret into logs.
    EXPECT_EQ(result.error().text, "the bearer secret holds a control character and cannot be sent");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ApiClientTest, HealthCheckAsksHealthz) {
    stub.on("GET", "/healthz", {StubResponse(200, "ok").with_header("Retry-After", "3")});
    // Only the base URL is passed; the path /healthz is added by the function under test.
    const ApiResult result = check_api_health(stub.url());
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->retry_after, 3u);
    EXPECT_EQ(text_of(result->body), "ok");
}

// Requests that get no answer, each with the client's own text.
TEST_F(ApiClientTest, TimeLimitEndsAStalledAnswer) {
    // The limit of 300 ms lies far below the 5 s delay of the answer. The 3 s bound checked below
    // lies between them, with room for a slow machine, so it fails only if the client waits for
    // the server.
    const ApiClient quick = api_http_agent(300ms);
    stub.on("GET", "/slow", {StubResponse().after(5s)});
    const auto started = std::chrono::steady_clock::now();
    const ApiResult result = quick.get(stub.url("/slow"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_NE(result.error().text.find("timed out"), std::string::npos) << result.error().text;
}

TEST_F(ApiClientTest, BodyCutShortIsAFailure) {
    // Unlike a body cut at the client's own limit, one that ends before its announced length must
    // not pass as an answer, although its status line arrived.
    const ApiResult result = get_answer(StubResponse(200, std::string(100, 'x')).cut_after(10));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().text.empty());
}

TEST_F(ApiClientTest, UntrustedCertificateIsRefused) {
    // A second CA in the same directory, under another name. The fixture trusts only its own CA,
    // so a certificate from this one must fail verification.
    const test::TestCa stranger(dir.path(), "stranger");
    HttpStub impostor(stranger.issue("impostor"));
    impostor.on("GET", "/r", {StubResponse()});
    const ApiResult result = client.get(impostor.url("/r"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
    EXPECT_EQ(result.error().display(), "network error: " + result.error().text);
    // Verification happens during the TLS handshake, so no HTTP request, and with it no bearer,
    // may reach the server.
    EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(ApiClientTest, CertificateForAnotherNameIsRefused) {
    // The issuer is the trusted CA, but the certificate names api.example.com while the request
    // goes to the stub's own address. Only the check of the name can refuse it.
    HttpStub elsewhere(ca.issue("elsewhere", {"DNS:api.example.com"}));
    elsewhere.on("GET", "/r", {StubResponse()});
    const ApiResult result = client.get(elsewhere.url("/r"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ApiClientTest, RefusedConnectionAndUnknownHostAreFailures) {
    // The inner block starts a stub to get a port number and stops it again, so that nothing is
    // expected to listen there when the client connects.
    u16 closed_port = 0;
    {
        HttpStub gone;
        closed_port = gone.port();
    }
    const ApiClient quick = api_http_agent(3s);
    const auto started = std::chrono::steady_clock::now();
    // The top-level domain .invalid is reserved and never resolves in public DNS.
    const std::string urls[] = {"https://127.0.0.1:" + std::to_string(closed_port) + "/",
                                "https://no-such-host.invalid/"};
    for (const std::string& url : urls) {
        const ApiResult result = quick.get(url, std::nullopt);
        ASSERT_FALSE(result) << url;
        EXPECT_FALSE(result.error().text.empty());
    }
    // Two attempts of at most 3 s each take 6 s, and one more second is allowed as slack.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
}

TEST_F(ApiClientTest, OnlyHttpAndHttpsAreSpoken) {
    // A stub without a certificate speaks plain HTTP, which the client itself accepts; limiting it
    // to this machine is a rule of normalize_api_url.
    HttpStub plain;
    plain.on("GET", "/r", {StubResponse(200, "plain")});
    const ApiResult result = client.get(plain.url("/r"), std::nullopt);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(text_of(result->body), "plain");

    // The ftp URL names a port where the stub is listening, so its refusal comes from the scheme
    // and not from a failed connection. The message check holds the other two to the same reason.
    const std::string urls[] = {"ftp://127.0.0.1:" + std::to_string(plain.port()) + "/r",
                                "file:///etc/hostname", "gopher://127.0.0.1/"};
    for (const std::string& url : urls) {
        const ApiResult refused = client.get(url, std::nullopt);
        ASSERT_FALSE(refused) << url;
        EXPECT_NE(refused.error().text.find("not supported"), std::string::npos) << refused.error().text;
    }
}

}  // namespace
}  // namespace veskaloom::api

// The local app server on real sockets: the session exchange, the connection limits, the head
// time limit and size limit, bodies left unread, files with their headers and HEAD.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/session.hpp"
#include "json/output.hpp"
#include "local_fixture.hpp"

namespace veskaloom::local {
namespace {

using namespace test;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Call this only on a reply known to be a refusal, since it expects the JSON error body with a
// code in it.
std::string error_code(const Reply& reply) {
    return json::Value::parse(reply.body())["error"]["code"].get<std::string>();
}

class LocalServerTest : public ::testing::Test {
protected:
    std::string host_line() const { return "Host: " + app_.host() + "\r\n"; }
    std::string get(std::string_view target) const { return request_text("GET", target, host_line()); }
    // The length is taken from the body, which is sent exactly as given, so tests can pass broken
    // JSON. Host, Origin and content type are those the exchange accepts, which leaves the body to
    // decide the outcome.
    std::string session(std::string_view body) const {
        return request_text("POST", "/local/v1/session",
                            host_line() + "Origin: " + app_.origin() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n") +
               std::string(body);
    }
    // Each call opens a connection of its own and closes it on return. Tests that need several
    // requests on one connection hold a Client themselves.
    std::optional<Reply> ask(std::string_view request, bool head = false) {
        Client client(app_.port());
        return client.ask(request, head);
    }

    // Must stay declared before app_: the server keeps a pointer to this clock, and members are
    // destroyed in reverse order, so the app goes first.
    ManualClock clock_;
    LocalApp app_{[this](LocalServer& server) { server.clock = &clock_; }};
};

TEST_F(LocalServerTest, ATicketIsExchangedForTheTokenOnce) {
    const std::string ticket = issue_ticket(app_.server());
    const std::string body = R"({"ticket":")" + ticket + R"("})";
    std::optional<Reply> first = ask(session(body));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result_int(), 200u);
    EXPECT_EQ(first->body(), R"({"token":")" + std::string(k_token) + R"("})");
    EXPECT_EQ((*first)[beast::http::field::cache_control], "no-store");

    // The same bytes are sent again, so the only difference is that the ticket has been taken.
    std::optional<Reply> again = ask(session(body));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result_int(), 401u);
    EXPECT_EQ(json::Value::parse(again->body())["error"],
              (json::Value{{"code", "ticket_used"}, {"message", std::string(k_ticket_used.message)}}));
}

TEST_F(LocalServerTest, ATicketWorksFor599SecondsAndNotAt600) {
    const std::string young = issue_ticket(app_.server());
    // Two tickets are needed because a successful exchange uses one up. Both are issued at the
    // same clock time: the first is tried at an age of 599'999 ms and passes, the second one
    // millisecond later, at exactly 600'000, and fails.
    const std::string old = issue_ticket(app_.server());
    clock_.advance(599'999);
    EXPECT_EQ(ask(session(R"({"ticket":")" + young + R"("})"))->result_int(), 200u);
    clock_.advance(1);
    EXPECT_EQ(ask(session(R"({"ticket":")" + old + R"("})"))->result_int(), 401u);
}

TEST_F(LocalServerTest, SessionBodies) {
    const std::string ticket = issue_ticket(app_.server());
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        const char* code;
    };
    // A body that parses but holds no usable ticket gets 401, and so does an empty body. Text that
    // is not JSON, or that repeats a key, gets 400. The last row is all white space like
    // only_white_space, yet it gets 413, so size is decided before the content is parsed.
    const std::vector<Case> cases = {
        {"ticket_as_number", R"({"ticket":123})", 401, "ticket_used"},
        {"empty_object", "{}", 401, "ticket_used"},
        {"empty_body", "", 401, "ticket_used"},
        {"not_an_object", R"(["a"])", 401, "ticket_used"},
        {"ticket_with_a_space_after", R"({"ticket":")" + ticket + R"( "})", 401, "ticket_used"},
        {"not_json", "{", 400, "bad_json"},
        {"only_white_space", "  ", 400, "bad_json"},
        {"a_key_twice", R"({"ticket":"a","ticket":"b"})", 400, "bad_json"},
        {"too_large", std::string(k_json_body_limit + 1, ' '), 413, "too_large"},
    };
    for (const Case& row : cases) {
        std::optional<Reply> reply = ask(session(row.body));
        ASSERT_TRUE(reply) << row.name;
        EXPECT_EQ(reply->result_int(), row.status) << row.name;
        EXPECT_EQ(error_code(*reply), row.code) << row.name;
    }
    EXPECT_EQ(ask(session(R"({"ticket":")" + ticket + R"("})"))->result_int(), 200u)
        << "the ticket outlived every failed exchange";
}

TEST_F(LocalServerTest, ABodyOfTheLimitIsReadWhole) {
    std::string body = R"({"ticket":")" + issue_ticket(app_.server()) + R"("})";
    // JSON allows white space at the end, so padding with spaces brings the body to exactly the
    // limit while it stays valid. Together with the too_large row above this fixes the border to
    // the byte.
    body.resize(k_json_body_limit, ' ');
    EXPECT_EQ(ask(session(body))->result_int(), 200u);
}

TEST_F(LocalServerTest, FilesCarryTheirTypeAndCachingAndEveryAnswerTheSecurityHeaders) {
    struct Case {
        const char* target;
        unsigned status;
        const char* content_type;
        const char* cache_control;
    };
    // Only files under /assets/ may be cached, for 31536000 seconds, which is 365 days; pages,
    // other files and errors are no-store. A query does not change which file is found. The
    // unknown path under /local/v1 gives 401 rather than 404, because the request has no token.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "no-store"},
        {"/index.html", 200, "text/html; charset=utf-8", "no-store"},
        {"/games/minecraft-java", 200, "text/html; charset=utf-8", "no-store"},
        {"/favicon.svg", 200, "image/svg+xml", "no-store"},
        {"/assets/index-Ba1KbcKV.js", 200, "text/javascript; charset=utf-8",
         "public, max-age=31536000, immutable"},
        {"/assets/index-Ba1KbcKV.js?v=1", 200, "text/javascript; charset=utf-8",
         "public, max-age=31536000, immutable"},
        {"/assets/factorio-wide-XyZ12_-a.webp", 200, "image/webp", "public, max-age=31536000, immutable"},
        {"/robots.txt", 200, "text/plain; charset=utf-8", "no-store"},
        {"/assets/missing.js", 404, "application/json", "no-store"},
        {"/ASSETS/index-Ba1KbcKV.js", 404, "application/json", "no-store"},
        {"/assets/../favicon.svg", 404, "application/json", "no-store"},
        {"/local/v1/nothing-here", 401, "application/json", "no-store"},
    };
    for (const Case& row : cases) {
        std::optional<Reply> reply = ask(get(row.target));
        ASSERT_TRUE(reply) << row.target;
        EXPECT_EQ(reply->result_int(), row.status) << row.target;
        EXPECT_EQ((*reply)[beast::http::field::content_type], row.content_type) << row.target;
        EXPECT_EQ((*reply)[beast::http::field::cache_control], row.cache_control) << row.target;
        EXPECT_EQ(
            (*reply)["content-security-policy"],
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'")
            << row.target;
        EXPECT_EQ((*reply)["x-content-type-options"], "nosniff") << row.target;
        EXPECT_EQ((*reply)["x-frame-options"], "DENY") << row.target;
        EXPECT_EQ((*reply)["referrer-policy"], "no-referrer") << row.target;
        EXPECT_EQ((*reply)["cross-origin-opener-policy"], "same-origin") << row.target;
        EXPECT_EQ((*reply)["cross-origin-resource-policy"], "same-origin") << row.target;
        EXPECT_EQ((*reply)["permissions-policy"],
                  "camera=(), microphone=(), geolocation=(), usb=(), payment=()")
            << row.target;
        // The 401 row is left out, since its code is a different one.
        if (row.status == 404) {
            EXPECT_EQ(error_code(*reply), "not_found") << row.target;
        }
    }
}

TEST_F(LocalServerTest, HeadOfAnAssetHasTheHeadersOfGetAndNoBody) {
    Client client(app_.port());
    std::optional<Reply> full = client.ask(get("/assets/index-Ba1KbcKV.js"));
    // The last argument tells the client that this answers a HEAD request: Content-Length names
    // the size of the file, but no bytes follow, and a reader that trusted it would wait for them.
    std::optional<Reply> head =
        client.ask(request_text("HEAD", "/assets/index-Ba1KbcKV.js", host_line()), true);
    ASSERT_TRUE(full && head);
    EXPECT_EQ(head->result_int(), 200u);
    EXPECT_EQ((*head)[beast::http::field::content_length], std::to_string(full->body().size()));
    EXPECT_EQ((*head)[beast::http::field::content_type], (*full)[beast::http::field::content_type]);
    EXPECT_EQ((*head)[beast::http::field::cache_control], (*full)[beast::http::field::cache_control]);
    EXPECT_TRUE(head->body().empty());
    // Had the HEAD answer carried a body, its bytes would spoil the next answer.
    std::optional<Reply> next = client.ask(get("/favicon.svg"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\"/>\n");
}

TEST_F(LocalServerTest, ARequestAfterAnUnreadBodyIsNeverServed) {
    // The body of the first request is itself a complete request. The server answers GET without
    // reading a body, so if it kept the connection, these bytes would be parsed as the next
    // request. It must therefore close the connection after the answer.
    const std::string smuggled = get("/favicon.svg");
    const std::string carrier =
        request_text("GET", "/",
                     host_line() + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
        smuggled;
    Client client(app_.port());
    // All of it is sent at once: the carrier, its body and then a real request for robots.txt.
    std::optional<Reply> first = client.ask(carrier + get("/robots.txt"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result_int(), 200u);
    EXPECT_FALSE(first->keep_alive());
    EXPECT_FALSE(client.receive()) << "neither the body nor the request after it was served";
}

TEST_F(LocalServerTest, ARequestAfterABodyThatWasReadIsServed) {
    Client client(app_.port());
    // The counterpart of the test above: the exchange reads its two-byte body whole, so the next
    // request starts at a known place. Even a 401 then leaves the connection open.
    std::optional<Reply> first = client.ask(session("{}") + get("/robots.txt"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result_int(), 401u);
    EXPECT_TRUE(first->keep_alive());
    std::optional<Reply> second = client.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), "User-agent: *\nDisallow: /\n");
}

TEST_F(LocalServerTest, ABodyPastTheLimitIsNotReadAndTheConnectionCloses) {
    Client client(app_.port());
    const std::string head =
        request_text("POST", "/local/v1/session",
                     host_line() + "Origin: " + app_.origin() +
                         "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n");
    std::optional<Reply> reply = client.ask(head + get("/robots.txt"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 413u);
    EXPECT_FALSE(reply->keep_alive());
    EXPECT_FALSE(client.receive());
}

TEST_F(LocalServerTest, AChunkedBodyPastTheLimitIsRefused) {
    Client client(app_.port());
    const std::string chunk(8000, ' ');
    std::string request =
        request_text("POST", "/local/v1/session",
                     host_line() + "Origin: " + app_.origin() +
                         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
    // A chunked body has no length in its head, so the limit can only be noticed while reading.
    // The chunk size is hexadecimal, 1f40 being 8000, and three chunks make 24'000 bytes. That
    // total must stay above k_json_body_limit for the test to hold.
    for (int i = 0; i < 3; ++i) request += "1f40\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    std::optional<Reply> reply = client.ask(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 413u);
    EXPECT_FALSE(reply->keep_alive());
}

TEST_F(LocalServerTest, AHeadOf32768BytesIsServedAndOneByteMoreIsNot) {
    const auto head_of = [&](std::size_t size) {
        const std::string start = "GET / HTTP/1.1\r\n" + host_line() + "X-Pad: ";
        // The four bytes taken off are the two line ends that close the head, so the result is
        // exactly size bytes long, blank line included. The size must be at least that of the
        // fixed start plus four.
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    std::optional<Reply> fits = ask(head_of(32768));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->result_int(), 200u);

    Client client(app_.port());
    client.send(head_of(32769));
    // A head that is too large gets no error answer, only a closed connection.
    EXPECT_TRUE(client.closed_without_answer());
}

TEST_F(LocalServerTest, AHeadDribbledPastTenSecondsEndsTheConnection) {
    Client client(app_.port());
    const std::string head = get("/");
    // This test runs on real time; the manual clock is never advanced here.
    const SteadyClock::time_point start = SteadyClock::now();
    std::atomic<bool> closed = false;
    std::thread dribble([&] {
        // One byte every 400 ms: the head would take 13.6 s, far past the limit.
        for (std::size_t i = 0; i + 2 < head.size() && !closed; ++i) {
            client.send(head.substr(i, 1));
            std::this_thread::sleep_for(400ms);
        }
    });
    EXPECT_TRUE(client.closed_without_answer());
    const auto after = SteadyClock::now() - start;
    // Set before the join, so that the thread leaves its loop after at most one more sleep. The
    // join must come before client goes out of scope, since the thread still sends through it.
    closed = true;
    dribble.join();
    // Timing begins only after the client has connected, so the lower bound leaves some room below
    // ten seconds.
    EXPECT_GE(after, 9500ms);
    EXPECT_LT(after, 12s);
}

TEST_F(LocalServerTest, The65thConnectionIsClosedAtOnceAndServedAgainWhenOneEnds) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < k_max_connections; ++i) {
        clients.push_back(std::make_unique<Client>(app_.port()));
        // Waiting for each answer makes sure the server has accepted this connection before the
        // next one is opened. The clients stay in the vector, so their connections remain open and
        // keep their places.
        std::optional<Reply> reply = clients.back()->ask(get("/robots.txt"));
        ASSERT_TRUE(reply) << "connection " << i + 1;
    }
    Client extra(app_.port());
    extra.send(get("/robots.txt"));
    const SteadyClock::time_point start = SteadyClock::now();
    EXPECT_TRUE(extra.closed_without_answer());
    EXPECT_LT(SteadyClock::now() - start, 2s);

    // The server learns of this close on its own thread, a little later. New connections are
    // therefore tried up to 50 times, 20 ms apart, before the test gives up.
    clients.front().reset();
    std::optional<Reply> served;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Client again(app_.port());
        served = again.ask(get("/robots.txt"));
        if (!served) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(served);
    EXPECT_EQ(served->result_int(), 200u);
}

// A listener for IPv6 and IPv4 alike on ::ffff:127.0.0.1, where an IPv4 client's address is
// IPv4-mapped.
platform::UniqueFd dual_stack_listener() {
    platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Must be turned off before the bind; otherwise the IPv6 socket could refuse IPv4 traffic,
    // depending on the system setting.
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed port lets the kernel choose a free one.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    // The fatal assertions need a function that returns void, so a failure here is only recorded
    // and the descriptor is returned all the same.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
}

TEST(LocalServerPeers, AnIpv4MappedPeerIsNotLocal) {
    LocalApp app(dual_stack_listener());
    Client client(app.port());
    // The Host header is right for this server, which leaves the peer address as the reason for
    // the 403.
    std::optional<Reply> reply = client.ask(request_text("GET", "/", "Host: " + app.host() + "\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 403u);
    EXPECT_EQ(error_code(*reply), "not_local");
}

}  // namespace
}  // namespace veskaloom::local

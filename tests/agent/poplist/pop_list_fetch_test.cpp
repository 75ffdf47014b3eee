// The PoP-list refresh against real HTTPS servers on loopback serving lists signed with the
// list tool's builder.

#include "agent/poplist/pop_list_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::poplist {
namespace {

using namespace std::chrono_literals;
using namespace poplist::test;
using veskaloom::test::HttpStub;
using veskaloom::test::StubResponse;

// The raw form is the body with the signature directly behind it, with no separator or length
// between them.
std::string raw_form(const SignedPopList& list) {
    std::string raw(as_text(list.body));
    raw.append(as_text(list.signature));
    return raw;
}

// Serves lists over HTTPS with a certificate from a test authority. The members depend on the ones
// above them: the authority needs the folder, the trust and the server certificate need the
// authority, and the key list needs the key. Their order must therefore be kept.
class PopListFetch : public testing::Test {
protected:
    veskaloom::test::TempDir dir;
    veskaloom::test::TestCa ca{dir.path()};
    veskaloom::test::TrustedCa trusted{ca};
    HttpStub stub{ca.issue("server")};
    Ed25519KeyPair key = test_key(1);
    std::vector<Ed25519PublicKey> keys{key.public_key};
    // Short enough that a stalled URL does not hold the test up.
    api::ApiClient client = api::api_http_agent(1s);

    // Registers the answer for the path and returns the full URL, which the tests also expect as
    // the list's source or at the start of an error.
    std::string serve(const std::string& path, StubResponse response) {
        stub.on("GET", path, {std::move(response)});
        return stub.url(path);
    }
    // The line breaks around the text are deliberate: each test that uses this also checks that
    // surrounding white space is accepted.
    std::string serve_text(const std::string& path, u64 serial) {
        return serve(path,
                     StubResponse(200, "\n" + encode_signed_pop_list(signed_sample(serial, key)) + "\r\n"));
    }

    PopListFetched fetch(const std::vector<std::string>& urls, u64 current_serial) {
        return fetch_pop_list(client, urls, keys, current_serial);
    }
};

// Returns a fixed text for the other outcomes, so a comparison with an expected error fails with a
// readable message instead of reading a variant that is not there.
std::string failure_of(const PopListFetched& fetched) {
    const auto* failed = std::get_if<PopListFetched::Failed>(&fetched.outcome);
    return failed ? failed->error : "not a failure";
}

TEST_F(PopListFetch, NewerListAsTextOrRawBytes) {
    const SignedPopList signed_list = signed_sample(8, key);
    const std::string text_url = serve_text("/text", 8);
    const std::string raw_url = serve("/raw", StubResponse(200, raw_form(signed_list)));

    // Both URLs carry the same list with serial 8, newer than the current 7, so the two forms must
    // give equal results except for the source.
    for (const std::string& url : {text_url, raw_url}) {
        PopListFetched fetched = fetch({url}, 7);
        auto* newer = std::get_if<PopListFetched::Newer>(&fetched.outcome);
        ASSERT_NE(newer, nullptr) << url << ": " << failure_of(fetched);
        EXPECT_EQ(newer->list.list, sample_list(8));
        EXPECT_EQ(newer->list.source, url);
        EXPECT_EQ(newer->list.signed_list, signed_list);
        EXPECT_TRUE(newer->list.ports.empty());
    }
}

// The 503 is passed over and the list with serial 9 is taken, although the next URL has serial 10.
// The order of the URLs decides, not the highest serial, and the request count shows that the
// third was never asked.
TEST_F(PopListFetch, FirstNewerListEndsTheRun) {
    const std::vector<std::string> urls{serve("/down", StubResponse(503)), serve_text("/a", 9),
                                        serve_text("/b", 10)};

    PopListFetched fetched = fetch(urls, 7);

    auto* newer = std::get_if<PopListFetched::Newer>(&fetched.outcome);
    ASSERT_NE(newer, nullptr) << failure_of(fetched);
    EXPECT_EQ(newer->list.list.serial, 9u);
    EXPECT_EQ(newer->list.source, urls[1]);
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(PopListFetch, NextUrlIsTriedAfterAnUnreachableOne) {
    u16 closed_port = 0;
    {
        // The server is closed again at the end of this block, which leaves a port number where
        // nothing should be listening.
        HttpStub gone;
        closed_port = gone.port();
    }
    const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port) + "/v1/poplist";
    PopListFetched fetched = fetch({dead, serve_text("/ok", 8)}, 7);
    EXPECT_TRUE(std::holds_alternative<PopListFetched::Newer>(fetched.outcome)) << failure_of(fetched);
}

TEST_F(PopListFetch, LastFailureIsReportedAndNotNewerIsNoFailure) {
    const std::string missing = serve("/missing", StubResponse(404, "no list here"));
    const std::string same = serve_text("/same", 7);
    const std::string stalled = serve("/stalled", StubResponse().after(5s));

    // Two URLs fail here, and the later failure is the one reported. The stalled answer would come
    // after 5 seconds, but the client gives up after 1.
    const std::string timed_out = failure_of(fetch({missing, same, stalled}, 7));
    EXPECT_TRUE(timed_out.starts_with(stalled + ": ")) << timed_out;
    EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;

    // Both lists after the 404 are readable but not newer than 7. They neither count as failures
    // nor clear the earlier one, so the 404 is still reported.
    EXPECT_EQ(failure_of(fetch({missing, same, serve_text("/older", 6)}, 7)), missing + ": HTTP 404");
}

TEST_F(PopListFetch, UpToDateWhenNothingIsNewerOrThereAreNoUrls) {
    EXPECT_TRUE(std::holds_alternative<PopListFetched::UpToDate>(
        fetch({serve_text("/same", 7), serve_text("/older", 3)}, 7).outcome));
    EXPECT_TRUE(std::holds_alternative<PopListFetched::UpToDate>(fetch({}, 7).outcome));
    // The two requests belong to the first fetch; the one without URLs sent none.
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(PopListFetch, ListThatDoesNotVerifyIsAFailure) {
    // Serial 9 would be newer than 7, so it is the signature by an untrusted key that stops this
    // list.
    const std::string foreign =
        serve("/foreign", StubResponse(200, encode_signed_pop_list(signed_sample(9, test_key(2)))));
    EXPECT_EQ(failure_of(fetch({foreign}, 7)), foreign + ": PoP list signature does not verify");
}

TEST_F(PopListFetch, BodyFormIsChosenByItsFirstFourBytes) {
    // Valid Base64 text, but beginning "GSPL" it is taken as raw bytes: a body "GSPL" and a
    // signature of 64 'A's, which does not verify. Read as text it would be too short.
    const std::string gspl = serve("/gspl", StubResponse(200, "GSPL" + std::string(64, 'A')));
    EXPECT_EQ(failure_of(fetch({gspl}, 0)), gspl + ": PoP list signature does not verify");
    // Three bytes are text even when they are the start of the magic.
    const std::string gsp = serve("/gsp", StubResponse(200, "GSP"));
    EXPECT_EQ(failure_of(fetch({gsp}, 0)), gsp + ": PoP list body: invalid field: base64");
}

TEST_F(PopListFetch, BodyBeyondTheCapIsCut) {
    // A signed list padded to 3 MiB: only its first MiB is read, so its signature is never seen.
    std::string padded = raw_form(signed_sample(9, key));
    padded.resize(3 << 20, 'x');
    const std::string large = serve("/large", StubResponse(200, padded));

    // An oversized answer is not reported as too large, unlike a file given to read_pop_list_file.
    // The part that was read goes on to verification and fails there.
    EXPECT_EQ(failure_of(fetch({large}, 7)), large + ": PoP list signature does not verify");
}

TEST_F(PopListFetch, DefaultClientReachesTheList) {
    // Uses the overload that is not given a client, with the same server and certificate authority
    // as the other tests.
    PopListFetched fetched = fetch_pop_list(std::vector<std::string>{serve_text("/ok", 8)}, keys, 7);
    EXPECT_TRUE(std::holds_alternative<PopListFetched::Newer>(fetched.outcome)) << failure_of(fetched);
}

}  // namespace
}  // namespace veskaloom::poplist

// Raw request bytes through the request parser, as the server reads a head (32768 bytes at
// most), then through the front checks with a peer picked by the first byte. Whatever passes
// must be what the rules promise, checked here the long way round; whatever is refused must be
// refused with one of the front's own answers.

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/local/front.hpp"
#include "agent/local/local_server.hpp"
#include "agent/local/server.hpp"
#include "agent/local/web_files.hpp"
#include "fuzzkit/script.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::local;

constexpr u16 k_port = 47844;
constexpr std::string_view k_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void require(bool holds) {
    if (!holds) std::abort();
}

// Folds ASCII letters alone, whatever the locale, by adding the 32 that separates 'A' from 'a';
// other bytes stay as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

// Just the value is folded to lower case, so the entries in `allowed` must be written in lower
// case to match.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), lower(value)) != allowed.end();
}

// The choice wraps round the five addresses, so byte 9 gives index 4, 10.0.0.1. That one is not a
// loopback address, and check_passed aborts if a request from it gets through.
IpAddress peer_for(u8 choice) {
    const std::array<const char*, 5> peers = {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1",
                                              "10.0.0.1"};
    return *IpAddress::parse(peers[choice % peers.size()]);
}

// Rebuilds from the raw head what each verdict implies: the peer and Host rules hold for all three
// verdicts, then the switch adds the rules of the one given.
void check_passed(RequestVerdict verdict, const http::request_header<>& head, const IpAddress& peer) {
    require(peer.v4() ? peer.v4()->octets()[0] == 127 : peer.to_string() == "::1");
    // The lookup by field name below gives the first Host field, so a second one with another
    // value would go unseen without this count.
    require(head.count(http::field::host) == 1);
    require(one_of(head[http::field::host], {"127.0.0.1:47844", "localhost:47844"}));
    const std::string_view path = request_path(head.target());
    const bool api = path.starts_with("/local/");
    switch (verdict) {
        case RequestVerdict::asset:
            require(!api && (head.method() == http::verb::get || head.method() == http::verb::head));
            break;
        case RequestVerdict::session:
            require(head.method() == http::verb::post && path == "/local/v1/session");
            require(one_of(head[http::field::origin], {"http://127.0.0.1:47844", "http://localhost:47844"}));
            // A prefix test, because parameters such as a charset may follow the media type.
            require(lower(head[http::field::content_type]).starts_with("application/json"));
            break;
        case RequestVerdict::api: {
            require(api && head.method() != http::verb::options);
            std::string_view value = head[http::field::authorization];
            require(value.starts_with("Bearer "));
            value.remove_prefix(7);
            // The token must stand whole in the value, and the next check makes sure that
            // everything around it is blank. The token has no blanks itself, so with two spaces
            // before it the value has 66 characters, 66 - 64 = 2, and two blanks are counted.
            require(value.find(k_token) != std::string_view::npos);
            const auto blanks =
                std::count_if(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
            require(value.size() - k_token.size() == static_cast<std::size_t>(blanks));
            break;
        }
    }
    if (verdict == RequestVerdict::asset) {
        // A request passed as an asset is also served, so that odd paths from the fuzzer reach the
        // file lookup as well. The answer must be a found file or a plain 404, and a cache header
        // may appear just under /assets/.
        const Answer answer = serve_asset(app_web_files(), path);
        require(answer.result() == http::status::ok || answer.result() == http::status::not_found);
        require(answer.count(http::field::cache_control) == 0 || path.starts_with("/assets/"));
    }
}

// Compares with the listed refusals as whole values, so a new refusal in the front has to be added
// here or the first input that meets it aborts.
void check_refused(const ApiError& error) {
    namespace r = refusal;
    require(error == r::not_local || error == r::bad_request || error == r::wrong_host ||
            error == r::method_not_allowed || error == r::cross_origin || error == r::origin_required ||
            error == r::json_required || error == r::unauthorized);
}

// A number may come out of the query only if the target spells "limit=" somewhere. The test is
// one-way: a target that has the text may still yield nothing.
void check_query(std::string_view target) {
    const std::optional<u64> limit = query_number(target, "limit");
    if (limit) require(target.find("limit=") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and shared by all inputs of the process; the port and token must be the ones
    // check_passed expects, or genuine requests would be refused and the passing branches missed.
    static const std::shared_ptr<LocalServer> server = [] {
        LocalServerContext context;
        context.port = k_port;
        return new_local_server(k_port, std::string(k_token), nullptr, context, runtime::new_event_log());
    }();
    fuzzing::Script script(data, size);
    const IpAddress peer = peer_for(script.byte());
    const ByteView request = script.bytes(size);

    http::request_parser<http::string_body> parser;
    parser.header_limit(k_head_limit);
    // Without this a head that announces a body above the parser's default limit would end in a
    // parse error and not reach the front checks.
    parser.body_limit(boost::none);
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(request.data(), request.size()), error);
    // A broken or unfinished head has no verdict to check; a body that is still incomplete does
    // not matter.
    if (error || !parser.is_header_done()) return 0;

    const http::request_header<>& head = parser.get();
    // Runs before the verdict, so targets of requests that are refused go through the query reader
    // too.
    check_query(head.target());
    const Outcome<RequestVerdict, ApiError> verdict = check_request(*server, head, peer);
    if (verdict)
        check_passed(*verdict, head, peer);
    else
        check_refused(verdict.error());
    return 0;
}

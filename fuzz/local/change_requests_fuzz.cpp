// Any bytes as the JSON body of the app's change requests, through every reader of those bodies.
// What a reader accepts must be what the body says, checked here the long way round.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/local/change_requests.hpp"
#include "base/utf8.hpp"
#include "json/input.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::local;

void require(bool holds) {
    if (!holds) std::abort();
}

// A member that is present with a null value counts as present here, which is why check_locations
// tests a backup for null separately.
bool has(const json::Value& body, const char* name) { return body.is_object() && body.contains(name); }

// The accepted id is turned back into decimal digits and compared with the string in the body,
// after one plus sign and the leading zeros are taken off that string. "+007" becomes "7" and must
// have been read as 7, while "000" stops at "0" because the loop keeps the last character.
void check_id(const json::Value& body) {
    const std::optional<u64> id = server_id_member(body);
    if (!id) return;
    std::string_view text = body["id"].get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    require(text == std::to_string(*id));
}

void check_number(const json::Value& body, const char* name) {
    const std::optional<u16> number = small_number_member(body, name);
    if (!number) return;
    // Compared as i64, so that a value cut down to 16 bits would show: 65537 read as 1 fails here.
    require(body[name].is_number_integer() && body[name].get<i64>() == *number);
}

void check_proxy(const json::Value& body) {
    const std::optional<ProxyRequest> request = proxy_request(body);
    require(request.has_value() == (has(body, "tcp") || has(body, "udp")));
    if (!request) return;
    const bool tcp = request->transport == config::ProxyTransport::tcp;
    // With both members in the body the request has to be the tcp one, since tcp must then equal
    // true.
    require(tcp == has(body, "tcp"));
    if (!request->setting) return;
    require(request->setting->transport() == request->transport);
    require(body[tcp ? "tcp" : "udp"] == request->setting->version());
}

void check_locations(const json::Value& body) {
    using Kind = runtime::PickedLocations::Kind;
    const std::optional<runtime::PickedLocations> picked = locations_request(body);
    if (!picked) return;
    require(body["automatic"].is_boolean());
    require((picked->kind == Kind::automatic) == body["automatic"].get<bool>());
    if (picked->kind == Kind::automatic) return;
    require(body["primary"] == picked->primary);
    // A backup in the body may not be dropped silently: either it is the picked one, or it was
    // missing or null.
    if (picked->kind == Kind::primary_and_backup)
        require(body["backup"] == picked->backup);
    else
        require(!has(body, "backup") || body["backup"].is_null());
}

void check_bug_report(const json::Value& body) {
    const BugReportRequest request = bug_report_request(body);
    for (const std::string& text : {request.message, request.page}) {
        // Trimming a second time must change nothing, so the reader has already taken the outer
        // white space off.
        require(trim_white_space(text) == text);
        // UTF-8 spends at least one byte for each UTF-16 unit: an ASCII letter is one byte and one
        // unit, a character outside the basic plane four bytes and two units.
        require(utf16_length(text) <= text.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<json::Value> body =
        json::parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!body) return 0;
    check_id(*body);
    check_number(*body, "port");
    check_proxy(*body);
    (void)boost_request(*body);
    check_locations(*body);
    check_bug_report(*body);
    return 0;
}

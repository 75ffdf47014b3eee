/*
 * Checks a base URL by its text alone, without a name lookup. normalize_api_url trims it, picks
 * the scheme, asks is_this_machine about the host of a plain http URL, and leaves characters and
 * length to is_url_text.
 */
#include "agent/api/api_url.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "base/ipv4.hpp"
#include "base/utf8.hpp"

namespace veskaloom::api {

namespace {

constexpr std::size_t k_url_limit = 2048;
constexpr std::string_view k_https = "https://";
constexpr std::string_view k_http = "http://";

bool is_this_machine(std::string_view authority) {
    std::string_view host = authority;
    if (host.starts_with('[')) {
        // Without a closing bracket, find gives npos, the sum wraps to 0 and the host becomes
        // empty, which matches nothing.
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            host = host.substr(0, colon);
    }
    if (host == "localhost" || host == "[::1]") return true;
    const auto address = Ipv4Address::parse(host);
    return address && address->is_loopback();
}

// Valid UTF-8 without Unicode white space and without C0 or C1 control characters.
bool is_url_text(std::string_view text) {
    // The length limit also keeps the 32-bit offsets below in range.
    if (!is_valid_utf8(text) || text.size() > k_url_limit) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 code_point;
        U8_NEXT(bytes, offset, length, code_point);
        if (u_isUWhiteSpace(code_point) || code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F))
            return false;
    }
    return true;
}

Error refused(std::string_view url, std::string_view why) {
    return Error(std::string(url) + std::string(why), ErrorKind::invalid_input);
}

}  // namespace

Result<std::string> normalize_api_url(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    std::string_view url = trimmed;
    while (url.ends_with('/')) url.remove_suffix(1);

    // The scheme is judged before the slashes go, so that "https://" alone is an https URL
    // with nothing after it rather than one that lacks the scheme.
    std::string_view rest;
    if (trimmed.starts_with(k_https)) {
        rest = url.substr(std::min(url.size(), k_https.size()));
    } else if (trimmed.starts_with(k_http)) {
        rest = url.substr(std::min(url.size(), k_http.size()));
        if (!is_this_machine(rest.substr(0, rest.find_first_of("/?"))))
            return refused(url, " must start with https:// (plain http is allowed only to this machine)");
    } else {
        return refused(url, " must start with https://");
    }
    if (rest.empty() || !is_url_text(url)) return refused(url, " is not a valid URL");
    return std::string(url);
}

}  // namespace veskaloom::api

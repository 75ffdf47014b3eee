// The control plane's answer to a claim request, and the texts taken from it. What is accepted
// must keep the rules' promises: a claim id of 1 to 64 safe characters, texts without control
// characters within their limits, waits within their ranges, and a website of a plain scheme
// and host.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/claim/device_claim.hpp"
#include "base/utf8.hpp"

namespace {

using namespace veskaloom;

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
        if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9F)
            return true;
        ++at;
    }
    return false;
}

void check_clean(std::string_view text, std::size_t limit) {
    if (!is_valid_utf8(text) || has_control_character(text) || first_characters(text, limit) != text)
        std::abort();
}

void check_pending(std::string_view body) {
    const Result<claim::PendingClaim> pending = claim::read_pending_claim("https://api.example", body);
    if (!pending) return;
    const std::string& id = pending->claim_id;
    if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_';
        }))
        std::abort();
    check_clean(pending->user_code, claim::k_user_code_limit);
    check_clean(pending->verification_uri, claim::k_verification_uri_limit);
    if (pending->verification_uri_complete)
        check_clean(*pending->verification_uri_complete, claim::k_verification_uri_complete_limit);
    if (pending->expires_in.count() < 1 || pending->expires_in.count() > 3600) std::abort();
    if (pending->interval_s < 1 || pending->interval_s > 60) std::abort();
}

void check_website(std::string_view uri) {
    const std::optional<std::string> website = claim::website_of(uri);
    if (!website) return;
    const std::size_t separator = website->find("://");
    const std::string_view scheme = std::string_view(*website).substr(0, separator);
    const std::string_view host = std::string_view(*website).substr(separator + 3);
    if ((scheme != "http" && scheme != "https") || host.empty() ||
        host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.:[]") !=
            std::string_view::npos ||
        !uri.starts_with(*website))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_pending(text);
    check_website(text);
    if (is_valid_utf8(text)) check_clean(claim::clean_text(text, 16), 16);
    return 0;
}

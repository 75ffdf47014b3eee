// Texts that arrive from the control plane and the settings: a retry-after value, an error
// body and a base URL. What is accepted must be what the rules promise: a retry-after number
// written back is the trimmed digits without sign or leading zeros; an error code is at most
// 64 characters of valid UTF-8; a normalised URL normalises to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/api/api_client.hpp"
#include "agent/api/api_url.hpp"
#include "agent/api/error_body.hpp"
#include "base/utf8.hpp"

namespace {

using namespace veskaloom;

void check_retry_after(std::string_view text) {
    const auto seconds = api::parse_retry_after(text);
    if (!seconds) return;
    std::string_view digits = trim_white_space(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits != std::to_string(*seconds)) std::abort();
}

void check_error_body(std::string_view text) {
    const auto detail = api::parse_api_error(as_bytes(text));
    if (detail && (!is_valid_utf8(detail->code) ||
                   first_characters(detail->code, api::k_error_code_limit) != detail->code))
        std::abort();
}

void check_url(std::string_view text) {
    const Result<std::string> url = api::normalize_api_url(text);
    if (!url) return;
    if (url->size() > 2048 || !(url->starts_with("https://") || url->starts_with("http://"))) std::abort();
    const Result<std::string> again = api::normalize_api_url(*url);
    if (!again || *again != *url) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_retry_after(text);
    check_error_body(text);
    check_url(text);
    return 0;
}

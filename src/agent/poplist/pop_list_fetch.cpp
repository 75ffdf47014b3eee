/*
 * Passes each URL's answer through one chain of checks (HTTP status, signed form, signature,
 * serial) and stops at the first list that clears them all, so later URLs are not asked. Failures
 * overwrite one another in a single text that decides the final outcome.
 */
#include "agent/poplist/pop_list_fetch.hpp"

#include <fmt/format.h>

#include <optional>

namespace veskaloom::poplist {

PopListFetched fetch_pop_list(std::span<const std::string> urls,
                              std::span<const Ed25519PublicKey> trusted_keys, u64 current_serial) {
    return fetch_pop_list(api::api_http_agent(k_pop_list_fetch_limit), urls, trusted_keys, current_serial);
}

PopListFetched fetch_pop_list(const api::ApiClient& client, std::span<const std::string> urls,
                              std::span<const Ed25519PublicKey> trusted_keys, u64 current_serial) {
    std::optional<std::string> last_error;
    for (const std::string& url : urls) {
        const api::ApiResult answer = api::api_get(client, url, std::nullopt);
        if (!answer) {
            last_error = fmt::format("{}: {}", url, answer.error().text);
            continue;
        }
        if (answer->status != 200) {
            last_error = fmt::format("{}: HTTP {}", url, answer->status);
            continue;
        }
        auto signed_list = read_signed_pop_list(answer->body);
        // A form that cannot be read is put into the same error type as a failed verification, so
        // one check below covers both.
        auto list = signed_list ? load_pop_list(*signed_list, trusted_keys, true, current_serial)
                                : Outcome<PopList, PopListError>(signed_list.error());
        if (list) {
            return {PopListFetched::Newer{LoadedPopList{std::move(*list), url, std::move(*signed_list), {}}}};
        }
        if (list.error().kind != PopListError::Kind::not_newer)
            last_error = fmt::format("{}: {}", url, list.error().text());
    }
    // One failure outweighs answers that were not newer: if the first URL times out and the second
    // has the current serial, the outcome is Failed with the first one's text.
    if (last_error) return {PopListFetched::Failed{std::move(*last_error)}};
    return {PopListFetched::UpToDate{}};
}

}  // namespace veskaloom::poplist

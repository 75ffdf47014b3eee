#pragma once
// The PoP-list refresh: the download URLs are asked in order for a list newer than the one in
// use, and the first one that verifies is taken.

#include <chrono>
#include <span>
#include <string>
#include <variant>

#include "agent/api/api_client.hpp"
#include "agent/poplist/pop_list_file.hpp"

namespace veskaloom::poplist {

// The limit of each URL's request (its connect part stops at 6 s).
inline constexpr std::chrono::milliseconds k_pop_list_fetch_limit = std::chrono::seconds(10);

struct PopListFetched {
    struct Failed {
        std::string error;
    };
    // Every URL answered with a list that is not newer, or there were none.
    struct UpToDate {};
    struct Newer {
        LoadedPopList list;  // source: the URL it came from; signed_list set
    };

    std::variant<Failed, UpToDate, Newer> outcome;
};

// Asks each URL in order with a client limited to k_pop_list_fetch_limit. A body beginning
// "GSPL" is the raw signed form, any other the Base64 text; the list must verify under
// `trusted_keys` and have a serial above `current_serial`. The first such list ends the run.
// Otherwise the last failure is the error: "<url>: HTTP <status>" for an answer other than 200,
// "<url>: <client's text>" without an answer, "<url>: <list error>" for a list that does not
// verify; a list that is merely not newer is no failure. Blocks; runs in the blocking pool and
// logs nothing.
PopListFetched fetch_pop_list(std::span<const std::string> urls,
                              std::span<const Ed25519PublicKey> trusted_keys, u64 current_serial);

// The same with the caller's client.
PopListFetched fetch_pop_list(const api::ApiClient& client, std::span<const std::string> urls,
                              std::span<const Ed25519PublicKey> trusted_keys, u64 current_serial);

}  // namespace veskaloom::poplist

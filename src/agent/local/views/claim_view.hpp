#pragma once
// The app's claim as the browser app follows it (GET and POST /local/v1/claim, POST
// /local/v1/claim/cancel), and its error as the bug report carries it.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "json/output.hpp"

namespace veskaloom::local::views {

struct ClaimError {
    std::string code;    // a short constant code
    std::string detail;  // a sentence

    bool operator==(const ClaimError&) const = default;
};

struct ClaimView {
    std::string state = "idle";                // idle, starting, waiting, approved, failed or cancelled
    std::optional<std::string> code;           // the user code to confirm
    std::optional<std::string> approval_url;   // the approval page, with the code when it has one
    std::optional<std::string> approval_page;  // the approval page
    std::optional<u64> expires_in_s;
    std::string fingerprint;  // this agent's key fingerprint
    std::optional<std::string> account;
    std::optional<ClaimError> error;

    bool operator==(const ClaimView&) const = default;
};

// Appends the compact text: state, code, approval_url, approval_page, expires_in_s,
// fingerprint, account, error ({code, detail}), every key present, absent values as null.
void serialize_claim_view(const ClaimView& view, std::string& out);
// The value tree of an error (keys in byte order), for the bug report's claim section.
json::Value claim_error_value(const ClaimError& error);

}  // namespace veskaloom::local::views

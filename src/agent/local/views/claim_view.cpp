/*
 * Writes the claim state as compact text and its error as a value tree. The error has its own
 * record, which the claim record nests, so the error keeps the same keys in both places.
 */
#include "agent/local/views/claim_view.hpp"

#include "json/record.hpp"

namespace veskaloom::local::views {

namespace {

const json::Record<ClaimError>& claim_error_record() {
    static const auto record = json::Record<ClaimError>("ClaimError")
                                   .required("code", &ClaimError::code, json::string())
                                   .required("detail", &ClaimError::detail, json::string());
    return record;
}

const json::Record<ClaimView>& claim_view_record() {
    // A nullable member that is absent still gets its key with null. The order of the calls is the
    // key order of the text, and a member added to ClaimView must be added here to be written.
    static const auto record =
        json::Record<ClaimView>("ClaimView")
            .required("state", &ClaimView::state, json::string())
            .nullable("code", &ClaimView::code, json::string())
            .nullable("approval_url", &ClaimView::approval_url, json::string())
            .nullable("approval_page", &ClaimView::approval_page, json::string())
            .nullable("expires_in_s", &ClaimView::expires_in_s, json::unsigned_integer<u64>())
            .required("fingerprint", &ClaimView::fingerprint, json::string())
            .nullable("account", &ClaimView::account, json::string())
            .nullable("error", &ClaimView::error, claim_error_record());
    return record;
}

}  // namespace

void serialize_claim_view(const ClaimView& view, std::string& out) {
    json::write_text(claim_view_record(), view, out);
}

json::Value claim_error_value(const ClaimError& error) { return json::to_value(claim_error_record(), error); }

}  // namespace veskaloom::local::views

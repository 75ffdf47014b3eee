/*
 * Carries out the claim with the control plane: create_claim posts the agent's key,
 * read_pending_claim checks and cleans the answer, and poll_claim asks for the status until the
 * claim is approved, refused or out of time. run_claim chains these for the console and prints the
 * instructions between them. Time and output come in through ClaimClock and a stream, so the same
 * loop serves the app. claim_error_code finds the app's code for a failure in the message text,
 * which ties its checks to the wording used elsewhere here.
 */
#include "agent/claim/device_claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/api/api_url.hpp"
#include "agent/api/device_name.hpp"
#include "agent/api/error_body.hpp"
#include "base/key_text.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"

namespace veskaloom::claim {

namespace {

// A longer claim id is refused, while text over the three limits below is cut short by clean_text.
constexpr std::size_t k_claim_id_limit = 64;
constexpr std::size_t k_agent_id_limit = 64;
constexpr std::size_t k_account_label_limit = 128;
constexpr std::size_t k_unknown_status_limit = 32;
// Failed polls are reported for the first of a run and then every tenth.
constexpr u64 k_report_every = 10;
// Added to the wait when a 429 names no wait of its own.
constexpr u64 k_slow_down_step_s = 5;

// claim_error_code looks for the word "expired" in this text.
constexpr std::string_view k_expired =
    "the code expired before it was approved. Run `veskaloom claim` again for a new code";

// The control plane's answer to a claim request.
struct Created {
    std::string claim_id;
    std::string poll_secret;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    u64 expires_in = 0;
    u64 interval = 0;
};

const json::Record<Created>& created_record() {
    static const auto record =
        json::Record<Created>("Created")
            .required("claim_id", &Created::claim_id, json::string())
            .required("poll_secret", &Created::poll_secret, json::string())
            .required("user_code", &Created::user_code, json::string())
            .required("verification_uri", &Created::verification_uri, json::string())
            .nullable("verification_uri_complete", &Created::verification_uri_complete, json::string())
            .required("expires_in", &Created::expires_in, json::unsigned_integer<u64>())
            .required("interval", &Created::interval, json::unsigned_integer<u64>());
    return record;
}

// The control plane's answer to a poll.
struct Polled {
    std::string status;
    std::optional<std::string> agent_id;
    std::optional<std::string> account_label;
};

const json::Record<Polled>& polled_record() {
    static const auto record = json::Record<Polled>("Polled")
                                   .required("status", &Polled::status, json::string())
                                   .nullable("agent_id", &Polled::agent_id, json::string())
                                   .nullable("account_label", &Polled::account_label, json::string());
    return record;
}

// poll_claim puts the id into a URL path without escaping it, so a character such as a slash or a
// question mark would change the address asked for. An empty id fails too.
bool is_claim_id(std::string_view id) {
    return !id.empty() && id.size() <= k_claim_id_limit && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// The ASCII controls, DEL and the C1 range; terminals may act on these instead of showing them.
bool is_control_character(char32_t code_point) {
    return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

// The code point of a well-formed UTF-8 character of `length` bytes.
char32_t decode(std::string_view character) {
    const auto lead = static_cast<u8>(character[0]);
    if (character.size() == 1) return lead;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // The bytes C2 9B give 2, then 2 << 6 | 0x1B = 0x9B, a control character.
    char32_t code_point = lead & (0xFFu >> (character.size() + 1));
    for (std::size_t i = 1; i < character.size(); ++i)
        code_point = (code_point << 6) | (static_cast<u8>(character[i]) & 0x3Fu);
    return code_point;
}

// Writes one line; a failed write (or flush) ends the claim.
Result<void> write_line(std::ostream& out, std::string_view line) {
    out << line << '\n';
    // Without a flush a buffered line could stay unseen during the wait, and a write error would
    // not show in the test below.
    out.flush();
    if (!out) return Error("cannot write the claim's progress");
    return {};
}

// Zero becomes 1. Clamping comes before the conversion, because a huge u64 would not fit the
// signed count of seconds.
std::chrono::seconds clamp_seconds(u64 value, u64 limit) {
    return std::chrono::seconds(std::clamp<u64>(value, 1, limit));
}

// The wait after a 429: the interval the error body names, else the answer's retry-after, else
// a little longer than now; at least a second longer than now and at most the longest wait.
u64 slowed_down_wait(const api::ApiResponse& answer, u64 wait) {
    u64 next = wait + k_slow_down_step_s;
    const std::optional<api::ApiErrorDetail> detail = api::parse_api_error(answer.body);
    const json::Value* interval = nullptr;
    if (detail && detail->details.is_object()) {
        const auto found = detail->details.find("interval");
        if (found != detail->details.end()) interval = &*found;
    }
    // A negative or non-numeric interval is passed over, and then retry_after or the default step
    // decides.
    if (interval != nullptr && interval->is_number_unsigned())
        next = interval->get<u64>();
    else if (answer.retry_after)
        next = *answer.retry_after;
    // From a wait of 5, an answer without a hint gives 10 and a hint of 2 gives 6, as far as the
    // maximum allows.
    return std::min(std::max(next, wait + 1), k_max_poll_interval_s);
}

u64 doubled_wait(u64 wait) { return std::min(wait * 2, k_max_poll_interval_s); }

Result<state::ClaimRecord> approved(const PendingClaim& pending, const Polled& polled,
                                    const ClaimClock& clock, std::ostream& out) {
    state::ClaimRecord record{clean_text(polled.agent_id.value_or(""), k_agent_id_limit),
                              clean_text(polled.account_label.value_or(""), k_account_label_limit),
                              clock.unix_now(), pending.api_url, website_of(pending.verification_uri)};
    VK_TRY(write_line(out, fmt::format("Approved. This agent now belongs to {}.", record.account_label)));
    return record;
}

}  // namespace

void ConsoleClock::sleep(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

std::chrono::milliseconds ConsoleClock::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
}

u64 ConsoleClock::unix_now() const { return state::unix_time_secs(); }

// The kind alone gives this error its code, so claim_error_code does not depend on the wording.
ClaimError ClaimError::rejected() {
    return ClaimError(Kind::rejected,
                      Error("the claim was rejected in the dashboard. If that was a mistake, run "
                            "`veskaloom claim` again"));
}

ClaimError ClaimError::cancelled() { return ClaimError(Kind::cancelled, Error("the claim was cancelled")); }

std::string claim_request_body(const ClaimRequest& request) {
    const json::Value body = {{"agent_version", k_agent_version},
                              {"device_name", api::agent_device_name(request.device_name)},
                              {"os", k_claim_os},
                              {"public_key", encode_key_base64(request.public_key)}};
    return json::to_text(body);
}

Result<PendingClaim> create_claim(const api::ApiTransport& transport, const ClaimRequest& request) {
    // The normalized address is also what PendingClaim carries on, so the polls and the saved
    // record use the same one.
    const std::string url = VK_TRY(api::normalize_api_url(request.api_url));
    const std::string body = claim_request_body(request);
    api::ApiResult answer = transport.post_json(url + "/agent/v1/claims", as_bytes(body), std::nullopt);
    if (!answer) return claim_unreachable_error(url, answer.error());
    // Only 200 and 201 leave the switch, so the body is read as a claim for those alone.
    // claim_error_code recognizes the 409 and 429 texts by "already claimed" and "slow down".
    switch (answer->status) {
        case 200:
        case 201: break;
        case 409:
            return Error(
                "this agent's key is already claimed by an account. Start it with `veskaloom run`; "
                "to move it to another account, remove it in the dashboard first",
                ErrorKind::already_exists);
        case 429: return Error("the API asks to slow down; wait a minute and try again");
        default: {
            const std::optional<api::ApiErrorDetail> detail = api::parse_api_error(answer->body);
            return Error(fmt::format("the API refused the claim request (HTTP {} {})", answer->status,
                                     detail ? detail->code : ""));
        }
    }
    return read_pending_claim(url, as_text(answer->body));
}

Result<PendingClaim> read_pending_claim(std::string api_url, std::string_view body) {
    Created created =
        VK_TRY(json::read_text(body, created_record()).context("the API sent an unexpected claim response"));
    // The id is refused rather than cleaned, because a changed id would name a different claim.
    if (!is_claim_id(created.claim_id))
        return Error("the API sent an unexpected claim id", ErrorKind::invalid_data);
    std::optional<std::string> complete;
    if (created.verification_uri_complete)
        complete = clean_text(*created.verification_uri_complete, k_verification_uri_complete_limit);
    // poll_secret is taken over unchanged, because the API must get back exactly what it sent; the
    // texts shown to the user are cleaned. An interval of 0 becomes 1, so the loop does not poll
    // without a pause.
    return PendingClaim{std::move(api_url),
                        std::move(created.claim_id),
                        std::move(created.poll_secret),
                        clean_text(created.user_code, k_user_code_limit),
                        clean_text(created.verification_uri, k_verification_uri_limit),
                        std::move(complete),
                        clamp_seconds(created.expires_in, k_max_expires_in_s),
                        std::clamp<u64>(created.interval, 1, k_max_poll_interval_s)};
}

// Each round waits first and asks afterwards. An unreachable API, a 429 and a 5xx lengthen the
// wait up to the maximum and go on; "pending" goes on with the wait as it is, and nothing in the
// loop shortens it again. The other outcomes end the claim.
ClaimOutcome poll_claim(const api::ApiTransport& transport, const PendingClaim& pending, ClaimClock& clock,
                        std::ostream& out, const std::atomic<bool>& cancel) {
    const std::string url = pending.api_url + "/agent/v1/claims/" + pending.claim_id;
    const std::chrono::milliseconds start = clock.elapsed();
    u64 wait = pending.interval_s;
    u64 failures = 0;
    for (;;) {
        // Gives up when the next poll would fall after the expiry. With 600 s to live and a wait
        // of 5 s, a poll at 595 s allows one more at 600 s, while at 596 s the claim ends at once.
        if (clock.elapsed() - start + std::chrono::seconds(wait) > pending.expires_in)
            return ClaimError(Error(std::string(k_expired), ErrorKind::timed_out));
        clock.sleep(std::chrono::seconds(wait));
        // The sleep may have ended early because of the flag, so it is read before the next
        // request. A cancel during the request is noticed after the following sleep, unless the
        // answer ends the claim.
        if (cancel.load()) return ClaimError::cancelled();

        api::ApiResult answer = transport.get(url, pending.poll_secret);
        if (!answer) {
            // failures does not count the present one yet: 0 means the first of the run and 9 the
            // tenth.
            if (failures == 0 || (failures + 1) % k_report_every == 0) {
                Result<void> written = write_line(
                    out, fmt::format("Cannot reach the API ({}); still trying...", answer.error().text));
                if (!written) return ClaimError(written.release_error());
            }
            wait = doubled_wait(wait);
            ++failures;
            continue;
        }
        // An HTTP answer of whatever status shows that the API can be reached, so the next outage
        // is reported from its first failure again.
        failures = 0;
        const u16 status = answer->status;
        if (status == 200) {
            Result<Polled> polled = json::read_text(as_text(answer->body), polled_record())
                                        .context("the API sent an unexpected claim status");
            if (!polled) return ClaimError(polled.release_error());
            if (polled->status == "pending") continue;
            if (polled->status == "rejected") return ClaimError::rejected();
            if (polled->status != "approved")
                return ClaimError(Error(fmt::format("the API sent an unknown claim status `{}`",
                                                    clean_text(polled->status, k_unknown_status_limit)),
                                        ErrorKind::invalid_data));
            Result<state::ClaimRecord> record = approved(pending, *polled, clock, out);
            if (!record) return ClaimError(record.release_error());
            return record.release_value();
        }
        if (status == 404)
            return ClaimError(
                Error("the API no longer knows this claim (it expired or was replaced). Run "
                      "`veskaloom claim` again",
                      ErrorKind::not_found));
        if (status == 410) return ClaimError(Error(std::string(k_expired), ErrorKind::timed_out));
        if (status == 429) {
            wait = slowed_down_wait(*answer, wait);
            continue;
        }
        if (status >= 500) {
            wait = doubled_wait(wait);
            continue;
        }
        return ClaimError(Error(fmt::format("the API refused the status check (HTTP {})", status)));
    }
}

ClaimOutcome run_claim(const api::ApiTransport& transport, ClaimClock& clock, const ClaimRequest& request,
                       std::ostream& out) {
    Result<PendingClaim> pending = create_claim(transport, request);
    if (!pending) return ClaimError(pending.release_error());
    // Rounds up, so 61 s is shown as 2 minutes and a short-lived code never as 0.
    const auto minutes = (pending->expires_in.count() + 59) / 60;
    std::string instructions = fmt::format(
        "To connect this agent to your account:\n"
        "  1. Open {}\n"
        "  2. Enter the code {}\n",
        pending->verification_uri, pending->user_code);
    if (pending->verification_uri_complete)
        instructions += fmt::format("  (or open {} directly)\n", *pending->verification_uri_complete);
    // Computed here from the key itself, not taken from the API's answer, so the comparison with
    // the dashboard shows whether both mean the same key.
    instructions += fmt::format("  Check that the dashboard shows this key fingerprint: {}\n",
                                identity::format_fingerprint(identity::key_fingerprint(request.public_key)));
    instructions += fmt::format("Waiting for approval (the code expires in {} minutes)...", minutes);
    if (Result<void> written = write_line(out, instructions); !written)
        return ClaimError(written.release_error());
    const std::atomic<bool> never_cancelled{false};
    return poll_claim(transport, *pending, clock, out, never_cancelled);
}

std::string_view claim_error_code(const ClaimError& error) {
    switch (error.kind()) {
        case ClaimError::Kind::rejected: return "rejected";
        case ClaimError::Kind::cancelled: return "cancelled";
        case ClaimError::Kind::failed: break;
    }
    // Errors of kind failed carry no code, so the message decides. Rewording a message without its
    // part below turns its code into "other"; the first match wins.
    const std::string_view message = error.error().chain().front();
    const auto holds = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
    if (holds("expired") || holds("no longer knows this claim")) return "expired";
    if (message.starts_with("cannot reach")) return "no_internet";
    if (holds("already claimed")) return "already_claimed";
    if (holds("slow down")) return "busy";
    if (holds("must start with https") || holds("bad API URL") || holds("not a valid URL"))
        return "bad_api_url";
    return "other";
}

// The opening words matter: claim_error_code takes "cannot reach" at the start for "no_internet".
Error claim_unreachable_error(std::string_view url, const api::ApiError& error) {
    return Error(fmt::format("cannot reach {}: {}. Check your internet connection and the API URL", url,
                             error.display()),
                 ErrorKind::network_unreachable);
}

std::optional<std::string> website_of(std::string_view verification_uri) {
    const auto separator = verification_uri.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = verification_uri.substr(0, separator);
    std::string_view host = verification_uri.substr(separator + 3);
    // Cuts off path, query and fragment; without any of them find_first_of gives npos and the host
    // stays whole.
    host = host.substr(0, host.find_first_of("#/?"));
    // Colons and brackets admit a port and IPv6 addresses. An "@" is not in the set, so an address
    // with a user part yields nothing.
    const bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '[' || c == ']';
    });
    if ((scheme != "http" && scheme != "https") || !host_ok) return std::nullopt;
    return fmt::format("{}://{}", scheme, host);
}

// The limit counts characters that are kept, not bytes and not dropped ones: with a limit of 2,
// "a", ESC, "b", "c" gives "ab". Whole characters are copied, so the cut never splits one.
std::string clean_text(std::string_view text, std::size_t limit) {
    std::string kept;
    std::size_t characters = 0;
    while (!text.empty() && characters < limit) {
        const int length = utf8_next(text);
        // A negative length marks bytes that form no character; its size says how many to pass
        // over, so the loop still moves on.
        const auto size = static_cast<std::size_t>(length < 0 ? -length : length);
        // Text from the JSON reader is well-formed; anything else is dropped like a control.
        if (length > 0 && !is_control_character(decode(text.substr(0, size)))) {
            kept.append(text.substr(0, size));
            ++characters;
        }
        text.remove_prefix(size);
    }
    return kept;
}

}  // namespace veskaloom::claim

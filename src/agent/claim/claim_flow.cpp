/*
 * Runs the claim exchange for the app on a detached worker thread and keeps its progress for the
 * app to read. start sets up a fresh attempt and launches work, which calls exchange to create the
 * claim, publish the user code and poll, then record to store the outcome. The routes and the
 * worker meet in attempt_, which is guarded by mutex_; a cancel reaches the worker through a flag
 * that both hold.
 */
#include "agent/claim/claim_flow.hpp"

#include <fmt/format.h>

#include <mutex>
#include <streambuf>
#include <system_error>
#include <thread>

#include "agent/api/device_name.hpp"
#include "agent/claim/device_claim.hpp"
#include "base/async/executor.hpp"
#include "platform/device_name.hpp"
#include "platform/thread_name.hpp"

namespace veskaloom::claim {

using local::views::ClaimView;
using AttemptError = local::views::ClaimError;

namespace {

// Linux allows 15 characters in a thread name, and this one has exactly 15.
constexpr std::string_view k_thread_name = "veskaloom-claim";

// The attempt that the app follows.
struct Attempt {
    std::string state = "idle";
    std::optional<std::string> code;
    std::optional<std::string> approval_url;   // the page with the code filled in, when there is one
    std::optional<std::string> approval_page;  // the page where the code is entered
    std::optional<std::string> account;
    std::optional<AttemptError> error;
    std::optional<u64> deadline_ms;  // on the flow's monotonic clock
    // The worker holds its own pointer to this flag, so replacing the attempt leaves an old worker
    // with its old flag, and a new attempt begins with one that is not raised.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    bool under_way() const { return state == "starting" || state == "waiting"; }
    // Leaves the approval pages in place; cancel drops those itself.
    void clear_pending() {
        code.reset();
        deadline_ms.reset();
    }
};

// The app's own clock: sleeps end early on a cancel.
class AppClock final : public ClaimClock {
public:
    // Keeps a reference, so the flag must outlive the clock; in exchange it does, because work's
    // shared pointer holds it until the thread is done.
    explicit AppClock(const std::atomic<bool>& cancel) : cancel_(cancel) {}

    void sleep(std::chrono::seconds duration) override { wait_or_cancel(cancel_, duration); }
    std::chrono::milliseconds elapsed() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started_);
    }
    u64 unix_now() const override { return state::unix_time_secs(); }

private:
    const std::atomic<bool>& cancel_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The poll's console lines are not shown in the app.
class DroppedText final : public std::streambuf {
protected:
    // The base class's overflow reports end of file, which would put the stream in a failed state
    // and make write_line end the claim. Any value but eof counts as written.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

json::Value code_data(std::string_view code) { return json::Value{{"code", code}}; }

}  // namespace

class ClaimFlow {
public:
    // The fingerprint is computed from the parameter, not from public_key_: fingerprint_ is
    // declared first and so initialized first, when public_key_ holds nothing yet.
    ClaimFlow(platform::AgentPaths paths, std::optional<std::string> api_url,
              const identity::Key32& public_key, runtime::EventLog events, ClaimedCallback claimed,
              const Clock& clock)
        : paths_(std::move(paths)),
          fingerprint_(identity::format_fingerprint(identity::key_fingerprint(public_key))),
          api_url_(std::move(api_url)),
          public_key_(public_key),
          events_(std::move(events)),
          claimed_(std::move(claimed)),
          clock_(clock) {}

    ClaimView view() const {
        const std::lock_guard lock(mutex_);
        return view_locked();
    }

    const platform::AgentPaths& paths() const { return paths_; }
    const std::optional<std::string>& api_url() const { return api_url_; }
    const identity::Key32& public_key() const { return public_key_; }

    // self is this same flow; the detached thread gets a copy, so the flow lives until the worker
    // ends even if the app lets go of it.
    std::optional<ClaimView> start(const std::shared_ptr<ClaimFlow>& self,
                                   std::optional<std::string> device_name) {
        if (state::load_claim(paths_)) return std::nullopt;
        std::shared_ptr<std::atomic<bool>> cancel;
        {
            const std::lock_guard lock(mutex_);
            // Testing and replacing the attempt under one lock keeps two simultaneous starts from
            // both finding the flow free. A start that joins gets the current view, and its device
            // name is not used.
            if (attempt_.under_way()) return view_locked();
            attempt_ = Attempt{};
            attempt_.state = "starting";
            cancel = attempt_.cancel;
        }
        // The lock is released by now, which fail and view need: each takes the non-recursive
        // mutex_ itself.
        if (!api_url_) {
            fail("no_api_url", fmt::format("no API URL: set [api] url in {} or VESKALOOM_API_URL",
                                           paths_.config_file.string()));
            return view();
        }
        std::string name = api::agent_device_name(device_name ? *device_name : platform::host_name());
        // Pushed before the thread exists, so the worker's own events come after it.
        runtime::push_ui_event_static(events_, "setup_started", runtime::EventLevel::info, "Setup started",
                                      nullptr);
        try {
            std::thread(&ClaimFlow::work, self, *api_url_, std::move(name), std::move(cancel)).detach();
        } catch (const std::system_error& failure) {
            fail("other", fmt::format("cannot start the setup thread: {}", failure.what()));
        }
        return view();
    }

    ClaimView cancel() {
        const std::lock_guard lock(mutex_);
        // The flag and the state change under the lock that exchange and record hold when they
        // look at the flag, so a worker finds both changes or neither. A new start is accepted
        // right away, without waiting for the old worker to notice.
        if (attempt_.under_way()) {
            attempt_.cancel->store(true);
            attempt_.state = "cancelled";
            attempt_.clear_pending();
            attempt_.approval_url.reset();
            attempt_.approval_page.reset();
        }
        return view_locked();
    }

private:
    // An attempt that could not start.
    void fail(std::string code, std::string detail) {
        const std::lock_guard lock(mutex_);
        attempt_.state = "failed";
        // The event is built while code still has its text; the next statement moves it away.
        runtime::push_ui_event(events_, "setup_failed", runtime::EventLevel::problem, "Setup did not start",
                               code_data(code));
        attempt_.error = AttemptError{std::move(code), std::move(detail)};
    }

    ClaimView view_locked() const {
        std::optional<u64> expires_in_s;
        // Whole seconds, rounded down: 1,999 ms left shows as 1. Without a deadline the field
        // stays empty.
        if (attempt_.deadline_ms) expires_in_s = age(*attempt_.deadline_ms, clock_.monotonic_ms()) / 1000;
        // The values go in by position, and the code and both approval addresses have the same
        // type, so a swap would still compile.
        return ClaimView{attempt_.state, attempt_.code, attempt_.approval_url, attempt_.approval_page,
                         expires_in_s,   fingerprint_,  attempt_.account,      attempt_.error};
    }

    // The worker thread: the exchange, then its outcome.
    void work(std::string api_url, std::string device_name, std::shared_ptr<std::atomic<bool>> cancel) {
        platform::name_this_thread(k_thread_name);
        async::catch_and_log(k_thread_name, [&] {
            const api::ApiClient client = api::api_http_agent(k_claim_request_limit);
            ClaimOutcome outcome =
                exchange(client, ClaimRequest{std::move(api_url), public_key_, device_name}, *cancel);
            record(outcome, *cancel);
        });
    }

    ClaimOutcome exchange(const api::ApiTransport& transport, const ClaimRequest& request,
                          const std::atomic<bool>& cancel) {
        Result<PendingClaim> pending = create_claim(transport, request);
        if (!pending) return ClaimError(pending.release_error());
        {
            const std::lock_guard lock(mutex_);
            // The user may have cancelled while the request was out. Without this look at the flag
            // under the lock, the lines below would put "waiting" over "cancelled", or over a
            // later attempt.
            if (cancel.load()) return ClaimError::cancelled();
            attempt_.state = "waiting";
            attempt_.code = pending->user_code;
            attempt_.approval_url = pending->verification_uri_complete.value_or(pending->verification_uri);
            attempt_.approval_page = pending->verification_uri;
            // expires_in is in seconds and the flow's clock in milliseconds: 600 s from a reading
            // of 5,000 gives 605,000. This feeds the countdown in view_locked; poll_claim measures
            // the expiry on AppClock instead.
            attempt_.deadline_ms =
                clock_.monotonic_ms() +
                static_cast<u64>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(pending->expires_in).count());
        }
        AppClock clock(cancel);
        DroppedText dropped;
        std::ostream sink(&dropped);
        return poll_claim(transport, *pending, clock, sink, cancel);
    }

    void record(const ClaimOutcome& outcome, const std::atomic<bool>& cancel) {
        if (!outcome) {
            const std::string_view code = claim_error_code(outcome.error());
            const std::lock_guard lock(mutex_);
            // cancel has already written the state, and attempt_ may by now belong to a later
            // start, so a cancelled worker leaves it alone.
            if (code == "cancelled" || cancel.load()) return;
            attempt_.state = "failed";
            attempt_.error = AttemptError{std::string(code), outcome.error().error().to_string()};
            attempt_.clear_pending();
            runtime::push_ui_event(events_, "setup_failed", runtime::EventLevel::problem,
                                   "Setup did not finish", code_data(code));
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            // Saving comes before the state changes, so the app sees "approved" only once the
            // record is stored.
            if (Result<void> saved = state::save_claim(*outcome, paths_); !saved) {
                attempt_.state = "failed";
                attempt_.error = AttemptError{"save_failed", saved.error().to_string()};
                runtime::push_ui_event_static(events_, "setup_failed", runtime::EventLevel::problem,
                                              "Setup could not be saved", code_data("save_failed"));
                return;
            }
            attempt_.state = "approved";
            attempt_.account = outcome->account_label;
            attempt_.clear_pending();
            runtime::push_ui_event_static(events_, "setup_done", runtime::EventLevel::good, "Setup finished",
                                          json::Value{{"account", outcome->account_label}});
        }
        // Runs after the block above has released the lock, so the callback may call back into the
        // flow, for example claim_flow_view, without deadlock. The test matters because calling an
        // empty std::function throws.
        if (claimed_) claimed_(*outcome);
    }

    // The members down to clock_ are set once in the constructor, so they are read without the
    // lock.
    const platform::AgentPaths paths_;
    const std::string fingerprint_;
    const std::optional<std::string> api_url_;
    const identity::Key32 public_key_;
    const runtime::EventLog events_;
    const ClaimedCallback claimed_;
    const Clock& clock_;

    mutable std::mutex mutex_;
    Attempt attempt_;
};

std::shared_ptr<ClaimFlow> new_claim_flow(platform::AgentPaths paths, std::optional<std::string> api_url,
                                          const identity::Key32& public_key, runtime::EventLog events,
                                          ClaimedCallback claimed, const Clock& clock) {
    return std::make_shared<ClaimFlow>(std::move(paths), std::move(api_url), public_key, std::move(events),
                                       std::move(claimed), clock);
}

ClaimView claim_flow_view(const ClaimFlow& flow) { return flow.view(); }

std::optional<ClaimView> start_claim_from_app(const std::shared_ptr<ClaimFlow>& flow,
                                              std::optional<std::string> device_name) {
    return flow->start(flow, std::move(device_name));
}

ClaimView cancel_claim_from_app(ClaimFlow& flow) { return flow.cancel(); }

const platform::AgentPaths& claim_flow_paths(const ClaimFlow& flow) { return flow.paths(); }

const std::optional<std::string>& claim_flow_api_url(const ClaimFlow& flow) { return flow.api_url(); }

const identity::Key32& claim_flow_public_key(const ClaimFlow& flow) { return flow.public_key(); }

void wait_or_cancel(const std::atomic<bool>& cancel, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The flag is tested first, so one that is already raised returns without sleeping. With a 200
    // ms interval, 500 ms are slept as 200, 200 and 100.
    while (!cancel.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, k_cancel_check_interval));
    }
}

}  // namespace veskaloom::claim

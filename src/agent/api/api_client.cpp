/*
 * Runs one blocking libcurl exchange per call and turns it into an ApiResult. GET and POST meet in
 * send_api_request, which builds the headers, leases an easy handle from the shared ClientState,
 * sets its options, performs the transfer, reads the outcome and gives the handle back. A leased
 * handle belongs to one request alone, so the mutex guards just the idle list and is not held
 * during network waits. The limits and certificate paths are set before the client is handed out
 * and are then read without a lock.
 */
#include "agent/api/api_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace veskaloom::api {

namespace {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// Idle handles kept per client; each keeps its own live connections for the next request.
constexpr std::size_t k_idle_handles = 4;

// A variable set to the empty string counts as unset. The value is copied because a later change
// to the environment may invalidate what getenv returned.
std::optional<std::string> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The flag tells a transfer stopped at the cap from a real write error, since curl reports both
// with the same code.
struct BodySink {
    ByteBuffer body;
    bool capped = false;
};

// Keeps the first k_body_cap bytes; past them it stops the transfer, which curl reports as a
// write error that the caller then knows to be no failure.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // Cannot underflow: the insert below adds no more than the room left. With 1,048,000 bytes
    // held the room is 576, so a chunk of 1,000 adds 576 bytes and stops the transfer.
    const std::size_t room = k_body_cap - sink.body.size();
    const auto* first = reinterpret_cast<const u8*>(data);
    sink.body.insert(sink.body.end(), first, first + std::min(bytes, room));
    // A body of exactly k_body_cap bytes is still a complete one; the first byte beyond it sets
    // the flag. Returning a count other than the one offered makes curl abort.
    if (bytes <= room) return bytes;
    sink.capped = true;
    return 0;
}

// A CR or LF in a bearer would end its header line and start another. The cast matters where char
// is signed: bytes from 0x80 up would otherwise compare as negative and be refused.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<u8>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Holds views only, so the caller's URL, body and bearer must outlive the exchange. An empty but
// present body still makes a POST.
struct Request {
    std::string_view url;
    std::optional<ByteView> json_body;  // POST when present, else GET
    std::optional<std::string_view> bearer;
};

}  // namespace

struct ClientState {
    std::chrono::milliseconds time_limit{};
    std::chrono::milliseconds connect_limit{};
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;

    std::mutex mutex;
    std::vector<EasyHandle> idle;

    // Takes the handle returned last, or makes a new one outside the lock; null when curl cannot
    // make one. Leases are not limited: ten requests at once use ten handles, of which at most
    // four are kept afterwards.
    EasyHandle lease() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                EasyHandle easy = std::move(idle.back());
                idle.pop_back();
                return easy;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    // Forgets the finished request's options (its buffers are about to go) but keeps the
    // handle's connections.
    void give_back(EasyHandle easy) {
        curl_easy_reset(easy.get());
        std::lock_guard lock(mutex);
        // A handle that finds the list full is destroyed with the parameter, which closes its
        // connections.
        if (idle.size() < k_idle_handles) idle.push_back(std::move(easy));
    }
};

namespace {

// None when curl cannot allocate a line.
std::optional<HeaderList> request_headers(const Request& request) {
    // curl copies each line, so the temporary strings passed to add may go at once.
    HeaderList list;
    bool complete = true;
    const auto add = [&](const std::string& line) {
        // Appending to a list keeps its head; only the first line makes one.
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        // A failed append returns null and leaves the earlier lines owned by list, so they are
        // still freed.
        if (head == nullptr) complete = false;
        if (!list) list.reset(head);
    };
    if (request.json_body) {
        add("content-type: application/json");
        add("accept: application/json");
        add("Expect:");  // curl would otherwise hold a large body back for a "100 Continue"
    }
    if (request.bearer) add("authorization: Bearer " + std::string(*request.bearer));
    if (!complete) return std::nullopt;
    // For a GET without a bearer this is a null list inside a filled optional, which means no
    // headers of our own, not a failure.
    return list;
}

// Sets every option of a request: a leased handle was reset and keeps only its connections.
void configure(CURL* easy, const ClientState& state, const std::string& url, const curl_slist* headers,
               BodySink& sink, char* error_text) {
    // curl copies string options such as the URL and the user agent, but keeps bare pointers to
    // the header list, the sink and the error buffer. Those must live until the transfer is over
    // and the handle is reset.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(state.time_limit.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state.connect_limit.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(k_user_agent).c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (state.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, state.ca_file->c_str());
    if (state.ca_dir) curl_easy_setopt(easy, CURLOPT_CAPATH, state.ca_dir->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
}

std::optional<u64> retry_after_of(CURL* easy) {
    // Index 0 picks the first such header and -1 the last request of the handle. The header
    // belongs to the handle, so it is parsed here before the handle can be reset or reused.
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "retry-after", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
    return parse_retry_after(header->value);
}

// The common tail of every request: the exchange, then its outcome as an answer or a failure.
ApiResult send_api_request(ClientState& state, const Request& request) {
    if (request.bearer && has_control_character(*request.bearer))
        return ApiError{"the bearer secret holds a control character and cannot be sent"};
    const std::optional<HeaderList> headers = request_headers(request);
    EasyHandle easy = state.lease();
    if (!headers || !easy) return ApiError{"cannot start the HTTP client"};

    const std::string url(request.url);
    BodySink sink;
    // Zeroed so that an empty text after a failure shows curl wrote none; the generic text for the
    // code then stands in.
    char error_text[CURL_ERROR_SIZE] = {};
    configure(easy.get(), state, url, headers->get(), sink, error_text);
    if (request.json_body) {
        curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
        // The explicit size lets the body hold zero bytes, where curl would otherwise measure it
        // with strlen. The body itself is not copied.
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body->size()));
        // An empty view may have no data pointer, and without one curl would read stdin.
        curl_easy_setopt(
            easy.get(), CURLOPT_POSTFIELDS,
            request.json_body->empty() ? "" : static_cast<const void*>(request.json_body->data()));
    }

    const CURLcode code = curl_easy_perform(easy.get());
    ApiResult result = ApiError{};
    // Both conditions are needed: a write error counts as an answer only when collect_body stopped
    // at the cap, and by then the status and headers have arrived.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.capped)) {
        result = ApiError{error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)};
    } else {
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        result = ApiResponse{static_cast<u16>(std::clamp<long>(status, 0, std::numeric_limits<u16>::max())),
                             retry_after_of(easy.get()), std::move(sink.body)};
    }
    // Must follow the reads above, because the reset clears the response details and another
    // thread may lease the handle at once. Failed transfers return their handle too.
    state.give_back(std::move(easy));
    return result;
}

}  // namespace

std::string ApiError::display() const { return "network error: " + text; }

std::chrono::milliseconds ApiClient::time_limit() const { return state_->time_limit; }
std::chrono::milliseconds ApiClient::connect_limit() const { return state_->connect_limit; }

ApiResult ApiClient::post_json(std::string_view url, ByteView body,
                               std::optional<std::string_view> bearer) const {
    return api_post_json(*this, url, body, bearer);
}

ApiResult ApiClient::get(std::string_view url, std::optional<std::string_view> bearer) const {
    return api_get(*this, url, bearer);
}

ApiClient api_http_agent(std::chrono::milliseconds time_limit) {
    // Shared by the whole process: concurrent first callers wait here until the global setup has
    // finished.
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto state = std::make_shared<ClientState>();
    // curl reads a limit of 0 as no limit at all.
    state->time_limit = std::max(time_limit, std::chrono::milliseconds(1));
    // Uses the limit already raised to 1 ms: 10 s gives a connect limit of 6 s, 2 s gives 2 s, and
    // 0 gives 1 ms.
    state->connect_limit = std::min(state->time_limit, k_connect_cap);
    state->ca_file = environment_path("SSL_CERT_FILE");
    state->ca_dir = environment_path("SSL_CERT_DIR");
    return ApiClient(std::move(state));
}

ApiResult api_get(const ApiClient& client, std::string_view url, std::optional<std::string_view> bearer) {
    return send_api_request(*client.state_, Request{url, std::nullopt, bearer});
}

ApiResult api_post_json(const ApiClient& client, std::string_view url, ByteView body,
                        std::optional<std::string_view> bearer) {
    return send_api_request(*client.state_, Request{url, body, bearer});
}

std::optional<u64> parse_retry_after(std::string_view value) {
    // Judges the whole value before trimming, so an odd byte at either end also gives none. The
    // date form passes this test and fails in parse_decimal.
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<u8>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    if (!visible) return std::nullopt;
    Result<u64> seconds = parse_decimal(trim_white_space(value), std::numeric_limits<u64>::max());
    if (!seconds) return std::nullopt;
    return *seconds;
}

}  // namespace veskaloom::api

#include "http/session.hpp"

#include "http/curl_handles.hpp"
#include "http/curl_loader.hpp"
#include "http/transfer_setup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

namespace {

// Idle handles kept for reuse at least; each keeps its own open connection. A
// session keeps as many as it has had requests in flight at once, so that N
// threads sending requests side by side find N warm connections.
constexpr std::size_t MIN_IDLE_HANDLES = 4;
// Upper bound of one wait for network activity; libcurl's own timers shorten it.
// Also how long an aborted transfer may go unnoticed while nothing moves.
constexpr int POLL_INTERVAL_MS = 250;

// Set once by abort_all_transfers(); never cleared.
std::atomic<bool> g_transfers_aborted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

bool has_scheme(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(url[0])) return false;
    for (char c : url.substr(0, sep))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// One reusable pair of handles: the easy handle of a request and the multi
// handle that drives it (and keeps its connections between requests).
struct Handle {
    curl::EasyHandle easy;
    curl::MultiHandle multi;

    Handle() : easy(curl::api().easy_init()), multi(curl::api().multi_init()) {
        if (!easy || !multi) throw TransportError(TransportErrorCode::other, "Cannot create an HTTP handle.");
    }
    ~Handle() {
        easy.reset();  // libcurl's order: the easy handle, then its multi handle
        multi.reset();
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

}  // namespace

void abort_all_transfers() noexcept { g_transfers_aborted.store(true, std::memory_order_relaxed); }

bool transfers_aborted() noexcept { return g_transfers_aborted.load(std::memory_order_relaxed); }

void ensure_curl_initialized() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl::api().global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw TransportError(TransportErrorCode::client_unavailable,
                             std::string("Cannot initialise the HTTP client: ") + curl::api().easy_strerror(result));
}

// State shared by a session and every transfer started on it, so that a
// transfer still running after the session was closed keeps it alive.
struct SessionState {
    curl::ShareHandle share;
    std::array<std::mutex, static_cast<std::size_t>(CURL_LOCK_DATA_LAST)> share_locks;

    mutable std::mutex mutex;
    mutable std::condition_variable closed_cv;
    std::atomic<bool> closed{false};
    // Guarded by mutex. Idle handles are taken oldest first, so that every
    // kept connection is used in turn and none sits idle long enough for the
    // server to close it.
    std::deque<std::unique_ptr<Handle>> idle;
    std::size_t in_use = 0;       // handles out with a request
    std::size_t most_in_use = 0;  // the most that were out at once

    SessionState() {
        ensure_curl_initialized();
        share.reset(curl::api().share_init());
        if (!share) throw TransportError(TransportErrorCode::other, "Cannot create an HTTP session.");
        CURLSH* raw = share.get();
        curl::api().share_setopt(raw, CURLSHOPT_LOCKFUNC, &SessionState::lock);
        curl::api().share_setopt(raw, CURLSHOPT_UNLOCKFUNC, &SessionState::unlock);
        curl::api().share_setopt(raw, CURLSHOPT_USERDATA, this);
        curl::api().share_setopt(raw, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl::api().share_setopt(raw, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~SessionState() {
        idle.clear();  // every handle attached to the share is gone before the share
    }

    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SessionState*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SessionState*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    std::unique_ptr<Handle> acquire() {
        std::unique_ptr<Handle> handle;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!idle.empty()) {
                handle = std::move(idle.front());
                idle.pop_front();
            }
        }
        if (!handle) handle = std::make_unique<Handle>();
        std::lock_guard<std::mutex> guard(mutex);
        most_in_use = std::max(most_in_use, ++in_use);
        return handle;
    }

    void give_back(std::unique_ptr<Handle> handle) noexcept {
        {
            std::lock_guard<std::mutex> guard(mutex);
            --in_use;
            if (!closed && idle.size() < std::max(MIN_IDLE_HANDLES, most_in_use)) {
                idle.push_back(std::move(handle));
                return;
            }
        }
        handle.reset();  // closes its connections, outside the lock
    }

    void close() noexcept {
        std::deque<std::unique_ptr<Handle>> dropped;
        {
            std::lock_guard<std::mutex> guard(mutex);
            closed = true;
            dropped.swap(idle);
        }
        closed_cv.notify_all();
        dropped.clear();
    }
};

namespace {

// One request on the wire, from its start to the end of its body: drives the
// transfer that set_up_transfer prepared. Used by one thread at a time.
class Transfer final : public BodyStream {
public:
    explicit Transfer(std::shared_ptr<SessionState> session) : session_(std::move(session)) {}
    ~Transfer() override { close(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void start(const HttpRequest& request) {
        if (transfers_aborted()) throw TransportError("The transfer was aborted.");
        handle_ = session_->acquire();
        set_up_transfer(handle_->easy.get(), session_->share.get(), request, state_);
        const CURLMcode code = curl::api().multi_add_handle(handle_->multi.get(), handle_->easy.get());
        if (code != CURLM_OK) throw TransportError(TransportErrorCode::other, curl::api().multi_strerror(code));
        attached_ = true;
    }

    // Drives the transfer until the headers of the final response are in (the
    // first byte of its body or its end has arrived). A transfer that broke
    // after body bytes arrived has a complete head: its failure is left for
    // whoever reads the body.
    void wait_for_headers() {
        while (!done_ && state_.buffered() == 0) pump();
        if (done_ && result_ != CURLE_OK && state_.buffered() == 0) fail();
    }

    int status_code() const {
        long code = 0;
        curl::api().easy_getinfo(handle_->easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    std::string effective_url() const {
        char* url = nullptr;
        curl::api().easy_getinfo(handle_->easy.get(), CURLINFO_EFFECTIVE_URL, &url);
        return url != nullptr ? std::string(url) : std::string();
    }

    const HeaderList& headers() const { return state_.headers; }

    std::string read_all() {
        while (!done_) pump();
        if (result_ != CURLE_OK) fail();
        std::string body = state_.offset == 0 ? std::move(state_.buffer) : state_.buffer.substr(state_.offset);
        state_.buffer.clear();
        state_.offset = 0;
        close();
        return body;
    }

    std::size_t read(char* out, std::size_t max) override {
        if (max == 0) return 0;
        while (state_.buffered() == 0 && !done_) pump();
        if (state_.buffered() > 0) {
            const std::size_t n = std::min(max, state_.buffered());
            std::memcpy(out, state_.buffer.data() + state_.offset, n);
            state_.offset += n;
            // What the reader does with the data until it asks again is not a
            // silence of the peer.
            state_.last_activity = TransferState::Clock::now();
            if (state_.offset == state_.buffer.size()) {
                state_.buffer.clear();
                state_.offset = 0;
            } else if (state_.offset >= STREAM_BUFFER_LIMIT) {
                state_.buffer.erase(0, state_.offset);
                state_.offset = 0;
            }
            return n;
        }
        if (result_ != CURLE_OK) fail();
        close();
        return 0;
    }

    void close() noexcept override {
        if (!handle_) return;
        if (attached_) curl::api().multi_remove_handle(handle_->multi.get(), handle_->easy.get());
        attached_ = false;
        // Forget every pointer into this object before freeing what they point to.
        curl::api().easy_reset(handle_->easy.get());
        state_.mime.reset();
        state_.header_list.reset();
        // A handle whose transfer failed midway may keep state that makes
        // libcurl refuse options on its next use: only clean ones are reused.
        if (done_ && result_ == CURLE_OK)
            session_->give_back(std::move(handle_));
        else
            handle_.reset();
    }

private:
    // One round of work: lets libcurl move the transfer on, then waits for
    // network activity unless something is ready for the reader.
    void pump() {
        if (done_) return;
        if (transfers_aborted()) {
            state_.aborted = true;
            fail();
        }
        if (state_.paused && state_.buffered() < STREAM_BUFFER_LIMIT) {
            state_.paused = false;
            state_.last_activity = TransferState::Clock::now();
            const CURLcode code = curl::api().easy_pause(handle_->easy.get(), CURLPAUSE_CONT);
            if (code != CURLE_OK)
                throw TransportError(curl::transport_error_code(code), curl::api().easy_strerror(code));
        }
        int running = 0;
        CURLMcode code = curl::api().multi_perform(handle_->multi.get(), &running);
        if (code != CURLM_OK) throw TransportError(TransportErrorCode::other, curl::api().multi_strerror(code));
        collect_result();
        if (done_ || state_.buffered() > 0) return;
        code = curl::api().multi_poll(handle_->multi.get(), nullptr, 0, POLL_INTERVAL_MS, nullptr);
        if (code != CURLM_OK) throw TransportError(TransportErrorCode::other, curl::api().multi_strerror(code));
    }

    void collect_result() {
        int left = 0;
        while (CURLMsg* message = curl::api().multi_info_read(handle_->multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle_->easy.get()) {
                done_ = true;
                result_ = message->data.result;
                // A body longer than announced is no more a result than a
                // shorter one, which libcurl fails itself.
                if (result_ == CURLE_OK && state_.excess_body) result_ = CURLE_WEIRD_SERVER_REPLY;
            }
        }
    }

    [[noreturn]] void fail() {
        close();
        if (state_.callback_error) std::rethrow_exception(state_.callback_error);
        if (state_.aborted) throw TransportError("The transfer was aborted.");
        const std::string& url = state_.url;
        if (state_.too_large)
            throw ResponseTooLargeError("The answer from " + url + " is larger than " +
                                        std::to_string(state_.max_body / (1024 * 1024)) + " MiB.");
        if (state_.excess_body)
            throw TransportError("The answer from " + url + " is longer than its announced Content-Length.");
        // While a streamed body is paused, libcurl holds what one network read
        // decodes to, up to a limit; a compressed bomb goes beyond it.
        if (state_.streaming && result_ == CURLE_OUT_OF_MEMORY)
            throw ResponseTooLargeError("The answer from " + url +
                                        " expands to more data at once than can be held (a compressed bomb?).");
        if (state_.https_only && result_ == CURLE_UNSUPPORTED_PROTOCOL)
            throw TransportError("Refused to follow a redirect from " + url +
                                 " to a URL that is not https: the request would go out unencrypted.");
        if (state_.idle_timed_out)
            throw TransportError(TransportErrorCode::timed_out, "Read timed out: no data from " + url + " for " +
                                                                    std::to_string(state_.idle_limit->count()) +
                                                                    " seconds.");
        const std::string text = state_.error_buffer[0] != '\0' ? std::string(state_.error_buffer.data())
                                                                : std::string(curl::api().easy_strerror(result_));
        throw TransportError(curl::transport_error_code(result_), text);
    }

    std::shared_ptr<SessionState> session_;
    std::unique_ptr<Handle> handle_;
    TransferState state_;  // the easy handle points into it while attached
    bool attached_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace

HttpSession::HttpSession() : state_(std::make_shared<SessionState>()) {}

HttpSession::~HttpSession() { close(); }

std::unique_ptr<HttpResponse> HttpSession::send(const HttpRequest& request) {
    if (state_->closed) throw TransportError(TransportErrorCode::session_closed, "The HTTP session is closed.");
    if (!has_scheme(request.url))
        throw TransportError(TransportErrorCode::malformed_url,
                             "Invalid URL '" + request.url + "': No scheme supplied.");
    auto transfer = std::make_unique<Transfer>(state_);
    transfer->start(request);
    transfer->wait_for_headers();
    const int status = transfer->status_code();
    std::string url = transfer->effective_url();
    HeaderList headers = transfer->headers();
    if (request.stream)
        return std::make_unique<HttpResponse>(status, std::move(headers), std::move(transfer), std::move(url));
    std::string body = transfer->read_all();
    return std::make_unique<HttpResponse>(status, std::move(headers), std::move(body), std::move(url));
}

void HttpSession::close() noexcept { state_->close(); }

bool HttpSession::is_closed() const noexcept { return state_->closed; }

bool HttpSession::wait_unless_closed(std::chrono::milliseconds duration) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return !state_->closed_cv.wait_for(lock, duration, [this] { return state_->closed.load(); });
}

}  // namespace mordaxel::detail

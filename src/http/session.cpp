#include "http/session.hpp"

#include "http/curl_handles.hpp"
#include "http/curl_loader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

namespace {

// Idle handles kept for reuse at least; each keeps its own open connection. A
// session keeps as many as it has had requests in flight at once, so that N
// threads sending requests side by side find N warm connections.
constexpr std::size_t MIN_IDLE_HANDLES = 4;
// libcurl's receive buffer: the most one read from the socket takes, and the
// most one write callback delivers. Its 16 KiB default costs a large download
// a socket read and often a poll per 16 KiB.
constexpr long RECEIVE_BUFFER_SIZE = 128 * 1024;
// A streamed body is paused once this much is waiting to be read, so a
// download holds at most this plus one receive buffer, whatever its size.
constexpr std::size_t STREAM_BUFFER_LIMIT = 256 * 1024;
constexpr long MAX_REDIRECTS = 30;
// Upper bound of one wait for network activity; libcurl's own timers shorten it.
// Also how long an aborted transfer may go unnoticed while nothing moves.
constexpr int POLL_INTERVAL_MS = 250;

// Set once by abort_all_transfers(); never cleared.
std::atomic<bool> g_transfers_aborted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

bool starts_with_https(std::string_view url) {
    if (url.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
        if (c != "https://"[i]) return false;
    }
    return true;
}

// Blanks around a header field's name and value: the field's own white space
// (space, tab) and the line's end.
constexpr std::string_view HEADER_BLANKS = " \t\r\n";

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

// The upload source of one file part, and where its failure is recorded.
struct PartSource {
    UploadSource* source;
    std::exception_ptr* error;
};

// One request on the wire, from its start to the end of its body. Used by one
// thread at a time.
class Transfer final : public BodyStream {
public:
    explicit Transfer(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
    ~Transfer() override { close(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void start(const HttpRequest& request) {
        if (transfers_aborted()) throw TransportError("The transfer was aborted.");
        handle_ = state_->acquire();
        streaming_ = request.stream;
        configure(request);
        const CURLMcode code = curl::api().multi_add_handle(handle_->multi.get(), handle_->easy.get());
        if (code != CURLM_OK) throw TransportError(TransportErrorCode::other, curl::api().multi_strerror(code));
        attached_ = true;
    }

    // Drives the transfer until the headers of the final response are in (the
    // first byte of its body or its end has arrived). A transfer that broke
    // after body bytes arrived has a complete head: its failure is left for
    // whoever reads the body.
    void wait_for_headers() {
        while (!done_ && buffered() == 0) pump();
        if (done_ && result_ != CURLE_OK && buffered() == 0) fail();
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

    const HeaderList& headers() const { return headers_; }

    std::string read_all() {
        while (!done_) pump();
        if (result_ != CURLE_OK) fail();
        std::string body = offset_ == 0 ? std::move(buffer_) : buffer_.substr(offset_);
        buffer_.clear();
        offset_ = 0;
        close();
        return body;
    }

    std::size_t read(char* out, std::size_t max) override {
        if (max == 0) return 0;
        while (buffered() == 0 && !done_) pump();
        if (buffered() > 0) {
            const std::size_t n = std::min(max, buffered());
            std::memcpy(out, buffer_.data() + offset_, n);
            offset_ += n;
            // What the reader does with the data until it asks again is not a
            // silence of the peer.
            last_activity_ = Clock::now();
            if (offset_ == buffer_.size()) {
                buffer_.clear();
                offset_ = 0;
            } else if (offset_ >= STREAM_BUFFER_LIMIT) {
                buffer_.erase(0, offset_);
                offset_ = 0;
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
        mime_.reset();
        header_list_.reset();
        // A handle whose transfer failed midway may keep state that makes
        // libcurl refuse options on its next use: only clean ones are reused.
        if (done_ && result_ == CURLE_OK)
            state_->give_back(std::move(handle_));
        else
            handle_.reset();
    }

private:
    std::size_t buffered() const { return buffer_.size() - offset_; }

    template <typename T>
    void set(CURLoption option, T value) {
        const CURLcode code = curl::api().easy_setopt(handle_->easy.get(), option, value);
        if (code != CURLE_OK) throw TransportError(curl::transport_error_code(code), curl::api().easy_strerror(code));
    }

    void add_header(const std::string& line) { curl::append(header_list_, line.c_str()); }

    // A mime call's result; a failure ends the request.
    static void check_mime(CURLcode code) {
        if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
        if (code != CURLE_OK) throw TransportError(curl::transport_error_code(code), curl::api().easy_strerror(code));
    }

    void configure(const HttpRequest& request) {
        CURL* easy = handle_->easy.get();
        curl::api().easy_reset(easy);
        error_buffer_[0] = '\0';
        set(CURLOPT_ERRORBUFFER, error_buffer_.data());
        set(CURLOPT_SHARE, state_->share.get());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // What was sent over TLS is never sent again in clear text, nor an
        // answer from a clear-text server taken for the secure one's.
        https_only_ = starts_with_https(request.url);
        set(CURLOPT_REDIR_PROTOCOLS_STR, https_only_ ? "https" : "http,https");
        if (request.ca_file) set(CURLOPT_CAINFO, request.ca_file->c_str());
        max_body_ = request.max_body;
        // libcurl notes a body that runs beyond its Content-Length only in
        // its informational texts.
        set(CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
        set(CURLOPT_DEBUGDATA, this);
        set(CURLOPT_VERBOSE, 1L);
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        url_ = request.url;
        if (request.timeout && *request.timeout > 0) {
            // The connection and every wait for data, never the whole exchange:
            // libcurl bounds the connection, on_progress every silence.
            idle_limit_ = std::chrono::seconds(*request.timeout);
            set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(*request.timeout));
        }
        // on_progress also cuts the transfer off once transfers are aborted.
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(CURLOPT_XFERINFODATA, this);
        last_activity_ = Clock::now();

        for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
        add_header("Expect:");  // no 100-continue round trip before bodies

        const bool is_post = request.method == "POST";
        if (!request.files.empty()) {
            mime_.reset(curl::api().mime_init(easy));
            if (!mime_) throw std::bad_alloc();
            for (const auto& [name, value] : request.fields) {
                curl_mimepart* part = curl::api().mime_addpart(mime_.get());
                if (part == nullptr) throw std::bad_alloc();
                check_mime(curl::api().mime_name(part, name.c_str()));
                check_mime(curl::api().mime_data(part, value.data(), value.size()));
            }
            for (const auto& file : request.files) {
                if (file.source == nullptr) throw InvalidValueError("A file part needs a source to read from.");
                curl_mimepart* part = curl::api().mime_addpart(mime_.get());
                if (part == nullptr) throw std::bad_alloc();
                part_sources_.push_back(std::make_unique<PartSource>(PartSource{file.source, &callback_error_}));
                const auto size = file.source->size();
                check_mime(curl::api().mime_data_cb(part, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1},
                                                    &Transfer::on_part_read, &Transfer::on_part_seek, nullptr,
                                                    part_sources_.back().get()));
                // The disposition is written here rather than through
                // curl_mime_filename, which would make libcurl guess a
                // Content-Type from the file name.
                const std::string disposition = "Content-Disposition: form-data; name=\"" +
                                                quote_disposition_value(file.name) + "\"; filename=\"" +
                                                quote_disposition_value(file.filename) + "\"";
                curl::Slist part_headers;
                curl::append(part_headers, disposition.c_str());
                check_mime(curl::api().mime_headers(part, part_headers.get(), 1));
                (void)part_headers.release();  // the part owns the list now
                if (file.content_type) check_mime(curl::api().mime_type(part, file.content_type->c_str()));
            }
            set(CURLOPT_MIMEPOST, mime_.get());
            if (!is_post) set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (!request.fields.empty()) {
            post_body_ = encode_form(request.fields);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body_.size()));
            set(CURLOPT_POSTFIELDS, post_body_.c_str());
            if (!is_post) set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (is_post) {
            post_body_.clear();
            set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            set(CURLOPT_POSTFIELDS, post_body_.c_str());
            add_header("Content-Type:");  // no body, so no body type
        } else {
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        set(CURLOPT_HTTPHEADER, header_list_.get());
    }

    // One round of work: lets libcurl move the transfer on, then waits for
    // network activity unless something is ready for the reader.
    void pump() {
        if (done_) return;
        if (transfers_aborted()) {
            aborted_ = true;
            fail();
        }
        if (paused_ && buffered() < STREAM_BUFFER_LIMIT) {
            paused_ = false;
            last_activity_ = Clock::now();
            const CURLcode code = curl::api().easy_pause(handle_->easy.get(), CURLPAUSE_CONT);
            if (code != CURLE_OK)
                throw TransportError(curl::transport_error_code(code), curl::api().easy_strerror(code));
        }
        int running = 0;
        CURLMcode code = curl::api().multi_perform(handle_->multi.get(), &running);
        if (code != CURLM_OK) throw TransportError(TransportErrorCode::other, curl::api().multi_strerror(code));
        collect_result();
        if (done_ || buffered() > 0) return;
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
                if (result_ == CURLE_OK && excess_body_) result_ = CURLE_WEIRD_SERVER_REPLY;
            }
        }
    }

    [[noreturn]] void fail() {
        close();
        if (callback_error_) std::rethrow_exception(callback_error_);
        if (aborted_) throw TransportError("The transfer was aborted.");
        if (too_large_)
            throw ResponseTooLargeError("The answer from " + url_ + " is larger than " +
                                        std::to_string(max_body_ / (1024 * 1024)) + " MiB.");
        if (excess_body_)
            throw TransportError("The answer from " + url_ + " is longer than its announced Content-Length.");
        // While a streamed body is paused, libcurl holds what one network read
        // decodes to, up to a limit; a compressed bomb goes beyond it.
        if (streaming_ && result_ == CURLE_OUT_OF_MEMORY)
            throw ResponseTooLargeError("The answer from " + url_ +
                                        " expands to more data at once than can be held (a compressed bomb?).");
        if (https_only_ && result_ == CURLE_UNSUPPORTED_PROTOCOL)
            throw TransportError("Refused to follow a redirect from " + url_ +
                                 " to a URL that is not https: the request would go out unencrypted.");
        if (idle_timed_out_)
            throw TransportError(TransportErrorCode::timed_out, "Read timed out: no data from " + url_ + " for " +
                                                                    std::to_string(idle_limit_->count()) + " seconds.");
        const std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_.data())
                                                          : std::string(curl::api().easy_strerror(result_));
        throw TransportError(curl::transport_error_code(result_), text);
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (self->streaming_ && self->buffered() >= STREAM_BUFFER_LIMIT) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->body_bytes_ += n;
        if (self->max_body_ != 0 && self->body_bytes_ > self->max_body_) {
            self->too_large_ = true;
            return 0;  // ends the transfer
        }
        self->buffer_.append(data, n);
        return n;
    }

    // Ends the transfer when neither direction has moved for the time-out.
    static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* self = static_cast<Transfer*>(user);
        if (transfers_aborted()) {
            self->aborted_ = true;
            return 1;
        }
        const auto now = Clock::now();
        if (received != self->received_ || sent != self->sent_ || self->paused_) {
            self->received_ = received;
            self->sent_ = sent;
            self->last_activity_ = now;
            return 0;
        }
        if (self->idle_limit_ && now - self->last_activity_ > *self->idle_limit_) {
            self->idle_timed_out_ = true;
            return 1;
        }
        return 0;
    }

    static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
        if (type == CURLINFO_TEXT && std::string_view(data, size).rfind("Excess found", 0) == 0)
            static_cast<Transfer*>(user)->excess_body_ = true;
        return 0;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        self->last_activity_ = Clock::now();
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            self->headers_.clear();  // a new response: interim, redirect or final
        } else if (line.empty()) {
            // end of a header block
        } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
            auto& value = self->headers_.back().second;
            value += ' ';
            value += trim(line, HEADER_BLANKS);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            self->headers_.emplace_back(std::string(trim(line.substr(0, colon), HEADER_BLANKS)),
                                        std::string(trim(line.substr(colon + 1), HEADER_BLANKS)));
        }
        return n;
    }

    static std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* part = static_cast<PartSource*>(user);
        try {
            return part->source->read(buffer, size * count);
        } catch (...) {
            *part->error = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    static int on_part_seek(void* user, curl_off_t offset, int origin) {
        auto* part = static_cast<PartSource*>(user);
        if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        try {
            part->source->rewind();
            return CURL_SEEKFUNC_OK;
        } catch (...) {
            *part->error = std::current_exception();
            return CURL_SEEKFUNC_FAIL;
        }
    }

    using Clock = std::chrono::steady_clock;

    std::shared_ptr<SessionState> state_;
    std::unique_ptr<Handle> handle_;
    std::string url_;
    std::optional<std::chrono::seconds> idle_limit_;
    Clock::time_point last_activity_ = Clock::now();
    curl_off_t received_ = 0;
    curl_off_t sent_ = 0;
    bool idle_timed_out_ = false;
    bool https_only_ = false;
    bool aborted_ = false;
    bool too_large_ = false;
    bool excess_body_ = false;
    std::size_t max_body_ = 0;
    std::size_t body_bytes_ = 0;
    bool attached_ = false;
    bool streaming_ = false;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    curl::Slist header_list_;
    curl::Mime mime_;
    std::string post_body_;
    std::vector<std::unique_ptr<PartSource>> part_sources_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    std::string buffer_;
    std::size_t offset_ = 0;
    HeaderList headers_;
    std::exception_ptr callback_error_;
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

std::string encode_form(const FormFields& fields) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, std::string_view text) {
        for (char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~') {
                out += c;
            } else if (b == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[b >> 4];
                out += HEX[b & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::string quote_disposition_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

}  // namespace mordaxel::detail

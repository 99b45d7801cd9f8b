#pragma once

// The HTTP client on libcurl: one session that several threads use at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mordaxel/request_body.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/http_response.hpp"

namespace mordaxel::detail {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    FormFields fields;
    std::vector<FilePart> files;
    // Seconds; none or <= 0: no limit. Bounds the connection and every silence
    // of the transfer (no byte sent or received), never the whole exchange.
    std::optional<std::int64_t> timeout;
    bool stream = false;
    // The most bytes of body (after decoding its content encoding) that the
    // request takes; 0: no limit. Beyond it the transfer fails at once with
    // ResponseTooLargeError.
    std::size_t max_body = 0;
    // A file of certificates to trust instead of the system's (PEM).
    std::optional<std::string> ca_file;
};

// An answer whose body went beyond HttpRequest::max_body.
class ResponseTooLargeError : public TransportError {
public:
    using TransportError::TransportError;
};

// Cuts off every transfer under way in the process, and every later one: the
// next progress report of each fails it with TransportError. For a program
// that is ending (a second interrupt); async-signal-safe.
void abort_all_transfers() noexcept;
bool transfers_aborted() noexcept;

// Calls curl_global_init once per process (thread-safe).
void ensure_curl_initialized();

struct SessionState;

// A session: DNS and TLS session caches shared by all its requests, and a pool
// of idle handles whose connections later requests (from any thread) reuse.
// Every operation is safe to call from several threads at once.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();  // closes
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends the request. Without `stream` the whole body is read before this
    // returns; with it, this returns once the response headers are there and
    // the body is read on demand through the response. Redirects are followed
    // (up to 30; from an https URL only to https URLs), certificates verified,
    // compressed bodies decoded. A body that ends short of its Content-Length
    // or runs beyond it is a failure.
    // Throws TransportError on any failure of the exchange, and at once when
    // the session is closed. An exception thrown by an UploadSource passes
    // through unchanged.
    std::unique_ptr<HttpResponse> send(const HttpRequest& request);

    // Refuses new requests, wakes wait_unless_closed and frees the idle
    // connections. Requests in flight finish normally. Idempotent.
    void close() noexcept;
    bool is_closed() const noexcept;

    // Waits for `duration` or until the session is closed; false when closed.
    bool wait_unless_closed(std::chrono::milliseconds duration) const;

private:
    std::shared_ptr<SessionState> state_;
};

}  // namespace mordaxel::detail

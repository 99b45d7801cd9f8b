#pragma once

// The HTTP client on libcurl: one session that several threads use at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mordaxel/api/request.hpp"
#include "mordaxel/api/response.hpp"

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
};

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
    // (up to 30), certificates verified, compressed bodies decoded.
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

// application/x-www-form-urlencoded: name=value pairs joined by "&", space as
// "+", everything but letters, digits and "-._~" percent-encoded.
std::string encode_form(const FormFields& fields);

// A value for a quoted-string parameter of Content-Disposition: '"', CR and LF
// percent-encoded.
std::string quote_disposition_value(std::string_view value);

}  // namespace mordaxel::detail

#pragma once

/// One HTTP response as the transport hands it out: status, header fields and
/// a body held in memory or read on demand.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mordaxel {

/// Response header fields in the order received (names as sent).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A response body that is read on demand.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    /// Reads up to `max` bytes (max > 0) into `buffer`, blocking until at least
    /// one byte or the end is there. Returns 0 at the end of the body. Throws
    /// TransportError when the transfer breaks.
    virtual std::size_t read(char* buffer, std::size_t max) = 0;
    /// Ends the transfer early (or releases a finished one). Never throws.
    virtual void close() noexcept = 0;
};

/// One HTTP response: status, headers with case-insensitive names, and a body
/// that is either held in memory or streamed (see iter_content).
class HttpResponse {
public:
    HttpResponse(int status_code, HeaderList headers, std::string body, std::string url = {});
    HttpResponse(int status_code, HeaderList headers, std::unique_ptr<BodyStream> body, std::string url = {});
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int status_code() const noexcept { return status_code_; }
    /// All header fields, in received order.
    const HeaderList& headers() const noexcept { return headers_; }
    /// The value of a header, its name compared without regard to case; fields
    /// that occur more than once are joined with ", ". nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    /// The URL of the final request (after redirects).
    const std::string& url() const noexcept { return url_; }

    /// The whole body as bytes. Reads what the stream still holds (TransportError
    /// when the transfer breaks). Throws std::logic_error when iter_content has
    /// already consumed part of a streamed body, or the response was closed
    /// before the body was read.
    const std::string& content();
    /// The body as text: UTF-8 as received, or converted to UTF-8 when the
    /// response declares an ISO-8859-1 charset.
    std::string text();
    /// The body decoded as JSON; nlohmann::json::parse_error when it is not JSON.
    nlohmann::ordered_json json();

    /// Hands the body to `consumer` in pieces of `chunk_size` bytes (the last one
    /// may be shorter; an empty body gives no call). A streamed body is read
    /// from the network as it goes, holding at most one piece in memory; a body
    /// already in memory is cut into pieces. chunk_size 0 is an InvalidValueError.
    void iter_content(std::size_t chunk_size, const std::function<void(std::string_view)>& consumer);

    /// Releases the transfer (a streamed body not read to its end is
    /// abandoned). Idempotent.
    void close() noexcept;
    bool is_closed() const noexcept { return closed_; }

private:
    int status_code_;
    HeaderList headers_;
    std::string url_;
    std::string body_;
    std::unique_ptr<BodyStream> stream_;  ///< null once the body is in memory
    bool body_loaded_ = false;
    bool stream_touched_ = false;
    bool closed_ = false;
};

}  // namespace mordaxel

#pragma once

/// Answers of the service as the transport hands them out: the HTTP response
/// itself, the wrapper that the transport returns, and member-path access to a
/// JSON body.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mordaxel/exceptions.hpp"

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

/// A view of one value inside a decoded JSON body. Several wrappers share the
/// decoded body; none copies it. A lookup gives a new view of the member; the
/// caller decides how to read it (value(), as_string(), another lookup ...).
class NestedPropertyWrapper {
public:
    /// Takes the decoded value as the root of a new shared body.
    explicit NestedPropertyWrapper(nlohmann::ordered_json value);

    /// Member lookup: a view of the member `name`, whatever its value (null
    /// included). Throws MissingMemberError "'{name}' not found in response"
    /// when this value has no such member (or is not an object).
    NestedPropertyWrapper operator[](std::string_view name) const;
    NestedPropertyWrapper get(std::string_view name) const { return (*this)[name]; }
    /// A chain of lookups, names separated by dots ("result.output.connector");
    /// fails at the first missing member.
    NestedPropertyWrapper path(std::string_view dotted_path) const;

    /// True when this value is an object with a member `name` (null included).
    bool contains(std::string_view name) const;
    /// Member names in the object's order; empty for a value that is not an object.
    std::vector<std::string> keys() const;
    /// False for an object without members, and for null, false, 0, "" and [].
    explicit operator bool() const;

    /// The value itself (not a copy). Changes made through to_dict() are seen
    /// by every wrapper on the same body.
    const nlohmann::ordered_json& value() const;
    nlohmann::ordered_json& to_dict() const;

    bool is_object() const { return value().is_object(); }
    bool is_null() const { return value().is_null(); }
    /// Typed reads; InvalidValueError naming the member path when the value has
    /// another type.
    std::string as_string() const;
    std::int64_t as_integer() const;

    /// The value as JSON text, two spaces per level, non-ASCII as \u escapes.
    std::string to_string() const;
    /// "NestedPropertyWrapper({'name': value, ...})"
    std::string debug_string() const;

private:
    NestedPropertyWrapper(std::shared_ptr<nlohmann::ordered_json> root, std::vector<std::string> path);
    std::string path_text() const;

    std::shared_ptr<nlohmann::ordered_json> root_;
    std::vector<std::string> path_;  ///< member names from the root to this value
};

std::ostream& operator<<(std::ostream& os, const NestedPropertyWrapper& wrapper);

/// The transport's wrapper of one answer: owns the HTTP response, closes it when
/// its scope ends, adds the JSON test and member-path access, and forwards the
/// rest to the response.
class CustomResponse {
public:
    explicit CustomResponse(std::unique_ptr<HttpResponse> response);
    ~CustomResponse();
    CustomResponse(CustomResponse&&) noexcept;
    CustomResponse& operator=(CustomResponse&&) noexcept;
    CustomResponse(const CustomResponse&) = delete;
    CustomResponse& operator=(const CustomResponse&) = delete;

    /// True when the Content-Type header contains "application/json" (case-sensitive).
    bool is_json() const;
    /// The body decoded anew and wrapped. InvalidValueError "Response content is
    /// not JSON and cannot be accessed as properties." when is_json() is false
    /// (the body is not read then); nlohmann::json::parse_error when it does not decode.
    NestedPropertyWrapper nested() const;
    /// nested().path(dotted_path)
    NestedPropertyWrapper nested(std::string_view dotted_path) const;

    HttpResponse& original_response() const { return *response_; }
    void close() noexcept;

    /// Always throws NotImplementedError.
    [[noreturn]] void serialize() const;
    template <typename Serializer>
    [[noreturn]] void serialize(const Serializer&) const {
        serialize();
    }

    /// Forwarded to the HTTP response.
    int status_code() const noexcept { return response_->status_code(); }
    const HeaderList& headers() const noexcept { return response_->headers(); }
    std::optional<std::string> header(std::string_view name) const { return response_->header(name); }
    const std::string& url() const noexcept { return response_->url(); }
    const std::string& content() const { return response_->content(); }
    std::string text() const { return response_->text(); }
    nlohmann::ordered_json json() const { return response_->json(); }
    void iter_content(std::size_t chunk_size, const std::function<void(std::string_view)>& consumer) const {
        response_->iter_content(chunk_size, consumer);
    }

private:
    std::unique_ptr<HttpResponse> response_;
};

}  // namespace mordaxel

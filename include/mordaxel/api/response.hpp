#pragma once

/// Answers of the service as the transport hands them out: the HTTP response
/// itself (mordaxel/http_response.hpp), the wrapper that the transport
/// returns, and member-path access to a JSON body.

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
#include "mordaxel/http_response.hpp"

namespace mordaxel {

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

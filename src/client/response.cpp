/*
 * Wraps a service answer for reading: `CustomResponse` owns the HTTP response and closes it when
 * destroyed or overwritten, and `nested` parses its JSON body. `NestedPropertyWrapper` views part
 * of that parsed body as a shared root plus a list of member names, and every access walks that
 * list again from the root. Views derived from one `nested()` call share a root, so a change made
 * through `to_dict` shows in all of them, while each new `nested()` call parses its own copy.
 */
#include "mordaxel/api/response.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mordaxel/exceptions.hpp"
#include "core/json_text.hpp"

namespace mordaxel {

using json = nlohmann::ordered_json;
using detail::dump_json_indented;
using detail::json_truthy;
using detail::parse_json;
using detail::python_repr;

// ---------------------------------------------------------------------------
// NestedPropertyWrapper

NestedPropertyWrapper::NestedPropertyWrapper(json value) : root_(std::make_shared<json>(std::move(value))) {}

NestedPropertyWrapper::NestedPropertyWrapper(std::shared_ptr<json> root, std::vector<std::string> path)
    : root_(std::move(root)), path_(std::move(path)) {}

// `operator[]` checks a member when the view is made, but the walk repeats every check because the
// shared root may have changed since then.
json& NestedPropertyWrapper::to_dict() const {
    json* node = root_.get();
    for (const auto& name : path_) {
        // Another holder of the body may have changed it since this view was made.
        if (!node->is_object()) throw MissingMemberError(fmt::format("'{}' not found in response", name));
        const auto it = node->find(name);
        if (it == node->end()) throw MissingMemberError(fmt::format("'{}' not found in response", name));
        node = &it.value();
    }
    return *node;
}

const json& NestedPropertyWrapper::value() const { return to_dict(); }

NestedPropertyWrapper NestedPropertyWrapper::operator[](std::string_view name) const {
    const json& node = value();
    // Only an object with that member gives a child view; an array or a scalar throws on any name.
    if (!node.is_object() || node.find(std::string(name)) == node.end())
        throw MissingMemberError(fmt::format("'{}' not found in response", name));
    std::vector<std::string> path = path_;
    path.emplace_back(name);
    return NestedPropertyWrapper(root_, std::move(path));
}

NestedPropertyWrapper NestedPropertyWrapper::path(std::string_view dotted_path) const {
    // "a.b.c" walks a, then b, then c, and an empty path returns this view; an empty segment, as
    // in "a..b", looks up a member named "".
    NestedPropertyWrapper current = *this;
    if (dotted_path.empty()) return current;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = dotted_path.find('.', start);
        current =
            current[dotted_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)];
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return current;
}

bool NestedPropertyWrapper::contains(std::string_view name) const {
    const json& node = value();
    return node.is_object() && node.find(std::string(name)) != node.end();
}

std::vector<std::string> NestedPropertyWrapper::keys() const {
    std::vector<std::string> names;
    const json& node = value();
    if (!node.is_object()) return names;
    for (auto it = node.begin(); it != node.end(); ++it) names.push_back(it.key());
    return names;
}

NestedPropertyWrapper::operator bool() const { return json_truthy(value()); }

std::string NestedPropertyWrapper::path_text() const {
    std::string text;
    for (const auto& name : path_) {
        if (!text.empty()) text += '.';
        text += name;
    }
    // The root view, with no path, reports itself as "(body)" in error messages.
    return text.empty() ? std::string("(body)") : text;
}

std::string NestedPropertyWrapper::as_string() const {
    const json& node = value();
    if (!node.is_string())
        throw InvalidValueError(fmt::format("'{}' in response is {}, not a text", path_text(), node.type_name()));
    return node.get<std::string>();
}

std::int64_t NestedPropertyWrapper::as_integer() const {
    const json& node = value();
    // Signed integers are returned directly, and unsigned ones only up to INT64_MAX; floats,
    // larger values and non-numbers throw.
    if (node.is_number_integer() && !node.is_number_unsigned()) return node.get<std::int64_t>();
    if (node.is_number_unsigned() && node.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(node.get<std::uint64_t>());
    throw InvalidValueError(fmt::format("'{}' in response is {}, not a whole number", path_text(), node.type_name()));
}

std::string NestedPropertyWrapper::to_string() const { return dump_json_indented(value(), 2); }

std::string NestedPropertyWrapper::debug_string() const {
    return "NestedPropertyWrapper(" + python_repr(value()) + ")";
}

std::ostream& operator<<(std::ostream& os, const NestedPropertyWrapper& wrapper) { return os << wrapper.to_string(); }

// ---------------------------------------------------------------------------
// CustomResponse

CustomResponse::CustomResponse(std::unique_ptr<HttpResponse> response) : response_(std::move(response)) {
    if (!response_) throw InvalidValueError("A response wrapper needs a response.");
}

CustomResponse::~CustomResponse() { close(); }

CustomResponse::CustomResponse(CustomResponse&&) noexcept = default;

// The current response is closed before it is replaced, so assignment releases a connection just
// as destruction does.
CustomResponse& CustomResponse::operator=(CustomResponse&& other) noexcept {
    if (this != &other) {
        close();
        response_ = std::move(other.response_);
    }
    return *this;
}

bool CustomResponse::is_json() const {
    const auto content_type = response_->header("Content-Type");
    // This matches application/json anywhere in the header, whereas `send_request` requires it as
    // a prefix.
    return content_type && content_type->find("application/json") != std::string::npos;
}

NestedPropertyWrapper CustomResponse::nested() const {
    if (!is_json()) throw InvalidValueError("Response content is not JSON and cannot be accessed as properties.");
    // Each call parses the content again into a new root.
    return NestedPropertyWrapper(parse_json(response_->content()));
}

NestedPropertyWrapper CustomResponse::nested(std::string_view dotted_path) const { return nested().path(dotted_path); }

void CustomResponse::close() noexcept {
    if (response_) response_->close();
}

void CustomResponse::serialize() const {
    throw NotImplementedError(
        "The `serialize` method is not implemented yet. This will be available in a future update.");
}

}  // namespace mordaxel

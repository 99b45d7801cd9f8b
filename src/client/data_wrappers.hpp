#pragma once

// Readers of the service's answers.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mordaxel::detail {

// Finds the error and warning objects in a decoded answer, at the places where
// the service puts them. A "report object" is a JSON object whose `message` or
// `code` member is set (present and neither null, false, 0, "", [] nor {}).
class ErrorWrapper {
public:
    using Path = std::vector<std::string_view>;

    // Searched in this order; the empty path is the body itself.
    static const std::array<Path, 4>& error_paths();
    static const std::array<Path, 4>& warning_paths();

    // Refers to the body, which must outlive the wrapper.
    explicit ErrorWrapper(const nlohmann::ordered_json& body) : body_(body) {}
    ErrorWrapper(nlohmann::ordered_json&&) = delete;

    bool has_error() const;
    // The first report object along the error paths; an empty object when none.
    nlohmann::ordered_json get_error() const;
    // The error's `message` when present, whatever its value (non-text values in
    // their Python text form); "No error message available." otherwise.
    std::string get_error_message() const;
    // The error's `code` when present, whatever its value; "UNKNOWN_ERROR" otherwise.
    std::string get_error_code() const;

    bool has_warning() const;
    // Every report object along the warning paths, in order (zero to four).
    std::vector<nlohmann::ordered_json> get_warnings() const;

private:
    const nlohmann::ordered_json* follow(const Path& path) const;
    static bool is_report(const nlohmann::ordered_json* value);

    const nlohmann::ordered_json& body_;
};

}  // namespace mordaxel::detail

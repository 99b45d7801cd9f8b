/*
 * Looks up error and warning reports in a decoded service answer by walking fixed member paths
 * from the body. follow resolves a path, is_report decides whether what it found counts, and the
 * public queries scan the path tables in order. The getters rescan the body on each call instead
 * of caching.
 */
#include "client/data_wrappers.hpp"

#include <utility>

#include "core/json_text.hpp"

namespace mordaxel::detail {

using json = nlohmann::ordered_json;

const std::array<ErrorWrapper::Path, 4>& ErrorWrapper::error_paths() {
    static const std::array<Path, 4> paths{
        Path{},
        Path{"error"},
        Path{"result", "error"},
        Path{"result", "output", "result", "error"},
    };
    return paths;
}

const std::array<ErrorWrapper::Path, 4>& ErrorWrapper::warning_paths() {
    static const std::array<Path, 4> paths{
        Path{"warning"},
        Path{"result", "warning"},
        Path{"result", "output", "warning"},
        Path{"result", "output", "result", "warning"},
    };
    return paths;
}

// A missing or null member, or a non-object on the way, ends the walk with nullptr. The empty path
// returns the body itself.
const json* ErrorWrapper::follow(const Path& path) const {
    const json* current = &body_;
    for (const auto name : path) {
        if (!current->is_object()) return nullptr;
        const auto it = current->find(std::string(name));
        if (it == current->end() || it->is_null()) return nullptr;
        current = &*it;
    }
    return current;
}

bool ErrorWrapper::is_report(const json* value) {
    if (value == nullptr || !value->is_object()) return false;
    // Either member being truthy is enough, so an object with only a code counts as a report.
    for (const char* member : {"message", "code"}) {
        const auto it = value->find(member);
        if (it != value->end() && json_truthy(*it)) return true;
    }
    return false;
}

bool ErrorWrapper::has_error() const {
    for (const auto& path : error_paths())
        if (is_report(follow(path))) return true;
    return false;
}

json ErrorWrapper::get_error() const {
    for (const auto& path : error_paths()) {
        const json* candidate = follow(path);
        if (is_report(candidate)) return *candidate;
    }
    // An empty object lets the message and code getters fall back to their defaults.
    return json::object();
}

std::string ErrorWrapper::get_error_message() const {
    const json error = get_error();
    const auto it = error.find("message");
    return it != error.end() ? python_str(*it) : std::string("No error message available.");
}

std::string ErrorWrapper::get_error_code() const {
    const json error = get_error();
    const auto it = error.find("code");
    return it != error.end() ? python_str(*it) : std::string("UNKNOWN_ERROR");
}

bool ErrorWrapper::has_warning() const {
    for (const auto& path : warning_paths())
        if (is_report(follow(path))) return true;
    return false;
}

std::vector<json> ErrorWrapper::get_warnings() const {
    std::vector<json> warnings;
    for (const auto& path : warning_paths()) {
        const json* candidate = follow(path);
        // Every path is checked, not just the first, so the same answer can yield up to four
        // warnings.
        if (is_report(candidate)) warnings.push_back(*candidate);
    }
    return warnings;
}

}  // namespace mordaxel::detail

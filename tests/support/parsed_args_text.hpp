#pragma once

// A parsed field's value in a compact, readable form for test expectations:
// absent, true/false, "word", ["a", "b"].

#include <string>
#include <variant>
#include <vector>

#include "cli/parsed_args.hpp"

namespace mordaxel::testing {

inline std::string show(const detail::ArgValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return "absent";
    if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const std::string* s = std::get_if<std::string>(&value)) return "\"" + *s + "\"";
    std::string text = "[";
    for (const auto& w : std::get<std::vector<std::string>>(value)) {
        if (text.size() > 1) text += ", ";
        text += "\"" + w + "\"";
    }
    return text + "]";
}

}  // namespace mordaxel::testing

#pragma once

// JSON and Python-style text forms of decoded JSON values.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mordaxel::detail {

// Parses JSON text. Integers too large for 64 bits keep their exact digits
// (held as a marked raw number that the writers below print unchanged);
// duplicate member names keep the first position and the last value.
// nullopt when the text is not valid JSON.
std::optional<nlohmann::ordered_json> parse_json_exact(std::string_view text);

// Indented JSON: `indent` spaces per level, every member and element on its own
// line, ": " after a name, "{}" and "[]" for empty containers, every character
// outside printable ASCII as a \u escape with lower-case hex (surrogate pairs
// beyond the BMP), floats in their shortest round-trip form. No final line feed.
std::string dump_json_indented(const nlohmann::ordered_json& value, int indent = 2);

// Shortest round-trip text of a float, laid out as Python writes it: 1.0,
// 0.0001, 1e-05, 1e+16, 1234567890123456.0, inf, nan.
std::string float_repr(double value);

// Python-style debug form: {'name': 'text', 'n': 1, 'ok': True, 'x': None, 'l': [1, 2]}.
std::string python_repr(const nlohmann::ordered_json& value);
// Python-style text form: a string as it is, any other value in its debug form.
std::string python_str(const nlohmann::ordered_json& value);

// Python truth value: false for null, false, 0, 0.0, "", [] and {}.
bool json_truthy(const nlohmann::ordered_json& value);

}  // namespace mordaxel::detail

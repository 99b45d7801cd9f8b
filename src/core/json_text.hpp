#pragma once

// JSON and Python-style text forms of decoded JSON values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mordaxel::detail {

// The deepest nesting of arrays and objects that the readers below accept.
// Decoded values are walked recursively (copied, written, searched), so a
// deeper document, such as a hostile answer of a million "[", is refused as
// not JSON instead of overflowing the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

// Decodes JSON text like nlohmann::ordered_json::parse, and throws its
// parse_error also for a document nested deeper than MAX_JSON_DEPTH and for a
// number beyond the range of a double (where the decoder itself throws
// out_of_range).
nlohmann::ordered_json parse_json(std::string_view text);

// Parses JSON text. Integers too large for 64 bits keep their exact digits
// (held as a marked raw number that the writers below print unchanged);
// duplicate member names keep the first position and the last value.
// nullopt when the text is not valid JSON or nests deeper than MAX_JSON_DEPTH.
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

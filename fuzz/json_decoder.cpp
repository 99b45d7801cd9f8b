// The decoder of the service's JSON answers over arbitrary bytes, with its
// caps: text holding a NUL byte or nested deeper than MAX_JSON_DEPTH is
// refused with a parse_error; any other text decodes exactly as the JSON
// library's own decoder reads it (the same values, members in the same order,
// a repeated name at its first place with its last value), or is refused
// exactly when that decoder refuses it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "fuzz_support.hpp"

using namespace mordaxel::detail;
using json = nlohmann::ordered_json;

namespace {

// The deepest nesting of the text, counted as the decoder's cap counts it.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = mordaxel::fuzz::as_text(data, size);
    std::optional<json> decoded;
    try {
        decoded = parse_json(text);
    } catch (const json::parse_error&) {}
    const auto exact = parse_json_exact(text);
    mordaxel::fuzz::check(decoded.has_value() == exact.has_value(), "the two decoders disagree", std::string(text));

    if (text.find('\0') != std::string_view::npos || nesting(text) > MAX_JSON_DEPTH) {
        mordaxel::fuzz::check(!decoded, "text beyond the caps was decoded", std::string(text));
        return 0;
    }

    std::optional<json> reference;
    try {
        reference = json::parse(text);
    } catch (const json::exception&) {}
    mordaxel::fuzz::check(decoded.has_value() == reference.has_value(), "decoded where the library refuses, or not",
                          std::string(text));
    if (decoded) mordaxel::fuzz::check(*decoded == *reference, "decoded to another value", std::string(text));
    return 0;
}

// The api command's --beautify over arbitrary bytes. Text that is not JSON
// must be refused (exactly when the decoder of the answers refuses it);
// JSON must come back as indented JSON that reads back to the same value, and
// writing that value again gives the same text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/api_manager.hpp"
#include "fuzz_support.hpp"
#include "core/json_text.hpp"

using namespace mordaxel::detail;
using json = nlohmann::ordered_json;

namespace {

// True when the value holds a float that is not finite (written as the
// non-JSON words Infinity and NaN, as Python's writer does).
bool has_non_finite(const json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& element : value)
            if (has_non_finite(element)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = mordaxel::fuzz::as_text(data, size);
    const auto pretty = beautify_json(text);
    const auto parsed = parse_json_exact(text);
    mordaxel::fuzz::check(pretty.has_value() == parsed.has_value(), "beautify and the exact parser disagree");
    bool decodes = true;
    try {
        (void)parse_json(text);
    } catch (const json::parse_error&) {
        decodes = false;
    }
    mordaxel::fuzz::check(parsed.has_value() == decodes, "the exact parser and the answers' decoder disagree",
                          std::string(text));
    if (!parsed) return 0;

    (void)python_repr(*parsed);
    (void)python_str(*parsed);
    (void)json_truthy(*parsed);
    if (has_non_finite(*parsed)) return 0;

    const auto again = parse_json_exact(*pretty);
    mordaxel::fuzz::check(again.has_value(), "beautified text is not JSON", *pretty);
    mordaxel::fuzz::check(*again == *parsed, "beautified text reads back to another value",
                          std::string(text) + "\n---\n" + *pretty);
    mordaxel::fuzz::check(dump_json_indented(*again, 2) == *pretty, "beautifying twice changes the text", *pretty);
    return 0;
}

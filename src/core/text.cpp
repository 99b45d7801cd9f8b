/*
 * Trims, parses, joins and wraps text. Trimming is the base for blank tests and number parsing.
 * Wrapping measures width with utf8_length, so multi-byte text wraps by code points, not bytes.
 */
#include "core/text.hpp"

#include <charconv>
#include <limits>

#include "core/utf8.hpp"

namespace mordaxel::detail {

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string_view trim(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    // When the text is all blanks, the result is an empty view at the end of the text, not a null
    // view.
    if (first == std::string_view::npos) return text.substr(text.size());
    return trim_end(text.substr(first), blanks);
}

std::string_view trim_end(std::string_view text, std::string_view blanks) {
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only a digit may follow the optional sign, so "+-5" and "- 5" give nullopt.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Too many digits for 64 bits gives an error code, and trailing text gives a short end; both
    // give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further: "-9223372036854775808" has magnitude max + 1 and
        // maps straight to the minimum, since negating it as int64_t would overflow.
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string get_extension(std::string_view format_string) {
    return std::string(format_string.substr(0, format_string.find('-')));
}

// The prefix counts characters, not bytes, so "ñandú" masks as "ñan***".
std::string mask_secret(std::string_view secret) { return utf8_prefix(secret, 3) + "***"; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

std::vector<std::string> split_into_lines(std::string_view text, std::size_t max_length) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t current_length = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        // Only trailing white space was left, so no word follows.
        if (start == i) break;
        const std::string_view word = text.substr(start, i - start);
        const std::size_t word_length = utf8_length(word);
        // A word starts a new line only when the line already holds one. With max_length 10,
        // "hello world foo" gives "hello", then "world foo" (5 + 1 + 3 = 9).
        if (!current.empty() && current_length + 1 + word_length > max_length) {
            lines.push_back(std::move(current));
            current.assign(word);
            current_length = word_length;
        } else {
            if (!current.empty()) {
                current += ' ';
                ++current_length;
            }
            current += word;
            current_length += word_length;
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace mordaxel::detail

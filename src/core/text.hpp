#pragma once

// Small text helpers shared across the system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mordaxel::detail {

// The ASCII white-space characters: space, tab, line feed, carriage return,
// vertical tab and form feed.
inline constexpr std::string_view ASCII_SPACES = " \t\n\r\v\f";

// True for one of ASCII_SPACES.
constexpr bool is_ascii_space(char c) { return ASCII_SPACES.find(c) != std::string_view::npos; }

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

// The text without the leading and trailing characters found in `blanks`.
std::string_view trim(std::string_view text, std::string_view blanks = ASCII_SPACES);

// The text without the trailing characters found in `blanks`.
std::string_view trim_end(std::string_view text, std::string_view blanks = ASCII_SPACES);

// Masked form of a secret: its first three characters (fewer if shorter) then "***".
std::string mask_secret(std::string_view secret);

// Greedy word wrap: lines of at most max_length characters (code points); a
// longer word stands alone on its line. Runs of white space become one space.
std::vector<std::string> split_into_lines(std::string_view text, std::size_t max_length = 79);

// A whole number in decimal, surrounding white space and one sign allowed;
// nullopt for any other text or one outside the range of std::int64_t.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// The parts with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The extension part of a format string: the text before its first hyphen, or
// the whole string ("txt-markdown" gives "txt"). No trimming, no case change.
std::string get_extension(std::string_view format_string);

}  // namespace mordaxel::detail

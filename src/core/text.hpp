#pragma once

// Small text helpers shared across the system.

#include <string>
#include <string_view>
#include <vector>

namespace mordaxel::detail {

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

// Masked form of a secret: its first three characters (fewer if shorter) then "***".
std::string mask_secret(std::string_view secret);

// Greedy word wrap: lines of at most max_length characters (code points); a
// longer word stands alone on its line. Runs of white space become one space.
std::vector<std::string> split_into_lines(std::string_view text, std::size_t max_length = 79);

// The parts with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The extension part of a format string: the text before its first hyphen, or
// the whole string ("txt-markdown" gives "txt"). No trimming, no case change.
std::string get_extension(std::string_view format_string);

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// The first `count` code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

}  // namespace mordaxel::detail

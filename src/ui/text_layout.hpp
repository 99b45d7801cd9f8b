#pragma once

// Text helpers of the terminal presentation. All lengths and widths count
// Unicode code points of UTF-8 text; SGR colour sequences ("\x1b[...m") count
// zero where a visible width is asked for.

#include <cstddef>
#include <string>
#include <string_view>

namespace mordaxel::detail {

// The text without its SGR sequences (matches of "\x1b\[[0-9;]*m").
std::string strip_sgr(std::string_view text);

// Number of code points once the SGR sequences are removed.
std::size_t visible_length(std::string_view text);

// Plain text centred in `width`: a text at least that long is unchanged;
// otherwise the spare m goes m/2 to the left (plus one when both m and the
// width are odd) and the rest to the right.
std::string center_text(std::string_view text, std::size_t width);

// The text followed (left) or preceded (right) by spaces up to `width` code points.
std::string align_left(std::string_view text, std::size_t width);
std::string align_right(std::string_view text, std::size_t width);

// Fills a text that may hold SGR sequences with spaces to a visible width.
// "center" puts half the spare (rounded down) on the left, "right" puts all of
// it on the left, anything else ("left") all on the right. A text at least as
// wide is unchanged; the sequences stay in the text.
std::string pad_visible(std::string_view text, std::size_t width, std::string_view align = "center");

// Shortens a file name to about max_length code points by keeping both ends
// of its stem around the separator and keeping its extension whole.
std::string shorten_filename(std::string_view filename, long long max_length = 20, std::string_view separator = "...");

// The singular when count is 1; else `plural` when not empty, else singular + "s".
std::string pluralize(long long count, std::string_view singular, std::string_view plural = {});

// "{count} {word}", such as "1 file" or "5 files".
std::string format_count_with_plural(long long count, std::string_view singular, std::string_view plural = {});

// A step description cut to max_length visible code points: unchanged when it
// fits, else its first max_length - 3 plain code points and "...".
std::string truncate_description(std::string_view description, long long max_length = 13);

// A short text for a duration in seconds: "45s", "1m 30s", "1h 0m 5s"; "0s"
// for a negative or non-finite one.
std::string format_duration(double seconds);

// One screen line of text from the outside world (an error message, a file
// name): every run of line breaks becomes one space, a tab a space, and any
// other control character (escape included) a question mark, so the text can
// neither span several lines nor move the cursor.
std::string to_single_line(std::string_view text);

}  // namespace mordaxel::detail

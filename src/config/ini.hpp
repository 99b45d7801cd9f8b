#pragma once

// The INI dialect of the user's configuration file.
//
// Reading:
//   - "[name]" starts a section; names keep their case and may not repeat.
//   - "key = value" or "key: value" (split at the first "=" or ":") sets a key
//     of the current section; blanks around key and value are dropped, keys
//     are lower-cased (ASCII) and may not repeat within a section.
//   - Lines whose first non-blank character is "#" or ";" are comments.
//   - A line indented deeper than the key line before it continues that key's
//     value (parts joined by "\n"); blank lines inside a continued value are
//     kept as empty lines, trailing ones are dropped.
//   - The keys of a "DEFAULT" section are merged into every other section,
//     ahead of the section's own keys; "DEFAULT" itself is not returned.
//   - "%%" reads as "%", "%(name)s" as the value of key `name` of the same
//     section (or DEFAULT); references nest at most MAX_REFERENCE_DEPTH deep.
//   - A UTF-8 byte-order mark at the very start is skipped; the text must be
//     valid UTF-8. Lines end with "\n" or "\r\n".
//
// Writing produces "[section]", "key = value" lines and an empty line per
// section; line breaks in values become a line break and a tab, and every "%"
// is written as "%%", so that each value reads back exactly as it was set.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "mordaxel/config.hpp"

namespace mordaxel::detail {

inline constexpr int MAX_REFERENCE_DEPTH = 10;

// Parses the text of an INI file. `source` names the file in error messages.
// Throws ConfigFileError.
ConfigLayer parse_ini(std::string_view text, const std::filesystem::path& source);

// The INI text of a layer. Throws InvalidValueError, without producing any
// text, for what the format cannot carry: an absent value, text that is not
// UTF-8, a value that would read back differently (a later line that reads as
// a comment, blanks at the ends of a line, empty last lines), and section or
// key names that would read back differently or not at all (see the messages).
std::string format_ini(const ConfigLayer& layer);

// True when every "%" of the text belongs to "%%" or to a "%(name)s" reference.
bool has_valid_percent_signs(std::string_view text);

}  // namespace mordaxel::detail

#pragma once

// UTF-8 text, character by character. Every part of the system that reads
// UTF-8 goes through decode_utf8, so all agree on what a character is:
//
//   - a well-formed sequence (no overlong form, no surrogate, nothing above
//     U+10FFFF) is one character, its code point;
//   - any other byte is one character of its own, a "raw byte", with a value
//     above every code point (RAW_BYTE_BASE plus the byte), so that it can be
//     told apart, compared and written back unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace mordaxel::detail {

// Value of the raw byte 0 (raw byte b has the value RAW_BYTE_BASE + b).
inline constexpr char32_t RAW_BYTE_BASE = 0x110000;

struct Utf8Char {
    char32_t value = 0;      // the code point, or RAW_BYTE_BASE + the byte
    std::size_t length = 1;  // bytes taken, 1 to 4

    bool valid() const { return value < RAW_BYTE_BASE; }
};

// The character of `text` that starts at byte `pos` (pos < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 bytes of a code point; a raw byte is written as itself.
void append_utf8(std::string& out, char32_t value);

// Byte offset of the first byte that starts no well-formed sequence, or npos
// when the whole text is valid UTF-8.
std::size_t find_invalid_utf8(std::string_view text);

// Number of characters (code points, a raw byte counting one).
std::size_t utf8_length(std::string_view text);

// Byte offset of the character with the given index (text.size() past the end).
std::size_t utf8_offset(std::string_view text, std::size_t index);

// The first `count` characters.
std::string utf8_prefix(std::string_view text, std::size_t count);

// The characters [start, start + count), clamped to the end of the text.
std::string utf8_slice(std::string_view text, std::size_t start, std::size_t count = std::string_view::npos);

}  // namespace mordaxel::detail

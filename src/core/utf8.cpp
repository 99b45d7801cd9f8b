/*
 * Decodes, encodes and counts UTF-8 by characters. Every walk steps through decode_utf8, so
 * length, offset, prefix and slice all treat a bad byte as one raw character. append_utf8 writes
 * such a character back as the byte it came from.
 */
#include "core/utf8.hpp"

namespace mordaxel::detail {

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80U) return {lead, 1};
    const Utf8Char raw{RAW_BYTE_BASE + lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        value = lead & 0x1FU;
        minimum = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        value = lead & 0x0FU;
        minimum = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        value = lead & 0x07U;
        minimum = 0x10000;
    } else {
        return raw;
    }
    // A sequence cut off by the end of the text leaves its lead byte raw, one byte long.
    if (length > text.size() - pos) return raw;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0U) != 0x80U) return raw;
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        value = (value << 6U) | (b & 0x3FU);
    }
    // Overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past U+10FFFF are all
    // raw.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return raw;
    return {value, length};
}

void append_utf8(std::string& out, char32_t c) {
    const auto put = [&](char32_t v) { out.push_back(static_cast<char>(static_cast<unsigned char>(v))); };
    if (c >= RAW_BYTE_BASE) {
        // A raw byte goes back as the single byte it was read from, so decoding and then appending
        // gives back invalid text unchanged.
        put(c - RAW_BYTE_BASE);
    } else if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0U | (c >> 6U));
        put(0x80U | (c & 0x3FU));
    } else if (c < 0x10000) {
        put(0xE0U | (c >> 12U));
        put(0x80U | ((c >> 6U) & 0x3FU));
        put(0x80U | (c & 0x3FU));
    } else {
        put(0xF0U | (c >> 18U));
        put(0x80U | ((c >> 12U) & 0x3FU));
        put(0x80U | ((c >> 6U) & 0x3FU));
        put(0x80U | (c & 0x3FU));
    }
}

std::size_t find_invalid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8(text, pos);
        if (!c.valid()) return pos;
        pos += c.length;
    }
    return std::string_view::npos;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    // Each step takes at least one byte, and a raw byte counts as one character.
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8(text, pos).length;
    return n;
}

std::size_t utf8_offset(std::string_view text, std::size_t index) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < text.size() && seen < index; ++seen) pos += decode_utf8(text, pos).length;
    return pos;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, utf8_offset(text, count)));
}

std::string utf8_slice(std::string_view text, std::size_t start, std::size_t count) {
    const std::string_view rest = text.substr(utf8_offset(text, start));
    if (count == std::string_view::npos) return std::string(rest);
    // The count is applied to the rest, so both ends are measured in characters.
    return std::string(rest.substr(0, utf8_offset(rest, count)));
}

}  // namespace mordaxel::detail
